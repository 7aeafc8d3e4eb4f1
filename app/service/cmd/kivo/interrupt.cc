/*
 * Turns SIGINT into a cancelled context: the handler writes 'i' to a pipe, and the watcher thread
 * wakes and cancels. The handler finds its descriptor and the saved action in process-wide
 * variables, so contexts must not overlap in time.
 */
#include "app/service/cmd/kivo/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace kivo::cli {
namespace {

std::atomic<int> g_write_fd{-1};
struct sigaction g_previous;

void OnInterrupt(int) {
  int fd = g_write_fd.load();
  if (fd >= 0) {
    char b = 'i';
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
}

}  // namespace

InterruptContext::InterruptContext() : ctx_(runtime::Context::Background()) {
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  g_write_fd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_previous);
  int rfd = pipe_[0];
  watcher_ = std::thread([rfd, cancel = cancel_] {
    char b;
    while (::read(rfd, &b, 1) == 1) {
      if (b == 'q') return;
      cancel();
    }
  });
}

// The old handling returns before 'q' ends the watcher, and the join precedes the closes so that
// it never reads a closed descriptor. If no pipe was made, only cancel_ runs.
InterruptContext::~InterruptContext() {
  if (pipe_[1] >= 0) {
    ::sigaction(SIGINT, &g_previous, nullptr);
    g_write_fd.store(-1);
    char q = 'q';
    [[maybe_unused]] auto n = ::write(pipe_[1], &q, 1);
    if (watcher_.joinable()) watcher_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  cancel_();
}

}  // namespace kivo::cli

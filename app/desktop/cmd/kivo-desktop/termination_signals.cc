#include "app/desktop/cmd/kivo-desktop/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace kivo::desktop {
namespace {

// The write end of the pipe the signals are reported on.
int g_signal_pipe = -1;

}  // namespace

bool OnTerminationSignal(std::initializer_list<int> signals, std::function<void()> on_signal) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  g_signal_pipe = fds[1];
  struct sigaction sa {};
  sa.sa_handler = +[](int sig) {
    int saved = errno;
    char b = static_cast<char>(sig);
    (void)!::write(g_signal_pipe, &b, 1);
    errno = saved;
  };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) ::sigaction(sig, &sa, nullptr);
  std::thread([read_fd = fds[0], on_signal = std::move(on_signal)] {
    char b;
    while (::read(read_fd, &b, 1) < 0 && errno == EINTR) {
    }
    on_signal();
  }).detach();  // blocked in read for the process's life; it owns nothing
  return true;
}

}  // namespace kivo::desktop

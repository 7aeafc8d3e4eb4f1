/*
 * Carries bytes over a pair of non-blocking descriptors and uses poll for the waiting. Close sets
 * closed_ and then writes to wake_fd_, which nothing drains, so that eventfd stays readable and
 * ends current and later polls; the woken loops then find closed_ set and give kClosedPipe. Wake
 * writes to nudge_fd_, which Await alone polls and empties. write_mu_ guards write_fd_, so Close
 * cannot release it under a writer, while read_fd_ stays open until destruction, which must come
 * after the reader has left.
 */
#include "plugin/rpc/duplex.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

namespace kivo::rpc {
namespace {

Error Errno(const char* what, int err) {
  return Error::New(std::string(what) + ": " + std::strerror(err));
}

// The default action of SIGPIPE would end the process; ignored, the failed write gives EPIPE,
// which Write and TryWrite return as an ordinary error.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

PipeDuplex::PipeDuplex(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {
  IgnoreSigpipe();
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  nudge_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Both ends wait in poll beside the eventfd, so Close wakes them.
  for (int fd : {read_fd, write_fd}) {
    // The old flags are read first so that setting O_NONBLOCK keeps them.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }
}

PipeDuplex::~PipeDuplex() {
  (void)Close();
  if (read_fd_ >= 0) ::close(read_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (nudge_fd_ >= 0) ::close(nudge_fd_);
}

Result<size_t> PipeDuplex::Read(std::span<uint8_t> p) {
  if (p.empty()) return size_t{0};
  for (;;) {
    // Tested on every turn, because a wake-up through wake_fd_ only leads back here.
    if (closed_.load(std::memory_order_acquire)) return Fail(kClosedPipe);
    ssize_t n = ::read(read_fd_, p.data(), p.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(kEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(Errno("read", errno));
    pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(Errno("poll", errno));
  }
}

// Holds the lock until all of p is out, so bytes of two writes never mix. After a failure a part
// of p may already be in the pipe.
Status PipeDuplex::Write(std::span<const uint8_t> p) {
  base::MutexLock l(write_mu_);
  size_t done = 0;
  while (done < p.size()) {
    if (closed_.load(std::memory_order_acquire) || write_fd_ < 0) return Fail(kClosedPipe);
    ssize_t n = ::write(write_fd_, p.data() + done, p.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(Errno("write", errno));
    pollfd fds[2] = {{write_fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(Errno("poll", errno));
  }
  return Ok();
}

Result<size_t> PipeDuplex::TryWrite(std::span<const uint8_t> p) {
  base::MutexLock l(write_mu_);
  for (;;) {
    if (closed_.load(std::memory_order_acquire) || write_fd_ < 0) return Fail(kClosedPipe);
    // Tested after the closed check, so an empty write still reports a closed duplex.
    if (p.empty()) return size_t{0};
    ssize_t n = ::write(write_fd_, p.data(), p.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return Fail(Errno("write", errno));
  }
}

Result<Duplex::Ready> PipeDuplex::Await(bool write, runtime::TimePoint deadline) {
  int timeout = -1;
  if (deadline != runtime::TimePoint::max()) {
    auto left = deadline - runtime::SystemClock().Now();
    if (left <= runtime::Duration::zero()) return Ready{};
    // Rounded up: waking a little late is harmless, early only spins.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // poll takes an int, so a wait is cut to 2^30 ms, about 12.4 days; a later deadline just ends
    // with nothing ready and the caller waits again.
    timeout = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
  }
  if (closed_.load(std::memory_order_acquire)) return Fail(kClosedPipe);
  // Slot 3 stays at -1, which poll ignores, until a write is asked for.
  pollfd fds[4] = {{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {nudge_fd_, POLLIN, 0}, {-1, POLLOUT, 0}};
  int rc;
  if (write) {
    // Polled under the write lock, so Close cannot close the descriptor
    // (and its number be reused) meanwhile; Close signals wake_fd_ before
    // it takes the lock.
    base::MutexLock l(write_mu_);
    if (write_fd_ < 0) return Fail(kClosedPipe);
    fds[3].fd = write_fd_;
    rc = ::poll(fds, 4, timeout);
  } else {
    rc = ::poll(fds, 3, timeout);
  }
  if (rc < 0) {
    if (errno == EINTR) return Ready{};
    return Fail(Errno("poll", errno));
  }
  if (closed_.load(std::memory_order_acquire)) return Fail(kClosedPipe);
  // One read resets the eventfd's counter to 0, so several Wakes before it count as one.
  if (fds[2].revents) {
    uint64_t n;
    (void)!::read(nudge_fd_, &n, sizeof n);
  }
  Ready r;
  // Any event counts, also POLLHUP and POLLERR, so that the next Read fetches the end of input or
  // the error.
  r.read = fds[0].revents != 0;
  r.write = write && fds[3].revents != 0;
  return r;
}

void PipeDuplex::Wake() {
  uint64_t one = 1;
  (void)!::write(nudge_fd_, &one, sizeof one);
}

Status PipeDuplex::Close() {
  // The exchange lets only the first caller go on, and sets the flag before the signal so that a
  // woken thread is sure to see it.
  if (closed_.exchange(true)) return Ok();
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // A blocked writer wakes on the eventfd and gives up the lock at once.
  base::MutexLock l(write_mu_);
  Status st = Ok();
  if (write_fd_ >= 0 && ::close(write_fd_) != 0) st = Fail(Errno("close", errno));
  // Cleared even if close failed: Linux has released the number by then, and a second close could
  // hit another descriptor.
  write_fd_ = -1;
  return st;
}

Result<DuplexPair> NewPipePair() {
  int p1[2], p2[2];
  if (::pipe2(p1, O_CLOEXEC) != 0) return Fail(Errno("pipe", errno));
  if (::pipe2(p2, O_CLOEXEC) != 0) {
    // Saved first, as the two closes may overwrite errno.
    int e = errno;
    ::close(p1[0]);
    ::close(p1[1]);
    return Fail(Errno("pipe", e));
  }
  // Larger pipe buffers let a whole data window sit in the pipe (best effort).
  ::fcntl(p1[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(p2[1], F_SETPIPE_SZ, 1 << 20);
  // a writes p1, reads p2; b writes p2, reads p1.
  DuplexPair d;
  d.a = std::make_unique<PipeDuplex>(p2[0], p1[1]);
  d.b = std::make_unique<PipeDuplex>(p1[0], p2[1]);
  return d;
}

}  // namespace kivo::rpc

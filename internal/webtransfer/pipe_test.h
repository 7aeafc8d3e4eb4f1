// Streams over a local socket pair and a listener that hands out the far
// ends of dialled pairs, for the protocol tests.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "internal/base/mutex.h"
#include "internal/webtransfer/webtransfer.h"

namespace kivo::webtransfer::testing {

class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override {
    // Close only shuts the socket down. The descriptor itself is released here, so its number
    // cannot be reused while another thread is still in a read that Close interrupted.
    Close();
    ::close(fd_);
  }
  Result<size_t> Read(std::span<uint8_t> buf, std::optional<runtime::TimePoint> deadline) override {
    for (;;) {
      // A timeout of -1 makes poll wait without limit. A deadline already past becomes 0, so bytes
      // that are ready are still read and only an idle socket reports the timeout.
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - runtime::SystemClock().Now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, timeout);
      if (r == 0) return Fail(Error::New("i/o timeout"));
      // A signal can interrupt poll; going round again recomputes the time left, so a retry does
      // not extend the deadline.
      if (r < 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) return Fail(Error::New("read failed"));
      return static_cast<size_t>(n);
    }
  }
  Status Write(std::span<const uint8_t> data) override {
    size_t off = 0;
    while (off < data.size()) {
      // One send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
      // closed peer into an error instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return Fail(Error::New("broken pipe"));
      off += static_cast<size_t>(n);
    }
    return Ok();
  }
  bool CloseWrite() override { return ::shutdown(fd_, SHUT_WR) == 0; }
  void Close() override {
    std::call_once(once_, [this] { ::shutdown(fd_, SHUT_RDWR); });
  }

 private:
  int fd_;
  std::once_flag once_;
};

inline std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> Pipe() {
  int fds[2];
  (void)::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  return {std::make_unique<SocketStream>(fds[0]), std::make_unique<SocketStream>(fds[1])};
}

class PipeListener final : public Listener {
 public:
  // The receiver's end of a new connection to this listener.
  std::unique_ptr<Stream> Dial() {
    auto [a, b] = Pipe();
    base::MutexLock l(mu_);
    queue_.push_back(std::move(b));
    cv_.SignalAll();
    // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
    return std::move(a);
  }
  Result<std::unique_ptr<Stream>> Accept() override {
    base::MutexLock l(mu_);
    while (!closed_ && queue_.empty()) cv_.Wait(mu_);
    // Closing wins over the queue: ends that were dialled but not yet accepted stay queued and are
    // not handed out.
    if (closed_) return Fail(Error::New("use of closed network connection"));
    auto s = std::move(queue_.front());
    queue_.pop_front();
    return s;
  }
  void Close() override {
    base::MutexLock l(mu_);
    closed_ = true;
    cv_.SignalAll();
  }
  bool Closed() {
    base::MutexLock l(mu_);
    return closed_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::unique_ptr<Stream>> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::webtransfer::testing

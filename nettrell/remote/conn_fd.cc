#include "nettrell/remote/conn_fd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <vector>

#include "internal/base/thread_name.h"
#include "nettrell/server.h"

namespace kivo::nettrell {

Result<std::unique_ptr<ConnFd>> ConnFd::Open(std::shared_ptr<TcpConn> conn) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Fail(Error::New(std::string("nettrell: socketpair: ") + std::strerror(errno)));
  }
  return std::unique_ptr<ConnFd>(new ConnFd(std::move(conn), sv[0], sv[1]));
}

ConnFd::ConnFd(std::shared_ptr<TcpConn> conn, int user, int pump)
    : conn_(std::move(conn)), user_(user), pump_(pump) {
  in_ = std::thread([this] {
    base::NameThread("conn-fd-in");
    Inbound();
    in_done_.set_value();
  });
  out_ = std::thread([this] { base::NameThread("conn-fd-out"); Outbound(); });
}

ConnFd::~ConnFd() {
  ::shutdown(user_, SHUT_WR);
  // Shut down rather than only closed, so a duplicate that a library still
  // holds does not keep the stream open. With the user's end shut, the outgoing copy reads what is left and
  // then the end of the stream.
  out_.join();
  // The peer answers our end of the stream with its own, which ends the
  // incoming copy; one that keeps the connection open is reset.
  if (in_done_.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) conn_->Abort();
  in_.join();
  CloseProxyConnTimeout(conn_, std::chrono::seconds(5));
  ::close(user_);
  ::close(pump_);
}

void ConnFd::Inbound() {
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto n = conn_->Read(buf);
    if (!n) {
      ::shutdown(pump_, SHUT_RDWR);
      return;
    }
    if (*n == 0) {
      ::shutdown(pump_, SHUT_WR);
      return;
    }
    size_t off = 0;
    while (off < *n) {
      ssize_t w = ::send(pump_, buf.data() + off, *n - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {  // the user's end is gone: nobody reads any more
        conn_->Abort();
        return;
      }
      off += static_cast<size_t>(w);
    }
  }
}

void ConnFd::Outbound() {
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    ssize_t n = ::recv(pump_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      (void)conn_->CloseWrite();
      return;
    }
    if (n < 0) {
      conn_->Abort();
      return;
    }
    if (!conn_->Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) {
      ::shutdown(pump_, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace kivo::nettrell

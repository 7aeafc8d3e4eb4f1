// ConnFd: an overlay TCP connection seen as a socket descriptor, for
// libraries that speak their protocol over a file descriptor (libssh). A
// socketpair joins the two: one end is handed out, two threads copy the
// other end to and from the connection. The end of the stream travels both
// ways (the connection's FIN becomes the socket's end of input, the
// socket's end becomes the connection's CloseWrite); a fault on one side
// resets the other.
//
// Ownership: ConnFd owns the connection, both pump threads and the
// handed-out descriptor; duplicates of it (a library that closes what it
// is given gets one) end with it. Its destructor shuts that socket down,
// waits for the outgoing copy to flush, gives the peer 5 s to end its
// side, closes the connection gently (up to 5 s more for its closing
// handshake) and joins both threads. Thread-safety: fd() from any thread.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include "internal/base/error.h"
#include "nettrell/tcp_conn.h"

namespace kivo::nettrell {

class ConnFd {
 public:
  static Result<std::unique_ptr<ConnFd>> Open(std::shared_ptr<TcpConn> conn);
  ~ConnFd();
  ConnFd(const ConnFd&) = delete;
  ConnFd& operator=(const ConnFd&) = delete;

  // The descriptor to speak over.
  int fd() const { return user_; }

 private:
  ConnFd(std::shared_ptr<TcpConn> conn, int user, int pump);
  void Inbound();   // connection -> socket
  void Outbound();  // socket -> connection

  std::shared_ptr<TcpConn> conn_;
  const int user_;
  const int pump_;
  std::promise<void> in_done_;
  std::thread in_, out_;
};

}  // namespace kivo::nettrell

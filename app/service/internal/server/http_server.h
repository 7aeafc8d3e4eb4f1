// HttpServer: HTTP/1.1 over an already listening stream socket (the
// profile's Unix socket, or the external API's TCP port).
//
// One thread accepts; each connection is served on a thread of its own,
// one request at a time, with keep-alive. Time limits run on the Clock
// seam: an idle connection is closed after `idle_timeout`; once the first
// byte of a request arrives its header must be complete within
// `header_timeout` and the whole request within `request_timeout` (the
// body is read when the handler asks for it). A limit that passes shuts
// the socket down, which ends whatever read or write was blocked on it.
//
// Each request's context ends when the client hangs up (watched with
// epoll's EPOLLRDHUP while the handler runs), when the server closes, or
// when the handler's own limits end it.
//
// With `require_same_uid`, a Unix-socket peer whose SO_PEERCRED uid is not
// this process's effective uid is disconnected before anything is read.
//
// Thread-safety: Serve and Close may be called from any thread; Close waits
// for every connection thread to end. The handler runs concurrently.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <thread>

#include "app/service/internal/server/http.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wait_group.h"

namespace kivo::server {

struct HttpServerOptions {
  runtime::Duration header_timeout = std::chrono::seconds(5);
  runtime::Duration request_timeout = std::chrono::seconds(15);
  runtime::Duration idle_timeout = std::chrono::seconds(60);
  size_t max_header_bytes = 16384;
  bool require_same_uid = false;
  runtime::Clock* clock = nullptr;  // null: the system clock
  // Parent of every request's context.
  runtime::Context base = runtime::Context::Background();
};

class HangupWatch;

class HttpServer {
 public:
  // Takes ownership of the listening socket `listen_fd`.
  HttpServer(int listen_fd, Handler handler, HttpServerOptions opts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts the accept thread.
  void Start();
  // Stops accepting, cuts every connection and waits for their threads.
  void Close();
  // Connections being served right now.
  size_t Connections() const;

 private:
  void AcceptLoop();
  void ServeConn(int fd);

  const int listen_fd_;
  const Handler handler_;
  const HttpServerOptions opts_;
  runtime::Clock& clock_;
  std::unique_ptr<HangupWatch> hangups_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::thread acceptor_;
  runtime::WaitGroup conns_wg_;
  mutable base::Mutex mu_;
  std::set<int> conns_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::server

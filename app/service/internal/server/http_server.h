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
// At most `max_connections` are served at once, so that a program that
// opens connections and leaves them cannot take every thread and descriptor
// of the service. A connection that comes at the bound makes room by
// closing the one that has waited longest for its next request (an idle
// keep-alive or a connection that never sent one); when every connection is
// in a request, the newcomer is answered 503 (JSON {"error", "reason"}) and
// closed. A request under way is never cut for a newcomer.
//
// Thread-safety: Serve and Close may be called from any thread; Close waits
// for every connection thread to end. The handler runs concurrently.
#pragma once

#include <cstddef>
#include <memory>
#include <map>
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
  // Connections served at once (0: no bound).
  size_t max_connections = 256;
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
  struct Conn;
  enum class Admission { kServe, kRefuse, kClosed };

  void AcceptLoop();
  // Takes `c` into the served connections, making room at the bound.
  Admission Admit(const std::shared_ptr<Conn>& c);
  void Forget(int fd);
  void ServeConn(const std::shared_ptr<Conn>& c);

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
  base::CondVar conns_cv_;  // a connection left conns_, or Close
  std::map<int, std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  // Of conns_, those closed to make room that have not ended yet.
  size_t evicting_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::server

// HTTP/2 on one connection of a LAN direct bundle, with nghttp2 over a
// TLSConn we own. One I/O thread per connection runs the nghttp2 session;
// every other thread talks to it through a command queue and a wake-up, so
// nghttp2 is only ever touched by that thread.
//
// Server role: each complete request runs the Handler on a task of its own
// (at most 8 at once per connection, the advertised stream limit), with the
// serving context as the request's context; a handler's writes block while
// 512 KiB of its answer wait to be sent, so memory stays bounded per stream.
// Client role: RoundTrip sends one request and returns once the response's
// headers are in; the body is read as it arrives and the connection's
// receive window opens only as the reader consumes it.
//
// Liveness (the same in both roles): after 45 s without a frame the
// connection pings and drops if no answer comes within 8 s; a connection
// whose pending output makes no progress for 45 s is dropped; a server
// connection without streams for 45 s is closed.
//
// Thread-safety: all public methods may be called from any thread. The
// Handler must outlive the connection.
#pragma once

#include <chrono>
#include <memory>

#include "internal/landirect/http.h"
#include "internal/landirect/tls_conn.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::landirect {

inline constexpr std::chrono::seconds kH2IdlePing{45};
inline constexpr std::chrono::seconds kH2PingAnswer{8};
inline constexpr std::chrono::seconds kH2WriteStall{45};
inline constexpr std::chrono::seconds kH2ServerIdle{45};

class H2Conn {
 public:
  struct Options {
    runtime::Clock* clock = nullptr;
    bool server = false;
    Handler* handler = nullptr;    // server
    bool preface_read = false;     // server: the 24 preface bytes were consumed already
    runtime::Context ctx = runtime::Context::Background();  // server: every request's context
  };
  // Starts the I/O thread; nothing when nghttp2 cannot be set up.
  static std::shared_ptr<H2Conn> Start(std::shared_ptr<TLSConn> conn, Options opts);
  ~H2Conn();
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  // Client role.
  Result<std::unique_ptr<HttpResponse>> RoundTrip(const HttpRequest& req);
  // A ping answered before `ctx` ends.
  Status Ping(const runtime::Context& ctx);
  bool HasFreeSlot() const;
  bool Reusable() const;

  // Ends the connection; Wait returns once its I/O thread and every
  // handler task have ended.
  void Close();
  void Wait();

  struct Impl;

 private:
  explicit H2Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo::landirect

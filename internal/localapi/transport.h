// HTTP/1.1 transport over the service's Unix socket.
//
// A Transport sends one Request and hands back an open Response whose status
// and header fields have been read; the body is read on demand, so a reply
// that never ends (the event stream, a held usage lease) or one larger than
// memory (a content stream) costs a fixed buffer. UnixTransport dials the
// socket for every new connection (the request's host is never resolved),
// keeps idle connections for reuse (keep-alive), and bounds what it buffers:
// header sections past kMaxHeaderBytes fail, and ReadAll refuses bodies over
// its limit. It sets no time limit of its own: the caller's Context is the
// only bound, and its end shuts the connection down at once, whatever the
// transport is waiting for.
//
// A connection goes back to the idle pool only when its reply was read to
// its end and both sides allow keep-alive; a reply abandoned half way closes
// its connection. A pooled connection that the service closed while idle is
// noticed before reuse; a request on a reused connection that fails before
// any reply byte arrives is sent again once on a fresh connection when its
// method is idempotent.
//
// Thread-safety: a Transport may be used by any number of threads at once.
// A Response belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::api {

// Dialling the socket failed (no file, nobody accepting). The OS error is the
// cause. The client turns it into ErrServiceNotRunning where routes ask.
inline constexpr ErrorKind kDialFailed{"dial unix socket"};

inline constexpr size_t kMaxHeaderBytes = 64 << 10;

struct Request {
  std::string method;
  std::string target;  // path and query, already escaped
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // absent: no body at all
  // A connection of its own, closed after this exchange and never pooled.
  bool own_connection = false;
};

// Where streamed bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Write(std::string_view bytes) = 0;
};

class Response {
 public:
  virtual ~Response() = default;

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  // "409 Conflict": the code and its reason phrase.
  std::string StatusLine() const;
  // The first header field of that name (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const;
  // The declared Content-Length, or -1.
  int64_t content_length() const { return content_length_; }

  // Reads up to `n` body bytes into `dst`; 0 once the body has ended.
  virtual Result<size_t> Read(char* dst, size_t n) = 0;
  // A trailer field, readable once Read has reported the end of the body.
  virtual std::optional<std::string> Trailer(std::string_view name) const = 0;
  // Ends the exchange; later reads fail. Safe to call more than once.
  virtual void Close() = 0;
  // Cuts the connection from any thread, so that a Read blocked on another
  // thread returns with an error at once. The owner still calls Close.
  virtual void Interrupt() {}

  // The whole body, failing with "reply body too large" past `limit` bytes.
  Result<std::string> ReadAll(size_t limit);
  // At most `limit` bytes of the body (no error when more follow).
  Result<std::string> ReadPrefix(size_t limit);
  // Copies the rest of the body into `sink`; returns the bytes copied.
  // `max` bounds the copy (bytes past it are left unread). A large declared
  // body is received on a helper thread while this one writes to `sink`,
  // through four fixed 1 MiB buffers: the socket and the sink (usually a
  // file) work at the same time and memory stays flat.
  Result<int64_t> CopyTo(ByteSink& sink, int64_t max = -1);

 protected:
  int status_ = 0;
  std::string reason_;
  int64_t content_length_ = -1;
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<std::unique_ptr<Response>> RoundTrip(const runtime::Context& ctx,
                                                      const Request& req) = 0;
};

// The transport of a Client: dials `socket_path` for each new connection.
std::shared_ptr<Transport> NewUnixTransport(std::string socket_path, size_t max_idle = 8);

}  // namespace kivo::api

// The HTTP/1.1 request and response seen by the service's route handlers.
//
// A Request arrives with its header read and its body still on the wire:
// the handler reads it through ReadBody with the cap its route allows, so a
// large body is refused before it is buffered and a route that needs no
// body never pays for one. A ResponseWriter either sends one whole reply
// (Send) or streams: StartStream writes the status line and header, then
// Write sends pieces (chunked when no length was declared) and Finish ends
// the body, with trailers when chunked.
//
// Thread-safety: a Request and its ResponseWriter belong to the thread that
// serves the connection; nothing here is shared between requests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "internal/base/error.h"
#include "internal/encoding/encoding.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::server {

using Fields = boost::beast::http::fields;

// ReadBody's refusal of a body past its cap; the error's message names the
// cap ("request body exceeds 4096 bytes").
inline constexpr ErrorKind kBodyTooLarge{"request body too large", "limit_exceeded"};

class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body, or kBodyTooLarge when it holds more than `cap` bytes.
  virtual Result<std::string> ReadBody(size_t cap) = 0;
  // The body piece by piece, for bodies that must not sit in memory: up to
  // out.size() bytes, 0 at the end, kBodyTooLarge once more than `cap`
  // bytes arrived. The first call fixes the cap; use one way per request.
  virtual Result<size_t> ReadSome(std::span<char> out, size_t cap) = 0;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the raw path (percent escapes kept)
  std::string query;   // the raw query, without "?"
  Fields headers;
  // True when the request announced a body (a non-zero length or chunked).
  bool has_body = false;
  // Ends when the client goes away, the server closes, or a route's limit.
  runtime::Context ctx = runtime::Context::Background();
  // Path parameters of the matched route, percent-decoded.
  std::map<std::string, std::string, std::less<>> params;
  BodySource* body = nullptr;
  // The process at the other end of a Unix socket (SO_PEERCRED); 0 when
  // the kernel names none (a TCP connection).
  int peer_pid = 0;

  std::string Param(std::string_view name) const;
  // Every value of a query parameter, decoded, in order.
  std::vector<std::string> QueryValues(std::string_view name) const;
  // The first non-empty value, or "".
  std::string QueryValue(std::string_view name) const;
  // Every value of a header field, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  std::string Header(std::string_view name) const;
  Result<std::string> ReadBody(size_t cap) const;
  Result<size_t> ReadSome(std::span<char> out, size_t cap) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields sent with the reply; set them before Send/StartStream.
  virtual Fields& headers() = 0;
  // One whole reply with Content-Length. False when the write failed.
  virtual bool Send(int status, std::string_view body) = 0;
  // Status line and header; a body of `length` bytes follows, or a chunked
  // body when `length` is empty.
  virtual bool StartStream(int status, std::optional<uint64_t> length) = 0;
  virtual bool Write(std::string_view data) = 0;
  // Ends a streamed body; trailers only go out on a chunked body.
  virtual bool Finish(const std::vector<std::pair<std::string, std::string>>& trailers = {}) = 0;
  // Closes the connection after this reply.
  virtual void CloseAfter() = 0;
  // From here on, a whole reply (Send) is written as far as the socket takes
  // it at once, and the connection's own thread writes the rest once the
  // route returns. For a route that answers on a thread other requests
  // share: a client that does not read its answer then holds its connection
  // only, not that thread. A writer without a socket writes as before.
  virtual void WriteRestLater() {}
  // From here on, a whole reply (Send) is kept and written by the
  // connection's own thread once the route returns, all of it. For a route
  // on the connection's thread that holds something others need (a slot)
  // until it returns: a client that does not read its answer then holds
  // only its connection, and no client gets its answer before the route has
  // let go. A writer without a socket writes as before.
  virtual void WriteAllLater() {}
  // Cuts the connection (its reads and writes) when `d` has passed; a
  // later call replaces the deadline, and d <= 0 clears it.
  virtual void SetWriteDeadline(runtime::Duration d) = 0;
  virtual bool started() const = 0;
  // The connection's socket once a chunked body has started, for a writer
  // that frames its own chunks (the event streams); -1 otherwise.
  virtual int ChunkedStreamFd() const { return -1; }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Percent-decoding of one path segment or query component ("+" is a space
// only in queries). Fails on a malformed escape.
using encoding::PercentDecode;

}  // namespace kivo::server

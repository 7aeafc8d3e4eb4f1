// The small HTTP model that LAN direct's payload server and pull client are
// written against, so that they do not depend on the transport that carries
// them (HTTP/2 over the pinned bundle in the service, memory in tests).
//
// A request carries its method, path (with query), headers with lower-case
// names, a small body (the largest any LAN direct request has is 16 KiB;
// transports cap what they collect at kMaxRequestBody) and the context of
// the request. A handler answers through a ResponseWriter: headers, then
// status, then body bytes, then trailers. A response on the client side is
// read as a stream whose trailers are known once the body has ended.
//
// Thread-safety: a request and its writer or response belong to one task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::landirect {

inline constexpr size_t kMaxRequestBody = 16384 + 1;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Every value of a (lower-case) header name, in order.
std::vector<std::string> HeaderValues(const HeaderList& h, std::string_view name);
// The first value, or "".
std::string HeaderValue(const HeaderList& h, std::string_view name);

struct HttpRequest {
  std::string method;
  std::string path;
  HeaderList headers;
  std::string body;
  runtime::Context ctx = runtime::Context::Background();
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers set before WriteHeader (or the first Write, which sends 200).
  virtual void SetHeader(std::string name, std::string value) = 0;
  virtual void WriteHeader(int status) = 0;
  // False once the peer is gone; the handler then stops.
  virtual bool Write(std::span<const uint8_t> data) = 0;
  // Write for `buf`'s bytes, whose storage a transport may keep until they
  // are sent instead of copying them; `buf` then comes back with other
  // storage (its contents and size unspecified) for the next bytes.
  virtual bool WriteOwned(std::string& buf) {
    return Write({reinterpret_cast<const uint8_t*>(buf.data()), buf.size()});
  }
  // Sent after the body; only names announced in the "trailer" header.
  virtual void SetTrailer(std::string name, std::string value) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(const HttpRequest& req, ResponseWriter& w) = 0;
};

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int status() const = 0;
  virtual const HeaderList& headers() const = 0;
  // Up to out.size() body bytes; 0 at the end of the body. A broken body
  // (the stream was reset, the connection dropped) is an error.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
  // Up to `max` body bytes in `buf`, replacing what it held (its size is
  // what was read). A transport may hand over its own storage instead of
  // copying, keeping buf's old storage for what comes next. 0 at the end.
  virtual Result<size_t> ReadSome(std::string& buf, size_t max);
  // Complete once Read has returned 0; empty before the body has ended
  // (safe to ask at any time, also after a failed read).
  virtual const HeaderList& trailers() const = 0;
};

// What the pull client needs of its transport: one request, one answer, no
// retry.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual Result<std::unique_ptr<HttpResponse>> Do(const HttpRequest& req) = 0;
};

}  // namespace kivo::landirect

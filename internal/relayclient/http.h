// The HTTP exchange under the relay client: one request and its answer, no
// redirects followed (the client follows them itself, so that every hop is
// checked against its origin or storage rules), and the libcurl transport
// that performs it.
//
// Storage exchanges are sent with `storage` set: no proxy is ever used
// (the environment's proxy settings are ignored), and every address curl
// is about to connect to is judged first by `admit_address`; a refused
// address is never connected, and curl moves on to the next one the name
// resolved to. So a connection only ever goes to an address that was
// checked in the same step.
//
// Thread-safety: a Transport may be used by many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/relayclient/error.h"
#include "internal/runtime/context.h"

namespace kivo::relayclient {

class Headers {
 public:
  // The first value of `name` (compared without case), or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> GetAll(std::string_view name) const;
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // Removes every header whose lower-cased name `drop` accepts.
  void DelIf(const std::function<bool(std::string_view lower_name)>& drop);
  const std::vector<std::pair<std::string, std::string>>& all() const { return h_; }

 private:
  std::vector<std::pair<std::string, std::string>> h_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body; shared so that a retry or a redirect can send it again. A
  // request whose body cannot be produced again sets `replayable` false.
  std::shared_ptr<const std::vector<uint8_t>> body;
  bool replayable = true;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The answer had more than the exchange's body limit; `body` holds the
  // limit plus one byte.
  bool body_over_limit = false;
};

// The timing of one exchange, from curl's own counters.
struct ExchangeTiming {
  int64_t connections = 0;  // new connections made (0: a kept-alive one was reused)
  std::chrono::microseconds dns{-1}, connect{-1}, tls{-1}, request_written{-1}, first_byte{-1}, total{-1};
};

struct ExchangeOptions {
  size_t max_body = 4096;
  std::chrono::milliseconds timeout{0};  // 0: none
  std::chrono::milliseconds connect_timeout{15'000};
  bool storage = false;
  // For storage: whether a connection to this address may be made.
  std::function<bool(std::string_view ip)> admit_address;
  // Test seam: "host:port:addr[,addr]" entries given to curl's resolver.
  std::vector<std::string> resolve;
  // Test seam: the certificate authorities to trust instead of the
  // system's (a PEM file); empty: the system's.
  std::string ca_file;
  ExchangeTiming* timing = nullptr;
};

// What an exchange that got no answer reports: a relay error with the
// network diagnostic (timeout, dns, tls or none), the first refused
// storage address when nothing else could be connected, or the context's
// error when the context ended.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> Exchange(const runtime::Context& ctx, const Request& req, const ExchangeOptions& opts) = 0;
};

// The process's libcurl transport (shared; curl is initialised once).
std::shared_ptr<Transport> CurlTransport();

}  // namespace kivo::relayclient

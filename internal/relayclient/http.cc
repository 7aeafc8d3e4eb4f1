/*
 * Keeps header lists and runs one HTTP exchange through httpcurl. Headers are a flat list in
 * insertion order, duplicates allowed, searched with ASCII case ignored. An exchange copies the
 * request and options into httpcurl's types, performs it, and turns the outcome into an Error or a
 * Response. No status is judged here: an answer with an error status still comes back as a
 * Response.
 */
#include "internal/relayclient/http.h"

#include <span>

#include "internal/httpcurl/exchange.h"
#include "internal/textutil/utf8.h"

namespace kivo::relayclient {

// An absent header and one with an empty value both give ""; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : h_) {
    if (textutil::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : h_) {
    if (textutil::EqualFoldAscii(k, name)) return true;
  }
  return false;
}

std::vector<std::string> Headers::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : h_) {
    if (textutil::EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

// Deletes first, so differently cased duplicates go too, and the new pair lands at the end. `name`
// must not view a key held in this list, as Del may destroy it before it is copied.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  h_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { h_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(h_, [&](const auto& kv) { return textutil::EqualFoldAscii(kv.first, name); });
}

// `drop` must compare with lower-case text; the stored names keep their case.
void Headers::DelIf(const std::function<bool(std::string_view)>& drop) {
  std::erase_if(h_, [&](const auto& kv) { return drop(textutil::ToLower(kv.first)); });
}

namespace {

// Has no fields: each exchange keeps its state in locals, so one instance can serve many threads.
class Curl final : public Transport {
 public:
  Result<Response> Exchange(const runtime::Context& ctx, const Request& req, const ExchangeOptions& opts) override {
    if (auto e = ctx.Err()) return Fail(Error::Other(*e));
    httpcurl::Request r;
    r.method = req.method;
    r.url = req.url;
    for (const auto& [k, v] : req.headers.all()) r.header_lines.push_back(k + ": " + v);
    // Only the request's own headers: none of curl's defaults (Accept, a
    // form Content-Type for an empty body, "Expect: 100-continue").
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
      // A name with nothing after the colon tells libcurl to leave out its own header.
      if (!req.headers.Has(name)) r.header_lines.push_back(std::string(name) + ":");
    }
    if (req.body) r.body = std::span<const uint8_t>(*req.body);
    httpcurl::Options o;
    // One byte past the limit tells an answer that was too long.
    o.body_limit = opts.max_body + 1;
    o.timeout = opts.timeout;
    o.connect_timeout = opts.connect_timeout;
    o.keepalive_idle = std::chrono::seconds(30);
    if (opts.storage) {
      // Storage never goes through a proxy and connects only to admitted
      // addresses; without a rule nothing is admitted.
      o.admit_address = [&opts](std::string_view ip) { return opts.admit_address && opts.admit_address(ip); };
    }
    o.resolve = opts.resolve;
    o.ca_file = opts.ca_file;
    httpcurl::Timing timing;
    if (opts.timing) o.timing = &timing;
    httpcurl::Outcome out = httpcurl::Perform(ctx, r, o);
    // Copied before the failure checks, so a failed exchange reports its timing too.
    if (opts.timing) {
      ExchangeTiming& t = *opts.timing;
      t.connections = timing.connections;
      t.dns = timing.dns;
      // The marks are cumulative, so a phase is a difference: dns 5000 and connect 12000 give
      // 7000. Marks out of order give -1.
      t.connect = timing.connect.count() >= timing.dns.count() ? timing.connect - timing.dns
                                                                : std::chrono::microseconds(-1);
      t.tls = timing.tls.count() > 0 && timing.tls >= timing.connect ? timing.tls - timing.connect
                                                                      : std::chrono::microseconds(-1);
      t.request_written = timing.pretransfer;
      t.first_byte = timing.first_byte;
      t.total = timing.total;
    }
    if (out.failure == httpcurl::Failure::kStart) return FailRelay(0, kUnavailable);
    if (out.failure != httpcurl::Failure::kNone) {
      // A context that ended during the transfer shows up as a curl failure, so its own error
      // takes precedence.
      if (auto e = ctx.Err()) return Fail(Error::Other(*e));
      if (opts.storage && !out.any_admitted && !out.first_refused.empty())
        return Fail(Error::Relay(0, kInvalidStorageURL, kDiagAddressBlocked, out.first_refused));
      std::string_view diag;
      switch (out.failure) {
        case httpcurl::Failure::kTimeout: diag = kDiagTimeout; break;
        case httpcurl::Failure::kDNS: diag = kDiagDNS; break;
        case httpcurl::Failure::kTLS: diag = kDiagTLS; break;
        default: break;
      }
      return Fail(Error::Relay(0, kUnavailable, diag));
    }
    Response resp;
    resp.status = out.status;
    for (auto& [k, v] : out.headers) resp.headers.Add(std::move(k), std::string(textutil::TrimSpace(v)));
    // Measured before the move below empties the body. With max_body 4096, 4096 bytes fit and 4097
    // set the flag.
    resp.body_over_limit = out.body.size() > opts.max_body;
    resp.body = std::move(out.body);
    return resp;
  }
};

}  // namespace

std::shared_ptr<Transport> CurlTransport() {
  static std::shared_ptr<Transport> t = std::make_shared<Curl>();
  return t;
}

}  // namespace kivo::relayclient

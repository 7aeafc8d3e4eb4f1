#include "internal/relayclient/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <mutex>

#include "internal/textutil/utf8.h"

namespace kivo::relayclient {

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

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  h_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { h_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(h_, [&](const auto& kv) { return textutil::EqualFoldAscii(kv.first, name); });
}

void Headers::DelIf(const std::function<bool(std::string_view)>& drop) {
  std::erase_if(h_, [&](const auto& kv) { return drop(textutil::ToLower(kv.first)); });
}

namespace {

struct CurlGlobal {
  CurlGlobal() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  }
};

struct Xfer {
  const runtime::Context* ctx;
  const ExchangeOptions* opts;
  Response resp;
  std::span<const uint8_t> upload;
  size_t sent = 0;
  std::string first_refused;
  bool any_admitted = false;
};

size_t OnBody(char* p, size_t, size_t n, void* ud) {
  auto* x = static_cast<Xfer*>(ud);
  size_t room = x->opts->max_body + 1 - x->resp.body.size();
  if (n >= room) {
    x->resp.body.append(p, room);
    x->resp.body_over_limit = true;
    return 0;  // stop reading: what is past the limit is never looked at
  }
  x->resp.body.append(p, n);
  return n;
}

size_t OnHeader(char* p, size_t, size_t n, void* ud) {
  auto* x = static_cast<Xfer*>(ud);
  std::string_view line(p, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    x->resp.headers = Headers();  // a new answer (after a 100 Continue)
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  x->resp.headers.Add(std::string(line.substr(0, colon)), std::string(textutil::TrimSpace(line.substr(colon + 1))));
  return n;
}

size_t OnRead(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Xfer*>(ud);
  size_t left = x->upload.size() - x->sent;
  size_t k = std::min(left, size * n);
  std::memcpy(p, x->upload.data() + x->sent, k);
  x->sent += k;
  return k;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Xfer*>(ud);
  return x->ctx->Done() ? 1 : 0;
}

std::string AddressText(const curl_sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a->family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr, buf, sizeof buf);
  } else if (a->family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// The storage guard: curl asks for a socket for each address it will try.
curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* a) {
  auto* x = static_cast<Xfer*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  std::string ip = AddressText(a);
  if (ip.empty() || !x->opts->admit_address || !x->opts->admit_address(ip)) {
    if (x->first_refused.empty()) x->first_refused = ip.empty() ? "invalid" : ip;
    return CURL_SOCKET_BAD;
  }
  x->any_admitted = true;
  return ::socket(a->family, a->socktype, a->protocol);
}

std::chrono::microseconds Info(CURL* c, CURLINFO what) {
  curl_off_t v = -1;
  if (curl_easy_getinfo(c, what, &v) != CURLE_OK) return std::chrono::microseconds(-1);
  return std::chrono::microseconds(v);
}

class Curl final : public Transport {
 public:
  Result<Response> Exchange(const runtime::Context& ctx, const Request& req, const ExchangeOptions& opts) override {
    static CurlGlobal global;
    if (auto e = ctx.Err()) return Fail(Error::Other(*e));
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), &curl_easy_cleanup);
    if (!c) return FailRelay(0, kUnavailable);
    Xfer x{&ctx, &opts, {}, {}, 0, {}, false};
    CURL* h = c.get();
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    std::chrono::milliseconds timeout = opts.timeout;
    if (auto d = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - ctx.clock().Now());
      if (left.count() < 1) left = std::chrono::milliseconds(1);
      if (timeout.count() == 0 || left < timeout) timeout = left;
    }
    if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (opts.storage) {
      // No proxy for storage: a proxy would resolve and connect to the
      // storage host itself, beyond the address checks.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
      // A fresh connection each time: a kept-alive connection was judged
      // for another exchange's host name.
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_slist* resolve = nullptr;
    for (const std::string& r : opts.resolve) resolve = curl_slist_append(resolve, r.c_str());
    if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    if (!opts.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str());

    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers.all()) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // Only the request's own headers: none of curl's defaults (Accept, a
    // form Content-Type for an empty body, "Expect: 100-continue").
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
      if (!req.headers.Has(name)) headers = curl_slist_append(headers, (std::string(name) + ":").c_str());
    }
    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (req.body) {
        x.upload = std::span<const uint8_t>(*req.body);
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &x);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      } else if (req.method == "POST" || req.method == "PUT") {
        // An empty body with its length, not a chunked upload.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
      }
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    if (opts.timing) {
      ExchangeTiming& t = *opts.timing;
      long conns = 0;
      curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &conns);
      t.connections = conns;
      auto dns = Info(h, CURLINFO_NAMELOOKUP_TIME_T), conn = Info(h, CURLINFO_CONNECT_TIME_T),
           tls = Info(h, CURLINFO_APPCONNECT_TIME_T), pre = Info(h, CURLINFO_PRETRANSFER_TIME_T),
           first = Info(h, CURLINFO_STARTTRANSFER_TIME_T);
      t.dns = dns;
      t.connect = conn.count() >= dns.count() ? conn - dns : std::chrono::microseconds(-1);
      t.tls = tls.count() > 0 && tls >= conn ? tls - conn : std::chrono::microseconds(-1);
      t.request_written = pre;
      t.first_byte = first;
      t.total = Info(h, CURLINFO_TOTAL_TIME_T);
    }
    if (rc == CURLE_WRITE_ERROR && x.resp.body_over_limit) rc = CURLE_OK;
    if (rc != CURLE_OK) {
      if (auto e = ctx.Err()) return Fail(Error::Other(*e));
      if (opts.storage && !x.any_admitted && !x.first_refused.empty())
        return Fail(Error::Relay(0, kInvalidStorageURL, kDiagAddressBlocked, x.first_refused));
      std::string_view diag;
      switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: diag = kDiagTimeout; break;
        case CURLE_COULDNT_RESOLVE_HOST: case CURLE_COULDNT_RESOLVE_PROXY: diag = kDiagDNS; break;
        case CURLE_PEER_FAILED_VERIFICATION: case CURLE_SSL_CONNECT_ERROR: case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM: diag = kDiagTLS; break;
        default: break;
      }
      return Fail(Error::Relay(0, kUnavailable, diag));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    x.resp.status = static_cast<int>(status);
    return std::move(x.resp);
  }
};

}  // namespace

std::shared_ptr<Transport> CurlTransport() {
  static std::shared_ptr<Transport> t = std::make_shared<Curl>();
  return t;
}

}  // namespace kivo::relayclient

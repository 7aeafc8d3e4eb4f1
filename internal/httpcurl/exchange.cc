/*
 * Runs one HTTP exchange on a curl handle of its own, and splits or resolves URLs with curl's
 * parser. Perform keeps an Xfer on its stack and gives its address to the callbacks, which curl
 * runs inside easy_perform; they gather the answer in Xfer::out. A callback ends the transfer
 * through its return value and first sets a flag (cut, stopped, aborted) that tells a wanted end
 * from a failure. Without libcurl, Perform reports kStart and the URL functions return nullopt.
 */
#include "internal/httpcurl/exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/httpcurl/curl_api.h"

namespace kivo::httpcurl {

namespace {

// State shared by the callbacks of one exchange. ctx and opts are borrowed from Perform's caller,
// and upload is a view of the request's body, so they must outlive easy_perform.
struct Xfer {
  const runtime::Context* ctx;
  const Options* opts;
  const CurlApi* api;
  CURL* curl = nullptr;
  Outcome out;
  std::span<const uint8_t> upload;
  size_t sent = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// curl passes 1 as the size, so n is the byte count. Returning less than n makes curl fail with
// CURLE_WRITE_ERROR, which Perform turns back into success when cut or stopped is set. With a
// sink, out.body stays empty and body_limit is not applied.
size_t OnBody(char* p, size_t, size_t n, void* ud) {
  auto* x = static_cast<Xfer*>(ud);
  if (x->opts->body_sink) {
    BodyPiece piece;
    long status = 0;
    x->api->easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &status);
    piece.status = static_cast<int>(status);
    // Stays -1 when the answer declares no length.
    curl_off_t declared = -1;
    x->api->easy_getinfo(x->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    piece.declared_length = declared;
    char* ct = nullptr;
    if (x->api->easy_getinfo(x->curl, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) piece.content_type = ct;
    // A view of curl's buffer, valid only during this call: a sink that keeps the data must copy
    // it.
    piece.data = std::string_view(p, n);
    if (x->opts->body_sink(piece)) return n;
    x->out.stopped = true;
    return 0;
  }
  // Cannot wrap, since the body never grows past the limit. With a limit of 10 and 8 bytes held, a
  // piece of 5 leaves room for 2: those are kept and cut is set. A body of exactly 10 is not cut.
  size_t room = x->opts->body_limit - x->out.body.size();
  if (n > room) {
    x->out.body.append(p, room);
    x->out.cut = true;
    return 0;  // stop reading: what is past the limit is never looked at
  }
  x->out.body.append(p, n);
  return n;
}

// Called once per complete header line, line end included.
size_t OnHeader(char* p, size_t, size_t n, void* ud) {
  auto* x = static_cast<Xfer*>(ud);
  std::string_view line(p, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue): forget the last.
    x->out.headers.clear();
    x->out.reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // From "HTTP/1.1 404 Not Found" rest is "404 Not Found" and the reason "Not Found". Without
      // a second space the reason stays empty.
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) x->out.reason = std::string(rest.substr(sp2 + 1));
    }
    return n;
  }
  if (line.empty()) {
    // The blank line after an answer's headers.
    long status = 0;
    x->api->easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &status);
    // Interim 1xx answers are not shown to on_headers. When redirects are followed, it also sees
    // the headers of each redirect answer. A refusal returns 0, which ends the transfer before the
    // body is read.
    if (status >= 200 && x->opts->on_headers && !x->opts->on_headers(static_cast<int>(status), x->out.headers)) {
      x->out.stopped = true;
      return 0;
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // Names keep their case, and a repeated name gets an entry of its own in order of arrival.
  x->out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

// Hands out the upload in pieces: 10 bytes through a 4-byte buffer go as 4, 4 and 2. After that it
// returns 0, curl's sign for the end of the body.
size_t OnRead(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Xfer*>(ud);
  size_t left = x->upload.size() - x->sent;
  size_t k = std::min(left, size * n);
  std::memcpy(p, x->upload.data() + x->sent, k);
  x->sent += k;
  return k;
}

// curl calls this regularly, also while no data moves, so it is how a cancelled context reaches
// the blocking easy_perform. The resulting curl error is classified as kOther; out.aborted is what
// identifies it.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Xfer*>(ud);
  if (x->ctx->Done() || (x->opts->abort && x->opts->abort())) {
    x->out.aborted = true;
    return 1;
  }
  return 0;
}

// Gives an empty string for any other address family, which OnOpenSocket refuses.
std::string AddressText(const curl_sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a->family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr, buf, sizeof buf);
  } else if (a->family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// The address guard: curl asks for a socket for each address it will try.
curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* a) {
  // Judges the address after name resolution, just before curl connects to it, so each address of
  // a host and each redirect target passes through here.
  auto* x = static_cast<Xfer*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  std::string ip = AddressText(a);
  if (ip.empty() || !x->opts->admit_address(ip)) {
    // Only the first refusal is kept. Together with any_admitted it lets the caller tell a refused
    // host from one that did not answer, as both come out of Classify as kOther.
    if (x->out.first_refused.empty()) x->out.first_refused = ip.empty() ? "invalid" : ip;
    return CURL_SOCKET_BAD;
  }
  x->out.any_admitted = true;
  return ::socket(a->family, a->socktype, a->protocol);
}

// -1 marks a time that could not be read. curl counts each of these from the start of the
// transfer, not from the phase before: dns 5 ms and connect 25 ms mean 20 ms spent connecting.
std::chrono::microseconds Info(const CurlApi& api, CURL* c, CURLINFO what) {
  curl_off_t v = -1;
  if (api.easy_getinfo(c, what, &v) != CURLE_OK) return std::chrono::microseconds(-1);
  return std::chrono::microseconds(v);
}

Failure Classify(CURLcode rc) {
  switch (rc) {
    case CURLE_OK: return Failure::kNone;
    case CURLE_OPERATION_TIMEDOUT: return Failure::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Failure::kDNS;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return Failure::kTLS;
    default: return Failure::kOther;
  }
}

}  // namespace

Outcome Perform(const runtime::Context& ctx, const Request& req, const Options& opts) {
  const CurlApi* loaded = Curl();
  // Declared before the handle, so it is destroyed after it: the handle keeps pointers to errbuf
  // and x until its cleanup.
  Xfer x{&ctx, &opts, loaded};
  if (loaded == nullptr) {
    x.out.failure = Failure::kStart;
    x.out.error = CurlLoadError();
    return std::move(x.out);
  }
  const CurlApi& api = *loaded;
  std::unique_ptr<CURL, void (*)(CURL*)> c(api.easy_init(), api.easy_cleanup);
  if (!c) {
    x.out.failure = Failure::kStart;
    x.out.error = "cannot start a request";
    return std::move(x.out);
  }
  CURL* h = c.get();
  x.curl = h;
  api.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Without this curl may use signals for timeouts while resolving names, which does not go with
  // several threads.
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (opts.follow_redirects) {
    api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(h, CURLOPT_MAXREDIRS, opts.max_redirects);
    api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, opts.redirect_protocols.c_str());
  } else {
    api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &x);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &x);
  api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  api.easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  // Progress calls are off by default; without this line OnProgress would never run.
  api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, x.errbuf);
  if (opts.no_proxy) api.easy_setopt(h, CURLOPT_NOPROXY, opts.no_proxy->c_str());
  if (opts.connect_timeout) {
    api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout->count()));
  }
  if (opts.keepalive_idle) {
    api.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    api.easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.keepalive_idle->count()));
  }
  std::chrono::milliseconds timeout = opts.timeout;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - ctx.clock().Now());
    // A deadline already passed, or less than 1 ms away, becomes 1 ms, because curl reads 0 as no
    // limit.
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    // A timeout of 0 means none, so the deadline then applies alone; otherwise the shorter wins:
    // 30 s with a deadline 5 s away gives 5000 ms.
    if (timeout.count() == 0 || left < timeout) timeout = left;
  }
  if (timeout.count() > 0) api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (opts.admit_address) {
    // No proxy: a proxy would resolve and connect to the host itself,
    // beyond the address checks.
    api.easy_setopt(h, CURLOPT_PROXY, "");
    // Must come after opts.no_proxy is applied above, since the later setting replaces the
    // earlier.
    api.easy_setopt(h, CURLOPT_NOPROXY, "*");
    api.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    api.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
    // A fresh connection each time: a kept-alive connection was judged
    // for another exchange's host name.
    api.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_slist* resolve = nullptr;
  for (const std::string& r : opts.resolve) resolve = api.slist_append(resolve, r.c_str());
  if (resolve) api.easy_setopt(h, CURLOPT_RESOLVE, resolve);
  if (!opts.ca_file.empty()) api.easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str());

  curl_slist* headers = nullptr;
  for (const std::string& l : req.header_lines) headers = api.slist_append(headers, l.c_str());
  // A body is sent only in the last branch; one given with GET or HEAD is ignored. HEAD needs
  // NOBODY, or curl would wait for a body that never comes.
  if (req.method == "GET") {
    api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    api.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // This changes only the method's name; the options below decide whether a body goes with it.
    api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body) {
      x.upload = *req.body;
      api.easy_setopt(h, CURLOPT_UPLOAD, 1L);
      api.easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      api.easy_setopt(h, CURLOPT_READDATA, &x);
      // With the size known, curl can send a Content-Length instead of a chunked upload.
      api.easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    } else if (req.method == "POST" || req.method == "PUT") {
      // An empty body with its length, not a chunked upload.
      api.easy_setopt(h, CURLOPT_POSTFIELDS, "");
      api.easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    }
  }
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = api.easy_perform(h);
  // curl keeps pointers to both lists rather than copies, so they may be freed only once the
  // transfer is over.
  api.slist_free_all(headers);
  api.slist_free_all(resolve);
  if (opts.timing) {
    Timing& t = *opts.timing;
    long conns = 0;
    api.easy_getinfo(h, CURLINFO_NUM_CONNECTS, &conns);
    t.connections = conns;
    t.dns = Info(api, h, CURLINFO_NAMELOOKUP_TIME_T);
    t.connect = Info(api, h, CURLINFO_CONNECT_TIME_T);
    t.tls = Info(api, h, CURLINFO_APPCONNECT_TIME_T);
    t.pretransfer = Info(api, h, CURLINFO_PRETRANSFER_TIME_T);
    t.first_byte = Info(api, h, CURLINFO_STARTTRANSFER_TIME_T);
    t.total = Info(api, h, CURLINFO_TOTAL_TIME_T);
  }
  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Stays 0 when no answer came. A status can also stand beside a failure, as when the connection
  // breaks in the middle of a 200's body.
  x.out.status = static_cast<int>(status);
  if (!opts.follow_redirects) {
    char* location = nullptr;
    // The absolute URL curl would have gone to next. The string belongs to the handle, so it is
    // copied before the cleanup.
    if (api.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
      x.out.redirect_url = location;
  }
  // A body cut at the limit, or stopped by its sink, ends the transfer on
  // purpose.
  if (rc == CURLE_WRITE_ERROR && (x.out.cut || x.out.stopped)) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    x.out.failure = Classify(rc);
    x.out.error = api.easy_strerror(rc);
    x.out.detail = x.errbuf;
  }
  // A member is not moved implicitly on return; without the move the whole body would be copied.
  return std::move(x.out);
}

std::optional<UrlParts> SplitUrl(const std::string& url) {
  const CurlApi* loaded = Curl();
  if (loaded == nullptr) return std::nullopt;
  const CurlApi& api = *loaded;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(api.url(), api.url_cleanup);
  // With no flags curl guesses no scheme, so a bare host name gives nullopt.
  if (!u || api.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto get = [&](CURLUPart part, std::string& dst, unsigned flags = 0) {
    char* v = nullptr;
    CURLUcode rc = api.url_get(u.get(), part, &v, flags);
    if (rc == CURLUE_OK && v != nullptr) dst = v;
    api.free(v);
    return rc == CURLUE_OK;
  };
  UrlParts out;
  std::string port, user, password;
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none: 443 for https. A scheme
  // for which curl knows no default therefore fails here unless the port is written out.
  if (!get(CURLUPART_SCHEME, out.scheme) || !get(CURLUPART_HOST, out.host) ||
      !get(CURLUPART_PORT, port, CURLU_DEFAULT_PORT))
    return std::nullopt;
  // Only the presence of a user or password counts; the values are dropped.
  out.has_credentials = get(CURLUPART_USER, user) || get(CURLUPART_PASSWORD, password);
  if (!get(CURLUPART_URL, out.url)) return std::nullopt;
  out.port = std::strtol(port.c_str(), nullptr, 10);
  return out;
}

// Setting a URL on a handle that already holds one resolves it against that one: reference "z" on
// a base path /x/y gives /x/z, while an absolute reference replaces the base. With escape, curl
// percent-encodes characters such as spaces in the reference.
std::optional<std::string> ResolveUrl(const std::string& base, const std::string& reference, bool escape) {
  const CurlApi* loaded = Curl();
  if (loaded == nullptr) return std::nullopt;
  const CurlApi& api = *loaded;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(api.url(), api.url_cleanup);
  if (!u || api.url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      api.url_set(u.get(), CURLUPART_URL, reference.c_str(), escape ? CURLU_URLENCODE : 0) != CURLUE_OK)
    return std::nullopt;
  char* full = nullptr;
  std::optional<std::string> out;
  if (api.url_get(u.get(), CURLUPART_URL, &full, 0) == CURLUE_OK && full != nullptr) out = full;
  api.free(full);
  return out;
}

}  // namespace kivo::httpcurl

// The program's HTTP GET for DERP maps, on libcurl.
#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "nettrell/derp_map.h"

namespace kivo::nettrell {

namespace {

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct Transfer {
  const runtime::Context* ctx;
  size_t max_body;
  HttpGetter::Response resp;
  std::string reason;
  bool cut = false;
};

size_t OnBody(char* p, size_t, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t room = t->max_body - t->resp.body.size();
  if (n > room) {
    t->resp.body.append(p, room);
    t->cut = true;
    return 0;  // stop reading: the rest is never looked at
  }
  t->resp.body.append(p, n);
  return n;
}

size_t OnHeader(char* p, size_t, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100): forget the previous one.
    t->resp.etag.clear();
    t->reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t->reason = std::string(rest.substr(sp2 + 1));
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (name.size() == 4 && (name[0] | 0x20) == 'e' && (name[1] | 0x20) == 't' && (name[2] | 0x20) == 'a' &&
      (name[3] | 0x20) == 'g')
    t->resp.etag = std::string(value);
  return n;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  return t->ctx->Done() ? 1 : 0;
}

class CurlGetter final : public HttpGetter {
 public:
  Result<Response> Get(const runtime::Context& ctx, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       size_t max_body) override {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CURLU* u = curl_url();
    bool url_ok = u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* scheme = nullptr;
    if (url_ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) url_ok = false;
    std::string sch = scheme ? scheme : "";
    curl_free(scheme);
    curl_url_cleanup(u);
    if (!url_ok || (sch != "https" && sch != "http"))
      return Fail(Error::Coded("invalid_argument", fmt::format("invalid DERP map URL {}", url)));

    CURL* c = curl_easy_init();
    if (!c) return Fail(Error::New("http: cannot start a request"));
    Transfer t{&ctx, max_body, {}, {}, false};
    curl_slist* hl = nullptr;
    for (const auto& [k, v] : headers) hl = curl_slist_append(hl, (k + ": " + v).c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Clear http is only for the address the owner configured (a map served
    // on this host or the LAN): no redirect may lead onto clear http, from
    // https nor from there, since that would fetch the map in clear from a
    // host nobody checked.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (auto d = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - ctx.clock().Now()).count();
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
    }
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(hl);
    curl_easy_cleanup(c);

    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
      if (auto e = ctx.Err()) return Fail(*e);
      return Fail(Error::New(fmt::format("http: GET {}: {}", url, curl_easy_strerror(rc))));
    }
    t.resp.status = static_cast<int>(status);
    std::string reason = t.reason.empty() ? std::string(ReasonPhrase(t.resp.status)) : t.reason;
    t.resp.status_line = reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
    return std::move(t.resp);
  }
};

}  // namespace

HttpGetter& DefaultHttpGetter() {
  static CurlGetter* g = new CurlGetter();
  return *g;
}

}  // namespace kivo::nettrell

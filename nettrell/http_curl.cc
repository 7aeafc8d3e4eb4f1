// The program's HTTP GET for DERP maps, on the shared libcurl exchange.

#include <fmt/format.h>

#include "internal/httpcurl/exchange.h"
#include "internal/textutil/utf8.h"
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

class CurlGetter final : public HttpGetter {
 public:
  Result<Response> Get(const runtime::Context& ctx, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       size_t max_body) override {
    auto parts = httpcurl::SplitUrl(url);
    const bool url_ok = parts.has_value();
    const std::string sch = url_ok ? parts->scheme : "";
    if (!url_ok || (sch != "https" && sch != "http"))
      return Fail(Error::Coded("invalid_argument", fmt::format("invalid DERP map URL {}", url)));

    httpcurl::Request req;
    req.url = url;
    for (const auto& [k, v] : headers) req.header_lines.push_back(k + ": " + v);
    httpcurl::Options o;
    o.body_limit = max_body;
    o.follow_redirects = true;
    o.max_redirects = 10;
    // Clear http is only for the address the owner configured (a map served
    // on this host or the LAN): no redirect may lead onto clear http, from
    // https nor from there, since that would fetch the map in clear from a
    // host nobody checked.
    o.redirect_protocols = "https";
    httpcurl::Outcome out = httpcurl::Perform(ctx, req, o);
    if (out.failure == httpcurl::Failure::kStart) return Fail(Error::New("http: cannot start a request"));
    if (out.failure != httpcurl::Failure::kNone) {
      if (auto e = ctx.Err()) return Fail(*e);
      return Fail(Error::New(fmt::format("http: GET {}: {}", url, out.error)));
    }
    Response resp;
    resp.status = out.status;
    for (const auto& [name, value] : out.headers) {
      if (textutil::EqualFoldAscii(name, "etag")) resp.etag = value;
    }
    resp.body = std::move(out.body);
    std::string reason = out.reason.empty() ? std::string(ReasonPhrase(resp.status)) : out.reason;
    resp.status_line = reason.empty() ? std::to_string(resp.status) : fmt::format("{} {}", resp.status, reason);
    return resp;
  }
};

}  // namespace

HttpGetter& DefaultHttpGetter() {
  static CurlGetter* g = new CurlGetter();
  return *g;
}

}  // namespace kivo::nettrell

#include "internal/observability/config.h"

#include "internal/urlparse/urlparse.h"

namespace kivo::observability {
namespace {

bool ValidLevel(std::string_view l) { return l == "debug" || l == "info" || l == "warn" || l == "error"; }

constexpr std::string_view kEndpointMessage =
    "telemetry.endpoint: expected an HTTPS base URL with optional /i base path and without credentials, "
    "query or fragment";

Status ValidateEndpoint(std::string_view endpoint) {
  if (endpoint.empty()) return Ok();
  auto bad = [] { return Fail(Error::New(std::string(kEndpointMessage))); };
  if (endpoint.find_first_of("\r\n#?") != std::string_view::npos) return bad();
  auto u = urlparse::Parse(endpoint);
  if (!u) {
    // A port that is not a number is its own complaint.
    auto colon_digits = endpoint.find("://");
    if (colon_digits != std::string_view::npos) return Fail(Error::New("telemetry.endpoint: invalid port"));
    return bad();
  }
  if (u->scheme != "https" || u->Hostname().empty() || u->has_userinfo || u->has_query || u->has_fragment) {
    return bad();
  }
  // Escaped paths are refused outright: the base path is fixed.
  if (u->path.find('%') != std::string::npos) return bad();
  if (u->path != "" && u->path != "/" && u->path != "/i" && u->path != "/i/") return bad();
  if (u->has_port) {
    const std::string& p = u->port;
    bool ok = !p.empty() && p.size() <= 5;
    long v = ok ? std::stol(p) : 0;
    if (!ok || v < 1 || v > 65535) return Fail(Error::New("telemetry.endpoint: invalid port"));
  }
  return Ok();
}

}  // namespace

Config Default() {
  Config c;
  c.logging.level = "info";
  c.telemetry.enabled = true;
  std::string base(kBuiltinAnalyticsBaseURL);
  while (base.ends_with('/')) base.pop_back();
  c.telemetry.endpoint = base.empty() ? "" : base + "/i";
  c.telemetry.logs = {true, "warn"};
  c.telemetry.metrics.enabled = true;
  c.telemetry.analytics.enabled = true;
  c.telemetry.traces.enabled = true;
  return c;
}

Status Validate(const Config& c) {
  if (!ValidLevel(c.logging.level)) return Fail(Error::New("logging.level: expected debug, info, warn or error"));
  if (!ValidLevel(c.telemetry.logs.level)) {
    return Fail(Error::New("telemetry.logs.level: expected debug, info, warn or error"));
  }
  return ValidateEndpoint(c.telemetry.endpoint);
}

}  // namespace kivo::observability

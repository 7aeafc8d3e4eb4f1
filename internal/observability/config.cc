/*
 * Builds the default observability settings and checks a given configuration, stopping at the
 * first rule that is broken. The logging level comes first, then the level of exported logs, then
 * the endpoint, and the endpoint is checked even when telemetry is switched off. Nothing is
 * changed or remembered between calls, so the two entry points can be used in any order.
 */
#include "internal/observability/config.h"

#include <optional>
#include <string>

#include "internal/urlparse/urlparse.h"

namespace kivo::observability {
namespace {

bool ValidLevel(std::string_view l) { return l == "debug" || l == "info" || l == "warn" || l == "error"; }

// The text with the port of its authority removed, when it has one.
std::optional<std::string> PortStripped(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  size_t start = sep + 3;
  size_t end = url.find('/', start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last colon counts as a port separator only when it stands after a closing bracket: in
  // "[::1]" it belongs to the address, in "[::1]:x" it starts the port.
  auto colon = authority.rfind(':');
  auto bracket = authority.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return std::nullopt;
  return std::string(url.substr(0, start + colon)) + std::string(url.substr(end));
}

constexpr std::string_view kEndpointMessage =
    "telemetry.endpoint: expected an HTTPS base URL with optional /i base path and without credentials, "
    "query or fragment";

Status ValidateEndpoint(std::string_view endpoint) {
  // No endpoint is a valid setting.
  if (endpoint.empty()) return Ok();
  auto bad = [] { return Fail(Error::New(std::string(kEndpointMessage))); };
  if (endpoint.find_first_of("\r\n#?") != std::string_view::npos) return bad();
  auto u = urlparse::Parse(endpoint);
  if (!u) {
    // Only a port that is not a number gets its own complaint; every other
    // unreadable text is simply not an HTTPS base URL.
    if (auto fixed = PortStripped(endpoint); fixed && urlparse::Parse(*fixed)) {
      return Fail(Error::New("telemetry.endpoint: invalid port"));
    }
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
    // Five characters at most keep std::stol far from overflow; 99999 gets this far and then fails
    // the range check.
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
  // The slashes were stripped first so that "/i" never follows another slash. An empty base stays
  // empty and does not become a bare "/i".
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

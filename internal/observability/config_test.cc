/*
 * Checks Validate against a table of levels and endpoints, and checks the values Default returns.
 * A case begins as Default() with both levels and the endpoint replaced, so the enabled flags stay
 * on throughout. The expected text is compared whole, so a reworded message in the validator has
 * to be changed here too.
 */
#include "internal/observability/config.h"

#include <gtest/gtest.h>

namespace kivo::observability {
namespace {

TEST(Validate, Table) {
  const std::string kEndpoint =
      "telemetry.endpoint: expected an HTTPS base URL with optional /i base path and without credentials, "
      "query or fragment";
  struct Case {
    std::string log_level, remote_level, endpoint, want;
  };
  // An empty want means the settings are accepted. The path has to be a literal "/i": "%69" is the
  // percent-encoded letter i and is still refused. A bare "?" counts as a query, and ports 0 and
  // 70000 lie outside 1..65535.
  const Case cases[] = {
      {"info", "warn", "", ""},
      {"debug", "error", "https://collector.example.com", ""},
      {"info", "warn", "https://collector.example.com/i/", ""},
      {"info", "warn", "https://collector.example.com:8443/i", ""},
      {"trace", "warn", "", "logging.level: expected debug, info, warn or error"},
      {"", "warn", "", "logging.level: expected debug, info, warn or error"},
      {"info", "WARN", "https://x", "telemetry.logs.level: expected debug, info, warn or error"},
      {"info", "warn", "http://collector.example.com", kEndpoint},
      {"info", "warn", "https://u:p@collector.example.com", kEndpoint},
      {"info", "warn", "https://collector.example.com/?", kEndpoint},
      {"info", "warn", "https://collector.example.com/#x", kEndpoint},
      {"info", "warn", "https://collector.example.com/v1", kEndpoint},
      {"info", "warn", "https://collector.example.com/%69", kEndpoint},
      {"info", "warn", "https:///i", kEndpoint},
      {"info", "warn", "https://collector.example.com:0", "telemetry.endpoint: invalid port"},
      {"info", "warn", "https://collector.example.com:70000", "telemetry.endpoint: invalid port"},
      {"info", "warn", "https://collector.example.com:x1", "telemetry.endpoint: invalid port"},
      {"info", "warn", "https://[::1/i", kEndpoint},
      {"info", "warn", "https://a\tb.example", kEndpoint},
  };
  for (const auto& c : cases) {
    Config cfg = Default();
    cfg.logging.level = c.log_level;
    cfg.telemetry.logs.level = c.remote_level;
    cfg.telemetry.endpoint = c.endpoint;
    auto st = Validate(cfg);
    // The endpoint is printed on a mismatch to help find the row; rows with an empty endpoint
    // differ only in their levels.
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.endpoint;
  }
}

TEST(Default, Values) {
  Config c = Default();
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_TRUE(c.telemetry.enabled);
  EXPECT_EQ(c.telemetry.logs.level, "warn");
  EXPECT_TRUE(c.telemetry.logs.enabled && c.telemetry.metrics.enabled && c.telemetry.analytics.enabled &&
              c.telemetry.traces.enabled);
  // The defaults must pass their own check, whatever base URL the build fixes.
  EXPECT_TRUE(Validate(c));
}

}  // namespace
}  // namespace kivo::observability

/*
 * Checks the relay's configuration rules without a network: how settings become an effective
 * configuration, which stored routes pass the strict and the refreshing check, which fleet origin
 * is preferred, the exact bytes a profile signature covers, and the reconnect delays. The first
 * two tests run tables whose row name is printed on failure; the others trace one small sequence
 * each. Times are passed in as values, so no test sleeps.
 */
#include "engine/relay/config.h"

#include <gtest/gtest.h>

#include "engine/engine.h"

namespace kivo::engine::relay {
namespace {

// Each row gives the host state and settings along with the configuration they must produce; a
// wanted `{}` is the inactive default, with no origin and a limit of 0.
TEST(RelayConfigTest, EffectiveConfiguration) {
  struct Case {
    const char* name;
    bool net_up;
    const char* lifecycle;
    bool sync, relay;
    std::string url;
    int64_t max;
    bool injected, fleet_auth;
    EffectiveConfig want;
  };
  const std::string def(relayclient::kDefaultOrigin);
  const Case cases[] = {
      {"default origin and limit", true, "running", true, true, "", 0, false, false,
       {true, def, "", kDefaultMaxBytes, false}},
      {"url trimmed, limit kept at the cap", true, "running", true, true, "  https://r.example \n", kMaxBytesCap,
       false, false, {true, "https://r.example", "", kMaxBytesCap, false}},
      {"limit above the cap is cut", true, "running", true, true, "https://r.example", kMaxBytesCap + 1, false,
       false, {true, "https://r.example", "", kMaxBytesCap, false}},
      {"fleet with the official provider and no url", true, "running", true, true, "", 0, false, true,
       {true, def, "", kDefaultMaxBytes, true}},
      {"an injected client is no fleet", true, "running", true, true, "", 0, true, true,
       {true, "https://injected.example", "", kDefaultMaxBytes, false}},
      {"network down", false, "running", true, true, "https://r.example", 0, false, false, {}},
      {"stopping", true, "stopping", true, true, "https://r.example", 0, false, false, {}},
      {"closed", true, "closed", true, true, "https://r.example", 0, false, false, {}},
      {"sync off", true, "running", false, true, "https://r.example", 0, false, false, {}},
      {"relay off", true, "running", true, false, "https://r.example", 0, false, false, {}},
  };
  for (const auto& c : cases) {
    // Settings are built anew for each row, so nothing carries over, and they must stay alive
    // through DeriveConfig because the input holds only a pointer to them.
    Settings s;
    s.sync.enabled = c.sync;
    s.sync.relay.enabled = c.relay;
    s.sync.relay.url = c.url;
    s.sync.relay.max_bytes = c.max;
    // The injected origin is set only with the injected flag, as Reconcile fills the two.
    ConfigInput in{c.net_up, c.lifecycle, &s, c.injected ? "https://injected.example" : "", c.injected,
                   c.fleet_auth};
    const auto got = DeriveConfig(in);
    EXPECT_EQ(got.active, c.want.active) << c.name;
    EXPECT_EQ(got.origin, c.want.origin) << c.name;
    EXPECT_EQ(got.max_bytes, c.want.max_bytes) << c.name;
    EXPECT_EQ(got.fleet, c.want.fleet) << c.name;
  }
}

// Runs both checks over the same routes; they may differ only where the directory is present but
// its trusted list is empty.
TEST(RelayConfigTest, RouteChecks) {
  relayclient::Config cfg;
  cfg.base_url = "https://r.example";
  auto client = *relayclient::Client::New(cfg);
  const std::string def(relayclient::kDefaultOrigin);
  // The defaults make a complete route, so a row that blanks the mailbox or the token fails for
  // that reason alone.
  auto route = [](std::string origin, bool multi, std::string mailbox = "m", std::string token = "t") {
    return store::RelayRoute{.DeviceID = "d",
                             .RelayOrigin = std::move(origin),
                             .MailboxID = std::move(mailbox),
                             .DeliveryToken = std::move(token),
                             .MultiOrigin = multi};
  };
  // A default directory is not present, which puts the check outside fleet mode: the client's own
  // origin decides.
  const Directory none;
  const Directory fleet{"https://eu.kivo.example", {"https://eu.kivo.example", def}, true};
  // Without the default in the list, an older route to the default must fail, although its origin
  // has the one name such a route may use.
  const Directory fleet_without_default{"https://eu.kivo.example", {"https://eu.kivo.example"}, true};
  // Present with an empty list: the strict check refuses the route, the refreshing one lets it
  // through.
  const Directory fleet_unknown{"", {}, true};
  struct Case {
    const char* name;
    // Rows refer to the directories above and do not copy them, so those must outlive the table.
    const Directory& dir;
    store::RelayRoute r;
    bool allowed, can_refresh;
  };
  const Case cases[] = {
      {"own origin", none, route("https://r.example", false), true, true},
      {"no token", none, route("https://r.example", false, "m", ""), false, false},
      {"no mailbox", none, route("https://r.example", false, ""), false, false},
      {"another origin outside the fleet", none, route("https://other.example", false), false, false},
      {"multi-origin to a trusted origin", fleet, route("https://eu.kivo.example", true), true, true},
      {"older route to the trusted default", fleet, route(def, false), true, true},
      {"older route to another trusted origin", fleet, route("https://eu.kivo.example", false), false, false},
      {"older route while the default is not trusted", fleet_without_default, route(def, false), false, false},
      {"multi-origin with the list unknown", fleet_unknown, route("https://eu.kivo.example", true), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteAllowed(*client, c.dir, c.r), c.allowed) << c.name;
    EXPECT_EQ(RouteCanRefresh(*client, c.dir, c.r), c.can_refresh) << c.name;
  }
}

TEST(RelayConfigTest, PreferredOriginAvoidsAnUnhealthyRecommendation) {
  relayclient::Config cfg;
  cfg.base_url = "https://r.example";
  auto client = *relayclient::Client::New(cfg);
  const std::string def(relayclient::kDefaultOrigin);
  const auto now = runtime::SystemClock().Now();
  std::map<std::string, runtime::TimePoint, std::less<>> sick = {{"https://eu.kivo.example", now + std::chrono::seconds(60)}};
  // This mark ends exactly at `now`, which tests the boundary: an origin is unhealthy only while
  // `now` is before the mark's end.
  std::map<std::string, runtime::TimePoint, std::less<>> healed = {{"https://eu.kivo.example", now}};
  const Directory with_default{"https://eu.kivo.example", {"https://eu.kivo.example", def}, true};
  const Directory without_default{"https://eu.kivo.example", {"https://eu.kivo.example"}, true};
  EXPECT_EQ(PreferredOrigin(*client, with_default, {}, now), "https://eu.kivo.example");
  EXPECT_EQ(PreferredOrigin(*client, with_default, healed, now), "https://eu.kivo.example");
  EXPECT_EQ(PreferredOrigin(*client, with_default, sick, now), def);
  // With the recommendation unhealthy and the default untrusted nothing is left to offer, and the
  // empty string says so.
  EXPECT_EQ(PreferredOrigin(*client, without_default, sick, now), "");
}

TEST(RelayConfigTest, ProfileSignedBytesAreLengthPrefixedFieldsThenTwoWords) {
  const auto b = ProfileSignedBytes("ab", "o", "", "tok", 0x0102, 7);
  // Traced: "ab" gives 0, 2, 'a', 'b'; the empty mailbox still gives its length 0, 0; the limit
  // 0x0102 ends its eight bytes with 1, 2 and the epoch 7 ends the last eight.
  const std::vector<uint8_t> want = {0, 2, 'a', 'b', 0, 1, 'o', 0, 0, 0, 3, 't', 'o', 'k',
                                     0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(b, want);
  // The recipient is part of what is signed: another peer's bytes differ.
  EXPECT_NE(ProfileSignedBytes("ac", "o", "", "tok", 0x0102, 7), b);
}

TEST(RelayConfigTest, ReconnectBackoffDoublesToThirtySecondsAndMarksThreeShortStreams) {
  using std::chrono::milliseconds;
  ReconnectBackoff b;
  std::vector<int64_t> delays;
  std::vector<bool> marks;
  for (int i = 0; i < 8; ++i) {
    // Two seconds is well within the ten that count as short, so all eight rounds add to the run.
    marks.push_back(b.StreamEnded(std::chrono::seconds(2)));
    // The delay is read before WaitedOut doubles it, which is why the series begins at 500 ms.
    delays.push_back(std::chrono::duration_cast<milliseconds>(b.delay()).count());
    b.WaitedOut();
  }
  // The seventh value would be 32000 without the cap.
  EXPECT_EQ(delays, (std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  // The mark comes with the third short stream and stays on for each further one.
  EXPECT_EQ(marks, (std::vector<bool>{false, false, true, true, true, true, true, true}));
  // A stream that lived 11 s starts the series over; a wake resets the delay.
  EXPECT_FALSE(b.StreamEnded(std::chrono::seconds(11)));
  EXPECT_EQ(b.delay(), ReconnectBackoff::kFirst);
  EXPECT_EQ(b.short_failures(), 0);
  // Two timeouts raise the delay to 2 s, so the reset by the wake can be seen.
  b.WaitedOut();
  b.WaitedOut();
  b.Woken();
  EXPECT_EQ(b.delay(), ReconnectBackoff::kFirst);
}

}  // namespace
}  // namespace kivo::engine::relay

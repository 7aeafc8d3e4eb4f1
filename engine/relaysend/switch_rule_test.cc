#include "engine/relaysend/switch_rule.h"

#include <gtest/gtest.h>

namespace kivo::engine::relaysend {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kMiB = int64_t{1} << 20;
const runtime::TimePoint kNow = runtime::FromUnixMs(1'700'000'000'000);

SwitchInputs Ten(runtime::Duration rtt, runtime::Duration since_start) {
  SwitchInputs in;
  in.probe_rtt = rtt;
  in.probe_bytes = kMiB;
  in.missing_count = 10;
  in.missing_bytes = 10 * kMiB;
  in.upload_start = kNow - since_start;
  in.last_upload = in.upload_start;
  in.workers = 3;
  return in;
}

TEST(ShouldSwitchToP2PTest, Cases) {
  struct Case {
    const char* name;
    SwitchInputs in;
    bool want;
  };
  auto few = Ten(milliseconds(20), seconds(2));
  few.missing_count = 1;
  auto small = Ten(milliseconds(20), seconds(2));
  small.missing_bytes = kSwitchMinBytes - 1;
  auto empty_probe = Ten(milliseconds(20), seconds(2));
  empty_probe.probe_bytes = 0;
  // The relay moved 10 MiB in 2 s: 10 missing MiB take it 2 s more; the
  // session needs 10 x 20 ms + 20 ms.
  auto fast_relay = Ten(milliseconds(20), seconds(2));
  fast_relay.held_count = 10, fast_relay.held_bytes = 10 * kMiB;
  // The relay moved 100 MiB in 2 s: 0.2 s for the rest beats 0.22 s.
  auto faster_relay = fast_relay;
  faster_relay.held_bytes = 100 * kMiB;
  // ...unless its chunks in flight have stalled for 3 s.
  auto stalled = faster_relay;
  stalled.in_flight = 2;
  stalled.last_upload = kNow - seconds(3);
  auto not_stalled = stalled;
  not_stalled.last_upload = kNow - milliseconds(10);  // within the round trip
  const Case cases[] = {
      {"10 chunks, 20 ms probe, 2 s of relay upload: 220 ms against 6.7 s", Ten(milliseconds(20), seconds(2)), true},
      {"the upload started less than a round trip ago", Ten(milliseconds(20), milliseconds(15)), false},
      {"a slow session: 10 x 800 ms against 6.7 s", Ten(milliseconds(800), seconds(2)), false},
      {"one chunk missing", few, false},
      {"under 2 MiB missing", small, false},
      {"an empty probe", empty_probe, false},
      {"a relay that keeps up", fast_relay, true},
      {"a relay faster than the session", faster_relay, false},
      {"a relay whose chunks stalled", stalled, true},
      {"chunks in flight but recently progressing", not_stalled, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldSwitchToP2P(c.in, kNow), c.want) << c.name;
}

TEST(ShouldSwitchToP2PTest, TheSessionsSetUpCostIsCappedAt50ms) {
  // 80 ms round trip, 3 chunks missing: 3 x 80 + 50 = 290 ms for the
  // session. The relay's estimate is elapsed x 3 / 3 = elapsed.
  auto in = Ten(milliseconds(80), milliseconds(289));
  in.missing_count = 3;
  in.missing_bytes = 3 * kMiB;
  EXPECT_FALSE(ShouldSwitchToP2P(in, kNow));
  in.upload_start = kNow - milliseconds(291);
  EXPECT_TRUE(ShouldSwitchToP2P(in, kNow));
}

}  // namespace
}  // namespace kivo::engine::relaysend

// The resource collector: readings of this process, the comparison of two
// readings by the process sampler it uses, the export-generation rules, and
// which services install it.
#include "app/service/internal/host/resource_collector.h"

#include <gtest/gtest.h>

#include "app/service/internal/host/node.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::host {
namespace {

using namespace std::chrono_literals;

// Context switches equal the monotonic seconds, so the count for a window matches its length: 160
// s after 100 s gives 60. The wakeups status is left at its default.
procmetrics::Snapshot At(std::chrono::seconds mono, std::chrono::seconds boot, double cpu,
                         std::string cpu_status = "ok") {
  procmetrics::Snapshot s;
  s.monotonic = std::chrono::steady_clock::time_point(mono);
  s.boot_elapsed = boot;
  s.cpu_time = cpu;
  s.cpu_status = std::move(cpu_status);
  s.memory_footprint_bytes = 4096;
  s.memory_status = "ok";
  s.context_switches = static_cast<uint64_t>(mono.count());
  s.context_switches_status = "ok";
  return s;
}

TEST(ResourceCollector, ThisProcessCanBeRead) {
  // Uses the default probe, so this test reads the real process; the figures vary, and only
  // statuses and a non-zero footprint are checked.
  ResourceCollector rc;
  EXPECT_TRUE(rc.Collect(1).first.empty());  // a baseline
  auto got = rc.Collect(1).first;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cpu_probe_status, "ok");
  EXPECT_EQ(got[0].memory_probe_status, "ok");
  EXPECT_GT(got[0].memory_footprint_bytes, 0u);
  EXPECT_EQ(got[0].context_switches_probe_status, "ok");
  EXPECT_TRUE(observability::ValidateResourceSample(got[0]));
}

TEST(ResourceCollector, TwoReadingsMakeAWindow) {
  // Every interval is 60 s. Clocks that disagree count as a jump: 60 s monotonic against 80 s of
  // boot time. So does a window that is too long, even when both clocks agree: 200 s exceeds three
  // intervals, 180 s. A bad CPU reading only spoils the CPU status, not the window.
  struct Case {
    const char* name;
    procmetrics::Snapshot prev, now;
    bool jumped;
    std::string cpu_status;
    double cpu;
  } cases[] = {
      {"steady", At(100s, 1000s, 1.0), At(160s, 1060s, 1.5), false, "ok", 0.5},
      {"suspended: boot clock ran 20 s more", At(100s, 1000s, 1), At(160s, 1080s, 1), true, "ok", 0},
      {"boot clock went back", At(100s, 1000s, 1), At(160s, 900s, 1), true, "ok", 0},
      {"over three intervals", At(100s, 1000s, 1), At(300s, 1200s, 1), true, "ok", 0},
      {"no boot clock, over three intervals", At(100s, 0s, 1), At(300s, 0s, 1), true, "ok", 0},
      {"monotonic did not move", At(100s, 1000s, 1), At(100s, 1000s, 1), true, "ok", 0},
      {"cpu time went back", At(100s, 1000s, 2), At(160s, 1060s, 1), false, "error", 0},
      {"previous unreadable", At(100s, 1000s, 0, "error"), At(160s, 1060s, 1), false, "error", 0},
      {"new unreadable", At(100s, 1000s, 1), At(160s, 1060s, 0, "error"), false, "error", 0},
  };
  for (const auto& c : cases) {
    // A fresh sampler for each row keeps one row's reading from becoming the next row's baseline.
    procmetrics::Sampler s;
    EXPECT_FALSE(s.SampleSnapshot(60s, c.prev).has_window) << c.name;
    procmetrics::Delta d = s.SampleSnapshot(60s, c.now);
    EXPECT_TRUE(d.has_window) << c.name;
    EXPECT_EQ(d.sleep_jumped, c.jumped) << c.name;
    EXPECT_EQ(d.cpu_status, c.cpu_status) << c.name;
    EXPECT_DOUBLE_EQ(d.cpu_seconds, c.cpu) << c.name;
  }
}

TEST(ResourceCollector, EpochsDecideWhenASampleIsDue) {
  int reads = 0;
  ResourceCollector rc([&] {
    // Neighbouring readings always differ by 60 s on both clocks and by 0.25 s of CPU time, so the
    // expected figures do not depend on how many readings a reset or baseline used up.
    ++reads;
    return At(std::chrono::seconds(100 + 60 * reads), std::chrono::seconds(1000 + 60 * reads), 0.25 * reads);
  });
  EXPECT_TRUE(rc.Collect(0).first.empty());
  EXPECT_TRUE(rc.Collect(5).first.empty());  // a baseline
  auto [got, power] = rc.Collect(5);
  EXPECT_TRUE(power.empty());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].process_role, "service");
  EXPECT_EQ(got[0].app_state, "background");
  EXPECT_EQ(got[0].power_source, "unknown");
  EXPECT_DOUBLE_EQ(got[0].window_seconds, 60.0);
  EXPECT_DOUBLE_EQ(got[0].cpu_seconds, 0.25);
  EXPECT_EQ(got[0].cpu_probe_status, "ok");
  // The difference of two counts that At derives from the monotonic seconds.
  EXPECT_EQ(got[0].context_switches, 60u);
  EXPECT_EQ(got[0].context_switches_probe_status, "ok");
  EXPECT_EQ(got[0].memory_footprint_bytes, 4096u);
  EXPECT_EQ(got[0].wakeups_probe_status, "") << "the sampler's own status, copied as it is";
  EXPECT_TRUE(rc.Collect(6).first.empty());  // another generation starts again
  EXPECT_EQ(rc.Collect(6).first.size(), 1u);
  EXPECT_TRUE(rc.Collect(0).first.empty());
  // Epoch 6 was in use before the reset, yet it starts with a baseline again because epoch 0
  // cleared it.
  EXPECT_TRUE(rc.Collect(6).first.empty());
}

// Runs the same two calls against a node in each mode; just the mode string differs between the
// rounds.
TEST(ResourceCollector, OnlyALastingServiceInstallsIt) {
  for (const std::string mode : {"standalone", "cli-temporary"}) {
    fsutil::testing::TestDir dir;
    auto m = localconfig::Manager::Open(dir / "config.toml");
    ASSERT_TRUE(m);
    Options o;
    o.dir = dir.path();
    o.settings = m->get();
    o.custom_net = true;
    servicelifecycle::Instance in{.id = std::string(32, 'a'), .pid = 1, .directory = dir.path(), .mode = mode};
    o.service_info = [in] { return in; };
    auto n = Node::Open(runtime::Context::Background(), std::move(o));
    ASSERT_TRUE(n) << n.error().Text();
    // Empty in both modes: with a collector this call is the baseline, without one there is
    // nothing to ask.
    EXPECT_TRUE((*n)->HostDiagnostics().CollectResources(3).empty()) << mode;
    // The second call with the same epoch tells the modes apart, since an installed collector now
    // has a window to report.
    EXPECT_EQ((*n)->HostDiagnostics().CollectResources(3).size(), mode == "standalone" ? 1u : 0u) << mode;
    (void)(*n)->Close(runtime::Context::Background());
  }
}

}  // namespace
}  // namespace kivo::host

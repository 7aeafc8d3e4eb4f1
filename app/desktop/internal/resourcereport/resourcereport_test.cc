// The reporter on a manual clock, measuring a scripted process and sending
// to a recording service: which windows become samples, with which app
// state, and what registration and Close send.
#include "app/desktop/internal/resourcereport/resourcereport.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::desktop::resourcereport {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;
using runtime::TimePoint;

TEST(ResolveWindowState, WhichWindowsCountAndAsWhat) {
  const TimePoint t0 = TimePoint(1000s);
  const TimePoint end = t0 + 60s;
  auto at = [](TimePoint t, const char* prev, const char* next) { return Transition{prev, next, t}; };
  struct Case {
    const char* name;
    std::vector<Transition> changes;
    bool overflow;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no change", {}, false, "foreground"},
      {"a change at the very end counts as before it", {at(end, "background", "foreground")}, false, "background"},
      {"within the 250 ms tolerance", {at(end - 200ms, "background", "foreground")}, false, "background"},
      {"past the tolerance", {at(end - 300ms, "background", "foreground")}, false, std::nullopt},
      {"a change mid-window", {at(t0 + 30s, "background", "foreground")}, false, std::nullopt},
      {"a change at the start", {at(t0, "background", "foreground")}, false, std::nullopt},
      {"two changes", {at(end, "background", "foreground"), at(end, "foreground", "background")}, false, std::nullopt},
      {"overflowed", {}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveWindowState(c.changes, c.overflow, t0, end, "foreground"), c.want) << c.name;
  }
  // A short window's tolerance is a tenth of the time before the change,
  // but never under 25 ms.
  EXPECT_EQ(ResolveWindowState({at(t0 + 1s, "a", "b")}, false, t0, t0 + 1s + 90ms, "x"), "a");
  EXPECT_EQ(ResolveWindowState({at(t0 + 1s, "a", "b")}, false, t0, t0 + 1s + 110ms, "x"), std::nullopt);
  EXPECT_EQ(ResolveWindowState({at(t0 + 10ms, "a", "b")}, false, t0, t0 + 30ms, "x"), "a");
}

struct Recorded {
  base::Mutex mu;
  std::vector<nlohmann::json> samples GUARDED_BY(mu);
  std::vector<std::pair<std::string, int64_t>> registered GUARDED_BY(mu);
  std::vector<std::pair<std::string, int64_t>> unregistered GUARDED_BY(mu);
  // The service does not answer registrations; they are still counted.
  bool refuse_registration GUARDED_BY(mu) = false;
};

class RecordingSink final : public Sink {
 public:
  explicit RecordingSink(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  Status PostSample(const runtime::Context&, const nlohmann::json& s) override {
    base::MutexLock l(r_->mu);
    r_->samples.push_back(s);
    return Ok();
  }
  Status Register(const runtime::Context&, const std::string& role, int64_t pid) override {
    base::MutexLock l(r_->mu);
    r_->registered.emplace_back(role, pid);
    if (r_->refuse_registration) return Fail(Error::New("connection refused"));
    return Ok();
  }
  Status Unregister(const runtime::Context&, const std::string& role, int64_t pid) override {
    base::MutexLock l(r_->mu);
    r_->unregistered.emplace_back(role, pid);
    return Ok();
  }

 private:
  std::shared_ptr<Recorded> r_;
};

class ReporterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Reporter> Make(bool enabled, const std::string& state, const std::string& socket = "",
                                 bool hold_background = false) {
    Options o;
    o.service_socket = socket;
    o.hold_background = hold_background;
    o.role = "gui";
    o.sink = std::make_unique<RecordingSink>(rec_);
    o.enabled = enabled;
    o.initial_state = state;
    o.clock = &clock_;
    o.pid = 4242;
    // The process's figures move with the manual clock: 0.1 CPU second
    // per minute.
    o.probe = [this] {
      procmetrics::Snapshot s;
      auto since = clock_.Now().time_since_epoch();
      s.monotonic = std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(since));
      s.boot_elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(since);
      s.cpu_time = std::chrono::duration<double>(since).count() / 600;
      s.cpu_status = "ok";
      s.memory_footprint_bytes = 10 << 20;
      s.memory_status = "ok";
      s.context_switches = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
      s.context_switches_status = "ok";
      return s;
    };
    auto r = Reporter::New(runtime::Context::Background(), std::move(o));
    // The run task has registered and armed its ticker (and its timer when
    // enabled).
    // A followed socket takes the ticker's place.
    const bool timed = enabled && !(hold_background && state != "foreground");
    const size_t timers = (timed ? 1u : 0u) + (socket.empty() ? 1u : 0u);
    EXPECT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == timers && Registrations() == 1; }, 10s));
    return r;
  }
  // Moves time in steps no longer than the ticker's period, each time
  // after the run task re-armed what it arms.
  void Advance(std::chrono::seconds d, size_t timers) {
    while (d > 0s) {
      auto step = std::min<std::chrono::seconds>(d, 30s);
      ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == timers; }, 10s)) << clock_.PendingTimers();
      clock_.Advance(step);
      d -= step;
    }
    ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == timers; }, 10s));
  }
  std::vector<nlohmann::json> Samples() {
    base::MutexLock l(rec_->mu);
    return rec_->samples;
  }
  size_t Registrations() {
    base::MutexLock l(rec_->mu);
    return rec_->registered.size();
  }
  runtime::FakeClock clock_;
  std::shared_ptr<Recorded> rec_ = std::make_shared<Recorded>();
};

TEST_F(ReporterTest, AForegroundRoleSendsOneSampleAMinute) {
  auto r = Make(true, "foreground");
  Advance(180s, 2);
  ASSERT_TRUE(WaitUntil([&] { return Samples().size() == 3; }, 10s));
  for (const auto& s : Samples()) {
    EXPECT_EQ(s["process_role"], "gui");
    EXPECT_EQ(s["app_state"], "foreground");
    EXPECT_NEAR(s["window_seconds"].get<double>(), 60, 0.01);
    EXPECT_NEAR(s["cpu_seconds"].get<double>(), 0.1, 0.001);
    EXPECT_EQ(s["context_switches"], 60);
    EXPECT_FALSE(s.contains("wakeups")) << "not measured, not sent";
  }
  // Registered at the start and again every 30 s.
  EXPECT_GE(Registrations(), 7u);
}

TEST_F(ReporterTest, ComingToTheFrontEndsABackgroundWindow) {
  auto r = Make(true, "background");
  Advance(30s, 2);
  r->SetAppState("foreground");
  ASSERT_TRUE(WaitUntil([&] { return Samples().size() == 1; }, 10s));
  EXPECT_EQ(Samples()[0]["app_state"], "background");
  EXPECT_NEAR(Samples()[0]["window_seconds"].get<double>(), 30, 0.01);
  Advance(60s, 2);
  ASSERT_TRUE(WaitUntil([&] { return Samples().size() == 2; }, 10s));
  EXPECT_EQ(Samples()[1]["app_state"], "foreground");
  // Values other than the two states change nothing.
  r->SetAppState("minimised");
  r->SetAppState("foreground");
  Advance(60s, 2);
  ASSERT_TRUE(WaitUntil([&] { return Samples().size() == 3; }, 10s));
  EXPECT_EQ(Samples()[2]["app_state"], "foreground");
}

TEST_F(ReporterTest, TelemetryOffStopsSamplesButNotRegistration) {
  auto r = Make(true, "foreground");
  r->SetEnabled(false);
  Advance(120s, 1);
  size_t registered = Registrations();
  EXPECT_TRUE(Samples().empty());
  EXPECT_GE(registered, 4u);
  // Back on: a fresh window from now.
  r->SetEnabled(true);
  Advance(60s, 2);
  ASSERT_TRUE(WaitUntil([&] { return Samples().size() == 1; }, 10s));
  EXPECT_NEAR(Samples()[0]["window_seconds"].get<double>(), 60, 0.01);
}

// With the service's socket followed nothing is sent while nothing
// happens; a replaced socket (a restarted service) is registered with once
// it settles, and a registration the service does not answer is tried
// again every 30 s until it is.
TEST_F(ReporterTest, ARestartedServiceIsRegisteredWithWhenItsSocketIsReplaced) {
  fsutil::testing::TestDir dir;
  const std::string sock = dir / "kivo.sock";
  fsutil::testing::WriteFile(sock, "");
  auto r = Make(false, "background", sock);
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "no ticker: an idle role sleeps";
  clock_.Advance(10min);
  EXPECT_EQ(Registrations(), 1u);

  auto replace = [&] {
    // The watch is armed on its own thread, and a socket replaced before
    // that goes unseen (as a service restarted before the role looked):
    // it is replaced again until the watch has seen it, when its settling
    // delay runs on the clock.
    ASSERT_TRUE(WaitUntil(
        [&] {
          fsutil::testing::WriteFile(dir / "new.sock", "");
          if (std::rename((dir / "new.sock").c_str(), sock.c_str()) != 0) return false;
          return WaitUntil([&] { return clock_.PendingTimers() == 1u; }, 500ms);
        },
        10s));
    clock_.Advance(kSocketSettle);
  };
  replace();
  ASSERT_TRUE(WaitUntil([&] { return Registrations() == 2; }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == 0u; }, 10s));

  {
    base::MutexLock l(rec_->mu);
    rec_->refuse_registration = true;
  }
  replace();
  ASSERT_TRUE(WaitUntil([&] { return Registrations() == 3 && clock_.PendingTimers() == 1u; }, 10s));
  EXPECT_EQ(clock_.UntilNextTimer(), kRegisterEvery);
  clock_.Advance(kRegisterEvery);
  ASSERT_TRUE(WaitUntil([&] { return Registrations() == 4 && clock_.PendingTimers() == 1u; }, 10s));
  {
    base::MutexLock l(rec_->mu);
    rec_->refuse_registration = false;
  }
  clock_.Advance(kRegisterEvery);
  ASSERT_TRUE(WaitUntil([&] { return Registrations() == 5; }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == 0u; }, 10s)) << "answered: no more tries";
  r->Close();
}

// A role that holds its background window (the hidden Quick Panel) arms
// nothing while it is hidden and sends nothing however long that lasts; the
// whole span is one background sample when it comes to the front or
// closes. Its foreground windows keep the interval.
TEST_F(ReporterTest, AHeldBackgroundWindowSleepsAndIsReportedWholeAtTheNextChange) {
  fsutil::testing::TestDir dir;
  const std::string sock = dir / "kivo.sock";
  fsutil::testing::WriteFile(sock, "");
  auto r = Make(true, "background", sock, true);
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "hidden: no sampling timer";
  clock_.Advance(10min);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_TRUE(Samples().empty());

  r->SetAppState("foreground");
  ASSERT_TRUE(WaitUntil([&] { return Samples().size() == 1; }, 10s));
  {
    const auto s = Samples()[0];
    EXPECT_EQ(s["app_state"], "background");
    EXPECT_NEAR(s["window_seconds"].get<double>(), 600, 0.01);
    EXPECT_NEAR(s["cpu_seconds"].get<double>(), 1, 0.001);
    EXPECT_EQ(s["sleep_jumped"], false) << "a long held window is no suspend";
  }
  // Shown: one sample a minute, as any role.
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == 1u; }, 10s));
  EXPECT_EQ(clock_.UntilNextTimer(), kDefaultInterval);
  Advance(90s, 1);
  ASSERT_TRUE(WaitUntil([&] { return Samples().size() == 2; }, 10s));
  EXPECT_EQ(Samples()[1]["app_state"], "foreground");
  EXPECT_NEAR(Samples()[1]["window_seconds"].get<double>(), 60, 0.01);

  // Hidden again 30 s into a window: that window is reported, and the
  // timer goes.
  r->SetAppState("background");
  ASSERT_TRUE(WaitUntil([&] { return Samples().size() == 3 && clock_.PendingTimers() == 0u; }, 10s));
  EXPECT_EQ(Samples()[2]["app_state"], "foreground");
  EXPECT_NEAR(Samples()[2]["window_seconds"].get<double>(), 30, 0.01);

  // Telemetry switched while hidden starts a fresh window, still untimed.
  clock_.Advance(2min);
  r->SetEnabled(false);
  r->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == 0u; }, 10s));
  clock_.Advance(5min);
  EXPECT_EQ(Samples().size(), 3u);
  r->Close();
  const auto samples = Samples();
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[3]["app_state"], "background");
  EXPECT_NEAR(samples[3]["window_seconds"].get<double>(), 300, 0.01);
  base::MutexLock l(rec_->mu);
  EXPECT_EQ(rec_->unregistered, (std::vector<std::pair<std::string, int64_t>>{{"gui", 4242}}));
}

TEST_F(ReporterTest, CloseSendsALastWindowOfTenSecondsOrMoreAndUnregisters) {
  for (auto tail : {5s, 20s}) {
    rec_ = std::make_shared<Recorded>();
    auto r = Make(true, "foreground");
    Advance(60s, 2);
    ASSERT_TRUE(WaitUntil([&] { return Samples().size() == 1; }, 10s));
    Advance(tail, 2);
    r->Close();
    auto samples = Samples();
    ASSERT_EQ(samples.size(), tail >= 10s ? 2u : 1u) << tail.count();
    if (samples.size() == 2) {
      EXPECT_NEAR(samples[1]["window_seconds"].get<double>(), 20, 0.01);
    }
    base::MutexLock l(rec_->mu);
    EXPECT_EQ(rec_->unregistered, (std::vector<std::pair<std::string, int64_t>>{{"gui", 4242}}));
    r->Close();  // a second Close does nothing
    EXPECT_EQ(rec_->unregistered.size(), 1u);
  }
  // The free functions take an absent reporter.
  SetEnabled(nullptr, true);
  SetAppState(nullptr, "foreground");
  Close(nullptr);
}

}  // namespace
}  // namespace kivo::desktop::resourcereport

// The controller: level overrides and their expiry, the telemetry states
// that configuration changes and export outcomes leave, the record filter
// as the logger applies it, losses counted instead of waited for, and
// Close.
#include "internal/observability/controller.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/test_dir.h"

namespace kivo::observability {
namespace {

using namespace std::chrono_literals;

// A bounded queue that keeps what it took.
class FakeSink final : public LineSink {
 public:
  // The capacity lets a test fill the queue on purpose: with cap 2, the third Offer returns false
  // at once and keeps nothing. Nothing drains the queue, so a full sink stays full.
  explicit FakeSink(size_t cap = 1024) : cap_(cap) {}
  bool Offer(std::string_view line) override {
    base::MutexLock l(mu_);
    if (lines_.size() >= cap_) return false;
    lines_.emplace_back(line);
    return true;
  }
  bool Flush(const runtime::Context&) override { return true; }
  void Close() override {
    base::MutexLock l(mu_);
    closed_ = true;
  }
  // Returns a copy made under the lock, so a test can index and compare lines while loggers still
  // write.
  std::vector<std::string> lines() {
    base::MutexLock l(mu_);
    return {lines_.begin(), lines_.end()};
  }
  bool closed() {
    base::MutexLock l(mu_);
    return closed_;
  }

 private:
  base::Mutex mu_;
  const size_t cap_;
  std::deque<std::string> lines_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

class FakeGeneration final : public Generation {
 public:
  explicit FakeGeneration(bool credential = true) : credential_(credential) {}
  void EmitLog(LogRecord r) override {
    base::MutexLock l(mu_);
    records_.push_back(r);
  }
  bool SendsCredential() const override { return credential_; }
  void EnqueueMetric(MetricRecord m) override {
    // Only the flag for a remote application is counted; other metric records leave no trace here.
    if (m.remote_application) remote_applications_++;
  }
  std::atomic<int> remote_applications_{0};
  // The flush flag is recorded before any hang, and the lock is released before the wait. A test
  // can therefore see through stops() that Stop was called, and with which flag, even if the call
  // only ended because its context did.
  void Stop(bool flush, const runtime::Context& ctx) override {
    {
      base::MutexLock l(mu_);
      stops_.push_back(flush);
    }
    if (hang_) ctx.Wait();
  }
  std::vector<LogRecord> records() {
    base::MutexLock l(mu_);
    return records_;
  }
  std::vector<bool> stops() {
    base::MutexLock l(mu_);
    return stops_;
  }
  // Makes Stop block until the caller's context ends, which shows whether the caller sets a limit
  // of its own.
  std::atomic<bool> hang_{false};

 private:
  const bool credential_;
  base::Mutex mu_;
  std::vector<LogRecord> records_ GUARDED_BY(mu_);
  std::vector<bool> stops_ GUARDED_BY(mu_);
};

// The baseline for these tests: everything on, local level info, remote level warn. The two levels
// differ so that a test can tell which one decided. An empty endpoint stands for a host that has
// not been configured.
Config Configured(std::string endpoint = "https://collector.example/i") {
  Config c;
  c.logging.level = "info";
  c.telemetry.enabled = true;
  c.telemetry.endpoint = std::move(endpoint);
  c.telemetry.logs = {true, "warn"};
  c.telemetry.metrics.enabled = true;
  c.telemetry.analytics.enabled = true;
  c.telemetry.traces.enabled = true;
  return c;
}

// The controller is declared last and so is released first, while the clock, the counter and the
// map its callbacks use still exist. The callbacks capture this, so a Fixture has to stay where it
// was built.
struct Fixture {
  runtime::FakeClock clock;
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  std::atomic<int> changed{0};
  std::map<SignalId, std::shared_ptr<FakeGeneration>> gens;
  std::shared_ptr<Controller> c;

  explicit Fixture(Config cfg = Configured(), bool with_generations = true, size_t cap = 1024) {
    sink = std::make_shared<FakeSink>(cap);
    Options o;
    o.clock = &clock;
    o.config = std::move(cfg);
    o.local = sink;
    o.changed = [this] { changed++; };
    // Only the generations factory is optional here; an analytics factory is never set, so
    // analytics cannot become active in these tests.
    if (with_generations) {
      o.generations = [this](Controller&, SignalId s, const std::string&) -> Result<std::shared_ptr<Generation>> {
        auto g = std::make_shared<FakeGeneration>();
        // Keeps the newest generation for each signal, so a test can look into it. If the factory
        // ran twice for one signal, the earlier entry would be replaced.
        gens[s] = g;
        return g;
      };
    }
    c = Controller::New(std::move(o));
  }
};

// The duration limits are tested from both sides: 3600 seconds is accepted, while 3601 and 0 are
// refused. An override changes the effective level and the source, but the configured level stays
// visible as warn.
TEST(ControllerLevels, SetLevelChecksTargetLevelAndDuration) {
  Fixture f;
  auto ok = f.c->SetLevel("remote", "debug", 3600, false);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->remote.effective, "debug");
  EXPECT_EQ(ok->remote.source, "override");
  EXPECT_EQ(ok->remote.configured, "warn");

  struct Bad {
    const char* target;
    const char* level;
    int64_t seconds;
    const char* message;
  } bad[] = {
      {"remote", "debug", 3601, "invalid level or duration"},
      {"remote", "debug", 0, "invalid level or duration"},
      {"local", "DEBUG", 10, "invalid level or duration"},
      {"local", "verbose", 10, "invalid level or duration"},
      {"both", "debug", 10, "invalid target"},
      {"", "debug", 10, "invalid target"},
  };
  // Each row breaks one rule, and the message tells which check refused it. Level names are
  // case-sensitive, so DEBUG fails like an unknown word.
  for (const auto& b : bad) {
    auto r = f.c->SetLevel(b.target, b.level, b.seconds, false);
    ASSERT_FALSE(r) << b.target << " " << b.level << " " << b.seconds;
    EXPECT_EQ(r.error().message(), b.message);
  }
  // A failed call changed nothing.
  EXPECT_EQ(f.c->Levels().remote.effective, "debug");

  f.c->SetLevel("local", "debug", 30, false);
  // Here the empty level and zero seconds, refused as an override, go with a true last argument
  // and remove the local override set just before. The level falls back to info from the
  // configuration, and the missing expiry becomes null in the JSON.
  auto reset = f.c->SetLevel("local", "", 0, true);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->local.source, "config");
  EXPECT_EQ(reset->local.effective, "info");
  EXPECT_FALSE(reset->local.expires_at_ms.has_value());
  EXPECT_EQ(ToJson(*reset)["local"]["expires_at_ms"], nullptr);
}

TEST(ControllerLevels, OverrideExpiresAtItsDeadlineAndAnnouncesIt) {
  Fixture f;
  // The fake clock stands still during SetLevel, so the deadline can be compared exactly: one
  // second gives now + 1000 milliseconds.
  const int64_t now = runtime::ToUnixMs(f.clock.Now());
  auto s = f.c->SetLevel("local", "debug", 1, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->local.source, "override");
  EXPECT_EQ(s->local.expires_at_ms, now + 1000);
  EXPECT_EQ(ToJson(*s)["local"]["expires_at_ms"], now + 1000);

  // Read after SetLevel, so that an announcement made by that call is not mistaken for the expiry.
  int before = f.changed;
  f.clock.Advance(1s);
  EXPECT_GT(f.changed, before);  // the timer announced the expiry
  auto after = f.c->Levels();
  EXPECT_EQ(after.local.source, "config");
  EXPECT_EQ(after.local.effective, "info");
  EXPECT_FALSE(after.local.expires_at_ms);
}

TEST(ControllerLevels, ASecondOverrideKeepsOnlyItsOwnDeadline) {
  Fixture f;
  ASSERT_TRUE(f.c->SetLevel("remote", "info", 10, false));
  // The first deadline is at 10 s, the second at 20 s. After 10 s the debug override must still
  // hold with 10'000 ms left; if the first timer cleared it, the level would already be back at
  // warn.
  ASSERT_TRUE(f.c->SetLevel("remote", "debug", 20, false));
  f.clock.Advance(10s);  // the first timer is stopped or finds another deadline
  auto s = f.c->Levels();
  EXPECT_EQ(s.remote.effective, "debug");
  EXPECT_EQ(s.remote.expires_at_ms, runtime::ToUnixMs(f.clock.Now()) + 10'000);
  f.clock.Advance(10s);
  EXPECT_EQ(f.c->Levels().remote.source, "config");
}

TEST(ControllerLevels, SetLevelLogsTheChangeWithoutItsLevel) {
  Fixture f;
  ASSERT_TRUE(f.c->SetLevel("remote", "debug", 5, true));
  auto lines = f.sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  // The match is one unbroken run of keys in sorted order, so an attribute that sorts between msg
  // and target, such as one named new_level, would make it fail.
  EXPECT_NE(lines[0].find(R"("msg":"diagnostics.changed","source":"override","target":"remote",)"),
            std::string::npos)
      << lines[0];
}

// A succeeded remote application reaches the metrics export whether
// analytics runs or not; without analytics nothing else is counted.
TEST(ControllerTelemetry, ProductEventsFeedTheRemoteApplicationCounterWithoutAnalytics) {
  Fixture f;  // no analytics generation in this build
  // This also sends app_started through ProductEvent, but the counter looks only at
  // remote_content_applied, so the expected count is not affected.
  f.c->StartProduct("cli");
  auto ev = [](std::string result, std::string kind = "") {
    UsageEvent e;
    e.name = "remote_content_applied";
    e.result = std::move(result);
    e.content_kind = std::move(kind);
    return e;
  };
  // Of these three events only the first counts: the second did not succeed, and the third is
  // refused by CheckUsageEvent.
  f.c->ProductEvent(ev("succeeded", "text"));
  f.c->ProductEvent(ev("failed", "text"));
  f.c->ProductEvent(ev("succeeded", "blob"));  // outside the allow-list
  EXPECT_EQ(f.gens.at(SignalId::kMetrics)->remote_applications_.load(), 1);
  // The refused blob event is not a drop either, because ProductEvent returns for lack of a sink
  // before it reaches the check that counts invalid records.
  EXPECT_EQ(f.c->drops(SignalId::kAnalytics, DropReason::kInvalidRecord), 0u);
  auto st = f.c->Telemetry().analytics.signal;
  // A product is enabled and analytics is requested, so applyAnalytics gets as far as the factory,
  // finds none and leaves its initial error as the code.
  EXPECT_EQ(st.state, "degraded");
  EXPECT_EQ(st.last_error_code, "not_configured");
}

TEST(ControllerTelemetry, ConfiguredSignalsRunAndSwitchingOffStopsThemWithoutFlushing) {
  Fixture f;
  auto t = f.c->Telemetry();
  EXPECT_TRUE(t.configured);
  EXPECT_TRUE(t.effective);
  EXPECT_TRUE(t.restart.empty());
  EXPECT_TRUE(t.credential);
  for (const auto* s : {&t.logs, &t.metrics, &t.traces}) {
    EXPECT_EQ(s->state, "active");
    EXPECT_TRUE(s->requested);
  }
  // Requested, but no product has been enabled yet.
  EXPECT_EQ(t.analytics.signal.state, "starting");
  EXPECT_TRUE(f.c->Levels().remote_logs_enabled);
  // Set before the configuration changes, so that the end of the test can show that Apply leaves
  // overrides alone.
  ASSERT_TRUE(f.c->SetLevel("local", "debug", 600, false));

  Config off = Configured();
  off.telemetry.enabled = false;
  f.c->Apply(off);
  t = f.c->Telemetry();
  for (const auto* s : {&t.logs, &t.metrics, &t.traces}) {
    EXPECT_EQ(s->state, "disabled");
    EXPECT_FALSE(s->requested);
    EXPECT_FALSE(s->last_error_code);
  }
  EXPECT_FALSE(t.effective);
  for (auto s : {SignalId::kRemoteLogs, SignalId::kMetrics, SignalId::kTraces}) {
    // A vector with one false proves two things: Stop ran exactly once, and it was told not to
    // flush.
    EXPECT_EQ(f.gens[s]->stops(), std::vector<bool>{false}) << SignalName(s);
  }
  EXPECT_EQ(f.c->Levels().local.source, "override");  // overrides survive configuration changes

  auto j = ToJson(t);
  EXPECT_EQ(j["restart_required"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["logs"]["last_error_code"], nullptr);
  EXPECT_EQ(j["analytics"]["pending_records"], 0);
  // The JSON keeps the order of insertion; sorted keys would have put analytics first.
  EXPECT_EQ(j.begin().key(), "configured_enabled");
}

TEST(ControllerTelemetry, StartingFailuresLeaveTheirCodes) {
  {
    // Created without an endpoint: a later endpoint needs a restart.
    Fixture f(Configured(""));
    EXPECT_EQ(f.c->Telemetry().logs.last_error_code, "not_configured");
    // The controller keeps the endpoint it was created with. A new one is only reported as needing
    // a restart, and the signals stay degraded instead of starting against it.
    f.c->Apply(Configured());
    auto t = f.c->Telemetry();
    EXPECT_EQ(t.restart, std::vector<std::string>{"telemetry.endpoint"});
    for (const auto* s : {&t.logs, &t.metrics, &t.traces}) {
      EXPECT_EQ(s->state, "degraded");
      EXPECT_EQ(s->last_error_code, "restart_required");
    }
    EXPECT_TRUE(f.gens.empty());  // nothing was created, nothing leaves
  }
  {
    // An endpoint, but no export in this build.
    Fixture f(Configured(), /*with_generations=*/false);
    // The endpoint is present this time, so the missing factory gives initialization_failed and
    // not not_configured. With no generation running, no credential is reported and remote logs
    // count as off.
    auto t = f.c->Telemetry();
    EXPECT_EQ(t.metrics.state, "degraded");
    EXPECT_EQ(t.metrics.last_error_code, "initialization_failed");
    EXPECT_FALSE(t.credential);
    EXPECT_FALSE(f.c->Levels().remote_logs_enabled);
  }
}

TEST(ControllerTelemetry, ConsecutiveFailuresCountButAnnounceOnce) {
  Fixture f;
  auto gen_ctx = runtime::Context::Background();
  // The baseline leaves out announcements from construction, so the later before + 1 covers the
  // two failures alone: the first changes the state, the second only raises the count.
  int before = f.changed;
  f.c->Exported(SignalId::kMetrics, Fail(Error::New("connect failed")), gen_ctx, 503);
  f.c->Exported(SignalId::kMetrics, Fail(Error::New("connect failed")), gen_ctx, 503);
  auto t = f.c->Telemetry();
  EXPECT_EQ(t.metrics.failures, 2u);
  EXPECT_EQ(t.metrics.state, "degraded");
  EXPECT_EQ(t.metrics.last_error_code, "unavailable");
  EXPECT_EQ(f.c->failures(SignalId::kMetrics, "unavailable"), 2u);
  EXPECT_EQ(f.changed, before + 1);
  auto lines = f.sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  // The time is that of the fake clock, which is why the whole line can be compared as text.
  EXPECT_EQ(lines[0], R"({"code":"unavailable","level":"WARN","msg":"telemetry.degraded","time":"2023-11-14T22:13:20Z"})");

  // Success clears the code; a failure of a stopping generation is not recorded.
  f.c->Exported(SignalId::kMetrics, Ok(), gen_ctx, 200);
  EXPECT_EQ(f.c->Telemetry().metrics.state, "active");
  // A cancelled context marks a generation that is being stopped. Its failure must not be
  // recorded, so the total stays at 2; the success before it cleared the code but did not reset
  // that total.
  auto [ended, cancel] = runtime::Context::WithCancel(gen_ctx);
  cancel();
  f.c->Exported(SignalId::kMetrics, Fail(Error::New("x")), ended, 429);
  EXPECT_EQ(f.c->Telemetry().metrics.failures, 2u);
  // The status decides for 429 and 401. With status 0 the error's own code is used, and a status
  // without a code of its own, such as 400, becomes internal.
  EXPECT_EQ(FailureCodeOf(Error::New("x"), 429), "rate_limited");
  EXPECT_EQ(FailureCodeOf(Error::New("x"), 401), "unauthorized");
  EXPECT_EQ(FailureCodeOf(Error::Coded("tls", "bad certificate"), 0), "tls");
  EXPECT_EQ(FailureCodeOf(Error::New("x"), 400), "internal");
}

TEST(ControllerTelemetry, DegradedLineAtMostOnceAMinuteAndNeverAtError) {
  Fixture f;
  // The interval is shared by all codes. Two timeouts at 0 s give one line, dns at 59 s is still
  // held back, and dns at 60 s gives the second line.
  f.c->LocalDegraded("timeout");
  f.c->LocalDegraded("timeout");
  f.clock.Advance(59s);
  f.c->LocalDegraded("dns");
  EXPECT_EQ(f.sink->lines().size(), 1u);
  f.clock.Advance(1s);
  f.c->LocalDegraded("dns");
  EXPECT_EQ(f.sink->lines().size(), 2u);

  Config err = Configured();
  err.logging.level = "error";
  Fixture g(err);
  // Moving 120 s ahead rules out the one-minute interval as the cause, so the missing line can
  // only come from the error level.
  g.clock.Advance(120s);
  g.c->LocalDegraded("timeout");
  EXPECT_TRUE(g.sink->lines().empty());
}

TEST(ControllerFilter, RecordsKeepOnlyAllowedAttributes) {
  Fixture f;
  auto log = f.c->logger();
  // Attributes are filtered by key and by value: path is dropped here, and the integer code in the
  // next record is dropped although its key is allowed. The record clip.copied is not written at
  // all, which leaves two lines from three calls.
  log.Info("engine.started", {{"code", std::string("in_use")}, {"path", std::string("/home/u/notes.txt")}});
  log.Info("config.reloaded", {{"code", int64_t{3}}});
  log.Info("clip.copied", {{"code", std::string("in_use")}});
  auto lines = f.sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"code":"in_use","level":"INFO","msg":"engine.started","time":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(lines[1], R"({"level":"INFO","msg":"config.reloaded","time":"2023-11-14T22:13:20Z"})");
}

// The relay region the overlay homed on: a number of a DERP map, nothing else.
TEST(ControllerFilter, RelayHomeKeepsOnlyARegionNumber) {
  const struct {
    std::string region;
    bool kept;
  } cases[] = {{"7", true}, {"99999", true}, {"0", false}, {"100000", false}, {"-1", false},
               {"7a", false}, {"", false}, {"/home/u", false}};
  // The table marks both ends of the range: 99999 is kept and 100000 is not, 7 is kept and 0 is
  // not. A refused region removes only the attribute, the line is still written, and host never
  // appears.
  for (const auto& c : cases) {
    Fixture f;
    f.c->logger().Info("sync.relay_home", {{"region_id", c.region}, {"host", std::string("relay.example")}});
    auto lines = f.sink->lines();
    ASSERT_EQ(lines.size(), 1u) << c.region;
    const std::string want = c.kept ? R"({"level":"INFO","msg":"sync.relay_home","region_id":")" + c.region +
                                          R"(","time":"2023-11-14T22:13:20Z"})"
                                    : R"({"level":"INFO","msg":"sync.relay_home","time":"2023-11-14T22:13:20Z"})";
    EXPECT_EQ(lines[0], want) << c.region;
  }
}

TEST(ControllerFilter, BoundAttributesAndGroups) {
  Fixture f;
  // Nine bound attributes; only the last seven stay. The first two are the
  // only ones the peer-send rule would keep, so their loss shows there.
  const std::pair<const char*, const char*> nine[] = {
      {"backend", "none"},  {"content_kind", "text"}, {"code", "in_use"},   {"stage", "send"},   {"result", "started"},
      {"source", "config"}, {"target", "local"},      {"code", "timeout"}, {"result", "cancelled"}};
  std::vector<Attr> attrs;
  // The nine entries hold only seven distinct keys, so the limit must count entries before
  // duplicates are merged. Otherwise backend would survive and show in the peer-send line.
  for (const auto& [k, v] : nine) attrs.push_back({k, std::string(v)});
  auto bound = f.c->logger().With(attrs);
  bound.Warn("sync.peer_send");
  bound.Info("pipeline.completed");
  auto lines = f.sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"level":"WARN","msg":"sync.peer_send","result":"cancelled","time":"2023-11-14T22:13:20Z"})");
  // For a repeated key the later value wins: code is timeout and not in_use, result is cancelled
  // and not started.
  EXPECT_EQ(lines[1],
            R"({"code":"timeout","level":"INFO","msg":"pipeline.completed","result":"cancelled","source":"config",)"
            R"("stage":"send","target":"local","time":"2023-11-14T22:13:20Z"})");
  // The counterpart to the first line: bound alone, backend passes the peer-send rule, so it was
  // the limit that removed it above.
  f.c->logger().With({{"backend", std::string("none")}}).Warn("sync.peer_send");
  EXPECT_NE(f.sink->lines()[2].find(R"("backend":"none")"), std::string::npos);

  // A group keeps the bound attributes but ignores the record's own.
  auto grouped = f.c->logger().With({{"stage", std::string("send")}}).WithGroup("g");
  grouped.Info("pipeline.failed", {{"code", std::string("timeout")}});
  // Attributes bound after the group are ignored like those of the record, so this line must equal
  // the one before it.
  grouped.With({{"code", std::string("timeout")}}).Info("pipeline.failed");
  lines = f.sink->lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], R"({"level":"INFO","msg":"pipeline.failed","stage":"send","time":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(lines[4], lines[3]);
  // An empty group name changes nothing.
  f.c->logger().WithGroup("").Info("pipeline.failed", {{"code", std::string("timeout")}});
  EXPECT_NE(f.sink->lines()[5].find(R"("code":"timeout")"), std::string::npos);
}

TEST(ControllerFilter, RelayRecordsAndTheBlockedAddress) {
  Fixture f;
  auto log = f.c->logger();
  // The rules differ by message: duration_us is dropped from a relay receive but kept on a relay
  // send, where relay_ray with this value is dropped.
  log.Warn("sync.relay_receive", {{"duration_us", std::string("15")}, {"relay_code", std::string("eof")}});
  log.Warn("sync.relay_send", {{"duration_us", std::string("15")}, {"relay_ray", std::string("ABCDEF0123456789")}});
  // The address stays only in this combination. The next two records change one thing each, the
  // result to cancelled and then the address to its IPv4-mapped IPv6 form, and both lose it.
  log.Warn("sync.relay_send", {{"blocked_ip", std::string("10.1.2.3")}, {"relay_code", std::string("address_blocked")},
                               {"result", std::string("failed")}});
  log.Warn("sync.relay_send", {{"blocked_ip", std::string("10.1.2.3")}, {"relay_code", std::string("address_blocked")},
                               {"result", std::string("cancelled")}});
  log.Warn("sync.relay_send", {{"blocked_ip", std::string("::ffff:10.1.2.3")},
                               {"relay_code", std::string("address_blocked")}, {"result", std::string("failed")}});
  auto lines = f.sink->lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].find("duration_us"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("duration_us":"15")"), std::string::npos);
  EXPECT_EQ(lines[1].find("relay_ray"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("blocked_ip":"10.1.2.3")"), std::string::npos);
  EXPECT_EQ(lines[3].find("blocked_ip"), std::string::npos);
  EXPECT_EQ(lines[4].find("blocked_ip"), std::string::npos);
  // None of the relay lines went to the export, whatever the level.
  EXPECT_TRUE(f.gens[SignalId::kRemoteLogs]->records().empty());
}

TEST(ControllerFilter, LocalAndRemoteLevelsDecideApart) {
  Config cfg = Configured();
  cfg.logging.level = "warn";
  Fixture f(cfg);
  auto log = f.c->logger();
  // Enabled answers for both outputs together. Info is below local warn and remote warn, so it is
  // off; once the remote override allows info it is on, even though nothing local wants it.
  EXPECT_FALSE(log.Enabled(kLevelInfo));
  ASSERT_TRUE(f.c->SetLevel("remote", "info", 60, false));
  EXPECT_TRUE(log.Enabled(kLevelInfo));
  // These two records take opposite ways: the info record is too low for the local level and goes
  // only to the export, while the peer-send warning is written only locally.
  log.Info("engine.stopped", {{"code", std::string("closed")}});
  log.Warn("sync.peer_send", {{"route", std::string("p2p")}});
  auto recs = f.gens[SignalId::kRemoteLogs]->records();
  ASSERT_EQ(recs.size(), 2u);  // diagnostics.changed and engine.stopped; never sync.peer_send
  EXPECT_EQ(recs[1].msg, "engine.stopped");
  ASSERT_EQ(recs[1].attrs.size(), 1u);
  EXPECT_EQ(recs[1].attrs[0].key, "code");
  auto lines = f.sink->lines();
  ASSERT_EQ(lines.size(), 1u);  // only the peer-send WARN line is local
  EXPECT_NE(lines[0].find("sync.peer_send"), std::string::npos);
}

TEST(ControllerFilter, FullQueueAndOversizeLinesAreCountedNotWaitedFor) {
  Fixture f(Configured(), true, /*cap=*/2);
  auto log = f.c->logger();
  // Five warnings meet a queue of two, so two are kept and three are counted as lost. The same
  // three must appear in the drop counter and in the level report.
  for (int i = 0; i < 5; i++) log.Warn("engine.closed");
  EXPECT_EQ(f.sink->lines().size(), 2u);
  EXPECT_EQ(f.c->drops(SignalId::kLocalLogs, DropReason::kQueueFull), 3u);
  EXPECT_EQ(f.c->Levels().local.dropped, 3u);

}

TEST(ControllerClose, EndsEverythingOnceAndWithinItsLimit) {
  Fixture f;
  // The background context given to Close has no deadline, so Close returns in time only if it
  // hands the hanging generation a context that ends by itself.
  f.gens[SignalId::kMetrics]->hang_ = true;
  const auto start = std::chrono::steady_clock::now();
  f.c->Close(runtime::Context::Background());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(f.sink->closed());
  for (auto s : {SignalId::kRemoteLogs, SignalId::kMetrics, SignalId::kTraces}) {
    // Close asks for a flush, unlike switching off by configuration. The hanging metrics
    // generation is included, since it noted the call before it began to wait.
    EXPECT_EQ(f.gens[s]->stops(), std::vector<bool>{true}) << SignalName(s);
  }
  auto levels = f.c->Levels();
  EXPECT_FALSE(levels.telemetry_enabled);
  EXPECT_FALSE(levels.remote_logs_enabled);
  EXPECT_FALSE(f.c->Telemetry().effective);

  // A second Close returns at once; nothing afterwards changes anything.
  const auto again = std::chrono::steady_clock::now();
  f.c->Close(runtime::Context::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
  Config off = Configured();
  off.logging.level = "debug";
  f.c->Apply(off);
  // The configured level is still info, not the debug of the late Apply, so a closed controller
  // ignores new configurations.
  EXPECT_EQ(f.c->Levels().local.configured, "info");
  auto r = f.c->SetLevel("local", "debug", 10, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unavailable");
  const size_t before = f.sink->lines().size();
  f.c->logger().Warn("engine.closed");
  // FakeSink still accepts lines after its own Close, so an unchanged count shows that the
  // controller held the line back.
  EXPECT_EQ(f.sink->lines().size(), before);
}

TEST(ControllerLocal, LinesReachTheProfileSegments) {
  fsutil::testing::TestDir dir;
  Options o;
  o.dir = dir.path();
  // Runs against real files, without the fake sink. Flushing and then closing comes before the
  // directory is read, so the line has reached its file by then.
  auto c = Controller::NewLocal(std::move(o));
  c->logger().Warn("engine.created", {{"code", std::string("in_use")}});
  ASSERT_TRUE(c->FlushLocal(runtime::Context::Background()));
  c->Close(runtime::Context::Background());
  std::string all;
  // All segments are joined, so the test depends neither on their names nor on how many there are.
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs")) {
    if (e.path().extension() == ".jsonl") all += fsutil::testing::ReadFile(e.path().string());
  }
  EXPECT_NE(all.find(R"("code":"in_use","level":"WARN","msg":"engine.created")"), std::string::npos) << all;
}

}  // namespace
}  // namespace kivo::observability

namespace kivo::observability {
namespace {

TEST(ControllerSyncLines, WrittenOnlyAtDebugAndOnlyWhenValid) {
  Fixture f;
  SyncRecord conn;
  conn.phase = "dial";
  conn.direction = "outgoing";
  conn.result = "failed";
  conn.reason = "timeout";
  // One nanosecond short of 2 ms, to show that durations are cut and not rounded: the line reports
  // 1.
  conn.duration_ns = 1'999'999;
  f.c->LogSyncConnection(conn);  // local level info: nothing
  EXPECT_TRUE(f.sink->lines().empty());

  ASSERT_TRUE(f.c->SetLevel("local", "debug", 60, false));
  // Taken after SetLevel, because the level change writes a line of its own.
  const size_t base = f.sink->lines().size();
  f.c->LogSyncConnection(conn);
  // Each refused record starts again from the valid one and breaks a single rule, so that no other
  // fault can explain the refusal.
  SyncRecord bad = conn;
  bad.reason = "";  // an empty reason is refused
  f.c->LogSyncConnection(bad);
  bad = conn;
  bad.path = "direct";  // a path only with a succeeded manual check
  f.c->LogSyncConnection(bad);
  bad = conn;
  bad.phase = "probe_pong_wait";  // incoming only
  f.c->LogSyncConnection(bad);

  SyncRecord xfer;
  xfer.direction = "outgoing";
  xfer.content_kind = "text";
  xfer.result = "succeeded";
  xfer.path = "derp";
  xfer.declared = 10;
  xfer.bytes = 10;
  xfer.duration_ns = 5'000'000;
  xfer.body_duration_ns = 3'000'000;
  xfer.write_slot_wait_ns = 1'000'000;
  xfer.ack_wait_ns = 2'000'000;
  xfer.receipt_stage = "remote_received";
  f.c->LogSyncTransfer(xfer);
  SyncRecord in = xfer;
  // The copy still carries the slot and acknowledgement waits, yet the incoming line must show
  // neither, as the last checks confirm.
  in.direction = "incoming";
  in.receipt_stage = "";
  f.c->LogSyncTransfer(in);
  in.receipt_stage = "remote_received";  // outgoing only
  f.c->LogSyncTransfer(in);

  auto lines = f.sink->lines();
  // Seven records are offered at debug level and three are written: one connection, one outgoing
  // and one incoming transfer.
  ASSERT_EQ(lines.size(), base + 3);
  EXPECT_EQ(lines[base],
            R"({"direction":"outgoing","duration_ms":1,"level":"DEBUG","msg":"sync.connection","phase":"dial",)"
            R"("reason":"timeout","result":"failed","time":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(lines[base + 1],
            R"({"ack_ms":2,"body_ms":3,"content_kind":"text","declared_bytes":10,"direction":"outgoing",)"
            R"("level":"DEBUG","msg":"sync.transfer","path":"derp","receipt_stage":"remote_received",)"
            R"("result":"succeeded","time":"2023-11-14T22:13:20Z","total_ms":5,"transferred_bytes":10,)"
            R"("write_slot_ms":1})");
  EXPECT_EQ(lines[base + 2].find("write_slot_ms"), std::string::npos);
  EXPECT_EQ(lines[base + 2].find("ack_ms"), std::string::npos);
  for (const auto& r : f.gens[SignalId::kRemoteLogs]->records()) EXPECT_FALSE(r.msg.starts_with("sync.")) << r.msg;
}

}  // namespace
}  // namespace kivo::observability

namespace kivo::observability {
namespace {

TEST(ControllerConcurrency, LoggersOverridesAndCloseRace) {
  Fixture f(Configured(), true, /*cap=*/64);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while earlier threads run. All four
    // threads log; three of them also change a level, read the state or report a failed export.
    threads.emplace_back([&, t] {
      auto log = f.c->logger().With({{"stage", std::string("send")}});
      while (!stop) {
        log.Warn("pipeline.failed", {{"code", std::string("timeout")}});
        if (t == 0) (void)f.c->SetLevel("remote", "debug", 5, false);
        if (t == 1) (void)f.c->Telemetry();
        if (t == 2) f.c->Exported(SignalId::kMetrics, Fail(Error::New("x")), runtime::Context::Background(), 503);
      }
    });
  }
  std::this_thread::sleep_for(20ms);  // let the threads interleave; no deadline depends on it
  f.c->Close(runtime::Context::Background());
  // Set only after Close has returned, so the threads keep calling into the controller both while
  // it closes and afterwards.
  stop = true;
  for (auto& th : threads) th.join();
  // Read after the joins, when no other writer is left, so the last warning is the only thing that
  // could change the count.
  const size_t written = f.sink->lines().size();
  f.c->logger().Warn("engine.closed");
  EXPECT_EQ(f.sink->lines().size(), written);
  EXPECT_LE(written, 64u);
  EXPECT_GT(f.c->drops(SignalId::kLocalLogs, DropReason::kQueueFull), 0u);
}

}  // namespace
}  // namespace kivo::observability

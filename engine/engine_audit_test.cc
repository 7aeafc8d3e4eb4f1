// The engine's audit front door over a real trail: copies refused at
// capture, the list and detail reads, the throttled "audit" event, and the
// answers without a trail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <variant>

#include "engine/engine.h"
#include "engine/engine_testutil_test.h"
#include "internal/audit/segmented_store.h"

namespace kivo::engine {
namespace {

using testing::Bg;
using testing::TestDir;
using testing::TestOptions;

struct AuditRig {
  explicit AuditRig(Options o = {}) {
    if (o.data_dir.empty()) o.data_dir = dir / "d";
    NewSeams seams;
    seams.clock = &clock;
    auto made = Engine::New(Bg(), std::move(o), std::move(seams));
    EXPECT_TRUE(made) << made.error().Text();
    if (made) e = std::move(*made);
  }
  ~AuditRig() {
    if (e) (void)e->Close(Bg());
  }
  audit::TraceDetail Read(const std::string& id) {
    EXPECT_TRUE(e->audit().Flush(Bg()));
    auto d = e->GetAuditTrace(Bg(), id);
    EXPECT_TRUE(d) << d.error().Text();
    EXPECT_TRUE(d && d->has_value()) << id;
    return d && *d ? **d : audit::TraceDetail{};
  }
  TestDir dir;
  runtime::FakeClock clock;
  std::unique_ptr<Engine> e;
};

// The "audit" events published so far: a "history" change published now
// marks the end of them in the stream.
int AuditEventsUntilMarker(Engine& e, StateSubscription& sub) {
  e.historyChanged({"marker"});
  int audits = 0;
  for (;;) {
    auto ev = sub.Next(Bg());
    EXPECT_TRUE(ev) << ev.error().Text();
    if (!ev || ev->kind == kEventHistory) return audits;
    if (ev->kind == kEventAudit) ++audits;
  }
}

TEST(EngineAudit, ACopyRefusedAtCaptureIsOneBlockedTraceWithItsReason) {
  AuditRig r;
  ASSERT_TRUE(r.e);
  struct Case {
    const char* marker;
    const char* given;
    const char* reason;
    const char* stored_marker;
  };
  const Case cases[] = {
      {"concealed", "", "concealed_type", "concealed"},
      {"transient", "", "transient_type", "transient"},
      {"blocked_app", "", "blocked_app", "blocked_app"},
      {"auto_generated", "", "auto_generated", "auto_generated"},
      {"password_manager", "", "password_manager", "password_manager"},
      {"x-kde-passwordManagerHint", "", "policy_blocked", ""},
      {"", "", "policy_blocked", ""},
      // An explicit reason is kept whatever the marker says.
      {"transient", "blocked_app", "blocked_app", "transient"},
  };
  for (const auto& c : cases) {
    const int64_t at = 1'700'000'123'000;
    auto id = r.e->RecordCaptureBlock(Bg(), std::nullopt, c.marker, c.given, at);
    ASSERT_TRUE(id) << id.error().Text();
    ASSERT_TRUE(id->starts_with("trc_")) << *id;
    const auto d = r.Read(*id);
    const auto& t = d.Trace;
    EXPECT_EQ(t.PrimaryReason, c.reason) << c.marker;
    EXPECT_EQ(t.OSMarker, c.stored_marker) << c.marker;
    EXPECT_EQ(t.Kind, "copy");
    EXPECT_EQ(t.Origin, "host_block");
    EXPECT_EQ(t.EntryType, "capture_block");
    EXPECT_EQ(t.Impact, "blocked");
    EXPECT_EQ(t.SizeBytes, -1);
    EXPECT_EQ(t.ContentType, "");
    EXPECT_EQ(t.ItemCount, 0);
    EXPECT_EQ(t.CreatedMs, at);
    EXPECT_EQ(t.UpdatedMs, at);
    const std::vector<std::string> stages = {t.Stages.Capture, t.Stages.Processing, t.Stages.Commit,
                                             t.Stages.Sync,    t.Stages.Use,        t.Stages.End};
    EXPECT_EQ(stages, (std::vector<std::string>{"blocked", "skipped", "skipped", "skipped", "unavailable",
                                                "terminated"}))
        << c.marker;
    ASSERT_EQ(d.Steps.size(), 2u) << c.marker;
    EXPECT_EQ(d.Steps[0].Stage + "/" + d.Steps[0].Type + "/" + d.Steps[0].Status, "capture/capture.blocked/blocked");
    EXPECT_EQ(d.Steps[1].Stage + "/" + d.Steps[1].Type + "/" + d.Steps[1].Status, "end/end.terminated/blocked");
    for (const auto& s : d.Steps) {
      EXPECT_EQ(s.ReasonCode, c.reason) << c.marker;
      EXPECT_EQ(s.AtMs, at);
    }
    // An unknown marker normalises to nothing, which leaves no metadata.
    EXPECT_EQ(d.Steps[0].Meta ? d.Steps[0].Meta->OSMarker : "", c.stored_marker) << c.marker;
    EXPECT_FALSE(d.Steps[1].Meta.has_value() && !audit::StepMetaToJson(*d.Steps[1].Meta).empty());
  }
}

TEST(EngineAudit, ACaptureBlockKeepsTheApplicationsIdentityButNeverItsNameAndStampsMissingTimes) {
  AuditRig r;
  ASSERT_TRUE(r.e);
  sourceapp::Application app;
  app.platform = "linux";
  app.identifier = "org.example.Vault";
  app.name = "Vault of Secrets";
  for (int64_t at : {int64_t{0}, int64_t{-5}}) {
    auto id = r.e->RecordCaptureBlock(Bg(), app, "password_manager", "", at);
    ASSERT_TRUE(id) << id.error().Text();
    const auto d = r.Read(*id);
    EXPECT_EQ(d.Trace.SourceAppID, "org.example.Vault");
    EXPECT_EQ(d.Trace.SourceAppPlatform, "linux");
    EXPECT_EQ(d.Trace.SourceAppName, "");
    EXPECT_EQ(d.Trace.CreatedMs, r.clock.NowMs()) << at;
    EXPECT_EQ(d.Trace.UpdatedMs, r.clock.NowMs()) << at;
    ASSERT_TRUE(d.Steps.size() == 2 && d.Steps[0].Meta);
    EXPECT_EQ(d.Steps[0].Meta->SourceAppID, "org.example.Vault");
    EXPECT_EQ(d.Steps[0].Meta->SourceAppName, "");
  }
  // Nothing of the name reached the trail's files either.
  ASSERT_TRUE(r.e->Close(Bg()));
  for (const auto& f : std::filesystem::recursive_directory_iterator(r.dir / "d")) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str().find("Vault of Secrets"), std::string::npos) << f.path();
  }
  r.e.reset();
}

TEST(EngineAudit, ListAndDetailReadTheTrailAndAStoreFailureIsAFixedMessage) {
  AuditRig r;
  ASSERT_TRUE(r.e);
  auto id = r.e->RecordCaptureBlock(Bg(), std::nullopt, "concealed", "", 0);
  ASSERT_TRUE(id);
  ASSERT_TRUE(r.e->audit().Flush(Bg()));
  auto list = r.e->ListAuditTraces(Bg(), audit::ListQuery{});
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->Traces.size(), 1u);
  EXPECT_EQ(list->Traces[0].TraceID, *id);
  EXPECT_EQ(list->Availability.Status, "healthy");
  auto none = r.e->GetAuditTrace(Bg(), "trc_000000000000000000000000");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  // A trail whose store has gone answers with the engine's fixed messages,
  // not the store's own error.
  ASSERT_TRUE(r.e->audit().Close());
  auto failed = r.e->ListAuditTraces(Bg(), audit::ListQuery{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "unavailable: audit query failed");
  EXPECT_FALSE(failed.error().retryable());
  auto detail = r.e->GetAuditTrace(Bg(), *id);
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().Text(), "unavailable: audit detail query failed");
}

TEST(EngineAudit, WithoutATrailReadsAreEmptyAndCaptureBlocksRecordNothing) {
  struct Case {
    const char* name;
    bool disabled, migration;
  };
  for (const auto& c : {Case{"disabled", true, false}, Case{"migration", false, true}}) {
    Options o;
    if (c.disabled) {
      o.audit = AuditOptions{};
      o.audit->disabled = true;
    }
    o.migration_mode = c.migration;
    AuditRig r(std::move(o));
    ASSERT_TRUE(r.e) << c.name;
    EXPECT_FALSE(r.e->audit().present()) << c.name;
    auto list = r.e->ListAuditTraces(Bg(), audit::ListQuery{});
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_TRUE(list->Traces.empty());
    EXPECT_EQ(list->Availability.Status, "unavailable");
    EXPECT_TRUE(list->NextCursor.empty());
    auto d = r.e->GetAuditTrace(Bg(), "trc_x");
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->has_value());
    auto id = r.e->RecordCaptureBlock(Bg(), std::nullopt, "concealed", "", 0);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(r.dir / "d/audit-catalog.sqlite")) << c.name;
  }
}

class RecordingLogger final : public Logger {
 public:
  void Log(LogLevel level, std::string_view message, std::span<const LogAttr>) override {
    if (level == LogLevel::kWarn) warnings.emplace_back(message);
  }
  std::vector<std::string> warnings;
};

TEST(EngineAudit, ATrailThatCannotOpenIsOneWarningAndTheEngineRunsWithout) {
  TestDir tmp;
  auto log = std::make_shared<RecordingLogger>();
  Options o = TestOptions(tmp / "d");
  o.logger = log;
  NewSeams seams;
  seams.fail_at = [](std::string_view step) -> Status {
    if (step == "audit_open") return Fail(Error::New("disk gone"));
    return Ok();
  };
  auto e = Engine::New(Bg(), std::move(o), std::move(seams));
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_FALSE((*e)->audit().present());
  EXPECT_EQ(log->warnings, std::vector<std::string>{"audit store unavailable; continuing without local audit log"});
  auto list = (*e)->ListAuditTraces(Bg(), audit::ListQuery{});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Availability.Status, "unavailable");
  ASSERT_TRUE((*e)->Close(Bg()));
}

// The attributes of every record named `name`, in order.
class NamedLogger final : public Logger {
 public:
  explicit NamedLogger(std::string name) : name_(std::move(name)) {}
  void Log(LogLevel level, std::string_view message, std::span<const LogAttr> attrs) override {
    if (message != name_) return;
    std::map<std::string, int64_t> m;
    for (const auto& a : attrs) {
      if (const auto* v = std::get_if<int64_t>(&a.value)) m[a.key] = *v;
    }
    base::MutexLock l(mu);
    levels.push_back(level);
    records.push_back(std::move(m));
  }
  base::Mutex mu;
  std::vector<LogLevel> levels GUARDED_BY(mu);
  std::vector<std::map<std::string, int64_t>> records GUARDED_BY(mu);

 private:
  const std::string name_;
};

// A trail written before performance rollups has its samples folded into
// them once, as the engine opens it; on months of samples that takes a
// while, and the log says so from the count to the end.
TEST(EngineAudit, TheOneTimeRollupBuildOfAnOlderTrailIsLoggedAsItGoes) {
  TestDir tmp;
  runtime::FakeClock clock;
  const std::string dir = tmp / "d";
  std::filesystem::create_directories(dir);
  {
    audit::RecorderOptions ro;
    ro.clock = &clock;
    auto rec = audit::Recorder::Open(dir, ro);
    ASSERT_TRUE(rec) << rec.error().Text();
    for (uint64_t i = 1; i <= 3; ++i) {
      audit::PerfSample s;
      s.RunID = "run1";
      s.Seq = i;
      s.AtMs = clock.NowMs() + static_cast<int64_t>(i) * 5000;
      audit::PerfEntry e;
      e.ID = "system.kivod";
      e.Runtime = "core";
      e.Running = e.Sampled = true;
      s.Entries = {e};
      ASSERT_TRUE(rec->RecordPerfSample(s));
    }
    ASSERT_TRUE(rec->Flush(Bg()));
    ASSERT_TRUE(rec->Close());
  }
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (f.path().extension() != ".sqlite") continue;
    auto seg = audit::SegmentFile::Open(f.path().string(), 128, 2048, clock.NowMs());
    ASSERT_TRUE(seg) << f.path();
    auto c = (*seg)->write_pool().Acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Exec("DELETE FROM audit_perf_rollups"));
  }

  auto log = std::make_shared<NamedLogger>("audit.rollup_build");
  Options o = TestOptions(dir);
  o.logger = log;
  NewSeams seams;
  seams.clock = &clock;
  auto e = Engine::New(Bg(), std::move(o), std::move(seams));
  ASSERT_TRUE(e) << e.error().Text();
  ASSERT_TRUE((*e)->audit().present());
  {
    base::MutexLock l(log->mu);
    const std::vector<std::map<std::string, int64_t>> want = {{{"folded", 0}, {"total", 3}},
                                                              {{"folded", 3}, {"total", 3}}};
    EXPECT_EQ(log->records, want);
    EXPECT_EQ(log->levels, std::vector<LogLevel>(2, LogLevel::kInfo));
  }
  ASSERT_TRUE((*e)->Close(Bg()));

  // Opened again, the trail has its rollups: nothing to build, nothing
  // logged.
  auto again_log = std::make_shared<NamedLogger>("audit.rollup_build");
  Options again = TestOptions(dir);
  again.logger = again_log;
  NewSeams again_seams;
  again_seams.clock = &clock;
  auto e2 = Engine::New(Bg(), std::move(again), std::move(again_seams));
  ASSERT_TRUE(e2) << e2.error().Text();
  {
    base::MutexLock l(again_log->mu);
    EXPECT_TRUE(again_log->records.empty());
  }
  ASSERT_TRUE((*e2)->Close(Bg()));
}

TEST(EngineAudit, ChangesPublishAtMostOneAuditEventPer150Ms) {
  AuditRig r;
  ASSERT_TRUE(r.e);
  auto sub = r.e->SubscribeEvents(Bg());
  ASSERT_TRUE(sub) << sub.error().Text();
  auto change = [&] {
    ASSERT_TRUE(r.e->RecordCaptureBlock(Bg(), std::nullopt, "concealed", "", 0));
    ASSERT_TRUE(r.e->audit().Flush(Bg()));
  };
  change();                                        // t: published
  r.clock.Advance(std::chrono::milliseconds(100));
  change();                                        // t+100: inside the window, held
  r.clock.Advance(std::chrono::milliseconds(30));
  change();                                        // t+130: joins the held one
  EXPECT_EQ(AuditEventsUntilMarker(*r.e, **sub), 1);
  r.clock.Advance(std::chrono::milliseconds(20));  // t+150: the held one goes
  EXPECT_EQ(AuditEventsUntilMarker(*r.e, **sub), 1);
  r.clock.Advance(std::chrono::milliseconds(150));
  change();                                        // t+300: published at once
  EXPECT_EQ(AuditEventsUntilMarker(*r.e, **sub), 1);
}

TEST(EngineAudit, ClearingAndRetentionPublishTheirOwnAuditEventAtOnce) {
  AuditRig r;
  ASSERT_TRUE(r.e);
  auto sub = r.e->SubscribeEvents(Bg());
  ASSERT_TRUE(sub) << sub.error().Text();
  auto id = r.e->RecordCaptureBlock(Bg(), std::nullopt, "concealed", "", 0);
  ASSERT_TRUE(id);
  ASSERT_TRUE(r.e->audit().Flush(Bg()));  // published through the throttle
  // The clock stands still: the throttle would hold back both of these.
  auto receipt = r.e->ClearAudit(Bg());
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_EQ(receipt->Trace.Kind, "system");
  ASSERT_TRUE(r.e->SetAuditRetention(Bg(), 7));
  const int audits = AuditEventsUntilMarker(*r.e, **sub);
  EXPECT_EQ(audits, 3);

  // Only the receipt is left, and it reads back as it was answered.
  auto list = r.e->ListAuditTraces(Bg(), audit::ListQuery{});
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->Traces.size(), 1u);
  EXPECT_EQ(list->Traces[0].TraceID, receipt->Trace.TraceID);
  EXPECT_EQ(list->Availability.RetentionDays, 7);
  auto gone = r.e->GetAuditTrace(Bg(), *id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST(EngineAudit, RetentionIsSevenThirtyOrNinetyDaysCheckedBeforeAnythingElse) {
  AuditRig r;
  ASSERT_TRUE(r.e);
  auto [ended, cancel] = runtime::Context::WithCancel(Bg());
  cancel();
  for (int64_t days : {int64_t{1}, int64_t{14}, int64_t{365}, int64_t{0}, int64_t{-7}}) {
    // Refused before the call gate: even an ended context gets the range.
    auto st = r.e->SetAuditRetention(ended, days);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "invalid_argument: audit retention must be 7, 30, or 90 days") << days;
  }
  for (int64_t days : {int64_t{7}, int64_t{30}, int64_t{90}}) {
    ASSERT_TRUE(r.e->SetAuditRetention(Bg(), days)) << days;
    auto list = r.e->ListAuditTraces(Bg(), audit::ListQuery{});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Availability.RetentionDays, days);
  }
  EXPECT_EQ(r.e->SetAuditRetention(ended, 30).error().code(), kCancelled);

  Options off;
  off.audit = AuditOptions{};
  off.audit->disabled = true;
  AuditRig without(std::move(off));
  ASSERT_TRUE(without.e);
  EXPECT_EQ(without.e->SetAuditRetention(Bg(), 30).error().Text(),
            "unavailable: audit collection is unavailable");
  EXPECT_EQ(without.e->ClearAudit(Bg()).error().Text(), "unavailable: audit collection is unavailable");
}

TEST(EngineAudit, ManagementFailuresMapToThreeAnswers) {
  struct Case {
    Error in;
    std::string text;
  };
  const Case cases[] = {
      {Error::Of(audit::kGenerationChanged), "conflict: audit log was cleared during export"},
      {Error::Of(audit::kGenerationChanged).Wrap("segment"), "conflict: audit log was cleared during export"},
      {Error::Of(runtime::kCanceled).Wrap("export"), "cancelled: the operation was cancelled"},
      {Error::Of(runtime::kDeadlineExceeded), "timeout: the operation timed out"},
      {Error::New("database is locked"), "unavailable: audit operation failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(AuditManagementError(c.in).Text(), c.text) << c.in.Text();
}

}  // namespace
}  // namespace kivo::engine

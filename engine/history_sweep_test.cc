// The periodic history sweep (timer, tick, stopping) and the audit records
// of items that expire, at start-up and during a run.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_testutil_test.h"
#include "internal/store/store.h"

namespace kivo::engine {
namespace {

using testing::Bg;
using testing::TestDir;
using testing::TestOptions;

constexpr int64_t kT0 = 1'700'000'000'000;  // FakeClock's default start

// The least content slot, counting the sweep's calls; SweepExpired can be
// held at a gate to stand for a slow database.
class CountingContent final : public ContentSlot {
 public:
  explicit CountingContent(runtime::Clock& clock) : inner_(NewLeastContent(clock)) {}
  // The counts as they stand when the engine destroys the slot.
  struct Final {
    int sweeps = -1, cleanups = -1, reaps = -1;
  };
  ~CountingContent() override {
    if (final_out != nullptr) *final_out = Final{sweeps, cleanups, reaps};
  }
  Final* final_out = nullptr;

  Result<std::vector<std::string>> OpenHistory(const std::string& dir, store::Store& db, int64_t budget,
                                               const HistoryCleanupSettings& c, int64_t now) override {
    return inner_->OpenHistory(dir, db, budget, c, now);
  }
  std::vector<std::string> SweepExpired(int64_t now_ms) override {
    {
      std::unique_lock l(mu_);
      ++entered;
      cv_.notify_all();
      cv_.wait(l, [&] { return !hold_; });
    }
    auto ids = inner_->SweepExpired(now_ms);
    ++sweeps;
    return ids;
  }
  Status OpenFileCache(const std::string& dir, store::Store& db) override { return inner_->OpenFileCache(dir, db); }
  bool HasFileCache() const override { return inner_->HasFileCache(); }
  void DeferStartupCleanup() override {}
  void StartupCleanup() override {}
  void SetCleanupSettingsLocked(const HistoryCleanupSettings&) override {}
  void CleanupHistory() override { ++cleanups; }
  void EnforceStorageBudget() override {}
  void ReapFileCache() override { ++reaps; }
  void DropAll() override {}

  void Hold() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void WaitEntered(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return entered >= n; });
  }

  std::atomic<int> sweeps{0}, cleanups{0}, reaps{0};
  int entered = 0;  // under mu_

 private:
  std::unique_ptr<ContentSlot> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
};

// The least plug-in slot, keeping the per-item observer notices it gets
// as "<event>:<id>".
class RecordingPlugins final : public PluginSlot {
 public:
  RecordingPlugins() : inner_(NewLeastPlugins()) {}
  std::vector<std::string> SyncBackendIDs(const std::vector<PluginInstance>& i) override {
    return inner_->SyncBackendIDs(i);
  }
  Result<std::vector<PluginInstance>> FromLua(const std::vector<LuaPluginSpec>& s) override {
    return inner_->FromLua(s);
  }
  Status Load(const runtime::Context& ctx, const std::vector<PluginInstance>& i) override {
    return inner_->Load(ctx, i);
  }
  void StartEnrichment(const runtime::Context&) override {}
  void StopEnrichment() override {}
  void NotifyObservers(std::string_view) override {}
  void Close(const runtime::Context&) override {}
  void NotifyItems(std::string_view event, const std::vector<std::string>& ids) override {
    std::lock_guard l(mu);
    for (const auto& id : ids) notices.push_back(std::string(event) + ":" + id);
  }
  std::vector<std::string> Notices() {
    std::lock_guard l(mu);
    auto out = notices;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::unique_ptr<PluginSlot> inner_;
  std::mutex mu;
  std::vector<std::string> notices;
};

struct Fixture {
  TestDir tmp;
  runtime::FakeClock clock;
  CountingContent* content = nullptr;
  RecordingPlugins* plugins = nullptr;
  std::unique_ptr<Engine> e;

  std::string dir() { return tmp / "d"; }

  // `audit`: the audit trail's settings; nullopt: those of TestOptions.
  void Open(std::optional<AuditOptions> audit = std::nullopt) {
    auto c = std::make_unique<CountingContent>(clock);
    content = c.get();
    NewSeams seams;
    seams.clock = &clock;
    seams.slots.content = std::move(c);
    auto p = std::make_unique<RecordingPlugins>();
    plugins = p.get();
    seams.slots.plugins = std::move(p);
    auto opts = TestOptions(dir());
    if (audit) opts.audit = *audit;
    auto r = Engine::New(Bg(), opts, std::move(seams));
    ASSERT_TRUE(r) << r.error().Text();
    e = std::move(*r);
  }
  // Fires what falls due and waits for the ticks it started to finish.
  void Advance(runtime::Duration d) {
    clock.Advance(d);
    e->op_wg().Wait();
  }
};

store::HistoryItem TextItem(const std::string& id, int64_t created, int64_t expires) {
  const std::string text = "text of " + id;
  store::HistoryItem it;
  it.ID = id;
  it.Kind = "text";
  it.OriginKind = "explicit";
  it.CreatedMs = created;
  it.UpdatedMs = created;
  it.ExpiresMs = expires;
  it.TotalBytes = static_cast<int64_t>(text.size());
  it.Parts.push_back(store::HistoryPart{"rep", "text/plain", "", static_cast<int64_t>(text.size()),
                                        store::Bytes(text.begin(), text.end()), "", "", ""});
  it.SearchDocs.push_back(store::SearchDocument{text, text, "", ""});
  it.SearchReady = true;
  return it;
}

void InsertItems(const std::string& dir, const std::vector<store::HistoryItem>& items) {
  auto st = store::Store::Open(dir + "/kivo.db");
  ASSERT_TRUE(st) << st.error().Text();
  for (const auto& it : items) {
    auto r = (*st)->history().InsertHistory(it);
    ASSERT_TRUE(r) << r.error().Text();
  }
  ASSERT_TRUE((*st)->Close());
}

// The engine's audit trail holds exactly one system record: a retention
// clean-up that removed `removed` items.
void ExpectOneRetentionCleanup(Fixture& f, int64_t removed) {
  audit::ListQuery q;
  q.Kind = "system";
  auto [list, st] = f.e->audit().ListTraces(Bg(), q);
  ASSERT_TRUE(st);
  ASSERT_EQ(list.Traces.size(), 1u);
  auto sys = f.e->audit().GetTrace(Bg(), list.Traces[0].TraceID);
  ASSERT_TRUE(sys && *sys);
  ASSERT_EQ((*sys)->Steps.size(), 1u);
  EXPECT_EQ((*sys)->Steps[0].Type, "history.cleanup");
  EXPECT_EQ((*sys)->Steps[0].ReasonCode, "history_retention");
  ASSERT_TRUE((*sys)->Steps[0].Meta);
  EXPECT_EQ((*sys)->Steps[0].Meta->RemovedCount, removed);
}

TEST(HistorySweep, TicksEveryIntervalWhileRunningAndNeverAfterStop) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  // Not armed before the engine runs.
  f.Advance(kHistorySweepInterval * 3);
  EXPECT_EQ(f.content->sweeps, 0);

  ASSERT_TRUE(f.e->Start(Bg()));
  f.Advance(kHistorySweepInterval - std::chrono::milliseconds(1));
  EXPECT_EQ(f.content->sweeps, 0) << "fired before the interval";
  f.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(f.content->sweeps, 1);
  EXPECT_EQ(f.content->reaps, 1);
  EXPECT_EQ(f.content->cleanups, 1);
  // Re-armed by the tick: one more per interval, never two at once.
  f.Advance(kHistorySweepInterval - std::chrono::milliseconds(1));
  EXPECT_EQ(f.content->sweeps, 1);
  f.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(f.content->sweeps, 2);
  f.Advance(kHistorySweepInterval);
  EXPECT_EQ(f.content->sweeps, 3);

  ASSERT_TRUE(f.e->Stop(Bg()));
  f.Advance(kHistorySweepInterval * 4);
  EXPECT_EQ(f.content->sweeps, 3);
  ASSERT_TRUE(f.e->Close(Bg()));
  f.Advance(kHistorySweepInterval * 4);
  EXPECT_EQ(f.content->sweeps, 3);
}

TEST(HistorySweep, ATickDeletesExpiredItemsPublishesAndAudits) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  ASSERT_TRUE(f.e->audit().present());
  const int64_t gen = f.e->audit().Generation();
  // Two items that expire during the run, one that never does; the first
  // has an audit trace, as a captured item would.
  ASSERT_TRUE(f.e->db().history().InsertHistory(TextItem("h1", kT0, kT0 + 5'000)));
  ASSERT_TRUE(f.e->db().history().InsertHistory(TextItem("h2", kT0, kT0 + 10'000)));
  ASSERT_TRUE(f.e->db().history().InsertHistory(TextItem("keep", kT0, 0)));
  audit::TraceSummary t;
  t.HistoryID = "h1";
  t.Origin = "explicit";
  ASSERT_FALSE(f.e->audit().ResolveHistory(gen, t).empty());
  ASSERT_TRUE(f.e->audit().Flush(Bg()));

  ASSERT_TRUE(f.e->Start(Bg()));
  auto sub = f.e->SubscribeEvents(Bg());
  ASSERT_TRUE(sub);
  f.Advance(kHistorySweepInterval);

  // Only the unexpired item is left.
  EXPECT_FALSE(f.e->db().history().GetHistory("h1", 0, false));
  EXPECT_FALSE(f.e->db().history().GetHistory("h2", 0, false));
  EXPECT_TRUE(f.e->db().history().GetHistory("keep", 0, false));
  // Plug-in observers are told of each expired item.
  EXPECT_EQ(f.plugins->Notices(), (std::vector<std::string>{"clipboard.expired:h1", "clipboard.expired:h2"}));

  // One "history" change naming both expired items.
  bool seen = false;
  while (!seen) {
    auto ev = (*sub)->Next(Bg());
    ASSERT_TRUE(ev);
    if (ev->kind != kEventHistory) continue;
    std::vector<std::string> ids;
    for (const auto& o : ev->objects) {
      EXPECT_EQ(o.type, kObjectHistory);
      ids.push_back(o.id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"h1", "h2"}));
    seen = true;
  }

  ASSERT_TRUE(f.e->audit().Flush(Bg()));
  auto trace_id = f.e->audit().FindTraceByHistoryID(Bg(), "h1");
  ASSERT_TRUE(trace_id);
  auto detail = f.e->audit().GetTrace(Bg(), *trace_id);
  ASSERT_TRUE(detail && *detail);
  ASSERT_FALSE((*detail)->Steps.empty());
  const auto& last = (*detail)->Steps.back();
  EXPECT_EQ(last.Stage, "end");
  EXPECT_EQ(last.Type, "end.history_expired");
  EXPECT_EQ(last.ReasonCode, "history_retention");
  EXPECT_EQ((*detail)->Trace.Stages.End, "expired");

  audit::ListQuery q;
  q.Kind = "system";
  auto [list, st] = f.e->audit().ListTraces(Bg(), q);
  ASSERT_TRUE(st);
  ASSERT_EQ(list.Traces.size(), 1u);
  EXPECT_EQ(list.Traces[0].EntryType, "history.cleanup");
  EXPECT_EQ(list.Traces[0].PrimaryReason, "history_retention");
  auto sys = f.e->audit().GetTrace(Bg(), list.Traces[0].TraceID);
  ASSERT_TRUE(sys && *sys);
  ASSERT_EQ((*sys)->Steps.size(), 1u);
  EXPECT_EQ((*sys)->Steps[0].Type, "history.cleanup");
  EXPECT_EQ((*sys)->Steps[0].Stage, "system");
  ASSERT_TRUE((*sys)->Steps[0].Meta);
  EXPECT_EQ((*sys)->Steps[0].Meta->RemovedCount, 2);

  // A tick that expires nothing writes no system record and tells nobody.
  f.Advance(kHistorySweepInterval);
  EXPECT_EQ(f.plugins->Notices().size(), 2u);
  ASSERT_TRUE(f.e->audit().Flush(Bg()));
  auto [again, st2] = f.e->audit().ListTraces(Bg(), q);
  ASSERT_TRUE(st2);
  EXPECT_EQ(again.Traces.size(), 1u);
}

TEST(HistorySweep, ItemsExpiredAtStartUpAreAudited) {
  Fixture f;
  // A first open makes the database and the audit trail; a trace is linked
  // to two of the items that will have expired by the next open.
  ASSERT_NO_FATAL_FAILURE(f.Open());
  const int64_t gen = f.e->audit().Generation();
  for (const char* id : {"a", "b"}) {
    audit::TraceSummary t;
    t.HistoryID = id;
    t.Origin = "explicit";
    ASSERT_FALSE(f.e->audit().ResolveHistory(gen, t).empty());
  }
  ASSERT_TRUE(f.e->audit().Flush(Bg()));
  ASSERT_TRUE(f.e->Close(Bg()));
  f.e.reset();
  InsertItems(f.dir(), {TextItem("a", kT0, kT0 + 1'000), TextItem("b", kT0, kT0 + 2'000),
                        TextItem("c", kT0, kT0 + 3'000), TextItem("later", kT0, kT0 + 60'000)});

  f.clock.Advance(std::chrono::seconds(5));
  ASSERT_NO_FATAL_FAILURE(f.Open());
  ASSERT_EQ(f.e->audit().Generation(), gen) << "the trail keeps its generation across opens";
  ASSERT_TRUE(f.e->audit().Flush(Bg()));

  for (const char* id : {"a", "b"}) {
    auto trace_id = f.e->audit().FindTraceByHistoryID(Bg(), id);
    ASSERT_TRUE(trace_id) << id;
    auto d = f.e->audit().GetTrace(Bg(), *trace_id);
    ASSERT_TRUE(d && *d);
    ASSERT_EQ((*d)->Steps.size(), 1u) << id;
    EXPECT_EQ((*d)->Steps[0].Type, "end.history_expired");
    EXPECT_EQ((*d)->Steps[0].Status, "ok");
    EXPECT_EQ((*d)->Steps[0].ReasonCode, "history_retention");
    EXPECT_EQ((*d)->Trace.Stages.End, "expired");
  }
  // "c" had no trace: it gets none; the system record counts all three.
  EXPECT_FALSE(f.e->audit().FindTraceByHistoryID(Bg(), "c"));
  ASSERT_NO_FATAL_FAILURE(ExpectOneRetentionCleanup(f, 3));
  EXPECT_TRUE(f.e->db().history().GetHistory("later", 0, false));
}

// A backlog of several expiry chunks is removed fully by one tick, and
// audited and told as one sweep: one system record counting every item.
// The backlog queues more audit records than the recorder's queue holds
// (which drops what finds it full): none may be lost, the system record
// last of all, however slowly the writer keeps up.
TEST(HistorySweep, ABacklogOfManyChunksIsRemovedFullyByOneTick) {
  for (int64_t queue_len : {int64_t{0}, int64_t{32}}) {
    SCOPED_TRACE(queue_len == 0 ? "default audit queue" : "audit queue of 32");
    Fixture f;
    std::optional<AuditOptions> audit;
    if (queue_len != 0) {
      audit.emplace();
      audit->max_queue_len = queue_len;
    }
    ASSERT_NO_FATAL_FAILURE(f.Open(audit));
    constexpr int kBacklog = 2 * store::kExpiryChunk + 7;
    std::vector<std::string> want;
    for (int i = 0; i < kBacklog; ++i) {
      const std::string id = "old" + std::to_string(i);
      ASSERT_TRUE(f.e->db().history().InsertHistory(TextItem(id, kT0, kT0 + 1'000 + i)));
      want.push_back("clipboard.expired:" + id);
    }
    ASSERT_TRUE(f.e->db().history().InsertHistory(TextItem("keep", kT0, 0)));
    ASSERT_TRUE(f.e->Start(Bg()));
    f.Advance(kHistorySweepInterval);

    EXPECT_EQ(f.e->db().history().HistoryTotals()->Items, 1);
    EXPECT_TRUE(f.e->db().history().GetHistory("keep", 0, false));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(f.plugins->Notices(), want);

    ASSERT_TRUE(f.e->audit().Flush(Bg()));
    const auto avail = f.e->audit().Availability(Bg());
    EXPECT_EQ(avail.DroppedCount, 0) << avail.LastErrorReason;
    ASSERT_NO_FATAL_FAILURE(ExpectOneRetentionCleanup(f, kBacklog));
  }
}

// A backlog that expired while the engine was down is audited in full at
// the next open, even with a queue far smaller than the backlog.
TEST(HistorySweep, ABacklogExpiredAtStartUpLosesNoAuditRecord) {
  Fixture f;
  AuditOptions audit;
  audit.max_queue_len = 32;
  ASSERT_NO_FATAL_FAILURE(f.Open(audit));
  ASSERT_TRUE(f.e->Close(Bg()));
  f.e.reset();
  constexpr int kBacklog = 2 * store::kExpiryChunk + 7;
  std::vector<store::HistoryItem> items;
  for (int i = 0; i < kBacklog; ++i) items.push_back(TextItem("old" + std::to_string(i), kT0, kT0 + 1'000 + i));
  ASSERT_NO_FATAL_FAILURE(InsertItems(f.dir(), items));

  f.clock.Advance(std::chrono::seconds(5));
  ASSERT_NO_FATAL_FAILURE(f.Open(audit));
  EXPECT_EQ(f.e->db().history().HistoryTotals()->Items, 0);
  ASSERT_TRUE(f.e->audit().Flush(Bg()));
  const auto avail = f.e->audit().Availability(Bg());
  EXPECT_EQ(avail.DroppedCount, 0) << avail.LastErrorReason;
  ASSERT_NO_FATAL_FAILURE(ExpectOneRetentionCleanup(f, kBacklog));
}

TEST(HistorySweep, NothingExpiredAtStartUpWritesNothing) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  ASSERT_TRUE(f.e->audit().Flush(Bg()));
  audit::ListQuery q;
  auto [list, st] = f.e->audit().ListTraces(Bg(), q);
  ASSERT_TRUE(st);
  EXPECT_TRUE(list.Traces.empty());
}

TEST(HistorySweep, CloseDoesNotWaitForeverOnASweepInProgress) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  ASSERT_TRUE(f.e->Start(Bg()));
  f.content->Hold();
  // The tick runs on its own thread: firing the timer does not block.
  f.clock.Advance(kHistorySweepInterval);
  f.content->WaitEntered(1);

  // Close with a context that ends returns with the context's error while
  // the sweep is stuck; stopping is still under way.
  auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
  std::thread canceller([&, c = cancel] {
    f.content->WaitEntered(1);
    c();
  });
  auto s = f.e->Close(ctx);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), kCancelled);
  EXPECT_NE(f.e->lifecycle(), kLifecycleClosed);
  EXPECT_FALSE(f.e->closed());

  // Once the sweep finishes, closing completes and no tick follows. The
  // tick that was held skips the rest of its work: closing was asked.
  f.content->Release();
  ASSERT_TRUE(f.e->Close(Bg()));
  EXPECT_EQ(f.content->sweeps, 1);
  EXPECT_EQ(f.content->reaps, 0);
  EXPECT_EQ(f.content->cleanups, 0);
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
  f.clock.Advance(kHistorySweepInterval * 2);
  EXPECT_EQ(f.content->sweeps, 1);
}

TEST(HistorySweep, DestroyingTheEngineEndsATickAfterItsCurrentCall) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  ASSERT_TRUE(f.e->Start(Bg()));
  f.content->Hold();
  f.clock.Advance(kHistorySweepInterval);
  f.content->WaitEntered(1);
  CountingContent::Final counts;
  f.content->final_out = &counts;
  Engine* e = f.e.get();
  CountingContent* content = f.content;
  std::thread destroy([&] { f.e.reset(); });
  // Release the held call only once the destructor has asked to close.
  while (e->lifecycle() != kLifecycleStopping) std::this_thread::yield();
  content->Release();
  destroy.join();
  EXPECT_EQ(counts.sweeps, 1);
  EXPECT_EQ(counts.reaps, 0);
  EXPECT_EQ(counts.cleanups, 0);
}

}  // namespace
}  // namespace kivo::engine

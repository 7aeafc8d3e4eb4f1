// The enrichment scheduler: keyed queues with their bounds, priority moves,
// two runs at once, and stop.
#include "engine/registry/enrichment.h"

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/registry/registry.h"
#include "engine/registry/test_fakes.h"
#include "internal/runtime/signal.h"

namespace kivo::engine::registry {
namespace {

using runtime::Context;

// A run function whose runs block until released; counts what started.
struct Runs {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> started GUARDED_BY(mu);
  int active GUARDED_BY(mu) = 0;
  int max_active GUARDED_BY(mu) = 0;
  runtime::Signal release;
  std::atomic<int> cancelled{0};

  EnrichmentScheduler::RunFn fn() {
    return [this](const Context& ctx, const EnrichTask& t) {
      {
        base::MutexLock l(mu);
        started.push_back(t.history_id + "/" + t.plugin_id + "/" + t.trigger + (t.force ? "!" : ""));
        max_active = std::max(max_active, ++active);
        cv.SignalAll();
      }
      // Ends on release or on the scheduler's stop.
      auto reg = ctx.OnDone([this] { release.Fire(); });
      release.Wait();
      if (ctx.Done()) ++cancelled;
      base::MutexLock l(mu);
      --active;
    };
  }
  void WaitStarted(size_t n) {
    base::MutexLock l(mu);
    while (started.size() < n) cv.Wait(mu);
  }
};

std::vector<std::string> Keys(const std::vector<EnrichTask>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.history_id + "/" + t.plugin_id + "/" + t.trigger + (t.force ? "!" : ""));
  return out;
}

EnrichTask Task(std::string h, std::string p = "acme.en", std::string trigger = "on_commit", bool force = false) {
  return EnrichTask{std::move(h), std::move(p), std::move(trigger), force, 0};
}

TEST(Enrichment, TasksOutsideARunAreDropped) {
  Runs runs;
  EnrichmentScheduler s(runs.fn());
  s.Enqueue(Task("h1"), false);
  EXPECT_TRUE(s.QueuedForTest().empty());
  s.Start(Context::Background());
  s.Stop();
  s.Enqueue(Task("h2"), true);
  EXPECT_TRUE(s.QueuedForTest().empty());
}

TEST(Enrichment, AFloodDropsTheOldestTasks) {
  Runs runs;
  EnrichmentScheduler s(runs.fn());
  s.Start(Context::Background());
  // Two runs hold both slots, so everything else waits in the queues.
  s.Enqueue(Task("busy1"), false);
  s.Enqueue(Task("busy2"), false);
  runs.WaitStarted(2);
  for (int i = 0; i < 257; ++i) s.Enqueue(Task(fmt::format("bg{}", i)), false);
  for (int i = 0; i < 129; ++i) s.Enqueue(Task(fmt::format("p{}", i), "acme.en", "on_demand"), true);
  auto q = s.QueuedForTest();
  ASSERT_EQ(q.size(), 128u + 256u);
  EXPECT_EQ(q.front().history_id, "p1");   // p0 made room
  EXPECT_EQ(q[127].history_id, "p128");
  EXPECT_EQ(q[128].history_id, "bg1");     // bg0 made room
  EXPECT_EQ(q.back().history_id, "bg256");
  // A dropped key can be queued again.
  s.Enqueue(Task("bg0"), false);
  EXPECT_EQ(s.QueuedForTest().back().history_id, "bg0");
  s.Stop();
  EXPECT_EQ(runs.cancelled, 2);
  EXPECT_TRUE(s.QueuedForTest().empty());
}

TEST(Enrichment, PriorityRequestsMoveAndForce) {
  Runs runs;
  EnrichmentScheduler s(runs.fn());
  s.Start(Context::Background());
  s.Enqueue(Task("busy1"), false);
  s.Enqueue(Task("busy2"), false);
  runs.WaitStarted(2);
  s.Enqueue(Task("a"), false);
  s.Enqueue(Task("a"), false);  // same key: kept once
  s.Enqueue(Task("b"), false);
  s.Enqueue(Task("x", "acme.en", "on_demand"), true);
  EXPECT_EQ(Keys(s.QueuedForTest()),
            (std::vector<std::string>{"x/acme.en/on_demand", "a/acme.en/on_commit", "b/acme.en/on_commit"}));
  // A plain priority request moves the background task to the end of the
  // priority queue with its trigger; a forced one makes it manual and forced.
  s.Enqueue(Task("a", "acme.en", "on_demand"), true);
  s.Enqueue(Task("b", "acme.en", "manual", true), true);
  EXPECT_EQ(Keys(s.QueuedForTest()), (std::vector<std::string>{"x/acme.en/on_demand", "a/acme.en/on_demand",
                                                               "b/acme.en/manual!"}));
  // A forced request for a task already in the priority queue forces it in
  // place; a second plain one changes nothing.
  s.Enqueue(Task("x", "acme.en", "manual", true), true);
  s.Enqueue(Task("x", "acme.en", "on_demand"), true);
  EXPECT_EQ(Keys(s.QueuedForTest()), (std::vector<std::string>{"x/acme.en/manual!", "a/acme.en/on_demand",
                                                               "b/acme.en/manual!"}));
  s.Stop();
}

TEST(Enrichment, TwoRunAtOnceAndTheThirdFollows) {
  Runs runs;
  EnrichmentScheduler s(runs.fn());
  s.Start(Context::Background());
  for (const char* p : {"acme.a", "acme.b", "acme.c"}) s.Enqueue(Task("h", p), false);
  runs.WaitStarted(2);
  EXPECT_EQ(s.QueuedForTest().size(), 1u);
  runs.release.Fire();
  runs.WaitStarted(3);
  s.Stop();
  base::MutexLock l(runs.mu);
  EXPECT_EQ(runs.max_active, 2);
}

class FakeEnricherPlugin : public testing::Fake, public plugin::Enricher {
 public:
  using Fake::Fake;
  Status Enrich(const Context&, plugin::EnrichContext&) override { return Ok(); }
};

plugin::Spec EnricherSpecOf(std::string id, std::vector<std::string> accepts, std::vector<std::string> tags = {}) {
  auto s = testing::SpecOf(std::move(id), {"enricher"});
  plugin::EnricherSpec e;
  e.accepts = std::move(accepts);
  e.triggers = {"on_commit", "manual"};
  e.required_tags = std::move(tags);
  s.enricher = e;
  return s;
}

TEST(Enrichment, CommitsQueueEveryMatchingEnricherInRegistryOrder) {
  std::vector<EnrichTask> ran;
  base::Mutex mu;
  base::CondVar cv;
  Deps d;
  d.run_enrichment = [&](const Context&, const EnrichTask& t, const std::shared_ptr<PipelineEnricher>& en) {
    base::MutexLock l(mu);
    EXPECT_EQ(en->id(), t.plugin_id);
    ran.push_back(t);
    cv.SignalAll();
  };
  Registry reg(d);
  ASSERT_TRUE(reg.Load(Context::Background(),
                       {testing::InstanceOf(std::make_shared<FakeEnricherPlugin>(EnricherSpecOf("acme.b", {"text"}))),
                        testing::InstanceOf(std::make_shared<FakeEnricherPlugin>(
                            EnricherSpecOf("acme.tagged", {"text"}, {"url"}))),
                        testing::InstanceOf(std::make_shared<FakeEnricherPlugin>(
                            EnricherSpecOf("acme.a", {"text", "image"})))}));
  EXPECT_EQ(reg.EnricherIDs(), (std::vector<std::string>{"acme.b", "acme.tagged", "acme.a"}));
  EXPECT_EQ(reg.FindEnricher("acme.none"), nullptr);
  // Not running yet: nothing is queued.
  reg.EnqueueCommitEnrichment(0, "h0", "text", {});
  reg.StartEnrichment(Context::Background());
  reg.EnqueueCommitEnrichment(7, "h1", "text", {});
  {
    base::MutexLock l(mu);
    while (ran.size() < 2) cv.Wait(mu);
  }
  reg.StopEnrichment();
  base::MutexLock l(mu);
  ASSERT_EQ(ran.size(), 2u);
  std::set<std::string> ids;
  for (const auto& t : ran) {
    EXPECT_EQ(t.history_id, "h1");
    EXPECT_EQ(t.audit_gen, 7);
    EXPECT_EQ(t.trigger, "on_commit");
    ids.insert(t.plugin_id);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"acme.a", "acme.b"}));
}

}  // namespace
}  // namespace kivo::engine::registry

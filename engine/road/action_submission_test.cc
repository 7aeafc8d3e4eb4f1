// Action submissions: what an action produced is committed and sent, or its
// effect is kept; repeats join, another action under the id conflicts.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/road/road_testutil_test.h"

namespace kivo::engine::road::testing {
namespace {

// An action that produces text under a lease, an effect, or an error, and
// records how its audit record was closed.
class TestAction final : public ActionRun {
 public:
  TestAction(Rig& rig, std::string plugin, std::string id) : rig_(rig), plugin_(std::move(plugin)), id_(std::move(id)) {}
  std::string PluginID() const override { return plugin_; }
  std::string ActionID() const override { return id_; }
  std::string SourceHistoryID() const override { return "h-src"; }
  Result<ActionProduct> Produce(const runtime::Context& ctx) override {
    ++runs;
    if (gate) {
      if (auto st = gate->Wait(ctx); !st) return Fail(CtxErr(ctx.Err().value_or(st.error())));
    }
    if (fail) return Fail(*fail);
    ActionProduct p;
    if (effect) {
      p.effect = effect;
    } else {
      p.lease_id = rig_.content->Text(rig_.inst(), text);
    }
    return p;
  }
  void FinishAudit(const std::string& trace, const std::optional<Error>& failure) override {
    if (on_finish) on_finish();
    base::MutexLock l(mu);
    finishes.push_back({trace, failure ? failure->code() : ""});
  }

  std::string text = "made by the action";
  std::optional<nlohmann::json> effect;
  std::optional<Error> fail;
  std::shared_ptr<runtime::Signal> gate;
  // Runs when the audit record closes: after the send started, before the
  // item is tied to it.
  std::function<void()> on_finish;
  std::atomic<int> runs{0};
  base::Mutex mu;
  std::vector<std::pair<std::string, std::string>> finishes GUARDED_BY(mu);

 private:
  Rig& rig_;
  std::string plugin_, id_;
};

SubmitActionRequest Req(std::string id, std::shared_ptr<ActionRun> run) {
  return SubmitActionRequest{std::move(id), std::move(run), false};
}

std::vector<ProductEvent> Named(Rig& rig, std::string_view name) {
  std::vector<ProductEvent> out;
  for (const auto& ev : rig.Products()) {
    if (ev.name == name) out.push_back(ev);
  }
  return out;
}

// A window ties a send to its item's row by the operation's history id. The
// item of what an action made exists only after its send started, so the
// link comes later, and a window hears of it like any other change of the
// send instead of at its next full reload.
TEST(ActionSubmission, TyingTheItemToItsSendIsAnnounced) {
  auto b = std::make_shared<TestBackend>("b.one");
  Rig rig({b});
  auto sub = rig.e->SubscribeEvents(Bg());
  ASSERT_TRUE(sub) << sub.error().Text();
  auto act = std::make_shared<TestAction>(rig, "com.example.tools", "upper");
  uint64_t unlinked_at = 0;
  std::vector<std::string> linked_then;
  act->on_finish = [&] {
    auto st = rig.e->GetState(Bg());
    ASSERT_TRUE(st.has_value());
    unlinked_at = st->revision;
    for (const auto& o : st->operations) linked_then.push_back(o.history_id);
  };
  auto r = rig.e->SubmitAction(Bg(), Req("a1", act));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const std::string op = r->submission.operation_id;
  ASSERT_FALSE(op.empty());
  // The send was under way before its item was tied to it.
  ASSERT_EQ(linked_then, std::vector<std::string>{""});
  auto st = rig.e->GetState(Bg());
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(st->operations.size(), 1u);
  EXPECT_EQ(st->operations[0].history_id, "h1");
  uint64_t last_named = 0;
  for (uint64_t seen = (*sub)->Snapshot().revision; seen < st->revision;) {
    auto ev = (*sub)->Next(Bg());
    ASSERT_TRUE(ev.has_value()) << ev.error().Text();
    seen = ev->revision;
    if (ev->kind == kEventOperations && ev->objects == std::vector<ObjectRef>{{"operation", op}}) {
      last_named = ev->revision;
    }
  }
  EXPECT_GT(last_named, unlinked_at);
}

TEST(ActionSubmission, ContentIsCommittedAndSentEvenWhenThePipelineWouldNotKeepIt) {
  auto b = std::make_shared<TestBackend>("b.one");
  Rig rig({b});
  rig.pipeline->persist = false;  // an action's content is always kept
  auto act = std::make_shared<TestAction>(rig, "com.example.tools", "upper");
  auto r = rig.e->SubmitAction(Bg(), Req("a1", act));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->submission.phase, "committed");
  EXPECT_EQ(r->submission.stage, "sending");
  EXPECT_EQ(r->history_id, "h1");
  EXPECT_EQ(r->submission.sync_disposition, "queued");
  EXPECT_FALSE(r->effect.has_value());
  EXPECT_EQ(b->submits.load(), 1);
  // The processors see the clip as the action plug-in's.
  {
    base::MutexLock l(rig.pipeline->mu);
    EXPECT_EQ(rig.pipeline->sources, (std::vector<ClipSource>{{"action", "", "com.example.tools"}}));
  }
  // The action's lease was ended; only the operation's reference may
  // outlive the run, and it goes when the operation completes.
  EXPECT_EQ(rig.content->Live(), 0u);
  auto actions = rig.tracer->Named(kSpanAction);
  ASSERT_EQ(actions.size(), 1u);
  ASSERT_TRUE(actions[0].finish.has_value());
  EXPECT_EQ(actions[0].finish->result, "succeeded");
  EXPECT_EQ(actions[0].finish->action_category, "external");
  auto done = Named(rig, "action_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].action_category, "external");
  EXPECT_EQ(done[0].content_kind, "text");
  base::MutexLock l(act->mu);
  ASSERT_EQ(act->finishes.size(), 1u);
  EXPECT_EQ(act->finishes[0].second, "");  // committed: no failure on the action's record
}

TEST(ActionSubmission, EffectOnlyAndFailures) {
  struct Case {
    const char* name;
    std::string plugin;
    std::optional<nlohmann::json> effect;
    std::optional<Error> fail;
    std::string phase, stage, code, category;
  };
  const std::vector<Case> cases = {
      {"effect", "builtin.links", nlohmann::json{{"kind", "open_url"}}, std::nullopt, "committed", "complete", "",
       "builtin"},
      {"failure", "com.example.tools", std::nullopt, NewErr(kTimeout, "the action took too long"), "failed", "failed",
       "timeout", "external"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto act = std::make_shared<TestAction>(rig, c.plugin, "go");
    act->effect = c.effect;
    act->fail = c.fail;
    auto r = rig.e->SubmitAction(Bg(), Req("a1", act));
    auto got = rig.e->GetSubmission(Bg(), "a1");
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->phase, c.phase) << c.name;
    EXPECT_EQ(got->stage, c.stage) << c.name;
    EXPECT_TRUE(got->history_id.empty()) << c.name;
    EXPECT_EQ(rig.history->items.load(), 0) << c.name;
    if (c.effect) {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(r->effect, c.effect) << c.name;
      EXPECT_TRUE(got->item_id.empty()) << c.name;  // no item was made
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().code(), c.code) << c.name;
    }
    auto done = Named(rig, "action_completed");
    ASSERT_EQ(done.size(), 1u) << c.name;
    EXPECT_EQ(done[0].result, c.effect ? "succeeded" : "failed") << c.name;
    EXPECT_EQ(done[0].action_category, c.category) << c.name;
    ASSERT_EQ(rig.Diags("commit").size(), 1u) << c.name;
    base::MutexLock l(act->mu);
    ASSERT_EQ(act->finishes.size(), 1u) << c.name;
    EXPECT_EQ(act->finishes[0], (std::pair<std::string, std::string>{"", c.code})) << c.name;
  }
}

TEST(ActionSubmission, RepeatsJoinAndAnotherActionUnderTheIDConflicts) {
  Rig rig;
  auto act = std::make_shared<TestAction>(rig, "com.example.tools", "upper");
  act->gate = std::make_shared<runtime::Signal>();
  Result<RunActionResult> first = Fail(NewErr(kInternal, "not run"));
  Result<RunActionResult> second = Fail(NewErr(kInternal, "not run"));
  std::thread t1([&] { first = rig.e->SubmitAction(Bg(), Req("a1", act)); });
  // The same action on the same item joins the running submission.
  auto same = std::make_shared<TestAction>(rig, "com.example.tools", "upper");
  while (act->runs.load() == 0) std::this_thread::yield();
  std::thread t2([&] { second = rig.e->SubmitAction(Bg(), Req("a1", same)); });
  auto other = std::make_shared<TestAction>(rig, "com.example.tools", "lower");
  auto conflict = rig.e->SubmitAction(Bg(), Req("a1", other));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().code(), kConflict);
  act->gate->Fire();
  t1.join();
  t2.join();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(first->history_id, second->history_id);
  EXPECT_EQ(same->runs.load(), 0);
  EXPECT_EQ(rig.history->items.load(), 1);
  // The engine's reserved ids are not an action's.
  EXPECT_EQ(rig.e->SubmitAction(Bg(), Req("obs:1", act)).error().code(), kInvalidArgument);
  EXPECT_EQ(rig.e->SubmitAction(Bg(), SubmitActionRequest{"a2", nullptr, false}).error().code(), kInvalidArgument);
}

TEST(ActionSubmission, CancelOnContextEndsTheRunWithTheCaller) {
  Rig rig;
  auto act = std::make_shared<TestAction>(rig, "com.example.tools", "slow");
  act->gate = std::make_shared<runtime::Signal>();  // never fired: only the context ends the wait
  auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
  SubmitActionRequest req{"a1", act, true};
  Result<RunActionResult> r = Fail(NewErr(kInternal, "not run"));
  std::thread t([&] { r = rig.e->SubmitAction(ctx, req); });
  while (act->runs.load() == 0) std::this_thread::yield();
  cancel();
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), kCancelled);
  // The submission itself ended with the caller: a joiner that waits for
  // it sees the cancellation.
  auto same = std::make_shared<TestAction>(rig, "com.example.tools", "slow");
  auto joined = rig.e->SubmitAction(Bg(), Req("a1", same));
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().code(), kCancelled);
  EXPECT_EQ(same->runs.load(), 0);
  EXPECT_EQ(rig.e->GetSubmission(Bg(), "a1")->phase, "failed");
}

}  // namespace
}  // namespace kivo::engine::road::testing

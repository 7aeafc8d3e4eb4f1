#include "app/desktop/internal/quickpanel/controller.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/clipboardintegration/tracked.h"

namespace kivo::quickpanel {
namespace {

using namespace std::chrono_literals;

// A platform whose answers the test sets; it records what was done to it.
struct FakePlatform final : Platform, HeldKeys {
  Result<Target> capture = Target{42, 1234, 99, "原应用"};
  Status check = Ok();
  bool owns = true;
  std::deque<Result<bool>> ready;  // the next answers; the last one repeats
  Status paste = Ok();
  int activations = 0, pastes = 0, ready_calls = 0;
  std::vector<std::string> log;

  Status Activate(const Target& t) override {
    activations++;
    log.push_back("activate " + std::to_string(t.ID));
    return Ok();
  }
  Result<Target> Capture() override { return capture; }
  Status Check(const Target&) override { return check; }
  bool OwnsForeground() override { return owns; }
  Status Paste(const Target&) override {
    pastes++;
    log.push_back("paste");
    return paste;
  }
  Result<bool> Ready(const Target&) override {
    ready_calls++;
    if (ready.empty()) return true;
    auto r = ready.front();
    if (ready.size() > 1) ready.pop_front();
    return r;
  }
  // Asked after each answer "not ready": whether that was a held key (the
  // next answers; the last one repeats; none: the focus on its way).
  std::deque<bool> held;
  bool KeyHeldIn(const Target&) override {
    if (held.empty()) return false;
    bool h = held.front();
    if (held.size() > 1) held.pop_front();
    return h;
  }
};

// An applier whose writes can be held until the test lets them go.
struct FakeApplier final : ClipboardApplier {
  std::atomic<int> applies{0};
  std::atomic<bool> hold{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Result<std::string> result = std::string("fp-1");
  bool matches = true;
  std::string last_id;
  bool last_plain = false;
  Result<std::string> Apply(const runtime::Context& ctx, api::Client*, const std::string& id, bool plain) override {
    applies++;
    last_id = id;
    last_plain = plain;
    if (hold) {
      released.wait();
      if (auto e = ctx.Err()) return Fail(*e);
    }
    return result;
  }
  // The check before the paste, which the test can hold like the write.
  std::atomic<bool> hold_match{false};
  std::promise<void> let_match;
  std::shared_future<void> match_let = let_match.get_future().share();
  std::atomic<int> match_calls{0};
  std::thread::id matched_on;  // written before match_calls moves on
  bool Matches(const std::string& fp) override {
    matched_on = std::this_thread::get_id();
    match_calls++;
    if (hold_match) match_let.wait();
    return matches && fp == "fp-1";
  }
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.Clipboard = &applier;
    o.Platform = &platform;
    o.Clock = &clock;
    o.Dispatch = [this](std::function<void()> fn) {
      base::MutexLock l(mu);
      queue.push_back(std::move(fn));
    };
    o.Visible = [this](bool v) { platform.log.push_back(v ? "show" : "hide"); };
    o.Changed = [this] { changes++; };
    o.Telemetry = [this](const observability::QuickPanelSample& s) {
      base::MutexLock l(mu);
      samples.push_back(s);
    };
    c = std::make_unique<Controller>(std::move(o));
  }
  void TearDown() override {
    applier.hold = false;
    applier.hold_match = false;
    for (std::promise<void>* p : {&applier.release, &applier.let_match}) {
      try {
        p->set_value();
      } catch (const std::future_error&) {
      }
    }
    c.reset();
  }
  // Runs what was posted to the UI thread, waiting for the first post.
  void Drain() {
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          base::MutexLock l(mu);
          return !queue.empty();
        },
        10s));
    RunPosted();
  }
  // Runs what is posted now, and what that posts.
  void RunPosted() {
    for (;;) {
      std::function<void()> fn;
      {
        base::MutexLock l(mu);
        if (queue.empty()) return;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      fn();
    }
  }
  // Runs the posts until `done`: the check of a paste's write runs on the
  // action's thread, whose "ready to type" arrives as a post of its own.
  void RunUntil(const std::function<bool()>& done) {
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          RunPosted();
          return done();
        },
        10s));
  }
  // Moves the fake clock on by steps of 20 ms, running the posts.
  void Tick(int steps) {
    for (int i = 0; i < steps; ++i) {
      clock.Advance(20ms);
      RunPosted();
    }
  }
  std::vector<observability::QuickPanelSample> Results() {
    base::MutexLock l(mu);
    std::vector<observability::QuickPanelSample> out;
    for (auto& s : samples) {
      if (s.event == "action_result") out.push_back(s);
    }
    return out;
  }

  runtime::FakeClock clock;
  FakePlatform platform;
  FakeApplier applier;
  base::Mutex mu;
  std::deque<std::function<void()>> queue;
  std::vector<observability::QuickPanelSample> samples;
  int changes = 0;
  std::unique_ptr<Controller> c;
};

TEST_F(ControllerTest, PasteHidesReturnsTheFocusWaitsAndTypes) {
  c->Open();
  ASSERT_TRUE(c->CanPaste());
  EXPECT_EQ(c->TargetName(), "原应用");
  // Not ready twice (the panel still has the focus, then a key is held).
  platform.ready = {false, false, true};
  std::optional<bool> completed;
  ASSERT_TRUE(c->Start("h1", false, true, false, false, [&](bool ok) { completed = ok; }));
  EXPECT_TRUE(c->Busy());
  Drain();
  EXPECT_EQ(platform.log, (std::vector<std::string>{"hide", "activate 42"}));
  EXPECT_EQ(platform.pastes, 0);
  Tick(2);
  RunUntil([&] { return completed.has_value(); });
  EXPECT_EQ(platform.pastes, 1);
  EXPECT_EQ(completed, true);
  EXPECT_TRUE(c->Sent());
  EXPECT_FALSE(c->Busy());
  EXPECT_EQ(c->Message(), "已发送粘贴指令");
  EXPECT_EQ(c->FailureMessage(), "");
  auto r = Results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, "paste");
  EXPECT_EQ(r[0].result, "dispatched");
  EXPECT_EQ(r[0].reason, "none");
  std::vector<std::string> stages;
  for (auto& s : samples) {
    if (s.event == "action_duration") stages.push_back(s.stage);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"apply", "focus_return", "total"}));
}

// The UI thread never waits on the service: the check that the clipboard
// still holds the write runs on the action's thread, and nothing is typed
// until that thread says "ready to type".
TEST_F(ControllerTest, TheClipboardIsCheckedOnTheActionsThreadAndOnlyThenTyped) {
  applier.hold_match = true;
  c->Open();
  std::optional<bool> completed;
  ASSERT_TRUE(c->Start("h1", false, true, false, false, [&](bool ok) { completed = ok; }));
  Drain();  // written; the panel hides and the target is ready at once
  ASSERT_TRUE(base::testing::WaitUntil([&] { return applier.match_calls.load() == 1; }, 10s));
  EXPECT_NE(applier.matched_on, std::this_thread::get_id());
  RunPosted();
  EXPECT_EQ(platform.pastes, 0) << "nothing typed while the check is out";
  EXPECT_TRUE(c->Busy());
  EXPECT_FALSE(completed.has_value());
  applier.let_match.set_value();
  RunUntil([&] { return completed.has_value(); });
  EXPECT_EQ(completed, true);
  EXPECT_EQ(platform.pastes, 1);
  EXPECT_EQ(applier.match_calls.load(), 1);
  EXPECT_EQ(platform.log, (std::vector<std::string>{"hide", "activate 42", "paste"}));
}

// A loaded machine: the window manager hands the focus back only after
// seconds. The paste waits for it and goes the moment it is there.
TEST_F(ControllerTest, AFocusSlowToComeBackIsWaitedForAndPastedInto) {
  c->Open();
  platform.ready.assign(150, false);  // 3 s of polls
  platform.ready.push_back(true);
  std::optional<bool> completed;
  ASSERT_TRUE(c->Start("h1", false, true, false, false, [&](bool ok) { completed = ok; }));
  Drain();
  Tick(149);
  EXPECT_EQ(platform.pastes, 0) << "not before the target has the keyboard";
  EXPECT_FALSE(completed.has_value());
  EXPECT_TRUE(c->Busy());
  Tick(1);
  RunUntil([&] { return completed.has_value(); });
  EXPECT_EQ(platform.pastes, 1);
  EXPECT_EQ(completed, true);
  EXPECT_EQ(platform.ready_calls, 151);
  Tick(300);
  EXPECT_EQ(platform.pastes, 1) << "once";
  for (auto& s : samples) {
    if (s.event == "action_duration" && s.stage == "focus_return") {
      EXPECT_NEAR(s.duration_seconds.value_or(-1), 3.0, 1e-6);
    }
  }
}

// A key the user still holds once the target has the keyboard is waited
// on for a second, then nothing is typed: a paste seconds after the
// choice would land in whatever the user did meanwhile. The second counts
// from when the key is first seen held, after however long the focus took.
TEST_F(ControllerTest, AKeyHeldInTheTargetIsWaitedOnForASecondOnly) {
  struct Case {
    const char* name;
    int focus_polls;  // "not ready" answers while the focus comes back
    int held_polls;   // then "not ready" answers with a key held
    bool pasted;
    int ticks;        // how long the wait then takes, in 20 ms steps
  } cases[] = {
      {"Shift held for 4 s after Enter", 0, 200, false, 50},
      {"a key let go within the second", 0, 40, true, 40},
      {"a slow focus, then a key let go in time", 150, 45, true, 195},
      {"a slow focus, then a key held on", 150, 200, false, 200},
  };
  for (const Case& k : cases) {
    SetUp();
    c->Open();
    platform.ready.assign(static_cast<size_t>(k.focus_polls + k.held_polls), false);
    platform.ready.push_back(true);
    platform.held.assign(static_cast<size_t>(k.focus_polls), false);
    for (int i = 0; i < k.held_polls; ++i) platform.held.push_back(true);
    std::optional<bool> completed;
    ASSERT_TRUE(c->Start("h1", false, true, false, false, [&](bool ok) { completed = ok; })) << k.name;
    Drain();
    Tick(k.ticks - 1);
    EXPECT_FALSE(completed.has_value()) << k.name << ": still waiting";
    Tick(1);
    RunUntil([&] { return completed.has_value(); });
    EXPECT_EQ(completed, k.pasted) << k.name;
    EXPECT_EQ(platform.pastes, k.pasted ? 1 : 0) << k.name;
    EXPECT_FALSE(c->Busy()) << k.name;
    EXPECT_EQ(c->Message(), k.pasted ? "已发送粘贴指令" : "原应用未取得焦点，或按键尚未松开。未发送粘贴指令。")
        << k.name;
    Tick(300);
    EXPECT_EQ(platform.pastes, k.pasted ? 1 : 0) << k.name << ": nothing typed later";
    if (!k.pasted) {
      EXPECT_EQ(Results().back().reason, "focus") << k.name;
    }
    platform = FakePlatform();
    base::MutexLock l(mu);
    samples.clear();
  }
}

TEST_F(ControllerTest, NothingIsTypedWhenAnythingIsUnsure) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&, FakeApplier&)> arrange;
    int ticks;
    const char* code;
  } cases[] = {
      {"the clipboard changed", [](FakePlatform&, FakeApplier& a) { a.matches = false; }, 0, "clipboard"},
      {"a key held past 5 s", [](FakePlatform& p, FakeApplier&) { p.ready = {false}; }, 251, "focus"},
      {"a third window in front", [](FakePlatform& p, FakeApplier&) { p.ready = {Fail(kErrFocus)}; }, 0, "focus"},
      {"the panel lost the foreground during the write", [](FakePlatform& p, FakeApplier&) { p.owns = false; }, 0,
       "focus"},
      {"the write failed", [](FakePlatform&, FakeApplier& a) { a.result = Fail(Error::New("service down")); }, 0,
       "target"},
  };
  for (const Case& k : cases) {
    SetUp();
    c->Open();
    k.arrange(platform, applier);
    std::optional<bool> completed;
    ASSERT_TRUE(c->Start("h1", false, true, false, false, [&](bool ok) { completed = ok; })) << k.name;
    Drain();
    Tick(k.ticks);
    RunUntil([&] { return completed.has_value(); });
    EXPECT_EQ(platform.pastes, 0) << k.name;
    EXPECT_EQ(completed, false) << k.name;
    EXPECT_FALSE(c->Busy()) << k.name;
    EXPECT_FALSE(c->Sent()) << k.name;
    auto r = Results();
    ASSERT_FALSE(r.empty()) << k.name;
    EXPECT_EQ(r.back().reason, k.code) << k.name;
    EXPECT_EQ(c->Message(), StatusMessage(Error::Of(std::string(k.code) == "clipboard"
                                                        ? clipboardintegration::kErrClipboardChanged
                                                    : std::string(k.code) == "focus" ? kErrFocus
                                                                                     : kErrBusy)))
        << k.name;
    platform = FakePlatform();
    applier.result = std::string("fp-1");
    applier.matches = true;
    base::MutexLock l(mu);
    samples.clear();
  }
}

TEST_F(ControllerTest, RefusalsChangeNothingButTheirResult) {
  applier.hold = true;
  c->Open();
  ASSERT_TRUE(c->Start("h1", false, false, false, false));
  auto busy = c->Start("h2", false, true, false, false);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(kErrBusy));
  EXPECT_TRUE(c->Busy()) << "the first action goes on";
  auto empty = std::move(c);
  SetUp();
  auto r = c->Start("", false, false, false, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrTarget));
  auto res = Results();
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].reason, "busy");
  EXPECT_EQ(res[1].reason, "target");
  applier.hold = false;
  applier.release.set_value();
  empty.reset();
}

TEST_F(ControllerTest, CopyNeedsNoTargetAndDismissesWithoutRestoring) {
  platform.capture = Fail(kErrUnsupported);
  c->Open();
  EXPECT_FALSE(c->CanPaste());
  EXPECT_EQ(c->Message(), "当前桌面会话不支持自动粘贴。请使用复制。");
  // A paste reports the capture's own error.
  auto paste = c->Start("h1", false, true, false, false);
  ASSERT_FALSE(paste);
  EXPECT_TRUE(paste.error().Is(kErrUnsupported));
  ASSERT_TRUE(c->Start("h1", false, false, false, false));
  Drain();
  EXPECT_EQ(c->Message(), "已复制");
  EXPECT_EQ(platform.activations, 0);
  EXPECT_EQ(platform.log, (std::vector<std::string>{"hide"}));
  EXPECT_EQ(Results().back().result, "succeeded");
  // A reopen after a copy clears its message; after a failure keeps it.
  platform.capture = Target{42, 1234, 99, "原应用"};
  c->Open();
  EXPECT_EQ(c->Message(), "");
  applier.matches = false;
  ASSERT_TRUE(c->Start("h1", false, true, false, false));
  Drain();
  RunUntil([&] { return !c->Busy(); });
  EXPECT_EQ(c->Message(), "剪贴板已变化。未发送粘贴指令。");
  c->Open();
  EXPECT_EQ(c->Message(), "剪贴板已变化。未发送粘贴指令。");
}

TEST_F(ControllerTest, LocalOnlyPlainFailsBeforeAnyWrite) {
  c->Open();
  ASSERT_TRUE(c->Start("h1", true, true, false, true));
  Drain();
  EXPECT_EQ(applier.applies.load(), 0);
  EXPECT_EQ(c->Message(), "此记录没有纯文本表示。请使用普通粘贴或复制。");
  // An applier without the local-only write reports the clipboard changed.
  ASSERT_TRUE(c->Start("h1", false, false, false, true));
  Drain();
  EXPECT_EQ(applier.applies.load(), 0);
  EXPECT_EQ(c->Message(), "剪贴板已变化。未发送粘贴指令。");
  // A plain paste asks for the plain form.
  ASSERT_TRUE(c->Start("h9", true, true, false, false));
  Drain();
  RunUntil([&] { return !c->Busy(); });
  EXPECT_EQ(applier.last_id, "h9");
  EXPECT_TRUE(applier.last_plain);
  EXPECT_EQ(Results().back().kind, "plain_paste");
}

TEST_F(ControllerTest, CancelDropsTheLateResult) {
  applier.hold = true;
  c->Open();
  bool called = false;
  ASSERT_TRUE(c->Start("h1", false, true, false, false, [&](bool) { called = true; }));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return applier.applies.load() == 1; }, 10s));
  c->Cancel();
  EXPECT_FALSE(c->Busy());
  applier.release.set_value();
  Drain();
  EXPECT_FALSE(called);
  EXPECT_EQ(platform.activations, 0);
  auto r = Results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].result, "cancelled");
  EXPECT_EQ(r[0].reason, "none");
}

TEST_F(ControllerTest, KeepOpenShowsAgainOnlyWhenTheTargetIsStillReady) {
  for (bool still_ready : {true, false}) {
    SetUp();
    c->Open();
    ASSERT_TRUE(c->Start("h1", false, true, true, false));
    Drain();
    RunUntil([&] { return platform.pastes == 1; });
    EXPECT_EQ(platform.pastes, 1);
    EXPECT_TRUE(c->Busy()) << "the action ends after the 150 ms look";
    if (!still_ready) platform.ready = {false};
    Tick(8);
    EXPECT_FALSE(c->Busy());
    EXPECT_TRUE(c->Sent());
    EXPECT_EQ(platform.log.back(), still_ready ? "show" : "paste");
    EXPECT_EQ(Results().back().kind, "paste_keep_open");
    platform = FakePlatform();
    base::MutexLock l(mu);
    samples.clear();
  }
}

}  // namespace
}  // namespace kivo::quickpanel

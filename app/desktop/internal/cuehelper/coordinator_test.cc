#include "app/desktop/internal/cuehelper/coordinator.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "app/desktop/internal/desktopprocess/errors.h"
#include "internal/base/base_testutil_test.h"

namespace kivo::cuehelper {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;

// The service, the cue role and the UI thread, all in memory. The cue role
// answers "refresh" with the id it was asked for (or nothing for a
// receive), as a window that shows it would.
struct World {
  runtime::FakeClock clock;
  base::Mutex mu;
  localconfig::DesktopCue cfg GUARDED_BY(mu);
  std::optional<api::CueSlot> slot GUARDED_BY(mu);
  std::vector<api::Json> ops GUARDED_BY(mu);
  int cue_reads GUARDED_BY(mu) = 0;
  std::vector<std::string> role_log GUARDED_BY(mu);  // "refresh:<id>", "status", "clear:<id>", "launch", "retire"
  std::string role_state GUARDED_BY(mu) = "up";      // "up", "down", "stale"
  std::string role_shows GUARDED_BY(mu);             // what "status" answers
  std::vector<std::function<void()>> posted GUARDED_BY(mu);
  std::vector<std::string> key_log;  // UI thread: "+chord", "-chord"
  std::function<void()> key_action;
  std::vector<std::string> triggered GUARDED_BY(mu);

  Deps deps() {
    Deps d;
    d.clock = &clock;
    d.config = [this] {
      base::MutexLock l(mu);
      return cfg;
    };
    d.cue = [this](const runtime::Context&) -> Result<std::optional<api::CueSlot>> {
      base::MutexLock l(mu);
      ++cue_reads;
      return slot;
    };
    d.active_operations = [this](const runtime::Context&) -> Result<std::vector<api::Json>> {
      base::MutexLock l(mu);
      return ops;
    };
    d.trigger = [this](const runtime::Context&, const std::string& id,
                       const std::string& request_id) -> Result<api::CueTriggerResponse> {
      base::MutexLock l(mu);
      triggered.push_back(id + " " + request_id);
      return api::CueTriggerResponse{.triggered = true};
    };
    d.call_role = [this](const runtime::Context&, const std::string& command, const std::optional<Visibility>& v,
                         Visibility* reply) -> Status {
      base::MutexLock l(mu);
      role_log.push_back(command + (v ? ":" + v->CueID : ""));
      if (role_state == "down") return Fail(Error::Of(desktopprocess::kErrUnavailable));
      if (role_state == "stale") return Fail(Error::Of(desktopprocess::kErrPreviousBuild));
      if (command == "refresh") role_shows = v ? v->CueID : "";
      if (command == "clear") role_shows.clear();
      if (reply) reply->CueID = role_shows;
      return Ok();
    };
    d.retire_stale_role = [this](const runtime::Context&) -> Result<bool> {
      base::MutexLock l(mu);
      role_log.push_back("retire");
      role_state = "down";
      return true;
    };
    d.launch_role = [this](const runtime::Context&) -> Status {
      base::MutexLock l(mu);
      role_log.push_back("launch");
      role_state = "up";
      return Ok();
    };
    d.post = [this](std::function<void()> fn) {
      base::MutexLock l(mu);
      posted.push_back(std::move(fn));
    };
    d.register_key = [this](const std::string& chord, std::function<void()> action) -> Status {
      key_log.push_back("+" + chord);
      key_action = std::move(action);
      return Ok();
    };
    d.unregister_key = [this](const std::string& chord) {
      key_log.push_back("-" + chord);
      key_action = nullptr;
    };
    return d;
  }
  // Runs what was posted to the UI thread.
  void RunUi() {
    std::vector<std::function<void()>> fns;
    {
      base::MutexLock l(mu);
      fns.swap(posted);
    }
    for (auto& f : fns) f();
  }
  std::vector<std::string> Log() {
    base::MutexLock l(mu);
    return role_log;
  }
  size_t LogSize() {
    base::MutexLock l(mu);
    return role_log.size();
  }
  int Reads() {
    base::MutexLock l(mu);
    return cue_reads;
  }
  void SetShortcut(const std::string& chord) {
    base::MutexLock l(mu);
    cfg.shortcut = chord;
  }
  void SetSlot(const std::string& id, runtime::Duration lives) {
    base::MutexLock l(mu);
    slot = api::CueSlot{.cue_id = id, .actions = {{.key = "open", .title = "Open"}},
                        .expires_at_ms = runtime::ToUnixMs(clock.Now() + lives)};
  }
};

// The coordinator running its loop on a thread of its own.
struct Running {
  World& w;
  Coordinator c;
  std::pair<runtime::Context, runtime::CancelFunc> ctx = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread loop;
  explicit Running(World& world) : w(world), c(world.deps()) {
    loop = std::thread([this] { c.Run(ctx.first); });
  }
  ~Running() {
    ctx.second();
    loop.join();
  }
  // Waits until the loop has read the cue `n` times in all.
  bool Reads(int n) { return WaitUntil([&] { return w.Reads() >= n; }, 30s); }
  bool Logged(size_t n) { return WaitUntil([&] { return w.LogSize() >= n; }, 30s); }
  // The cue's chord is registered; what the loop posts to the UI thread
  // runs meanwhile, as the UI thread would run it.
  bool Bound() {
    return WaitUntil(
        [&] {
          w.RunUi();
          return !c.RegisteredChord().empty();
        },
        30s);
  }
  // The loop has finished a reconciliation that looks again later: its
  // timer is the only one on the clock.
  bool Settled() { return WaitUntil([&] { return w.clock.PendingTimers() == 1; }, 30s); }
};

TEST(CueCoordinator, ACueIsShownItsShortcutHeldUntilItExpiresThenCleared) {
  World w;
  w.SetShortcut("Alt+Space");
  w.SetSlot("c1", 5s);
  Running r(w);
  ASSERT_TRUE(r.Logged(1));
  EXPECT_EQ(w.Log(), std::vector<std::string>{"refresh:c1"});
  ASSERT_TRUE(WaitUntil([&] { w.RunUi(); return r.c.RegisteredChord() == "alt+space"; }, 30s));
  EXPECT_EQ(w.key_log, std::vector<std::string>{"+alt+space"});

  // A wake before the end only asks what the role shows.
  r.c.Wake();
  ASSERT_TRUE(r.Logged(2));
  EXPECT_EQ(w.Log().back(), "status");

  // The loop's timer looks again at the expiry: the slot is gone.
  ASSERT_TRUE(r.Settled());
  EXPECT_EQ(w.clock.UntilNextTimer(), std::optional<runtime::Duration>(5s));
  w.clock.Advance(5s);
  ASSERT_TRUE(r.Logged(3));
  EXPECT_EQ(w.Log().back(), "clear:c1");
  ASSERT_TRUE(WaitUntil([&] { w.RunUi(); return r.c.RegisteredChord().empty(); }, 30s));
  EXPECT_EQ(w.key_log.back(), "-alt+space");
}

TEST(CueCoordinator, SwitchedOffNoCueIsReadAndAShownOneIsCleared) {
  World w;
  w.SetSlot("c1", 10s);
  Running r(w);
  ASSERT_TRUE(r.Logged(1));
  {
    base::MutexLock l(w.mu);
    w.cfg.enabled = false;
  }
  const int reads = w.Reads();
  r.c.Wake();
  ASSERT_TRUE(r.Logged(2));
  EXPECT_EQ(w.Log().back(), "clear:c1");
  EXPECT_EQ(w.Reads(), reads);
}

TEST(CueCoordinator, SuppressionHidesTheCueAndLiftingItShowsItAgain) {
  World w;
  w.SetShortcut("ctrl+shift+k");
  w.SetSlot("c1", 10s);
  Running r(w);
  ASSERT_TRUE(r.Logged(1));
  ASSERT_TRUE(r.Bound());

  r.c.SetSuppressed(kSuppressQuickPanel, true);
  EXPECT_TRUE(r.c.IsSuppressed());
  ASSERT_TRUE(r.Logged(2));
  EXPECT_EQ(w.Log().back(), "clear:c1");
  w.RunUi();
  EXPECT_EQ(r.c.RegisteredChord(), "");
  // The same reason again changes nothing and wakes nobody.
  const int reads = w.Reads();
  r.c.SetSuppressed(kSuppressQuickPanel, true);
  r.c.SetSuppressed("", true);
  EXPECT_EQ(w.Reads(), reads);
  EXPECT_EQ(w.LogSize(), 2u);

  // Two reasons: lifting one keeps the cue away.
  r.c.SetSuppressed(kSuppressFloatingStack, true);
  r.c.SetSuppressed(kSuppressQuickPanel, false);
  EXPECT_TRUE(r.c.IsSuppressed());
  r.c.SetSuppressed(kSuppressFloatingStack, false);
  EXPECT_FALSE(r.c.IsSuppressed());
  // Shown afresh (later wakes may only ask its status).
  ASSERT_TRUE(WaitUntil([&] { auto l = w.Log(); return l.size() > 2 && l[2] == "refresh:c1"; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { w.RunUi(); return r.c.RegisteredChord() == "ctrl+shift+k"; }, 30s));
}

TEST(CueCoordinator, ADismissedCueKeepsNoShortcutAndIsNotShownAgain) {
  World w;
  w.SetShortcut("alt+k");
  w.SetSlot("c1", 10s);
  Running r(w);
  ASSERT_TRUE(r.Logged(1));
  ASSERT_TRUE(r.Bound());
  r.c.Hidden("c1");
  w.RunUi();
  EXPECT_EQ(r.c.RegisteredChord(), "");
  r.c.Wake();
  ASSERT_TRUE(r.Logged(2));
  EXPECT_EQ(w.Log(), (std::vector<std::string>{"refresh:c1", "status"}));
  w.RunUi();
  EXPECT_EQ(r.c.RegisteredChord(), "");

  // The service clearing a cue hides it the same way.
  w.SetSlot("c2", 10s);
  r.c.Wake();
  ASSERT_TRUE(WaitUntil([&] { w.RunUi(); return r.c.RegisteredChord() == "alt+k"; }, 30s));
  r.c.Observe(api::Event{.kind = "cue.cleared", .info = "c2"});
  w.RunUi();
  EXPECT_EQ(r.c.RegisteredChord(), "");
}

TEST(CueCoordinator, OnlyLargeReceivesShowTheirProgressAndArePolledEveryTwoSeconds) {
  World w;
  {
    base::MutexLock l(w.mu);
    w.ops = {api::Json{{"id", "t"}, {"kind", "receive"},
                       {"receive", {{"state", "receiving"}, {"content_kind", "text"},
                                    {"progress", {{"total_bytes", 200 * 1024}}}}}}};
  }
  Running r(w);
  ASSERT_TRUE(r.Reads(1));
  r.c.Wake();
  ASSERT_TRUE(r.Reads(2));
  EXPECT_TRUE(w.Log().empty());
  EXPECT_FALSE(w.clock.UntilNextTimer());

  {
    base::MutexLock l(w.mu);
    w.ops.push_back(api::Json{{"id", "f"}, {"kind", "receive"},
                              {"receive", {{"state", "receiving"}, {"file_count", 1}}}});
  }
  r.c.Observe(api::Event{.kind = "operations"});
  ASSERT_TRUE(r.Logged(1));
  EXPECT_EQ(w.Log().back(), "refresh:");
  ASSERT_TRUE(WaitUntil([&] { return w.clock.UntilNextTimer() == std::optional<runtime::Duration>(2s); }, 30s));
  w.clock.Advance(2s);
  ASSERT_TRUE(r.Logged(2));
  EXPECT_EQ(w.Log().back(), "refresh:");
}

TEST(CueCoordinator, ABareKeyIsHeldOnlyWhileThePointerIsOverThePill) {
  World w;
  w.SetShortcut("Space");
  w.SetSlot("c1", 10s);
  Running r(w);
  ASSERT_TRUE(r.Logged(1));
  ASSERT_TRUE(r.Settled());
  w.RunUi();
  EXPECT_EQ(r.c.RegisteredChord(), "");
  r.c.SetPointerOver("c1", true);
  w.RunUi();
  EXPECT_EQ(r.c.RegisteredChord(), "space");
  r.c.SetPointerOver("other", false);  // not the pill that holds it
  w.RunUi();
  EXPECT_EQ(r.c.RegisteredChord(), "space");
  r.c.SetPointerOver("c1", false);
  w.RunUi();
  EXPECT_EQ(r.c.RegisteredChord(), "");
  EXPECT_EQ(w.key_log, (std::vector<std::string>{"+space", "-space"}));
}

TEST(CueCoordinator, TheChordTriggersTheCurrentCueOnceAndNothingAfterItsExpiry) {
  World w;
  w.SetShortcut("alt+k");
  w.SetSlot("c1", 10s);
  {
    Running r(w);
    ASSERT_TRUE(r.Bound());
    auto action = w.key_action;
    action();
    ASSERT_TRUE(WaitUntil([&] { base::MutexLock l(w.mu); return w.triggered.size() == 1; }, 30s));
    {
      base::MutexLock l(w.mu);
      const std::string& t = w.triggered[0];
      EXPECT_EQ(t.substr(0, 14), "c1 helper-cue-");
      EXPECT_EQ(t.size(), 14u + 24u);
    }
    w.RunUi();
    EXPECT_EQ(r.c.RegisteredChord(), "");  // the trigger hid the cue
    action();                              // a second press: the cue is hidden
  }
  base::MutexLock l(w.mu);
  EXPECT_EQ(w.triggered.size(), 1u);
}

TEST(CueCoordinator, AfterExpiryThePressIsIgnoredEvenBeforeTheTimerRan) {
  World w;
  w.SetShortcut("alt+k");
  // The loop's context ends before the expiry, so no timer removes the
  // registration: only the binding's own expiry guards the press.
  w.SetSlot("c1", 10s);
  Coordinator c(w.deps());
  {
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    std::thread loop([&, ctx = ctx] { c.Run(ctx); });
    ASSERT_TRUE(WaitUntil([&] { w.RunUi(); return !c.RegisteredChord().empty(); }, 30s));
    cancel();
    loop.join();
  }
  w.clock.Advance(11s);
  w.key_action();
  c.Stop();
  EXPECT_EQ(c.RegisteredChord(), "");
  base::MutexLock l(w.mu);
  EXPECT_TRUE(w.triggered.empty());
}

TEST(CueCoordinator, AStaleRoleIsRetiredAndAMissingOneLaunchedBeforeTheCueShows) {
  World w;
  {
    base::MutexLock l(w.mu);
    w.role_state = "stale";
  }
  w.SetSlot("c1", 10s);
  Running r(w);
  ASSERT_TRUE(r.Logged(4));
  EXPECT_EQ(w.Log(), (std::vector<std::string>{"refresh:c1", "retire", "launch", "refresh:c1"}));
}

TEST(CueCoordinator, StopLetsTheShortcutGoForGood) {
  World w;
  w.SetShortcut("alt+k");
  w.SetSlot("c1", 10s);
  Running r(w);
  ASSERT_TRUE(r.Bound());
  r.c.Stop();
  EXPECT_EQ(r.c.RegisteredChord(), "");
  r.c.Wake();
  ASSERT_TRUE(r.Logged(2));
  w.RunUi();
  EXPECT_EQ(r.c.RegisteredChord(), "");
}

TEST(CueCoordinator, VisibilityPayloadsAndChords) {
  EXPECT_EQ(VisibilityFromPayload(nlohmann::json{{"cue_id", "x"}})->CueID, "x");
  for (const auto& bad : {nlohmann::json(), nlohmann::json{{"cue_id", ""}}, nlohmann::json{{"cue_id", 3}},
                          nlohmann::json::array()}) {
    auto v = VisibilityFromPayload(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().message(), "missing cue_id");
  }
  struct Case {
    std::string configured, chord;
    bool bare;
  } cases[] = {{"", "", false},          {"Space", "space", true},  {"Alt+Space", "alt+space", false},
               {"mod+k", "ctrl+k", false}, {"ctrl+k ctrl+j", "", false}, {"nonsense+", "", false}};
  for (const auto& c : cases) {
    auto got = CueShortcutChord(c.configured);
    EXPECT_EQ(got.chord, c.chord) << c.configured;
    EXPECT_EQ(got.modifierless, c.bare) << c.configured;
  }
  const std::string id = NewRequestID("cue-");
  ASSERT_EQ(id.size(), 4u + 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
}

}  // namespace
}  // namespace kivo::cuehelper

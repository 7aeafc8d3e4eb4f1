/*
 * Exercises a Coordinator's paste sequence and session shortcuts against fakes for the clock, UI
 * thread, clipboard, target window and key registrar. Rig wires these together; a paste starts on
 * the caller's thread, hops to MainLoop for the capture and the keystroke, and applies the entry
 * to the clipboard in between. The fakes record what reached them under their own mutexes, so
 * tests can look from another thread. Coordinator timers run on the fake clock, so a paste that
 * polls for readiness needs a second thread advancing it. Key registration is work posted to the
 * loop, so tests flush the loop with an empty Sync before looking at the registrar.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <thread>

#include "app/desktop/internal/stackhelper/coordinator.h"
#include "internal/base/base_testutil_test.h"

namespace kivo::stackhelper {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;
namespace qp = quickpanel;

// The UI toolkit's main thread: posted work runs in order on its own
// thread; `deaf` makes it drop every post (a UI thread that never answers).
class MainLoop {
 public:
  // The thread starts here, while members are still being constructed; t_ is declared last so that
  // the mutex, queue and flags exist before loop() touches them.
  MainLoop() : t_([this] { loop(); }) {}
  ~MainLoop() {
    {
      base::MutexLock l(mu_);
      quit_ = true;
      cv_.SignalAll();
    }
    // Joining ends the thread before the queue and mutex are destroyed. Work still queued at that
    // point is dropped, because loop() checks quit_ before it takes the next item.
    t_.join();
  }
  void Post(std::function<void()> fn) {
    base::MutexLock l(mu_);
    // A dropped post is not replayed later: after SetDeaf(false) only new posts run. Items queued
    // before the loop went deaf still run.
    if (deaf_) return;
    q_.push_back(std::move(fn));
    cv_.SignalAll();
  }
  void SetDeaf(bool d) {
    base::MutexLock l(mu_);
    deaf_ = d;
  }
  // Runs `fn` there and waits for it.
  void Sync(std::function<void()> fn) {
    // Posts run in order, so when this returns, everything posted earlier has run too; an empty
    // `fn` therefore serves as a flush. Called from the loop's own thread it would wait for
    // itself, and on a deaf loop it fails after 30 s.
    std::atomic<bool> done{false};
    Post([&] {
      fn();
      done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 30s));
  }
  std::thread::id id() const { return t_.get_id(); }

 private:
  void loop() {
    for (;;) {
      std::function<void()> fn;
      {
        base::MutexLock l(mu_);
        while (q_.empty() && !quit_) cv_.Wait(mu_);
        if (quit_) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      // Runs with mu_ released, so `fn` can post more work and other threads can queue items while
      // it runs.
      fn();
    }
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> q_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  bool deaf_ GUARDED_BY(mu_) = false;
  std::thread t_;
};

// Scriptable target window. An error field that is set makes its call fail until cleared, and the
// counters and key log show how far a paste got.
struct FakePlatform : qp::Platform {
  base::Mutex mu;
  std::optional<Error> capture_err GUARDED_BY(mu), check_err GUARDED_BY(mu), ready_err GUARDED_BY(mu);
  int ready_after GUARDED_BY(mu) = 1;  // Ready answers true from this call on
  bool never_ready GUARDED_BY(mu) = false;
  int ready_calls GUARDED_BY(mu) = 0;
  std::vector<std::string> keys GUARDED_BY(mu);  // "paste:<id>" / "direct:<id>"
  bool off_main GUARDED_BY(mu) = false;          // a capture or keystroke ran off the UI thread
  // Not guarded by mu: Rig, or the test, sets it once before the coordinator is given the
  // platform, and afterwards it is only read.
  std::thread::id main;

  Status Activate(const qp::Target&) override { return Ok(); }
  Result<qp::Target> Capture() override {
    base::MutexLock l(mu);
    if (std::this_thread::get_id() != main) off_main = true;
    if (capture_err) return Fail(*capture_err);
    // The fixed ID ties the steps together: Check refuses anything but 42, and the keystroke log
    // prints the ID, so "paste:42" shows that the captured target was passed on.
    return qp::Target{.ID = 42, .PID = 7, .Born = 1, .Name = "editor"};
  }
  Status Check(const qp::Target& t) override {
    base::MutexLock l(mu);
    if (t.ID != 42) return Fail(Error::New("wrong target"));
    if (check_err) return Fail(*check_err);
    return Ok();
  }
  bool OwnsForeground() override { return false; }
  Status Paste(const qp::Target& t) override {
    base::MutexLock l(mu);
    if (std::this_thread::get_id() != main) off_main = true;
    keys.push_back(fmt::format("paste:{}", t.ID));
    return Ok();
  }
  Result<bool> Ready(const qp::Target&) override {
    base::MutexLock l(mu);
    // Counted before the error and readiness checks, so failing calls count as well. With
    // ready_after = 3, calls 1 and 2 answer false and call 3 answers true.
    ++ready_calls;
    if (ready_err) return Fail(*ready_err);
    return !never_ready && ready_calls >= ready_after;
  }
  int ReadyCalls() {
    base::MutexLock l(mu);
    return ready_calls;
  }
  std::vector<std::string> Keys() {
    base::MutexLock l(mu);
    return keys;
  }
};

// Adds the direct way of pasting to the same fake. Both ways write to one log, so a test can tell
// from "direct:42" or "paste:42" which was taken and in what order.
struct DirectPlatform final : FakePlatform, qp::DirectPaster {
  Status PasteDirect(const qp::Target& t) override {
    base::MutexLock l(mu);
    if (std::this_thread::get_id() != main) off_main = true;
    keys.push_back(fmt::format("direct:{}", t.ID));
    return Ok();
  }
};

struct FakeApplier final : qp::ClipboardApplier {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> applied GUARDED_BY(mu);
  std::optional<Error> err GUARDED_BY(mu);
  bool matches GUARDED_BY(mu) = true;
  bool hold GUARDED_BY(mu) = false;  // Apply waits until released
  bool holding GUARDED_BY(mu) = false;
  Result<std::string> Apply(const runtime::Context&, api::Client*, const std::string& id, bool plain) override {
    base::MutexLock l(mu);
    // Logged before any hold or error, so an Apply that fails still shows up in Applied(). The
    // "/plain" suffix exposes a call that asked for plain text.
    applied.push_back(plain ? id + "/plain" : id);
    holding = true;
    // Wakes waiters on cv; a test can also poll `holding` to learn that Apply has been entered.
    cv.SignalAll();
    while (hold) cv.Wait(mu);
    holding = false;
    if (err) return Fail(*err);
    // Matches accepts only tokens with this prefix, so the coordinator has to hand back what Apply
    // returned and not the bare entry ID.
    return "mark:" + id;
  }
  bool Matches(const std::string& token) override {
    base::MutexLock l(mu);
    return matches && token.starts_with("mark:");
  }
  std::vector<std::string> Applied() {
    base::MutexLock l(mu);
    return applied;
  }
  void Release() {
    base::MutexLock l(mu);
    hold = false;
    cv.SignalAll();
  }
};

// Keeps accepted chords in registration order in `live`, and their callbacks in `fns` so tests can
// press a key by calling one.
struct Registrar final : ShortcutRegistrar {
  base::Mutex mu;
  std::vector<std::string> live GUARDED_BY(mu);
  int registrations GUARDED_BY(mu) = 0;
  std::string refuse GUARDED_BY(mu);
  std::map<std::string, std::function<void()>> fns GUARDED_BY(mu);
  Status Register(const std::string& acc, std::function<void()> fn) override {
    base::MutexLock l(mu);
    // A refused chord leaves no trace: it is neither counted nor added to `live`.
    if (acc == refuse) return Fail(Error::New("taken"));
    ++registrations;
    live.push_back(acc);
    fns[acc] = std::move(fn);
    return Ok();
  }
  void Unregister(const std::string& acc) override {
    base::MutexLock l(mu);
    std::erase(live, acc);
    fns.erase(acc);
  }
  std::vector<std::string> Live() {
    base::MutexLock l(mu);
    return live;
  }
};

// One coordinator with all its fakes. The coordinator holds pointers to the other members, so it
// has to be destroyed before them; the destructor does this explicitly.
struct Rig {
  runtime::FakeClock clock;
  MainLoop main;
  FakeApplier applier;
  Registrar registrar;
  std::unique_ptr<FakePlatform> platform;
  SessionShortcuts shortcuts = DefaultSessionShortcutsFor("linux", false);
  std::unique_ptr<Coordinator> c;
  runtime::Context ctx = runtime::Context::Background();

  explicit Rig(bool direct = false, bool with_applier = true, bool with_platform = true) {
    platform = direct ? std::make_unique<DirectPlatform>() : std::make_unique<FakePlatform>();
    // Set before the coordinator exists, so the off-thread check has the right thread ID from the
    // first call on.
    platform->main = main.id();
    Options o;
    o.clock = &clock;
    o.clipboard = with_applier ? &applier : nullptr;
    // Without a platform the coordinator gets null, but the fake is still built, so a test can
    // check that its key log stayed empty.
    o.platform = with_platform ? platform.get() : nullptr;
    o.run_on_main = [this](std::function<void()> fn) { main.Post(std::move(fn)); };
    o.registrar = &registrar;
    // Reads the field at the time of the call, so a test can replace `shortcuts` after
    // construction and before it starts a session.
    o.shortcuts = [this] { return shortcuts; };
    c = std::make_unique<Coordinator>(std::move(o));
  }
  ~Rig() {
    // Stop runs on the UI loop, as the flush after it does, so the loop must not be deaf when a
    // Rig is destroyed.
    main.Sync([this] { c->Stop(); });
    // Stop queues a refresh of the keys on the main loop: it runs before
    // the coordinator goes, as the helper ends its UI loop first.
    main.Sync([] {});
    c.reset();  // waits for the shortcut's paste tasks
  }
  void Fill(std::vector<std::string> ids, std::string mode = std::string(kModeMultiSelect)) {
    c->Start(ctx, mode, ids);
  }
  // Drives the readiness ticks on the fake clock until the paste ends.
  Status PasteDriven(bool direct = false) {
    std::atomic<bool> done{false};
    Status st;
    // The paste blocks on fake timers, so it gets its own thread while this one moves the clock.
    // `st` is read only after the join.
    std::thread t([&] {
      st = c->PasteCurrent(ctx, direct);
      done = true;
    });
    while (!done) {
      auto next = clock.UntilNextTimer();
      // Only short timers are stepped. The overall paste budget is also armed on this clock;
      // jumping to it while the paste is busy on another thread would end the paste early, so the
      // loop yields instead.
      if (next && *next <= 15ms) {
        clock.Advance(15ms);
      } else {
        std::this_thread::yield();
      }
    }
    t.join();
    return st;
  }
};

std::vector<std::string> ids(const Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& e : s.Items) out.push_back(e.HistoryID);
  return out;
}

TEST(StackPaste, PastesTheCurrentEntryOnceTheTargetIsReadyAndRemovesIt) {
  Rig r;
  r.Fill({"a", "b"});
  {
    base::MutexLock l(r.platform->mu);
    // The first call comes at once and fails, and so does the one after the first 15 ms tick; the
    // third succeeds, which gives the three calls expected below.
    r.platform->ready_after = 3;  // two ticks of waiting
  }
  ASSERT_TRUE(r.PasteDriven());
  EXPECT_EQ(r.applier.Applied(), std::vector<std::string>{"a"});  // never the plain-text form
  EXPECT_EQ(r.platform->ReadyCalls(), 3);
  EXPECT_EQ(r.platform->Keys(), std::vector<std::string>{"paste:42"});
  {
    base::MutexLock l(r.platform->mu);
    EXPECT_FALSE(r.platform->off_main);
  }
  Snapshot s = r.c->Status();
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(ids(s), std::vector<std::string>{"b"});
  EXPECT_EQ(s.LastEvent, "pasted");
  EXPECT_EQ(s.Error, "");

  // The clipboard write comes back as a history event: not queued again.
  r.c->Observe(api::Event{.kind = "history", .info = "a"});
  // Both events are observed in order, so "a" has been dealt with by the time "c" is queued. Had
  // "a" been accepted, the final list would not be {"b", "c"}.
  auto [rc, cancel] = runtime::Context::WithCancel(r.ctx);
  std::thread run([&, rc = rc] { r.c->Run(rc); });
  r.c->Observe(api::Event{.kind = "history", .info = "c"});
  ASSERT_TRUE(WaitUntil([&] { return r.c->Status().Items.size() == 2; }, 30s));
  cancel();
  run.join();
  EXPECT_EQ(ids(r.c->Status()), (std::vector<std::string>{"b", "c"}));
}

TEST(StackPaste, TheLastEntryEndsAMultiSelectSessionButNotACollectingOne) {
  {
    Rig r;
    r.Fill({"a"});
    ASSERT_TRUE(r.PasteDriven());
    Snapshot s = r.c->Status();
    EXPECT_FALSE(s.Active);
    EXPECT_EQ(s.LastEvent, "completed");
  }
  Rig r;
  // An empty mode with no entries starts a session that fills from history events, so running out
  // of entries is normal and does not end it.
  r.c->Start(r.ctx, "", {});  // collects new copies
  auto [rc, cancel] = runtime::Context::WithCancel(r.ctx);
  std::thread run([&, rc = rc] { r.c->Run(rc); });
  r.c->Observe(api::Event{.kind = "history", .info = "a"});
  ASSERT_TRUE(WaitUntil([&] { return r.c->Status().Items.size() == 1; }, 30s));
  // Run is stopped and joined first, so that only the paste can change the list from here on.
  cancel();
  run.join();
  ASSERT_TRUE(r.PasteDriven());
  Snapshot s = r.c->Status();
  EXPECT_TRUE(s.Active);
  EXPECT_TRUE(s.Items.empty());
  EXPECT_EQ(s.LastEvent, "pasted");
}

TEST(StackPaste, FailuresKeepTheEntryAndReportTheirText) {
  // `applier` and `platform` say whether the coordinator gets that fake at all. `applied` says
  // whether the failure comes after the clipboard write: missing parts, capture and check fail
  // before it; readiness and the clipboard match fail after it.
  struct Case {
    std::string name;
    std::function<void(Rig&)> arrange;
    bool applier = true, platform = true;
    std::string error;
    bool applied;
  };
  const std::vector<Case> cases = {
      {"no clipboard applier", [](Rig&) {}, false, true, "floating stack: clipboard unavailable", false},
      {"no platform", [](Rig&) {}, true, false, "floating stack: platform unavailable", false},
      {"capture fails",
       [](Rig& r) {
         base::MutexLock l(r.platform->mu);
         r.platform->capture_err = Error::Of(qp::kErrTarget);
       },
       true, true, "quick panel: target unavailable", false},
      {"check fails",
       [](Rig& r) {
         base::MutexLock l(r.platform->mu);
         r.platform->check_err = Error::New("target gone");
       },
       true, true, "target gone", false},
      {"apply fails",
       [](Rig& r) {
         base::MutexLock l(r.applier.mu);
         r.applier.err = Error::New("history content unavailable");
       },
       true, true, "history content unavailable", true},
      {"ready fails",
       [](Rig& r) {
         base::MutexLock l(r.platform->mu);
         r.platform->ready_err = Error::Of(qp::kErrInput);
       },
       true, true, "quick panel: input unavailable", true},
      {"the clipboard changed before the keystroke",
       [](Rig& r) {
         base::MutexLock l(r.applier.mu);
         r.applier.matches = false;
       },
       true, true, "clipboard changed", true},
      {"the target never becomes ready",
       [](Rig& r) {
         base::MutexLock l(r.platform->mu);
         r.platform->never_ready = true;
       },
       true, true, "quick panel: target focus changed", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig r(false, tc.applier, tc.platform);
    r.Fill({"a", "b", "c"});
    // Moves to "b", so that the Index check below can tell a kept position (1) from one reset to
    // 0.
    r.c->Step(1);
    tc.arrange(r);
    auto st = r.PasteDriven();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), tc.error);
    EXPECT_EQ(!r.applier.Applied().empty(), tc.applied);
    // Holds for every case: no failure, early or late, may let a keystroke through.
    EXPECT_TRUE(r.platform->Keys().empty());
    Snapshot s = r.c->Status();
    EXPECT_EQ(ids(s), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(s.Index, 1);
    EXPECT_EQ(s.LastEvent, "paste_failed");
    EXPECT_EQ(s.Error, tc.error);
    // The next navigation clears the error.
    EXPECT_EQ(r.c->Step(1).Error, "");
  }
}

TEST(StackPaste, TheFocusWaitLastsOneSecondOfTicks) {
  Rig r;
  r.Fill({"a"});
  {
    base::MutexLock l(r.platform->mu);
    r.platform->never_ready = true;
  }
  const auto start = r.clock.Now();
  ASSERT_FALSE(r.PasteDriven());
  EXPECT_GE(r.clock.Now() - start, 1s);
  // 1000 / 15 is about 66.7, so the 67th tick is the first at or past one second, at 1005 ms. The
  // 30 ms margin allows for two ticks.
  EXPECT_LT(r.clock.Now() - start, 1s + 30ms);
  // One call at once, then one every 15 ms for a second.
  EXPECT_GE(r.platform->ReadyCalls(), 67);
  // The immediate call plus 67 ticks makes 68; the range allows one either way at the deadline.
  EXPECT_LE(r.platform->ReadyCalls(), 69);
}

TEST(StackPaste, AUiThreadThatNeverAnswersEndsAtThePasteBudgetAndLaterPastesWork) {
  Rig r;
  r.Fill({"a", "b"});
  // The capture post is dropped, not delayed, so nothing but the budget timer can end this paste.
  r.main.SetDeaf(true);
  std::atomic<bool> done{false};
  Status st;
  std::thread t([&] {
    st = r.c->PasteCurrent(r.ctx, false);
    done = true;
  });
  // Waits on the capture: only the budget's timer is armed.
  ASSERT_TRUE(WaitUntil([&] { return r.clock.PendingTimers() == 1; }, 30s));
  // The overlapping call reports success without waiting or pasting, so an Ok status does not
  // prove that an entry was pasted.
  EXPECT_TRUE(r.c->PasteCurrent(r.ctx, false));  // ignored while one runs
  r.clock.Advance(10s);
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 30s));
  t.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(r.c->Status().LastEvent, "paste_failed");
  // The capture comes before the clipboard write, so a paste stuck there leaves the clipboard
  // untouched.
  EXPECT_TRUE(r.applier.Applied().empty());

  // Needed for the next paste and also for Rig's destructor, which syncs with this loop. The paste
  // that follows shows that the timed-out one no longer blocks new ones.
  r.main.SetDeaf(false);
  {
    base::MutexLock l(r.platform->mu);
    r.platform->ready_after = 1;
  }
  ASSERT_TRUE(r.PasteDriven());
  EXPECT_EQ(ids(r.c->Status()), std::vector<std::string>{"b"});
}

TEST(StackPaste, TheDirectRoadSkipsTheReadinessWait) {
  Rig r(true);
  r.Fill({"a", "b"});
  {
    base::MutexLock l(r.platform->mu);
    // A paste that waited for readiness would fail with this set, so success means that the wait
    // was skipped.
    r.platform->never_ready = true;
  }
  // Called directly, with nobody advancing the clock: a direct paste that waited on a tick would
  // hang here.
  ASSERT_TRUE(r.c->PasteCurrent(r.ctx, true));
  EXPECT_EQ(r.platform->Keys(), std::vector<std::string>{"direct:42"});
  EXPECT_EQ(r.platform->ReadyCalls(), 0);
  // Without the direct flag the same platform waits and types.
  {
    base::MutexLock l(r.platform->mu);
    r.platform->never_ready = false;
    r.platform->ready_after = 1;
  }
  ASSERT_TRUE(r.PasteDriven(false));
  EXPECT_EQ(r.platform->Keys(), (std::vector<std::string>{"direct:42", "paste:42"}));
}

TEST(StackPaste, AnEntryMovedDuringThePasteIsStillFoundByItsId) {
  Rig r;
  r.Fill({"a", "b", "c"});
  {
    base::MutexLock l(r.platform->mu);
    r.platform->ready_after = 1;
  }
  {
    base::MutexLock l(r.applier.mu);
    // Set before the paste starts, so that Apply stops after the coordinator has picked "a" and
    // before the entry is removed.
    r.applier.hold = true;
  }
  std::atomic<bool> done{false};
  std::thread t([&] {
    (void)r.c->PasteCurrent(r.ctx, false);
    done = true;
  });
  ASSERT_TRUE(WaitUntil(
      [&] {
        base::MutexLock l(r.applier.mu);
        return r.applier.holding;
      },
      30s));
  // The index is now 1 while "a" is being pasted. Removing the current entry would lose "b";
  // removing by ID takes "a", and the index has to drop from 1 to 0 to stay on "b".
  r.c->Step(1);  // now "b" is current
  r.applier.Release();
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 30s));
  t.join();
  Snapshot s = r.c->Status();
  EXPECT_EQ(ids(s), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(s.Items[s.Index].HistoryID, "b");  // what the user moved to stays current
}

TEST(StackPaste, NothingHappensWithoutASessionOrEntries) {
  Rig r;
  // Having nothing to paste counts as success and not as a failed paste, both without a session
  // and with an empty one.
  EXPECT_TRUE(r.c->PasteCurrent(r.ctx, false));
  r.c->Start(r.ctx, "", {});
  EXPECT_TRUE(r.c->PasteCurrent(r.ctx, false));
  EXPECT_TRUE(r.applier.Applied().empty());
  EXPECT_NE(r.c->Status().LastEvent, "paste_failed");
}

TEST(StackShortcuts, OverridesResolveToAccelerators) {
  // The lists are previous, next, paste and exit, in that order. The second argument is the
  // Wayland flag; when it is true every list is empty, and overrides do not bring any back.
  EXPECT_EQ(DefaultSessionShortcutsFor("linux", false),
            (SessionShortcuts{{"shift+left", "shift+up"}, {"shift+right", "shift+down"}, {"ctrl+alt+shift+v"},
                              {"escape"}}));
  EXPECT_EQ(DefaultSessionShortcutsFor("linux", true), SessionShortcuts{});
  EXPECT_EQ(SessionShortcutsFromOverrides({{"stack.next", {"ctrl+n"}}}, true), SessionShortcuts{});
  // An action that is not mentioned keeps its defaults, as previous does here, and an empty list
  // removes its keys. The two-step sequence and the malformed chord do not survive, so exit ends
  // up with "ctrl+q" alone.
  SessionShortcuts s = SessionShortcutsFromOverrides(
      {{"stack.paste", {}},
       {"stack.exit", {"ctrl+k ctrl+c", "mod+q", "not a++chord", "ctrl+q"}},
       {"stack.next", {"shift+arrowleft"}}},
      false);
  EXPECT_EQ(s.Prev, (std::vector<std::string>{"shift+left", "shift+up"}));
  // "arrowleft" is normalised to "left". The chord now also belongs to previous, and resolving the
  // overrides does not remove such a clash.
  EXPECT_EQ(s.Next, std::vector<std::string>{"shift+left"});
  EXPECT_TRUE(s.Paste.empty());
  EXPECT_EQ(s.Exit, std::vector<std::string>{"ctrl+q"});
}

TEST(StackShortcuts, WaylandIsReadFromTheEnvironment) {
  const char* keep_type = std::getenv("XDG_SESSION_TYPE");
  const char* keep_wd = std::getenv("WAYLAND_DISPLAY");
  // Copied before the first setenv, because changing the environment may invalidate the pointers
  // that getenv returned. Afterwards the pointers only tell whether each variable was set.
  const std::string type = keep_type ? keep_type : "", wd = keep_wd ? keep_wd : "";
  unsetenv("WAYLAND_DISPLAY");
  // The odd capitals check that the comparison ignores case.
  setenv("XDG_SESSION_TYPE", "WayLand", 1);
  EXPECT_TRUE(IsWaylandSession());
  setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_FALSE(IsWaylandSession());
  // A Wayland display is enough by itself, even while the session type still says x11.
  setenv("WAYLAND_DISPLAY", "wayland-1", 1);
  EXPECT_TRUE(IsWaylandSession());
  EXPECT_EQ(DefaultSessionShortcuts(), SessionShortcuts{});
  // The environment belongs to the whole process, so later tests must find it as it was; a
  // variable that was unset is removed, not left empty.
  if (keep_type) setenv("XDG_SESSION_TYPE", type.c_str(), 1); else unsetenv("XDG_SESSION_TYPE");
  if (keep_wd) setenv("WAYLAND_DISPLAY", wd.c_str(), 1); else unsetenv("WAYLAND_DISPLAY");
}

TEST(StackShortcuts, FollowTheSessionAndTheNumberOfEntries) {
  Rig r;
  r.Fill({"a"});
  // Waits for the key refresh that starting the session posted to the loop. With one entry there
  // is nowhere to move, so only paste and exit are registered.
  r.main.Sync([] {});
  EXPECT_EQ(r.registrar.Live(), (std::vector<std::string>{"ctrl+alt+shift+v", "escape"}));
  EXPECT_TRUE(r.c->Status().ShortcutsActive);

  // A second entry brings previous and next, first and in order.
  r.c->Start(r.ctx, std::string(kModeMultiSelect), {"a", "b"});
  r.main.Sync([] {});
  EXPECT_EQ(r.registrar.Live(), (std::vector<std::string>{"shift+left", "shift+up", "shift+right", "shift+down",
                                                          "ctrl+alt+shift+v", "escape"}));
  // The same list again registers nothing.
  int before;
  {
    base::MutexLock l(r.registrar.mu);
    before = r.registrar.registrations;
  }
  r.main.Sync([&] { r.c->ApplyShortcuts(); });
  {
    base::MutexLock l(r.registrar.mu);
    EXPECT_EQ(r.registrar.registrations, before);
  }
  // The next chord moves the session, escape ends it and its keys.
  std::function<void()> next, esc;
  {
    base::MutexLock l(r.registrar.mu);
    // Copied out so that the callback runs without the registrar's mutex; escape leads to
    // Unregister, which takes that mutex and erases the stored function.
    next = r.registrar.fns.at("shift+right");
    esc = r.registrar.fns.at("escape");
  }
  r.main.Sync(next);
  EXPECT_EQ(r.c->Status().Index, 1);
  r.main.Sync(esc);
  // Escape ends the session at once but its keys go in a later post, hence the second flush.
  r.main.Sync([] {});
  EXPECT_FALSE(r.c->Status().Active);
  EXPECT_TRUE(r.registrar.Live().empty());
  EXPECT_FALSE(r.c->Status().ShortcutsActive);
}

TEST(StackShortcuts, OneRefusedChordUnregistersTheWholePass) {
  Rig r;
  {
    base::MutexLock l(r.registrar.mu);
    // Escape comes last in the registration order, so with two entries five chords have been
    // accepted by the time it is refused, and all five must be given back.
    r.registrar.refuse = "escape";
  }
  r.Fill({"a", "b"});
  r.main.Sync([] {});
  EXPECT_TRUE(r.registrar.Live().empty());
  EXPECT_FALSE(r.c->Status().ShortcutsActive);
}

TEST(StackShortcuts, ThePasteChordPastesOnATaskOfItsOwn) {
  Rig r;
  r.Fill({"a", "b"});
  {
    base::MutexLock l(r.platform->mu);
    r.platform->ready_after = 1;
  }
  r.main.Sync([] {});
  std::function<void()> paste;
  {
    base::MutexLock l(r.registrar.mu);
    paste = r.registrar.fns.at("ctrl+alt+shift+v");
  }
  r.main.Sync(paste);  // returns at once: the paste itself needs this thread
  // The chord gives no handle to its paste task, so the shrinking list is the sign that it
  // finished.
  ASSERT_TRUE(WaitUntil([&] { return r.c->Status().Items.size() == 1; }, 30s));
  EXPECT_EQ(r.platform->Keys(), std::vector<std::string>{"paste:42"});
  // One entry left: previous and next are gone.
  r.main.Sync([] {});
  EXPECT_EQ(r.registrar.Live(), (std::vector<std::string>{"ctrl+alt+shift+v", "escape"}));
}

TEST(StackShortcuts, WaylandRegistersNothing) {
  Rig r;
  // Takes effect because the coordinator asks for the shortcuts through a callback, and no session
  // has started yet.
  r.shortcuts = DefaultSessionShortcutsFor("linux", true);
  r.Fill({"a", "b"});
  r.main.Sync([] {});
  EXPECT_TRUE(r.registrar.Live().empty());
  EXPECT_FALSE(r.c->Status().ShortcutsActive);
}

TEST(StackShortcuts, InterceptionIsKeptOnlyWhileWanted) {
  // The Linux interceptor always fails.
  auto [none, refused] = qp::RegisterPasteIntercept([] {});
  EXPECT_FALSE(refused);
  EXPECT_FALSE(none);

  // Counts installs and uninstalls, so the test can show that one installation lasts through
  // several pastes instead of being renewed after each.
  struct Interceptor {
    base::Mutex mu;
    std::function<void()> on_paste GUARDED_BY(mu);
    int installs GUARDED_BY(mu) = 0, uninstalls GUARDED_BY(mu) = 0;
  } in;
  runtime::FakeClock clock;
  MainLoop main;
  FakeApplier applier;
  DirectPlatform platform;
  platform.main = main.id();
  std::atomic<bool> wanted{true};
  Options o;
  o.clock = &clock;
  o.clipboard = &applier;
  o.platform = &platform;
  o.run_on_main = [&](std::function<void()> fn) { main.Post(std::move(fn)); };
  o.intercept_paste = [&] { return wanted.load(); };
  o.paste_interceptor = [&](std::function<void()> cb) -> std::pair<std::function<void()>, Status> {
    base::MutexLock l(in.mu);
    ++in.installs;
    in.on_paste = std::move(cb);
    // The returned function undoes the installation. It refers to `in`, which is declared before
    // the coordinator and so outlives it.
    return {[&] {
              base::MutexLock l2(in.mu);
              ++in.uninstalls;
              in.on_paste = nullptr;
            },
            Ok()};
  };
  Coordinator c(std::move(o));
  auto ctx = runtime::Context::Background();
  // A session without entries has nothing to paste, so the user's own paste key must not be taken
  // over yet.
  c.Start(ctx, "", {});  // empty: not wanted yet
  main.Sync([] {});
  EXPECT_FALSE(c.Status().PasteInterceptActive);
  c.Start(ctx, std::string(kModeMultiSelect), {"a", "b", "c"});
  main.Sync([] {});
  EXPECT_TRUE(c.Status().PasteInterceptActive);
  // Calls a copy with in.mu released, because uninstalling takes the same mutex and clears the
  // stored callback.
  auto press = [&] {
    std::function<void()> cb;
    {
      base::MutexLock l(in.mu);
      cb = in.on_paste;
    }
    ASSERT_TRUE(cb);
    cb();
  };
  press();  // a direct paste on a task of its own
  ASSERT_TRUE(WaitUntil([&] { return c.Status().Items.size() == 2; }, 30s));
  EXPECT_EQ(platform.Keys(), std::vector<std::string>{"direct:42"});
  press();  // within 150 ms of the last paste: ignored
  // The fake clock has not moved since the first paste, so the press before this was 0 ms after
  // it. Exactly 150 ms is enough for the next press to count, and the list goes from 3 to 2 to 1
  // with two keystrokes in all.
  clock.Advance(150ms);
  press();
  ASSERT_TRUE(WaitUntil([&] { return c.Status().Items.size() == 1; }, 30s));
  EXPECT_EQ(platform.Keys(), (std::vector<std::string>{"direct:42", "direct:42"}));

  c.Exit();
  main.Sync([] {});
  EXPECT_FALSE(c.Status().PasteInterceptActive);
  base::MutexLock l(in.mu);
  // One install covers both pastes, and Exit removes it exactly once.
  EXPECT_EQ(in.installs, 1);
  EXPECT_EQ(in.uninstalls, 1);
}

}  // namespace
}  // namespace kivo::stackhelper

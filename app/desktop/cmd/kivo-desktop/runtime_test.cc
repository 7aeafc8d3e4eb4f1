// The helper runtime over a scripted service: what a start, a stop, the
// main window's close and the helper's end do, what the status shows of
// failures nobody waits for, and that the status never waits for a start.
#include "app/desktop/cmd/kivo-desktop/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopprocess/errors.h"
#include "internal/base/base_testutil_test.h"
#include "internal/localapi/errors.h"
#include "internal/localapi/testserver/test_server.h"
#include "internal/fsutil/test_dir.h"
#include "internal/observability/crash_files.h"
#include "nlohmann/json.hpp"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;
using runtime::Context;

struct Script {
  std::atomic<int> acquires{0};
  std::atomic<int> stops{0};
  std::atomic<int> detaches{0};
  std::atomic<int> prewarms{0};
  std::atomic<int> mode_reads{0};
  std::atomic<int> service_asks{0};  // GET /v1/service
  bool owned = true;
  std::optional<Error> stop_err, detach_err, enable_err, acquire_err;
  std::string directory;  // of the service that answers; empty: none answers
  runtime::Signal* gate = nullptr;  // when set, acquisition waits for it
  // The percents of a search index rebuild a started service reports
  // before the gate opens.
  std::vector<int> rebuild;
  std::atomic<int> status_changes{0};
  std::vector<std::string> log;
  // The owned service's process: whether it has exited, and what its
  // exit calls.
  std::atomic<bool> exited{false};
  std::vector<std::function<void()>> on_exit;
  std::atomic<int> supervise_soon{0};
  // The user's stop record, and how often a start cleared it.
  std::atomic<bool> user_stopped{false};
  std::atomic<int> stop_clears{0};
  // The service's event streams: how many were opened, how many are open;
  // while down none opens, and going down ends the open ones.
  std::atomic<int> follows{0};
  std::atomic<int> streams_open{0};
  base::Mutex stream_mu;
  base::CondVar stream_cv;
  bool streams_down GUARDED_BY(stream_mu) = false;
  int stream_cuts GUARDED_BY(stream_mu) = 0;

  void Reset() {
    acquires = stops = detaches = prewarms = mode_reads = service_asks = 0;
    owned = true;
    stop_err = detach_err = enable_err = acquire_err = std::nullopt;
    directory.clear();
    gate = nullptr;
    rebuild.clear();
    status_changes = 0;
    log.clear();
    exited = false;
    on_exit.clear();
    supervise_soon = 0;
    user_stopped = false;
    stop_clears = 0;
    follows = 0;
    SetStreams(true);
  }

  // Streams open again (up), or the service's streams end and none opens
  // until they are up again.
  void SetStreams(bool up) {
    base::MutexLock l(stream_mu);
    streams_down = !up;
    if (!up) ++stream_cuts;
    stream_cv.SignalAll();
  }

  // The owned service's process ends.
  void Exit() {
    exited = true;
    for (auto& fn : std::exchange(on_exit, {})) fn();
  }
};

class FakeService final : public OwnedService {
 public:
  explicit FakeService(Script& s) : s_(s) {}
  bool Exited() override { return s_.exited.load(); }
  void OnExit(std::function<void()> fn) override {
    if (s_.exited) return fn();
    s_.on_exit.push_back(std::move(fn));
  }
  kivo::Status Stop() override {
    ++s_.stops;
    if (s_.stop_err) return Fail(*s_.stop_err);
    return Ok();
  }
  kivo::Status StopOnExit(const Context&) override { return Stop(); }
  kivo::Status Detach(const Context&) override {
    ++s_.detaches;
    if (s_.detach_err) return Fail(*s_.detach_err);
    return Ok();
  }

 private:
  Script& s_;
};

class FakePort final : public ServicePort {
 public:
  explicit FakePort(Script& s) : s_(s) {}
  Result<std::unique_ptr<OwnedService>> Acquire(const Context& ctx, std::function<void(bool)> ready,
                                                std::function<void(int)> rebuild) override {
    ++s_.acquires;
    for (int percent : s_.rebuild) rebuild(percent);
    if (s_.gate) (void)s_.gate->Wait(ctx);
    if (s_.acquire_err) return Fail(*s_.acquire_err);
    if (ready) ready(!s_.owned);
    if (!s_.owned) return std::unique_ptr<OwnedService>();
    s_.exited = false;  // a new process
    return std::unique_ptr<OwnedService>(std::make_unique<FakeService>(s_));
  }
  kivo::Status EnableClipboard(const Context&) override {
    if (s_.enable_err) return Fail(*s_.enable_err);
    return Ok();
  }
  Result<nlohmann::json> Service(const Context&) override {
    ++s_.service_asks;
    if (s_.directory.empty()) return Fail(Error::New("connection refused"));
    return nlohmann::json{{"directory", s_.directory}, {"pid", 4242}};
  }
  kivo::Status Follow(const Context& ctx, std::function<void()> opened) override {
    int cuts = 0;
    {
      base::MutexLock l(s_.stream_mu);
      if (s_.streams_down) return Fail(Error::Of(api::kServiceNotRunning));
      cuts = s_.stream_cuts;
    }
    ++s_.follows;
    ++s_.streams_open;
    opened();
    auto woken = ctx.OnDone([this] {
      base::MutexLock l(s_.stream_mu);
      s_.stream_cv.SignalAll();
    });
    {
      base::MutexLock l(s_.stream_mu);
      while (s_.stream_cuts == cuts && !ctx.Done()) s_.stream_cv.Wait(s_.stream_mu);
    }
    --s_.streams_open;
    return Ok();
  }
  bool UserStopped() override { return s_.user_stopped.load(); }
  void ClearUserStop() override {
    ++s_.stop_clears;
    s_.user_stopped = false;
  }

 private:
  Script& s_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  std::unique_ptr<TrayRuntime> Make(const std::string& mode = "normal") {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    TrayRuntime::Hooks hooks;
    hooks.desktop_mode = [this, mode] {
      ++s_.mode_reads;
      return mode;
    };
    hooks.prewarm_panel = [this](const Context&) { ++s_.prewarms; };
    hooks.supervise_soon = [this] { ++s_.supervise_soon; };
    hooks.status_changed = [this] { ++s_.status_changes; };
    hooks.rebuild_changed = [this](std::optional<int> percent) {
      base::MutexLock l(log_mu_);
      rebuilt_.push_back(percent);
    };
    hooks.log = [this](const std::string& line) {
      base::MutexLock l(log_mu_);
      s_.log.push_back(line);
    };
    auto rt = std::make_unique<TrayRuntime>(ctx, cancel, "/profile", std::make_unique<FakePort>(s_), hooks);
    rt->NativeReady();
    return rt;
  }
  // The reused service goes away: its event stream ends, which wakes the
  // supervisor (what the helper's supervision loop then answers with a
  // tick).
  void LoseStream() {
    const int woken = s_.supervise_soon.load();
    s_.SetStreams(false);
    ASSERT_TRUE(base::testing::WaitUntil([&] { return s_.supervise_soon.load() > woken; }, 10s));
  }
  bool Logged(const std::string& prefix) {
    base::MutexLock l(log_mu_);
    for (const std::string& line : s_.log) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }
  Script s_;
  base::Mutex log_mu_;
  std::vector<std::optional<int>> rebuilt_;  // what rebuild_changed was told
};

TEST_F(RuntimeTest, StartsAndTheirClipboardOutcomes) {
  struct Case {
    const char* name;
    bool owned;
    std::optional<Error> enable_err;
    bool want_ok, want_ready, want_unavailable;
    int want_stops;
  };
  const Case cases[] = {
      {"owned, clipboard on", true, std::nullopt, true, true, false, 0},
      // A session without a usable clipboard still runs.
      {"clipboard unsupported", true, api::MakeRefusal("no clipboard", "clipboard_unsupported", 501), true, true, true, 0},
      // Any other refusal: the service this helper started goes again.
      {"enable refused, owned", true, api::MakeRefusal("busy", "conflict", 409), false, false, false, 1},
      // A reused standalone service is never stopped by the helper.
      {"enable refused, reused", false, api::MakeRefusal("busy", "conflict", 409), false, false, false, 0},
  };
  for (const Case& c : cases) {
    s_.Reset();
    s_.owned = c.owned;
    s_.enable_err = c.enable_err;
    auto rt = Make();
    kivo::Status st = rt->Start(Context::Background());
    EXPECT_EQ(st.has_value(), c.want_ok) << c.name;
    auto status = rt->Status();
    EXPECT_EQ(status["ready"], c.want_ready) << c.name;
    EXPECT_EQ(status.contains("clipboard_unavailable"), c.want_unavailable) << c.name;
    EXPECT_EQ(s_.stops.load(), c.want_stops) << c.name;
    EXPECT_EQ(rt->OwnsService(), c.want_ok && c.owned) << c.name;
  }
}

// What follows the service waits for it to come up: a wait started before
// the start returns once the start has made the service ready, one after it
// at once, and one whose context ends returns false.
TEST_F(RuntimeTest, AWaitForTheServiceEndsWhenAStartMakesItReady) {
  auto rt = Make();
  auto [gone, end] = Context::WithCancel(Context::Background());
  end();
  EXPECT_FALSE(rt->WaitServing(gone)) << "nothing started, the context over";
  std::atomic<int> answered{-1};
  std::thread waiter([&] { answered = rt->WaitServing(Context::Background()) ? 1 : 0; });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(answered.load(), -1) << "still waiting: nothing started";
  ASSERT_TRUE(rt->Start(Context::Background()).has_value());
  waiter.join();
  EXPECT_EQ(answered.load(), 1);
  EXPECT_TRUE(rt->WaitServing(Context::Background()));
}

TEST_F(RuntimeTest, AStartWhileRunningReusesAndPrewarmsOnlyInNormalMode) {
  for (const char* mode : {"normal", "lightweight"}) {
    s_.Reset();
    auto rt = Make(mode);
    ASSERT_TRUE(rt->Start(Context::Background()));
    std::optional<bool> reused;
    ASSERT_TRUE(rt->Start(Context::Background(), "", [&](bool r) { reused = r; }));
    EXPECT_EQ(s_.acquires.load(), 1) << mode;
    EXPECT_EQ(reused, std::optional<bool>(true)) << mode;
    // A background start asked for while the runtime runs starts nothing
    // and says so at once.
    std::optional<bool> async_reused;
    rt->BeginAsyncStartup("", [&](bool r) { async_reused = r; });
    EXPECT_EQ(async_reused, std::optional<bool>(true)) << mode;
    EXPECT_FALSE(rt->AwaitAsyncStartup(Context::Background()).first) << mode;
    EXPECT_EQ(s_.acquires.load(), 1) << mode;
    // Each start's pre-start task reads the mode before it decides.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return s_.mode_reads.load() >= 1; }, 10s));
    rt.reset();  // joins the pre-start tasks
    EXPECT_EQ(s_.prewarms.load() > 0, std::string(mode) == "normal") << mode;
  }
}

TEST_F(RuntimeTest, RefusalsOfAStart) {
  {
    auto rt = Make();
    EXPECT_FALSE(rt->PauseAdmission());
    auto st = rt->Start(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), kIntegrationPaused);
    EXPECT_EQ(rt->Status()["paused"], true);
  }
  {
    auto rt = Make();
    rt->SetRetiring(true);
    auto st = rt->Start(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(desktopprocess::kErrUnavailable));
    EXPECT_EQ(s_.acquires.load(), 0);
  }
}

TEST_F(RuntimeTest, StatusAnswersWhileAStartHoldsTheRuntime) {
  runtime::Signal gate;
  s_.gate = &gate;
  s_.directory = "/elsewhere";  // another profile's service answers
  auto rt = Make();
  rt->BeginAsyncStartup();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return s_.acquires.load() == 1; }, 10s));
  // Acquisition is under way: status and the retiring check do not wait.
  auto status = rt->Status();
  EXPECT_EQ(status["ready"], false);
  EXPECT_EQ(status["service_pid"], 0) << "a service of another profile is not ours";
  EXPECT_EQ(status["visible"], false);
  EXPECT_FALSE(rt->IsRetiring());
  // Two waiters share the one pending start: each gets its success, or
  // (arriving after it) finds the runtime ready.
  std::atomic<int> done{0};
  auto wait = [&] {
    auto [pending, st] = rt->AwaitAsyncStartup(Context::Background());
    if (pending ? st.has_value() : rt->IsReadyFast()) ++done;
  };
  std::thread a(wait), b(wait);
  gate.Fire();
  a.join();
  b.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_TRUE(rt->IsReadyFast());
  s_.directory = "/profile";
  EXPECT_EQ(rt->Status()["service_pid"], 4242);
}

// A start whose service rebuilds its search index first: the status and
// what the main window follows say how far, the window is told of each
// step, and neither says so once the start is over, whichever way.
TEST_F(RuntimeTest, AStartWaitingForASearchIndexRebuildSaysHowFar) {
  for (bool fails : {false, true}) {
    s_.Reset();
    runtime::Signal gate;
    s_.gate = &gate;
    s_.rebuild = {0, 40, 40, 70};
    if (fails) s_.acquire_err = Error::New("wait for kivod readiness: the search index rebuild made no progress");
    auto rt = Make();
    rt->BeginAsyncStartup();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return rt->Status().value("search_rebuild_percent", -1) == 70; }, 10s));
    EXPECT_EQ(rt->FollowedState()["search_rebuild_percent"], 70);
    EXPECT_EQ(rt->Status()["ready"], false);
    EXPECT_EQ(s_.status_changes.load(), 3) << "the repeated 40 is no news";
    gate.Fire();
    if (fails) {
      auto [pending, st] = rt->AwaitAsyncStartup(Context::Background());
      EXPECT_TRUE(pending);
      EXPECT_FALSE(st.has_value());
    } else {
      EXPECT_TRUE(rt->IsReadyFast()) << "waits for the start";
    }
    EXPECT_FALSE(rt->Status().contains("search_rebuild_percent")) << fails;
    EXPECT_FALSE(rt->FollowedState().contains("search_rebuild_percent")) << fails;
    EXPECT_GE(s_.status_changes.load(), 4);
    base::MutexLock l(log_mu_);
    EXPECT_EQ(std::exchange(rebuilt_, {}), (std::vector<std::optional<int>>{0, 40, 70, std::nullopt})) << fails;
  }
}

// The supervisor sleeps unless something can change unseen: it ticks
// while a wanted runtime is down, or reuses a standalone service whose
// event stream is not open, and is woken when a start leaves the runtime
// so or the owned service exits.
TEST_F(RuntimeTest, SupervisionTicksOnlyWhileSomethingCanChangeUnseen) {
  struct Case {
    const char* name;
    bool owned;
    std::optional<Error> acquire_err;
    bool want_woken;  // the start leaves the runtime needing looks
    bool want_ticks;  // once what the start began has settled
  };
  const Case cases[] = {
      {"owned service up", true, std::nullopt, false, false},
      {"standalone service reused, its stream open", false, std::nullopt, true, false},
      {"start failed", true, Error::New("kivod exited before readiness"), true, true},
  };
  for (const Case& c : cases) {
    s_.Reset();
    s_.owned = c.owned;
    s_.acquire_err = c.acquire_err;
    auto rt = Make();
    EXPECT_FALSE(rt->NeedsTicks()) << c.name << ": nothing wanted yet";
    (void)rt->Start(Context::Background());
    EXPECT_TRUE(base::testing::WaitUntil([&] { return rt->NeedsTicks() == c.want_ticks; }, 10s)) << c.name;
    EXPECT_EQ(s_.supervise_soon.load(), c.want_woken ? 1 : 0) << c.name << ": woken once when ticks begin";
    rt->SetRetiring(true);
    EXPECT_FALSE(rt->NeedsTicks()) << c.name << ": a retiring runtime is left alone";
    rt->SetRetiring(false);
    ASSERT_TRUE(rt->StopRuntime(false, [](OwnedService& s) { return s.Stop(); })) << c.name;
    EXPECT_FALSE(rt->NeedsTicks()) << c.name << ": stopped, not wanted";
  }
  // The owned service's exit wakes the supervisor, whose tick starts it
  // again; then it sleeps once more.
  s_.Reset();
  auto rt = Make();
  ASSERT_TRUE(rt->Start(Context::Background()));
  ASSERT_EQ(s_.on_exit.size(), 1u);
  s_.Exit();
  EXPECT_EQ(s_.supervise_soon.load(), 1);
  rt->Supervise();
  EXPECT_EQ(s_.acquires.load(), 2);
  EXPECT_TRUE(rt->IsReadyFast());
  EXPECT_FALSE(rt->NeedsTicks());
  EXPECT_EQ(s_.on_exit.size(), 1u) << "the new process's exit is followed too";
}

// A reused standalone service is watched over one event stream: while it
// is open, supervision asks the service nothing, however many rounds run;
// the stream's end wakes the supervisor at once, and its next round asks
// the service once: one that answers is followed again, one that does not
// is taken for lost and the runtime starts again.
TEST_F(RuntimeTest, AReusedServiceIsWatchedOverOneEventStream) {
  struct Case {
    const char* name;
    bool answers;
    int want_acquires;
  } cases[] = {
      {"the stream broke, the service answers", true, 1},
      {"the service went away", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_.Reset();
    s_.owned = false;
    s_.directory = "/profile";
    auto rt = Make();
    ASSERT_TRUE(rt->Start(Context::Background()));
    ASSERT_TRUE(base::testing::WaitUntil([&] { return !rt->NeedsTicks(); }, 10s)) << "its stream opens";
    const int asked = s_.service_asks.load();
    for (int round = 0; round < 5; ++round) rt->Supervise();
    EXPECT_EQ(s_.service_asks.load(), asked) << "nothing asked while the stream is open";
    EXPECT_EQ(s_.follows.load(), 1) << "one stream across the rounds";
    EXPECT_FALSE(rt->NeedsTicks());

    if (!c.answers) s_.directory.clear();
    LoseStream();
    EXPECT_TRUE(rt->NeedsTicks());
    if (c.answers) s_.SetStreams(true);
    rt->Supervise();
    EXPECT_EQ(s_.service_asks.load(), asked + 1);
    EXPECT_EQ(s_.acquires.load(), c.want_acquires);
    if (c.answers) {
      ASSERT_TRUE(base::testing::WaitUntil([&] { return !rt->NeedsTicks(); }, 10s)) << "followed again";
      EXPECT_EQ(s_.follows.load(), 2);
      EXPECT_TRUE(rt->IsReadyFast());
    }
    ASSERT_TRUE(rt->StopRuntime(false, [](OwnedService& s) { return s.Stop(); }));
    EXPECT_TRUE(base::testing::WaitUntil([&] { return s_.streams_open.load() == 0; }, 10s))
        << "a stopped runtime follows nothing";
  }
}

// A service the user stopped from the command line stays down however
// many ticks look at it, owned or reused; the record's removal (a start
// from the command line) lets the next tick bring the runtime back, and a
// start of the runtime itself removes the record.
TEST_F(RuntimeTest, SupervisionLeavesAServiceTheUserStoppedDown) {
  for (bool owned : {true, false}) {
    SCOPED_TRACE(owned ? "owned service" : "reused standalone service");
    s_.Reset();
    s_.owned = owned;
    s_.directory = "/profile";
    auto rt = Make();
    ASSERT_TRUE(rt->Start(Context::Background()));
    EXPECT_EQ(s_.stop_clears.load(), 1) << "a start is the user's";
    // `kivo daemon stop`: the record first, then the service goes.
    s_.user_stopped = true;
    s_.directory.clear();
    if (owned) {
      s_.Exit();
    } else {
      LoseStream();
    }
    for (int tick = 0; tick < 3; ++tick) rt->Supervise();
    EXPECT_EQ(s_.acquires.load(), 1) << "not started again";
    EXPECT_FALSE(rt->IsReadyFast());
    EXPECT_TRUE(rt->NeedsTicks()) << "still wanted: ticks look for the record gone";
    nlohmann::ordered_json st = rt->Status();
    EXPECT_EQ(st.value("stopped_by_user", false), true) << st.dump();
    EXPECT_EQ(st.value("supervision_ticks", 0), 3) << st.dump();
    EXPECT_EQ(std::count_if(s_.log.begin(), s_.log.end(),
                            [](const std::string& l) { return l.starts_with("the service was stopped by the user"); }),
              1)
        << "said once, not at every tick";
    // `kivo daemon start` removes the record and starts a standalone
    // service; the next tick takes it up again.
    s_.user_stopped = false;
    s_.owned = false;
    s_.directory = "/profile";
    s_.SetStreams(true);
    rt->Supervise();
    EXPECT_EQ(s_.acquires.load(), 2);
    EXPECT_TRUE(rt->IsReadyFast());
    EXPECT_FALSE(rt->Status().contains("stopped_by_user"));
    // Stopped again, then the desktop is asked to start: the record goes
    // and the runtime comes up at once.
    s_.user_stopped = true;
    s_.directory.clear();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return s_.streams_open.load() == 1; }, 10s));
    LoseStream();
    rt->Supervise();
    EXPECT_FALSE(rt->IsReadyFast());
    s_.directory = "/profile";
    ASSERT_TRUE(rt->Start(Context::Background()));
    EXPECT_FALSE(s_.user_stopped.load());
    EXPECT_TRUE(rt->IsReadyFast());
    EXPECT_FALSE(rt->Status().contains("stopped_by_user"));
  }
}

// "status" asks the service only when the runtime changed: an owned
// service's pid holds until it exits, a reused one's is what the last
// supervision tick found; a runtime that is down asks each time (a
// standalone service may have come up meanwhile).
TEST_F(RuntimeTest, StatusAsksTheServiceOnlyWhenTheRuntimeChanged) {
  auto asks_for = [&](TrayRuntime& rt, int times) {
    const int before = s_.service_asks.load();
    nlohmann::ordered_json last;
    for (int i = 0; i < times; ++i) last = rt.Status();
    return std::pair{s_.service_asks.load() - before, last.value("service_pid", int64_t{-1})};
  };
  s_.directory = "/profile";
  auto rt = Make();
  EXPECT_EQ(asks_for(*rt, 3), (std::pair{3, int64_t{4242}})) << "not started: a standalone service is looked for";
  ASSERT_TRUE(rt->Start(Context::Background()));
  EXPECT_EQ(asks_for(*rt, 5), (std::pair{1, int64_t{4242}})) << "owned and running";
  s_.directory.clear();
  s_.Exit();
  EXPECT_EQ(asks_for(*rt, 2), (std::pair{2, int64_t{0}})) << "its exit forgets the pid";
  s_.directory = "/profile";
  rt->Supervise();
  EXPECT_EQ(asks_for(*rt, 4), (std::pair{1, int64_t{4242}})) << "started again";
  ASSERT_TRUE(rt->StopRuntime(false, [](OwnedService& s) { return s.Stop(); }));
  EXPECT_EQ(asks_for(*rt, 2).first, 2) << "stopped";

  // A reused service: the request of a tick that looks (its stream ended)
  // is what status reports.
  s_.Reset();
  s_.owned = false;
  s_.directory = "/profile";
  rt = Make();
  ASSERT_TRUE(rt->Start(Context::Background()));
  EXPECT_EQ(asks_for(*rt, 3), (std::pair{1, int64_t{4242}}));
  s_.directory = "/elsewhere";  // another profile's service took the socket
  ASSERT_TRUE(base::testing::WaitUntil([&] { return s_.streams_open.load() == 1; }, 10s));
  LoseStream();
  rt->Supervise();
  EXPECT_EQ(asks_for(*rt, 3), (std::pair{0, int64_t{0}})) << "the tick's answer, kept";
}

TEST_F(RuntimeTest, AFailedStopIsLoggedAndShownInTheStatus) {
  s_.stop_err = Error::New("kivod did not exit");
  auto rt = Make();
  ASSERT_TRUE(rt->Start(Context::Background()));
  auto st = rt->StopRuntime(false, [](OwnedService& s) { return s.Stop(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(rt->Status()["service_stop_error"], "kivod did not exit");
  EXPECT_EQ(rt->Status()["ready"], false);
  EXPECT_FALSE(rt->OwnsService()) << "the service is let go all the same";
  EXPECT_TRUE(Logged("stop service: kivod did not exit"));
  // A later stop that works clears it.
  s_.stop_err.reset();
  ASSERT_TRUE(rt->Start(Context::Background()));
  ASSERT_TRUE(rt->StopRuntime(false, [](OwnedService& s) { return s.Stop(); }));
  EXPECT_FALSE(rt->Status().contains("service_stop_error"));
}

TEST_F(RuntimeTest, AnOfflineStopIsRefusedWhileAStandaloneServiceAnswers) {
  auto rt = Make();
  s_.directory = "/profile";
  auto st = rt->StopRuntime(true, [](OwnedService& s) { return s.Stop(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kBlocksOffline);
  s_.directory.clear();
  EXPECT_TRUE(rt->StopRuntime(true, [](OwnedService& s) { return s.Stop(); }));
}

TEST_F(RuntimeTest, TheMainWindowClosing) {
  struct Case {
    const char* name;
    const char* mode;
    Result<bool> gone;
    std::optional<Error> detach_err;
    bool want_ok, want_end;
    int want_detaches;
  };
  const Case cases[] = {
      {"normal mode keeps everything", "normal", true, std::nullopt, true, false, 0},
      {"window still up", "lightweight", false, std::nullopt, true, false, 0},
      {"handed over, helper ends", "lightweight", true, std::nullopt, true, true, 1},
      {"detach fails", "lightweight", true, Error::New("owned service exited before release confirmation"), false, false, 1},
      {"window unreachable", "lightweight", Fail(Error::New("probe: timed out")), std::nullopt, false, false, 0},
  };
  for (const Case& c : cases) {
    s_.Reset();
    s_.detach_err = c.detach_err;
    auto rt = Make(c.mode);
    ASSERT_TRUE(rt->Start(Context::Background()));
    auto end = rt->GuiClosed(Context::Background(), [&] { return c.gone; });
    EXPECT_EQ(end.has_value(), c.want_ok) << c.name;
    if (end) {
      EXPECT_EQ(*end, c.want_end) << c.name;
    }
    EXPECT_EQ(s_.detaches.load(), c.want_detaches) << c.name;
    EXPECT_EQ(rt->IsRetiring(), c.want_end) << c.name;
    auto status = rt->Status();
    if (c.want_ok) {
      EXPECT_FALSE(status.contains("gui_closed_error")) << c.name;
      continue;
    }
    // Nobody reads the reply: the failure shows in the status and the log,
    // and the helper keeps its service.
    EXPECT_EQ(status["gui_closed_error"], end.error().Text()) << c.name;
    EXPECT_TRUE(Logged("gui-closed: " + end.error().Text())) << c.name;
    EXPECT_TRUE(rt->OwnsService()) << c.name;
  }
}

TEST_F(RuntimeTest, TheHelpersEndClosesRolesInOrderThenStopsTheService) {
  struct Case {
    const char* name;
    bool by_signal, started;
    std::vector<std::pair<std::vector<std::string>, std::chrono::seconds>> want;
  };
  const std::vector<std::string> views = {"gui", "quick-panel", "cue", "stack"};
  const Case cases[] = {
      {"quit", false, true, {{{"update"}, 3s}, {views, 8s}}},
      {"signal, owning a service", true, true, {{views, 8s}}},
      {"signal, no service", true, false, {}},
  };
  for (const Case& c : cases) {
    s_.Reset();
    auto rt = Make();
    if (c.started) {
      ASSERT_TRUE(rt->Start(Context::Background()));
    }
    std::vector<std::pair<std::vector<std::string>, std::chrono::seconds>> closed;
    ASSERT_TRUE(rt->Shutdown(c.by_signal, [&](const std::vector<std::string>& roles, std::chrono::seconds limit) {
      EXPECT_TRUE(rt->OwnsService() || !c.started) << "the service goes after the roles";
      closed.emplace_back(roles, limit);
      return kivo::Status(Ok());
    }));
    EXPECT_EQ(closed, c.want) << c.name;
    EXPECT_EQ(s_.stops.load(), c.started ? 1 : 0) << c.name;
  }
  // A stop that fails at the end is returned, logged and kept in the status.
  s_.Reset();
  s_.stop_err = Error::New("kivod did not exit");
  auto rt = Make();
  ASSERT_TRUE(rt->Start(Context::Background()));
  auto st = rt->Shutdown(false, [](const std::vector<std::string>&, std::chrono::seconds) {
    return kivo::Status(Fail(Error::New("update window stuck")));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "kivod did not exit");
  EXPECT_TRUE(Logged("close update role: update window stuck"));
  EXPECT_TRUE(Logged("stop service: kivod did not exit"));
  EXPECT_EQ(rt->Status()["service_stop_error"], "kivod did not exit");
}

TEST(EnableDesktopClipboard, ASessionWithoutAClipboardStillCountsAsEnabled) {
  struct Case {
    const char* name;
    api::testing::Reply reply;
    bool want_ok;
  };
  const Case cases[] = {
      {"enabled", api::testing::JsonReply(200, "{}"), true},
      {"no clipboard in this session",
       api::testing::JsonReply(501, R"({"error":"background clipboard is unavailable in this desktop session","reason":"clipboard_unsupported"})"),
       true},
      {"refused otherwise", api::testing::JsonReply(409, R"({"error":"busy","reason":"conflict"})"), false},
  };
  for (const Case& c : cases) {
    api::testing::TestServer server([&](const api::testing::RecordedRequest&) { return c.reply; });
    kivo::Status st = EnableDesktopClipboard(Context::Background(), server.path());
    EXPECT_EQ(st.has_value(), c.want_ok) << c.name;
    EXPECT_EQ(server.Last().Line(), "POST /v1/desktop/clipboard/enable") << c.name;
  }
}

// A caught fault goes to the service as a handled report of the role; when
// the service refuses it or is not there, it waits as a pending crash file.
TEST(ReportCaughtFaultTest, PostsTheReportOrKeepsItPending) {
  struct Case {
    const char* name;
    bool serve;
    int status;
    size_t want_pending;
  } cases[] = {
      {"taken", true, 204, 0},
      {"refused", true, 503, 1},
      {"no service", false, 0, 1},
  };
  for (const auto& c : cases) {
    fsutil::testing::TestDir profile;
    std::optional<api::testing::TestServer> server;
    std::string socket = profile / "absent.sock";
    if (c.serve) {
      server.emplace([&](const api::testing::RecordedRequest&) { return api::testing::EmptyReply(c.status); });
      socket = server->path();
    }
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    ReportCaughtFault(ctx, socket, profile.path(), "tray");
    cancel();
    if (server) {
      const auto req = server->Last();
      EXPECT_EQ(req.Line(), "POST /v1/diagnostics/exception") << c.name;
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << c.name << ": " << req.body;
      EXPECT_EQ(body.value("product", ""), "desktop") << c.name;
      EXPECT_EQ(body.value("process_role", ""), "tray") << c.name;
      EXPECT_EQ(body.value("type", ""), "runtime.Panic") << c.name;
      EXPECT_EQ(body.value("handled", false), true) << c.name;
    }
    EXPECT_EQ(observability::CountCrashFiles(profile / "logs"), c.want_pending) << c.name;
  }
}

}  // namespace
}  // namespace kivo::desktop

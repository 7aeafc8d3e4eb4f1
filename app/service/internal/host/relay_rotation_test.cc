// The rotation loop, the session-file watch and the reconcile decisions of
// the cloud relay controller, over a test session manager and a FakeClock.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/service/internal/host/cloud_relay.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::host {
namespace {

using fsutil::testing::TestDir;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The session file as other programs leave it (`file`), the manager's
// cached copy (`cached`), and what the cloud does with rotations.
class TestSessions final : public CloudSessionManager {
 public:
  std::optional<CloudSession> Current() override {
    base::MutexLock l(mu);
    return cached;
  }
  // Counts failed attempts too, and a failure leaves `cached` as it was. Only a successful call
  // brings `file` into view of Current().
  Result<std::optional<CloudSession>> Reload() override {
    base::MutexLock l(mu);
    ++reloads;
    if (fail_reload) return Fail(Error::New("cloud session file unreadable"));
    cached = file;
    return cached;
  }
  std::pair<std::optional<CloudSession>, bool> HandleRelayUnauthorized(const runtime::Context&,
                                                                        const std::string&) override {
    return {Current(), false};
  }
  bool HandleFleetRelayUnauthorized(const runtime::Context&, const std::string&, const std::string&) override {
    return false;
  }
  bool EnsureRelayCredential(const runtime::Context&, const std::string&, bool) override { return false; }
  Directory RelayDirectory(const runtime::Context&, bool) override { return {}; }
  Status EnsureDeviceCredential(const runtime::Context&) override {
    base::MutexLock l(mu);
    ++ensures;
    if (ensure_fails) return Fail(Error::New("cloud unreachable"));
    return Ok();
  }
  // The callback runs with `mu` held, so it works on the two references it is given and must not
  // call back into methods that lock.
  Rotation RotateIfDue(const runtime::Context&) override {
    base::MutexLock l(mu);
    ++rotations;
    if (rotate) return rotate(file, cached);
    return {cached, false, Ok()};
  }
  // Needs a session in `file`, which it dereferences unchecked. The session itself stays; only its
  // credentials go, and the cached copy follows at once.
  Status ClearDeviceCredential(const runtime::Context&) override {
    base::MutexLock l(mu);
    ++clears;
    file->credential.reset();
    file->relay_credentials.clear();
    cached = file;
    return Ok();
  }

  // Public so that tests can lock it around `file` and the counters while a loop or watch thread
  // is using them.
  base::Mutex mu;
  std::optional<CloudSession> file, cached;
  bool fail_reload = false, ensure_fails = false;
  // (file, cached) -> result; may change both.
  std::function<Rotation(std::optional<CloudSession>&, std::optional<CloudSession>&)> rotate;
  int reloads = 0, ensures = 0, rotations = 0, clears = 0;
};

// A time of 0 means none. `state` keeps its default, and the rotation tests depend on
// EffectiveState() reading such a session as active.
CloudSession Active(int64_t expires_ms, int64_t rotate_after_ms, std::string key = "cred") {
  CloudSession s;
  s.has_refresh_token = true;
  s.credential = DeviceCredential{std::move(key), "", expires_ms, rotate_after_ms};
  return s;
}

struct Fixture {
  // The default config names neither a relay URL nor a static key, which gives the official relay
  // with nothing to fall back on. Tests pass other text to get a configured relay or a key.
  explicit Fixture(const std::string& toml = "[sync.relay]\nenabled = true\n") {
    fsutil::testing::WriteFile(dir / "config.toml", toml);
    cfg = std::move(*localconfig::Manager::Open(dir / "config.toml"));
    sessions = std::make_shared<TestSessions>();
    CloudRelayController::Hooks h;
    // Passing the settings through ApplyRelayGuard lets the controller update its hold as a real
    // push would; tests read that through engine_relay_held(). The hooks capture `this`, so a
    // Fixture must stay where it was built.
    h.push_settings = [this]() -> Status {
      pushes++;
      engine::Settings s;
      s.sync.relay.enabled = cfg->Current().sync.relay.enabled;
      s.sync.relay.url = cfg->Current().sync.relay.url;
      ctl->ApplyRelayGuard(s);
      return Ok();
    };
    h.notify_relay_auth = [this] { notified++; };
    ctl = std::make_unique<CloudRelayController>(cfg.get(), sessions, h, clock);
  }
  int64_t now_ms() const { return clock.NowMs(); }
  // Changes only the file side. The next Reload moves it to `cached`, and the pass doing so sees a
  // changed credential and pushes.
  void SetSession(std::optional<CloudSession> s) {
    base::MutexLock l(sessions->mu);
    sessions->file = s;
  }
  TestDir dir;
  runtime::FakeClock clock;
  runtime::Context ctx = runtime::Context::BackgroundWithClock(clock);
  std::unique_ptr<localconfig::Manager> cfg;
  std::shared_ptr<TestSessions> sessions;
  // Declared after the clock, config and sessions so that it is destroyed before them; it was
  // given a raw config pointer and uses the clock.
  std::unique_ptr<CloudRelayController> ctl;
  std::atomic<int> pushes{0}, notified{0};
};

TEST(RelayRotation, NextDelay) {
  runtime::FakeClock clock;
  const auto now = clock.Now();
  const int64_t ms = clock.NowMs();
  localconfig::Config on = localconfig::Default();
  on.sync.enabled = true;
  on.sync.relay.enabled = true;
  const int64_t hour = 3'600'000;
  // `held` switches the wake at expiry off, so rows with true show the rotation time alone. In the
  // last row the expiry at 30 minutes beats the rotation at 60, plus the extra millisecond. With
  // both times past, the -20 ms is raised to the 100 ms minimum.
  struct Case {
    const char* name;
    std::optional<CloudSession> s;
    bool held;
    std::optional<runtime::Duration> want;
  } cases[] = {
      {"rotate-after one hour ahead, later expiry", Active(ms + 3 * hour, ms + hour), true, hours(1)},
      {"expiry one hour ahead only", Active(ms + hour, 0), true, minutes(59)},
      {"both in the past", Active(ms - 10, ms - 20), true, milliseconds(100)},
      {"no expiry, no rotate-after", Active(0, 0), true, std::nullopt},
      {"no session", std::nullopt, false, std::nullopt},
      {"expiry before rotation, relay not held", Active(ms + 30 * 60'000, ms + hour), false,
       minutes(30) + milliseconds(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextRotationDelay(c.s, {}, std::nullopt, true, on, c.held, now), c.want) << c.name;
  }
  // A back-off with a retry time wins, never below 100 ms.
  EXPECT_EQ(NextRotationDelay(Active(ms + hour, 0), milliseconds(500), now + seconds(2), true, on, true, now),
            seconds(2));
  // The retry time lies 2 s back, so the difference is negative and the minimum applies.
  EXPECT_EQ(NextRotationDelay(Active(ms + hour, 0), milliseconds(500), now - seconds(2), true, on, true, now),
            milliseconds(100));
  // Not official, or the relay switched off: no rotation to wait for.
  EXPECT_EQ(NextRotationDelay(Active(ms + hour, 0), {}, std::nullopt, false, on, true, now), std::nullopt);
  localconfig::Config off = on;
  off.sync.relay.enabled = false;
  EXPECT_EQ(NextRotationDelay(Active(ms + hour, 0), {}, std::nullopt, true, off, true, now), std::nullopt);
}

TEST(RelayRotation, CredChanged) {
  CloudSession a = Active(0, 0, "k1");
  CloudSession other_key = Active(0, 0, "k2");
  // Keeps the key of `a` and moves only the relay address, so a true result must come from
  // comparing origins.
  CloudSession moved = a;
  moved.credential->relay_url = "https://eu.relay.example";
  CloudSession reauth = a;
  reauth.state = "reauth_required";
  CloudSession later = a;
  later.credential->expires_at_ms = 99;  // not something the engine's relay depends on
  EXPECT_FALSE(CredChanged(std::nullopt, std::nullopt));
  EXPECT_TRUE(CredChanged(std::nullopt, a));
  EXPECT_TRUE(CredChanged(a, std::nullopt));
  EXPECT_TRUE(CredChanged(a, other_key));
  EXPECT_TRUE(CredChanged(a, moved));
  EXPECT_TRUE(CredChanged(a, reauth));
  EXPECT_FALSE(CredChanged(a, later));
}

// Each round makes one failing attempt, checks a pass halfway through the wait, then steps to the
// retry time. The twelve waits add up to 1,111.5 s, well inside the hour of validity, so the
// expiry never shortens one.
TEST(RelayRotation, FailedRotationsBackOffUpTo300Seconds) {
  Fixture f;
  const int64_t expires = f.now_ms() + 3'600'000;
  // One millisecond overdue, so the first pass already attempts a rotation.
  f.SetSession(Active(expires, f.now_ms() - 1));  // due now
  f.sessions->rotate = [](std::optional<CloudSession>&, std::optional<CloudSession>& cached) {
    return CloudSessionManager::Rotation{cached, false, Fail(Error::New("cloud unreachable"))};
  };
  auto st = f.ctl->NewLoopState();
  std::vector<runtime::Duration> delays;
  for (int i = 0; i < 12; ++i) {
    auto d = f.ctl->RotationPass(f.ctx, st);
    ASSERT_TRUE(d);
    delays.push_back(*d);
    // The clock does not move during a pass, so the retry time is exactly one back-off ahead.
    EXPECT_EQ(st.retry_at, f.clock.Now() + st.backoff);
    // A pass before the retry time waits and asks nothing of the cloud.
    int before = f.sessions->rotations;
    f.clock.Advance(*d / 2);
    // Halfway through, the delay is what remains of the same wait: after 500 ms and a step of 250
    // ms the pass returns 250 ms and leaves the back-off alone.
    EXPECT_EQ(f.ctl->RotationPass(f.ctx, st), *d - *d / 2);
    EXPECT_EQ(f.sessions->rotations, before);
    // Lands exactly on the retry time. The pass waits only while `now` is earlier, so at equality
    // it tries again.
    f.clock.Advance(*d - *d / 2);
  }
  std::vector<runtime::Duration> want = {milliseconds(500), seconds(1),  seconds(2),   seconds(4),
                                         seconds(8),        seconds(16), seconds(32),  seconds(64),
                                         seconds(128),      seconds(256), seconds(300), seconds(300)};
  EXPECT_EQ(delays, want);
  EXPECT_EQ(f.sessions->rotations, 12);

  // A success ends the back-off and pushes the new key.
  f.sessions->rotate = [](std::optional<CloudSession>& file, std::optional<CloudSession>& cached) {
    file->credential->credential = "fresh";
    // Without a rotate-after time the next due time comes from the expiry, which the last check of
    // this test relies on.
    file->credential->rotate_after_ms = 0;
    cached = file;
    return CloudSessionManager::Rotation{cached, true, Ok()};
  };
  int pushes = f.pushes;
  auto d = f.ctl->RotationPass(f.ctx, st);
  EXPECT_EQ(st.backoff, runtime::Duration::zero());
  EXPECT_FALSE(st.retry_at);
  EXPECT_GT(f.pushes, pushes);
  // 3,600 s of validity less the 1,111.5 s already waited and the 60 s margin leaves 2,428.5 s.
  EXPECT_EQ(d, milliseconds(expires - 60'000 - f.now_ms())) << "the next rotation is due a minute before expiry";
}

TEST(RelayRotation, RotationEndingInReauthSwitchesTheOfficialRelayOff) {
  Fixture f;
  f.SetSession(Active(f.now_ms() + 3'600'000, f.now_ms() - 1));
  // Fails and changes the state together. The failure alone would start a back-off; the state
  // makes the pass give up and switch the relay off.
  f.sessions->rotate = [](std::optional<CloudSession>& file, std::optional<CloudSession>& cached) {
    file->state = "reauth_required";
    cached = file;
    return CloudSessionManager::Rotation{cached, false, Fail(Error::New("refresh token revoked"))};
  };
  auto st = f.ctl->NewLoopState();
  (void)f.ctl->RotationPass(f.ctx, st);
  EXPECT_FALSE(f.cfg->Current().sync.relay.enabled);
  // Reads the file itself, since the switch-off has to reach the disk and not just the manager's
  // copy.
  EXPECT_NE(fsutil::testing::ReadFile(f.dir / "config.toml").find("enabled = false"), std::string::npos);
  EXPECT_EQ(st.backoff, runtime::Duration::zero());
  EXPECT_GE(f.pushes, 1) << "the switched-off relay reaches the engine";

  // With a static key the file is left alone.
  Fixture keyed("[sync.relay]\nenabled = true\naccess_key = \"k\"\n");
  keyed.SetSession(Active(keyed.now_ms() + 3'600'000, keyed.now_ms() - 1));
  // The callback captures nothing, so it can be shared between fixtures; it works on the session
  // of whichever one calls it.
  keyed.sessions->rotate = f.sessions->rotate;
  auto st2 = keyed.ctl->NewLoopState();
  (void)keyed.ctl->RotationPass(keyed.ctx, st2);
  EXPECT_TRUE(keyed.cfg->Current().sync.relay.enabled);
}

TEST(RelayRotation, ConfiguredRelayClearsCloudCredentialsAndPushes) {
  Fixture f("[sync.relay]\nenabled = true\nurl = \"https://relay.mine.example\"\n");
  CloudSession s = Active(0, 0);
  // A second kind of credential: the pass clears when either the device credential or an entry in
  // this map remains.
  s.relay_credentials["https://relay.kivo.app"] = DeviceCredential{"fleet", "", 0, 0};
  f.SetSession(s);
  auto st = f.ctl->NewLoopState();
  (void)f.ctl->RotationPass(f.ctx, st);
  EXPECT_EQ(f.sessions->clears, 1);
  EXPECT_GE(f.pushes, 1);
  // Nothing left to clear: the next pass leaves the cloud alone.
  (void)f.ctl->RotationPass(f.ctx, st);
  // Both kinds are gone after the first pass, so the condition for clearing no longer holds.
  EXPECT_EQ(f.sessions->clears, 1);
}

TEST(RelayRotation, ExpiryWhileNotHeldWakesAndHoldsTheRelay) {
  Fixture f;
  // Rotation is an hour away and expiry only ten seconds, so the delay must come from the expiry
  // wake.
  f.SetSession(Active(f.now_ms() + 10'000, f.now_ms() + 3'600'000));
  auto st = f.ctl->NewLoopState();
  auto d = f.ctl->RotationPass(f.ctx, st);  // first sight of the session: push, not held
  EXPECT_FALSE(f.ctl->engine_relay_held());
  EXPECT_EQ(d, seconds(10) + milliseconds(1));
  f.clock.Advance(*d);
  int pushes = f.pushes, notified = f.notified;
  (void)f.ctl->RotationPass(f.ctx, st);
  // The reload returns the same session and nothing rotates, so this one push comes from comparing
  // the hold and the URL with what the engine has.
  EXPECT_EQ(f.pushes, pushes + 1);
  EXPECT_TRUE(f.ctl->engine_relay_held());
  EXPECT_EQ(f.notified, notified) << "a held relay is not told about keys";
}

// No session has been cached yet. Treated as a sign-out, that would switch the official relay off,
// so the test expects the relay still enabled, no push and no timer.
TEST(RelayRotation, UnreadableSessionDecidesNothing) {
  Fixture f;
  f.sessions->fail_reload = true;
  auto st = f.ctl->NewLoopState();
  EXPECT_EQ(f.ctl->RotationPass(f.ctx, st), std::nullopt);
  EXPECT_TRUE(f.cfg->Current().sync.relay.enabled);
  EXPECT_EQ(f.pushes, 0);
}

TEST(RelayRotation, ReconcileEnsuresOrClearsCredentials) {
  Fixture f;
  f.SetSession(Active(f.now_ms() + 3'600'000, f.now_ms() - 1));
  f.sessions->ensure_fails = true;
  f.ctl->ReconcileSync(true);
  EXPECT_EQ(f.sessions->ensures, 1);
  // Taking the time also removes it from the controller, which is why the test sets it again
  // before running a pass.
  EXPECT_EQ(f.ctl->TakePendingRetryAt(), f.clock.Now() + milliseconds(500));
  // The loop takes the requested retry time with a 500 ms back-off.
  f.ctl->SetPendingRetryAt(f.clock.Now() + milliseconds(500));
  // The session must already be the cached one here: a pass that sees a changed credential drops
  // the pending retry time.
  auto st = f.ctl->NewLoopState();
  auto d = f.ctl->RotationPass(f.ctx, st);
  EXPECT_EQ(st.backoff, milliseconds(500));
  EXPECT_EQ(d, milliseconds(500));
  // The credential is overdue, yet the pass holds back until the retry time it took over.
  EXPECT_EQ(f.sessions->rotations, 0);
  f.sessions->ensure_fails = false;
  f.ctl->ReconcileSync(true);
  EXPECT_EQ(f.ctl->TakePendingRetryAt(), std::nullopt);

  Fixture mine("[sync.relay]\nenabled = true\nurl = \"https://relay.mine.example\"\n");
  mine.SetSession(Active(0, 0));
  // Set beforehand to show that reconciling with a configured relay drops a waiting retry as well
  // as the credentials.
  mine.ctl->SetPendingRetryAt(mine.clock.Now());
  mine.ctl->ReconcileSync(false);
  EXPECT_EQ(mine.sessions->clears, 1);
  EXPECT_EQ(mine.ctl->TakePendingRetryAt(), std::nullopt);
}

TEST(RelayRotation, LoopRunsOnTimerAndWakeUntilCancelled) {
  Fixture f;
  f.SetSession(Active(f.now_ms() + 3'600'000, f.now_ms() + 600'000));
  f.sessions->rotate = [](std::optional<CloudSession>& file, std::optional<CloudSession>& cached) {
    file->credential->credential = "rotated";
    file->credential->rotate_after_ms = 0;
    cached = file;
    return CloudSessionManager::Rotation{cached, true, Ok()};
  };
  // The loop thread changes the counters and the session under `mu`, so the test reads them under
  // the same lock.
  auto locked = [&f](auto read) {
    base::MutexLock l(f.sessions->mu);
    return read();
  };
  auto [ctx, cancel] = runtime::Context::WithCancel(f.ctx);
  // Takes its own copy of the context but refers to the fixture, so the thread has to be joined
  // before the fixture is destroyed.
  std::thread loop([&, c = ctx] { f.ctl->RunRotationLoop(c); });
  auto wait_for = [](auto cond) { return base::testing::WaitUntil(cond, seconds(30)); };  // against a hung loop
  // Time moves only while the loop sleeps on its armed timer: a step taken
  // during a pass would shift the timer that pass arms.
  auto asleep = [&] { return f.ctl->RotationLoopAsleep() && f.clock.PendingTimers() > 0; };
  // The first pass arms the timer for the rotation ten minutes ahead; a
  // wake-up signal runs a pass at once.
  ASSERT_TRUE(wait_for(asleep));
  // Read while the loop sleeps, so a higher count later can only come from the pass the nudge
  // starts.
  const int first = locked([&] { return f.sessions->reloads; });
  f.ctl->Nudge();
  ASSERT_TRUE(wait_for([&] { return locked([&] { return f.sessions->reloads > first; }); }));
  EXPECT_EQ(locked([&] { return f.sessions->rotations; }), 0);
  // Minute by minute up to 20 minutes: the rotation happens once, when it
  // is due, and not a minute before.
  for (int minute = 1; minute <= 20; ++minute) {
    ASSERT_TRUE(wait_for(asleep)) << minute;
    // The check precedes the step, so round `minute` sees minute - 1 minutes elapsed. Round 11 is
    // the first after the full ten. The rotated credential is next due at 59 minutes, beyond the
    // 20 covered here.
    EXPECT_EQ(locked([&] { return f.sessions->rotations; }), minute <= 10 ? 0 : 1) << minute;
    f.clock.Advance(minutes(1));
  }
  ASSERT_TRUE(wait_for(asleep));
  EXPECT_EQ(locked([&] { return f.sessions->rotations; }), 1);
  cancel();
  loop.join();
  EXPECT_EQ(locked([&] { return f.sessions->file->credential->credential; }), "rotated");
}

TEST(RelaySessionWatch, SignInAndOutReachTheServiceAfterTheDebounce) {
  Fixture f;
  auto [ctx, cancel] = runtime::Context::WithCancel(f.ctx);
  std::atomic<bool> watching{false};
  std::thread watch([&, c = ctx] { f.ctl->WatchSessionFile(c, f.dir.path(), [&] { watching = true; }); });
  auto wait_for = [](auto cond) { return base::testing::WaitUntil(cond, seconds(30)); };  // against a hung watch
  // Writes made before the watch is in place could go unnoticed, so nothing is written until it
  // reports ready.
  ASSERT_TRUE(wait_for([&] { return watching.load(); }));
  // Another file of the directory is not the session.
  fsutil::testing::WriteFile(f.dir / "other.json", "{}");
  // Sign-in: the session file appears.
  f.SetSession(Active(0, 0));
  // The text is irrelevant, because the test manager reloads from `file`. The write is just the
  // trigger, so the session has to be set before it.
  fsutil::testing::WriteFile(f.dir / "cloud-session.json", "{}");
  ASSERT_TRUE(wait_for([&] { return f.clock.PendingTimers() > 0; }));
  f.clock.Advance(milliseconds(99));
  EXPECT_EQ(f.pushes, 0) << "nothing before 100 ms";
  // The write's events may still be arriving (each restarts the 100 ms):
  // step the clock until the one reload has run.
  auto settle = [&](auto done) {
    // At most 1,000 steps, one second of fake time, so a missing reload fails the test instead of
    // hanging it. Yielding gives the watch thread a chance to run between steps.
    for (int step = 0; step < 1000 && !done(); ++step) {
      f.clock.Advance(milliseconds(1));
      std::this_thread::yield();
    }
    return done();
  };
  ASSERT_TRUE(settle([&] { return f.pushes.load() >= 1; }));
  EXPECT_EQ(f.pushes, 1);
  EXPECT_EQ(f.notified, 1);
  // No rotation loop runs in this test, so the wake-up left by SessionFileChanged is still there
  // to take.
  EXPECT_TRUE(f.ctl->TakeWake());
  EXPECT_TRUE(f.cfg->Current().sync.relay.enabled);

  // Sign-out without a static key: the official relay is switched off.
  f.SetSession(std::nullopt);
  fsutil::testing::WriteFile(f.dir / "cloud-session.json", "");
  ASSERT_TRUE(wait_for([&] { return f.clock.PendingTimers() > 0; }));
  // SessionFileChanged switches the config off before it pushes, so the config alone could look
  // finished while the second push is still to come.
  ASSERT_TRUE(settle([&] { return !f.cfg->Current().sync.relay.enabled && f.pushes.load() >= 2; }));
  cancel();
  watch.join();
}

}  // namespace
}  // namespace kivo::host

// The helper's start-up attempts over a recording measurement: when one
// begins, how the main window's reports move and end it, and that every
// attempt ends exactly once.
#include "app/desktop/cmd/kivo-desktop/startup_telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <cstdlib>
#include <thread>

#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/startuptrace/journal.h"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;

struct Log {
  base::Mutex mu;
  std::vector<std::string> events GUARDED_BY(mu);
  void Add(std::string e) {
    base::MutexLock l(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> All() {
    base::MutexLock l(mu);
    return events;
  }
};

class RecordingAttempt final : public StartupAttempt {
 public:
  explicit RecordingAttempt(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void Phase(const std::string& s) override { log_->Add("phase " + s); }
  void Kind(const std::string& k) override { log_->Add("kind " + k); }
  void Service(const std::string& k) override { log_->Add("service " + k); }
  void Finish(const std::optional<Error>& e) override { log_->Add(e ? "finish " + e->Text() : "finish ok"); }
  void Interrupt() override { log_->Add("interrupt"); }
  void Discard() override { log_->Add("discard"); }
  runtime::Signal& Done() override { return done_; }

 private:
  std::shared_ptr<Log> log_;
  runtime::Signal done_;
};

class StartupTelemetryTest : public ::testing::Test {
 protected:
  StartupTracker tracker_{"/profile", [this](const std::string&, const std::string& platform, const std::string& version,
                                              std::chrono::nanoseconds elapsed, PermissionCheck allowed) {
                            EXPECT_EQ(platform, "desktop");
                            EXPECT_EQ(version, "2.4.0");
                            EXPECT_TRUE(allowed != nullptr);
                            ++begun_;
                            last_elapsed_ = elapsed;
                            return std::make_unique<RecordingAttempt>(log_);
                          }};
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  int begun_ = 0;
  std::chrono::nanoseconds last_elapsed_{0};
};

TEST_F(StartupTelemetryTest, WhenAnAttemptBegins) {
  EXPECT_EQ(tracker_.Begin(0ns, true), nullptr) << "telemetry off at the launcher";
  EXPECT_EQ(tracker_.Begin(61s, true), nullptr);
  EXPECT_EQ(tracker_.Begin(2s, false), nullptr) << "telemetry off here";
  EXPECT_EQ(begun_, 0);
  auto first = tracker_.Begin(60s, true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(last_elapsed_, 60s);
  EXPECT_EQ(first->token.size(), 26u);
  EXPECT_EQ(first->token.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_EQ(tracker_.Begin(1ns, true), nullptr) << "the running attempt keeps measuring";
  EXPECT_EQ(tracker_.Current(first->token), first);
  EXPECT_EQ(tracker_.Current("other"), nullptr);
  EXPECT_EQ(log_->All(), std::vector<std::string>{"phase tray"});
  // The service kind is recorded once, whoever reports it first.
  first->ServiceReady(true);
  first->ServiceReady(false);
  EXPECT_EQ(log_->All(), (std::vector<std::string>{"phase tray", "service reused"}));
}

TEST_F(StartupTelemetryTest, TheWindowsReportsMoveAndEndTheAttemptOnce) {
  auto rec = tracker_.Begin(1s, true);
  ASSERT_NE(rec, nullptr);
  const std::string t = rec->token;
  tracker_.Update(nlohmann::json{{"token", t}, {"kind", "setup"}});
  tracker_.Update(nlohmann::json{{"token", t}, {"stage", "history"}});
  tracker_.Update(nlohmann::json{{"token", t}, {"stage", "history"}});
  tracker_.Update(nlohmann::json{{"token", "someone else"}, {"result", "ready"}});
  tracker_.Update(nlohmann::json{{"token", t}, {"result", 7}});  // does not decode
  tracker_.Update(nlohmann::json::array());
  tracker_.Update(nlohmann::json{{"token", t}, {"result", "later"}});  // leaves it running
  EXPECT_FALSE(rec->done.Fired());
  tracker_.Update(nlohmann::json{{"token", t}, {"result", "ready"}});
  tracker_.Update(nlohmann::json{{"token", t}, {"result", "ready"}});
  EXPECT_TRUE(rec->done.Fired());
  EXPECT_EQ(log_->All(), (std::vector<std::string>{"phase tray", "kind setup", "phase history", "phase history",
                                                   "finish ok"}));
  EXPECT_EQ(tracker_.Current(t), nullptr);
  // A new attempt may begin, and ends by its own results.
  for (auto [result, want] : {std::pair{"failed", "finish desktop startup failed"},
                              std::pair{"timeout", "finish context deadline exceeded"}}) {
    auto next = tracker_.Begin(1s, true);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next->token, t);
    tracker_.Update(nlohmann::json{{"token", next->token}, {"result", result}});
    EXPECT_EQ(log_->All().back(), want);
  }
}

TEST_F(StartupTelemetryTest, AWindowThatDiesFirstInterruptsTheAttempt) {
  auto rec = tracker_.Begin(1s, true);
  ASSERT_NE(rec, nullptr);
  // As the helper wires it: the window's exit ends the watch's context.
  std::atomic<bool> exited{false};
  std::atomic<int> looks{0};
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread watch([&] {
    tracker_.Watch(ctx, rec, [&] {
      ++looks;
      return exited.load();
    });
  });
  // Nothing happens for a while: the watch sleeps instead of looking.
  std::this_thread::sleep_for(2500ms);
  EXPECT_LE(looks.load(), 1);
  exited.store(true);
  cancel();
  watch.join();
  EXPECT_TRUE(rec->done.Fired());
  EXPECT_EQ(log_->All().back(), "interrupt");
  // A report after the end matches nothing.
  tracker_.Update(nlohmann::json{{"token", rec->token}, {"result", "ready"}});
  EXPECT_EQ(log_->All().back(), "interrupt");
  // A watch of an attempt that ended otherwise does nothing.
  auto other = tracker_.Begin(1s, true);
  tracker_.End(other, [](StartupAttempt& a) { a.Discard(); });
  tracker_.Watch(runtime::Context::Background(), other, [] { return true; });
  EXPECT_EQ(log_->All().back(), "discard");
  // A watch whose context ends (the helper going) leaves a running
  // attempt to its owner.
  auto third = tracker_.Begin(1s, true);
  ASSERT_NE(third, nullptr);
  auto [gone, end] = runtime::Context::WithCancel(runtime::Context::Background());
  end();
  tracker_.Watch(gone, third, [] { return false; });
  EXPECT_FALSE(third->done.Fired());
  EXPECT_EQ(tracker_.Current(third->token), third);
}

TEST(StartupPermission, ReadsTheConfigurationFileEachTime) {
  fsutil::testing::TestDir dir;
  auto allowed = DesktopStartupPermission(dir.path());
  EXPECT_FALSE(allowed()) << "no file";
  fsutil::testing::WriteFile(dir / "config.toml", "[telemetry]\nenabled = true\n[telemetry.metrics]\nenabled = true\n");
  EXPECT_TRUE(allowed());
  fsutil::testing::WriteFile(dir / "config.toml", "[telemetry]\nenabled = true\n[telemetry.metrics]\nenabled = false\n");
  EXPECT_FALSE(allowed());
  fsutil::testing::WriteFile(dir / "config.toml", "[telemetry\n");
  EXPECT_FALSE(allowed()) << "an invalid file";
  EXPECT_EQ(DesktopStartupKind(true, false, ""), "migration");
  EXPECT_EQ(DesktopStartupKind(false, true, "other-device"), "migration");
  EXPECT_EQ(DesktopStartupKind(false, true, ""), "setup");
  EXPECT_EQ(DesktopStartupKind(false, false, ""), "normal");
  EXPECT_EQ(StartupElapsed(StartupRequest(1500ms)), 1500ms);
  EXPECT_EQ(StartupElapsed(nullptr), 0ns);
}

// The main window's reports reach the helper in order under the token,
// the kind first when it is not "normal"; the task ends with the first
// report that carries a result, and reports queued behind a helper that
// does not answer are dropped past three, never waited for.
TEST(StartupClient, ReportsGoInOrderAndEndWithTheFirstResult) {
  EXPECT_EQ(StartupClient::Start(runtime::Context::Background(), "", "setup", [](auto&, auto&) {}), nullptr)
      << "no token, no client";
  struct Sent {
    base::Mutex mu;
    base::CondVar cv;
    std::vector<nlohmann::json> got GUARDED_BY(mu);
    bool hold GUARDED_BY(mu) = false;
  };
  auto sent = std::make_shared<Sent>();
  auto send = [sent](const runtime::Context& c, const nlohmann::json& report) {
    EXPECT_TRUE(c.Deadline().has_value()) << "each report is bounded";
    base::MutexLock l(sent->mu);
    sent->got.push_back(report);
    sent->cv.SignalAll();
    while (sent->hold && !c.Done()) sent->cv.WaitFor(sent->mu, 10ms);
  };
  auto delivered = [&sent](size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    base::MutexLock l(sent->mu);
    while (sent->got.size() < n && std::chrono::steady_clock::now() < until) sent->cv.WaitFor(sent->mu, 10ms);
    return sent->got;
  };
  auto reset = [&sent](bool hold) {
    base::MutexLock l(sent->mu);
    sent->got.clear();
    sent->hold = hold;
    sent->cv.SignalAll();
  };
  using J = nlohmann::json;
  {
    auto c = StartupClient::Start(runtime::Context::Background(), "tok", "setup", send);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->token(), "tok");
    c->Stage("history");
    c->Result("ready");
    c->Result("ready");  // after the end: never sent
    EXPECT_EQ(delivered(3), (std::vector<J>{J{{"token", "tok"}, {"kind", "setup"}},
                                            J{{"token", "tok"}, {"stage", "history"}},
                                            J{{"token", "tok"}, {"result", "ready"}}}));
  }
  EXPECT_EQ(delivered(0).size(), 3u) << "nothing after the first result";
  // A normal start sends no kind; a failure says what kind it was.
  struct FailCase {
    Error err;
    const char* result;  // nullptr: nothing sent
  };
  const FailCase failures[] = {{Error::Of(runtime::kDeadlineExceeded), "timeout"},
                               {Error::New("helper refused"), "failed"},
                               {Error::Of(runtime::kCanceled), nullptr}};
  for (const auto& f : failures) {
    reset(false);
    {
      auto c = StartupClient::Start(runtime::Context::Background(), "t2", "normal", send);
      c->Failed(f.err);
      if (f.result != nullptr) delivered(1);
    }
    if (f.result != nullptr) {
      EXPECT_EQ(delivered(0), (std::vector<J>{J{{"token", "t2"}, {"result", f.result}}})) << f.err.Text();
    } else {
      EXPECT_TRUE(delivered(0).empty()) << "a cancelled start is not reported";
    }
  }
  // A helper that does not answer: the first report waits for it, three
  // more queue behind it and the rest are dropped.
  reset(true);
  {
    auto c = StartupClient::Start(runtime::Context::Background(), "t3", "migration", send);
    ASSERT_EQ(delivered(1).size(), 1u);
    for (int i = 0; i < 5; ++i) c->Stage("history");
    {
      base::MutexLock l(sent->mu);
      sent->hold = false;
      sent->cv.SignalAll();
    }
    EXPECT_EQ(delivered(4).size(), 4u);
  }
  EXPECT_EQ(delivered(0), (std::vector<J>{J{{"token", "t3"}, {"kind", "migration"}},
                                          J{{"token", "t3"}, {"stage", "history"}},
                                          J{{"token", "t3"}, {"stage", "history"}},
                                          J{{"token", "t3"}, {"stage", "history"}}}));
  // Dropping the client does not wait for a helper that does not answer.
  reset(true);
  const auto start = std::chrono::steady_clock::now();
  {
    auto c = StartupClient::Start(runtime::Context::Background(), "t4", "setup", send);
    ASSERT_EQ(delivered(1).size(), 1u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "its 1 s bound is not what ended the wait";
  // A role whose context has ended sends nothing.
  reset(false);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  auto c = StartupClient::Start(ctx, "t5", "setup", send);
  c->Result("ready");
  c.reset();
  EXPECT_TRUE(delivered(0).empty());
}

// The start-up token is the process's alone: taken once, and gone from the
// environment its children inherit.
TEST(StartupClient, TheTokenLeavesTheEnvironment) {
  ::setenv("KIVO_DESKTOP_STARTUP_TOKEN", "abc", 1);
  EXPECT_EQ(TakeStartupToken(), "abc");
  EXPECT_EQ(std::getenv("KIVO_DESKTOP_STARTUP_TOKEN"), nullptr);
  EXPECT_EQ(TakeStartupToken(), "");
}

}  // namespace
}  // namespace kivo::desktop

namespace kivo::desktop {
namespace {

// An attempt whose journal task finishes on a thread of its own a moment
// after the attempt is finished; the thread outlives the attempt (the
// caller drops it at once), so `journals` joins it.
class JournalingAttempt final : public StartupAttempt {
 public:
  JournalingAttempt(std::shared_ptr<Log> log, std::vector<std::thread>* journals)
      : log_(std::move(log)), journals_(journals) {}
  void Phase(const std::string& s) override { log_->Add("phase " + s); }
  void Kind(const std::string& k) override { log_->Add("kind " + k); }
  void Service(const std::string& k) override { log_->Add("service " + k); }
  void Finish(const std::optional<Error>& e) override {
    log_->Add(e ? "finish " + e->Text() : "finish ok");
    if (journals_ == nullptr) return;  // a journal that never finishes
    journals_->emplace_back([log = log_, done = done_] {
      std::this_thread::sleep_for(10ms);  // the journal's write, well inside the launcher's 100 ms
      log->Add("journaled");
      done->Fire();
    });
  }
  void Interrupt() override { log_->Add("interrupt"); }
  void Discard() override { log_->Add("discard"); }
  runtime::Signal& Done() override { return *done_; }

 private:
  std::shared_ptr<Log> log_;
  std::vector<std::thread>* journals_;
  std::shared_ptr<runtime::Signal> done_ = std::make_shared<runtime::Signal>();
};

TEST(RecordTrayLaunchFailure, AnAttemptOfTheSetupKindEndsWithTheLaunchError) {
  struct Case {
    bool migration_pending, setup_required;
    const char* source;
    std::string kind;
  } cases[] = {
      {false, false, "", "normal"},
      {false, true, "", "setup"},
      {false, true, "backup", "migration"},
      {true, false, "", "migration"},
  };
  for (const Case& c : cases) {
    const StartupSetup setup{c.migration_pending, c.setup_required, c.source};
    auto log = std::make_shared<Log>();
    std::vector<std::thread> journals;
    std::chrono::nanoseconds seen{0};
    RecordTrayLaunchFailure("/profile", setup, 1500ms, Error::New("cannot start the helper"),
                            [&](const std::string& profile, const std::string& platform, const std::string& version,
                                std::chrono::nanoseconds elapsed, PermissionCheck allowed) {
                              EXPECT_EQ(profile, "/profile");
                              EXPECT_EQ(platform, "desktop");
                              EXPECT_EQ(version, "2.4.0");
                              EXPECT_TRUE(allowed != nullptr);
                              seen = elapsed;
                              return std::make_unique<JournalingAttempt>(log, &journals);
                            });
    EXPECT_EQ(seen, 1500ms);
    // The record has reached the disk before the launcher may exit.
    EXPECT_EQ(log->All(), (std::vector<std::string>{"phase tray", "kind " + c.kind, "finish cannot start the helper",
                                                    "journaled"}))
        << c.kind;
    for (auto& t : journals) t.join();
  }
}

TEST(RecordTrayLaunchFailure, DeclinedOrStuckJournalsDoNotHoldTheLauncher) {
  int begun = 0;
  RecordTrayLaunchFailure("/profile", {}, 1s, Error::New("x"),
                          [&](const std::string&, const std::string&, const std::string&, std::chrono::nanoseconds,
                              PermissionCheck) -> std::unique_ptr<StartupAttempt> {
                            ++begun;
                            return nullptr;
                          });
  EXPECT_EQ(begun, 1);
  // A journal that never finishes: the launcher gives up on it.
  auto log = std::make_shared<Log>();
  RecordTrayLaunchFailure("/profile", {}, 1s, Error::New("x"),
                          [&](const std::string&, const std::string&, const std::string&, std::chrono::nanoseconds,
                              PermissionCheck) { return std::make_unique<JournalingAttempt>(log, nullptr); });
  EXPECT_EQ(log->All(), (std::vector<std::string>{"phase tray", "kind normal", "finish x"}));
}

// The helper's and the launcher's attempts over the real journal: what the
// service's metrics export later collects from the profile.
TEST(StartupJournal, TheHelpersAttemptsReachTheProfilesJournal) {
  constexpr const char* kAllowed = "[telemetry]\nenabled = true\n[telemetry.metrics]\nenabled = true\n";
  constexpr const char* kMetricsOff = "[telemetry]\nenabled = true\n[telemetry.metrics]\nenabled = false\n";
  struct Case {
    const char* name;
    const char* config;
    bool launch_failure;  // the launcher could not start the helper
    const char* result;   // empty: nothing journalled
    const char* code;
    const char* phase;
    const char* service;
  };
  const Case cases[] = {
      {"window ready", kAllowed, false, "succeeded", "", "history", "cold"},
      {"helper not started", kAllowed, true, "failed", "unavailable", "tray", "unknown"},
      {"metrics off", kMetricsOff, false, "", "", "", ""},
      {"no configuration", nullptr, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    fsutil::testing::TestDir dir;
    if (c.config) fsutil::testing::WriteFile(dir / "config.toml", c.config);
    if (c.launch_failure) {
      RecordTrayLaunchFailure(dir.path(), {}, 1500ms, Error::New("cannot start the helper"), BeginStartupJournal);
    } else {
      StartupTracker tracker(dir.path(), BeginStartupJournal);
      auto rec = tracker.Begin(1500ms, true);
      ASSERT_NE(rec, nullptr) << c.name << ": the journal takes the attempt; admission is its own";
      rec->ServiceReady(false);
      tracker.Update({{"token", rec->token}, {"stage", "history"}, {"result", "ready"}, {"kind", ""}});
      EXPECT_TRUE(rec->done.Fired()) << c.name;
      EXPECT_TRUE(rec->attempt->Done().WaitFor(10s)) << c.name << ": the journal task ends";
    }
    auto got = startuptrace::CollectStartup(dir.path(), "desktop");
    if (*c.result == 0) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].product, "desktop") << c.name;
    EXPECT_EQ(got[0].version, "2.4.0") << c.name;
    EXPECT_EQ(got[0].kind, "normal") << c.name;
    EXPECT_EQ(got[0].result, c.result) << c.name;
    EXPECT_EQ(got[0].code, c.code) << c.name;
    EXPECT_EQ(got[0].phase, c.phase) << c.name;
    EXPECT_EQ(got[0].service, c.service) << c.name;
    EXPECT_GE(got[0].duration_ms, 1500) << c.name << ": counted from the launch's start";
    ASSERT_FALSE(got[0].stages.empty()) << c.name;
    EXPECT_EQ(got[0].stages.front().phase, "tray") << c.name;
  }
  // Outside the journal's range, the attempt is declined outright.
  fsutil::testing::TestDir dir;
  EXPECT_EQ(BeginStartupJournal(dir.path(), "desktop", "2.4.0", 25h, [] { return true; }), nullptr);
  EXPECT_EQ(BeginStartupJournal(dir.path(), "toaster", "2.4.0", 1s, [] { return true; }), nullptr);
}

// The helper lets go of an attempt as soon as it has ended it; how it
// ended must reach the journal all the same, or the next launch would
// count a finished start as interrupted (and a discarded one at all).
TEST(StartupJournal, AnAttemptLetGoRightAfterItsEndKeepsHowItEnded) {
  constexpr const char* kAllowed = "[telemetry]\nenabled = true\n[telemetry.metrics]\nenabled = true\n";
  struct Case {
    const char* name;
    std::function<void(StartupTracker&, const std::shared_ptr<DesktopStartup>&)> end;
    const char* result;  // empty: nothing left in the journal
  };
  const Case cases[] = {
      {"ready", [](StartupTracker& t, const auto& rec) { t.Update({{"token", rec->token}, {"result", "ready"}}); },
       "succeeded"},
      {"failed", [](StartupTracker& t, const auto& rec) { t.Update({{"token", rec->token}, {"result", "failed"}}); },
       "failed"},
      {"window died", [](StartupTracker& t, const auto& rec) { t.Watch(runtime::Context::Background(), rec, [] { return true; }); },
       "interrupted"},
      {"discarded", [](StartupTracker& t, const auto& rec) { t.End(rec, [](StartupAttempt& a) { a.Discard(); }); }, ""},
  };
  for (const auto& c : cases) {
    fsutil::testing::TestDir dir;
    fsutil::testing::WriteFile(dir / "config.toml", kAllowed);
    {
      // A journal slower than the helper (each write first asks the
      // configuration file, here 20 ms late): the helper has let go of the
      // attempt before its end is written.
      StartupTracker tracker(dir.path(), [](const std::string& profile, const std::string& platform,
                                            const std::string& version, std::chrono::nanoseconds elapsed,
                                            PermissionCheck allowed) {
        return BeginStartupJournal(profile, platform, version, elapsed, [allowed] {
          std::this_thread::sleep_for(20ms);
          return allowed();
        });
      });
      auto rec = tracker.Begin(1500ms, true);
      ASSERT_NE(rec, nullptr) << c.name;
      // Its running state is on disk: the journal task waits for news.
      ASSERT_TRUE(base::testing::WaitUntil(
          [&] {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/startup-metrics/desktop", ec)) {
              if (std::filesystem::exists(e.path() / "state")) return true;
            }
            return false;
          },
          10s))
          << c.name;
      // A stage wakes the task, which is still writing it when the end
      // comes and the attempt is let go.
      std::this_thread::sleep_for(30ms);
      tracker.Update({{"token", rec->token}, {"stage", "history"}});
      std::this_thread::sleep_for(5ms);
      c.end(tracker, rec);
      EXPECT_TRUE(rec->done.Fired()) << c.name;
    }
    auto got = startuptrace::CollectStartup(dir.path(), "desktop");
    std::error_code ec;
    size_t left = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/startup-metrics/desktop", ec)) {
      if (e.path().filename().string().starts_with("attempt-")) ++left;
    }
    if (*c.result == 0) {
      EXPECT_TRUE(got.empty()) << c.name;
      EXPECT_EQ(left, 0u) << c.name << ": a discarded attempt leaves nothing to recover";
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].result, c.result) << c.name;
  }
}

}  // namespace
}  // namespace kivo::desktop

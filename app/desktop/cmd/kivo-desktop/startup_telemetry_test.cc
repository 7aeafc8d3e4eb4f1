// The helper's start-up attempts over a recording measurement: when one
// begins, how the main window's reports move and end it, and that every
// attempt ends exactly once.
#include "app/desktop/cmd/kivo-desktop/startup_telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
  std::atomic<bool> exited{false};
  std::thread watch([&] { tracker_.Watch(runtime::Context::Background(), rec, [&] { return exited.load(); }); });
  exited.store(true);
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

}  // namespace
}  // namespace kivo::desktop

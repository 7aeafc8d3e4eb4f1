#include "app/desktop/internal/lifecycle/service.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/client.h"
#include "internal/localapi/testserver/test_server.h"
#include "internal/runtime/clock.h"
#include "internal/store/store.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::testing::JsonReply;
using api::testing::TestServer;
using base::testing::WaitUntil;
using fsutil::testing::TestDir;
using runtime::Context;

// A "kivod" that only records that it was started.
std::string MarkingKivod(const TestDir& d) {
  std::string path = d / "kivod";
  fsutil::testing::WriteFile(path, "#!/bin/sh\ntouch \"$0.started\"\nexit 1\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string InstanceJson(const std::string& dir, const std::string& mode, bool retiring, int pid = 4242) {
  nlohmann::json j{{"id", std::string(32, 'a')}, {"pid", pid}, {"directory", dir}, {"mode", mode},
                   {"started_at_ms", 1}, {"leases", 0}, {"retiring", retiring}};
  return j.dump();
}

TEST(AcquireService, DecidesOnTheServiceThatAnswers) {
  TestDir d;
  std::string profile = fs::canonical(d.path()).string();
  std::string kivod = MarkingKivod(d);
  struct Case {
    std::string dir, mode;
    bool retiring;
    std::string want;  // "" for reuse
  } cases[] = {
      {profile, "standalone", false, ""},
      {profile, "desktop", false, "a desktop already owns this service; retry after it exits"},
      {profile, "cli-temporary", false, "a kivo command is using a temporary service; retry after it finishes"},
      {profile, "cli-temporary", true, "a kivo command is using a temporary service; retry after it finishes"},
      {"/elsewhere", "standalone", false, "socket belongs to a different state directory"},
      {profile, "shared", false, "unrecognized service ownership mode"},
  };
  for (const Case& c : cases) {
    std::string body = InstanceJson(c.dir, c.mode, c.retiring);
    TestServer server([&](const api::testing::RecordedRequest&) { return JsonReply(200, body); });
    int ready_calls = 0;
    bool reused = false;
    auto got = AcquireService(Context::Background(), profile, server.path(), kivod, nullptr, [&](bool r) {
      ++ready_calls;
      reused = r;
    });
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, nullptr) << "a reused service is not the desktop's";
      EXPECT_EQ(ready_calls, 1);
      EXPECT_TRUE(reused);
    } else {
      ASSERT_FALSE(got) << c.mode;
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_EQ(ready_calls, 0);
    }
    EXPECT_EQ(server.Requests().at(0).Line(), "GET /v1/service");
  }
  EXPECT_FALSE(fs::exists(kivod + ".started")) << "no case may start a service";
}

TEST(AcquireService, WaitsOutARetiringServiceWithinItsBudget) {
  TestDir d;
  std::string profile = fs::canonical(d.path()).string();
  std::string body = InstanceJson(profile, "desktop", true);
  TestServer server([&](const api::testing::RecordedRequest&) { return JsonReply(200, body); });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 350ms);
  auto got = AcquireService(ctx, profile, server.path(), MarkingKivod(d));
  cancel();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "wait for service retirement: context deadline exceeded");
  EXPECT_GE(server.Requests().size(), 2u) << "probed again after 100 ms";
}

TEST(AcquireService, RefusesAProgramThatIsNotExecutableAndHonoursAdmission) {
  TestDir d;
  fsutil::testing::WriteFile(d / "kivod", "");
  auto got = AcquireService(Context::Background(), d.path(), d / "kivo.sock", d / "kivod");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "kivod is not an executable file");
  auto refused = AcquireService(Context::Background(), d.path(), d / "kivo.sock", MarkingKivod(d),
                                [](const std::string&) -> Status { return Fail(Error::New("setup required")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "setup required");
}

TEST(AcquireService, AStartThatFailsLeavesNothingRunning) {
  TestDir d;
  std::string profile = fs::canonical(d.path()).string();
  std::string kivod = MarkingKivod(d);
  auto got = AcquireService(Context::Background(), profile, profile + "/custom.sock", kivod);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "kivod exited before readiness: exit status 1; see desktop-daemon.log");
  EXPECT_TRUE(fs::exists(kivod + ".started"));
}

// A start whose service first rebuilds an older history's search index,
// on a fake clock. The stand-in "kivod" records its pid and holds on until
// its owner pipe closes; the test writes its log lines for it, and links
// the socket to a server that answers as it once it should be ready. Each
// look the start's wait takes (every 50 ms) happens when the test moves
// the clock.
class RebuildingStart : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = fs::canonical(dir_.path()).string();
    socket_ = profile_ + "/custom.sock";
    kivod_ = dir_ / "kivod";
    fsutil::testing::WriteFile(kivod_,
                               "#!/bin/sh\necho $$ > \"$0.pid.new\" && mv \"$0.pid.new\" \"$0.pid\"\n"
                               "exec cat >/dev/null\n");
    ::chmod(kivod_.c_str(), 0755);
    // An earlier start's report: it counts for nothing in this one.
    Log(1, 90);
    began_ = clock_.Now();
    starter_ = std::thread([this] {
      auto got = AcquireService(runtime::Context::BackgroundWithClock(clock_), profile_, socket_, kivod_, nullptr,
                                nullptr, [this](const servicelaunch::RebuildProgress& p) {
                                  base::MutexLock l(mu_);
                                  told_.push_back(p.Percent());
                                });
      base::MutexLock l(mu_);
      result_.emplace(std::move(got));
    });
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(kivod_ + ".pid"); }, 10s)) << "the stand-in never started";
    pid_ = std::stoi(fsutil::testing::ReadFile(kivod_ + ".pid"));
  }

  void TearDown() override {
    // A test that stopped halfway: time runs on until the start gives up.
    for (int i = 0; i < 100 && !Finished(); ++i) {
      (void)WaitUntil([&] { return Finished() || clock_.UntilNextTimer().has_value(); }, 1s);
      clock_.Advance(1min);
    }
    starter_.join();
  }

  // Appends kivod's report of `percent` of 100 documents, written by `pid`.
  void Log(int pid, int percent) {
    std::ofstream(profile_ + "/desktop-daemon.log", std::ios::app)
        << "2027-01-03T18:00:00Z [pid=" << pid << " v=2.4.0] kivod: "
        << servicelaunch::RebuildProgressText({percent, 100}) << "\n";
  }

  bool Finished() {
    base::MutexLock l(mu_);
    return result_.has_value();
  }
  std::vector<int> Told() {
    base::MutexLock l(mu_);
    return told_;
  }
  std::optional<int> LastTold() {
    auto t = Told();
    return t.empty() ? std::nullopt : std::optional<int>(t.back());
  }

  // Once the start's wait sleeps until its next look (a timer due within a
  // look's period), moves the clock by `d`, or to that timer when `d` is 0.
  void Move(runtime::Duration d = {}) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto next = clock_.UntilNextTimer();
          return Finished() || (next && *next <= 50ms);
        },
        10s));
    if (Finished()) return;
    auto next = clock_.UntilNextTimer();
    clock_.Advance(d > runtime::Duration::zero() ? d : std::max(next.value_or(d), runtime::Duration::zero()));
  }
  // Lets the wait look until `done` holds (a thousand looks at most).
  template <class Pred>
  bool LookUntil(Pred done) {
    for (int i = 0; i < 1000 && !done(); ++i) Move();
    return done();
  }

  Result<std::unique_ptr<Process>> TakeResult() {
    base::MutexLock l(mu_);
    return std::move(*result_);
  }

  TestDir dir_;
  std::string profile_, socket_, kivod_;
  runtime::FakeClock clock_;
  runtime::TimePoint began_;
  int pid_ = 0;
  std::thread starter_;
  base::Mutex mu_;
  std::vector<int> told_ GUARDED_BY(mu_);
  std::optional<Result<std::unique_ptr<Process>>> result_ GUARDED_BY(mu_);
};

// 80 s of a rebuild that moves every 20 s: past the 30 s wait, which each
// step renews. Lines of another process (an older service still retiring)
// are no step of this start's.
TEST_F(RebuildingStart, WaitsPastTheBudgetWhileTheRebuildMoves) {
  Log(pid_ + 1, 95);
  for (int percent : {0, 25, 50, 75}) {
    Log(pid_, percent);
    ASSERT_TRUE(LookUntil([&] { return LastTold() == percent || Finished(); }));
    ASSERT_FALSE(Finished()) << TakeResult().error().Text();
    Move(20s);
  }
  const std::string body = InstanceJson(profile_, "desktop", false, pid_);
  TestServer server([&](const api::testing::RecordedRequest&) { return JsonReply(200, body); });
  ASSERT_EQ(::symlink(server.path().c_str(), socket_.c_str()), 0);
  ASSERT_TRUE(LookUntil([&] { return Finished(); }));
  auto got = TakeResult();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->pid(), pid_);
  EXPECT_GE(clock_.Now() - began_, 80s);
  EXPECT_EQ(Told(), (std::vector<int>{0, 25, 50, 75}));
  EXPECT_TRUE((*got)->Stop());
}

// A rebuild that stops moving ends the start 30 s after its last step,
// with the reason, and leaves nothing running.
TEST_F(RebuildingStart, AStalledRebuildEndsTheStartWithItsReason) {
  Log(pid_, 0);
  ASSERT_TRUE(LookUntil([&] { return LastTold() == 0; }));
  Log(pid_, 50);
  ASSERT_TRUE(LookUntil([&] { return LastTold() == 50; }));
  const runtime::TimePoint stalled = clock_.Now();
  for (int i = 0; i < 20 && !Finished(); ++i) Move(5s);
  ASSERT_TRUE(Finished());
  auto got = TakeResult();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "wait for kivod readiness: the search index rebuild made no progress for 30 s (at 50%); "
            "see desktop-daemon.log");
  EXPECT_GE(clock_.Now() - stalled, 30s);
  EXPECT_LT(clock_.Now() - stalled, 36s);
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pid_, 0) != 0; }, 10s)) << "the stand-in still runs";
}

// A service that reports nothing gets the fixed 30 s, as before.
TEST_F(RebuildingStart, AServiceThatReportsNothingHasTheFixedWait) {
  for (int i = 0; i < 20 && !Finished(); ++i) Move(5s);
  ASSERT_TRUE(Finished());
  auto got = TakeResult();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "wait for kivod readiness: context deadline exceeded; see desktop-daemon.log");
  EXPECT_TRUE(got.error().Is(runtime::kDeadlineExceeded));
  EXPECT_GE(clock_.Now() - began_, 30s);
  EXPECT_LT(clock_.Now() - began_, 36s);
  EXPECT_TRUE(Told().empty());
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pid_, 0) != 0; }, 10s)) << "the stand-in still runs";
}

#ifdef KIVOD_PATH
// The real service, started desktop-owned on a fresh profile.
class OwnedService : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = fs::canonical(dir_.path()).string() + "/p";
    fs::create_directories(profile_);
    ::chmod(profile_.c_str(), 0700);
    socket_ = profile_ + "/custom.sock";  // never the login-started one
  }
  Result<std::unique_ptr<Process>> Start() {
    bool reused = true;
    auto p = AcquireService(Context::Background(), profile_, socket_, KIVOD_PATH, nullptr,
                            [&](bool r) { reused = r; });
    EXPECT_FALSE(reused);
    return p;
  }
  TestDir dir_;
  std::string profile_, socket_;
};

TEST_F(OwnedService, StartsDesktopOwnedAndStopsWhenThePipeCloses) {
  auto p = Start();
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_NE(*p, nullptr);
  EXPECT_EQ((*p)->instance().mode, "desktop");
  EXPECT_EQ((*p)->instance().directory, profile_);
  EXPECT_EQ((*p)->instance().pid, (*p)->pid());
  // A second desktop is refused while this one owns the service.
  auto second = AcquireService(Context::Background(), profile_, socket_, KIVOD_PATH);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "a desktop already owns this service; retry after it exits");
  EXPECT_TRUE((*p)->Stop()) << "a clean retirement";
  EXPECT_TRUE((*p)->Done().Fired());
}

TEST_F(OwnedService, DetachLeavesAStandaloneServiceThatStopNoLongerTouches) {
  auto p = Start();
  ASSERT_TRUE(p && *p) << (p ? "" : p.error().Text());
  ASSERT_TRUE((*p)->Detach(Context::Background()));
  EXPECT_TRUE((*p)->Stop()) << "detached: nothing to do";
  api::Client client(socket_);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto j = client.Service(ctx);
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ((*j)["mode"], "standalone");
  EXPECT_EQ((*j)["pid"], (*p)->pid());
  // Now it is the user's: a new acquisition reuses it.
  auto again = AcquireService(ctx, profile_, socket_, KIVOD_PATH);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, nullptr);
  ASSERT_TRUE(client.StopService(ctx, (*j)["id"].get<std::string>()));
  cancel();
  EXPECT_TRUE((*p)->Done().WaitFor(20s));
}

// A service that died before the hand-over: the release line finds no
// reader, and that is a failed detach, not the end of the helper.
TEST_F(OwnedService, DetachOfAServiceThatDiedFailsWithoutEndingTheCaller) {
  auto p = Start();
  ASSERT_TRUE(p && *p) << (p ? "" : p.error().Text());
  ASSERT_EQ(::kill((*p)->pid(), SIGKILL), 0);
  ASSERT_TRUE((*p)->Done().WaitFor(20s));
  auto st = (*p)->Detach(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("owned service exited before release confirmation"), std::string::npos)
      << st.error().Text();
  EXPECT_NE(st.error().Text().find("write release line"), std::string::npos) << st.error().Text();
}
// The first start over a history written before the search index's new
// layout, which kivod rebuilds before it can answer, one document per
// batch here: the start waits past its wait (3 s, longer than the 2 s
// between kivod's reports) while the rebuild moves,
// is told how far it got from what this kivod wrote in desktop-daemon.log,
// and the service then answers.
TEST_F(OwnedService, AStartOverAnOlderHistoryWaitsForItsSearchIndexRebuild) {
  {
    auto first = Start();
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().Text());
    ASSERT_TRUE((*first)->Stop());
  }
  const std::string db = profile_ + "/kivo.db";
  constexpr int kItems = 6000;
  ASSERT_NO_FATAL_FAILURE(store::testing::WriteOlderHistory(db, kItems));

  ::setenv("KIVO_TEST_READY_WAIT_MS", "3000", 1);
  // Twenty-one batches with a pause after each: the rebuild outlasts the
  // wait on any machine, and kivod reports it every two seconds.
  ::setenv("KIVO_TEST_SEARCH_REBUILD_BATCH", "300", 1);
  ::setenv("KIVO_TEST_SEARCH_REBUILD_PAUSE_MS", "300", 1);
  std::vector<int> told;
  const auto began = std::chrono::steady_clock::now();
  auto p = AcquireService(Context::Background(), profile_, socket_, KIVOD_PATH, nullptr, nullptr,
                          [&](const servicelaunch::RebuildProgress& r) { told.push_back(r.Percent()); });
  const auto took = std::chrono::steady_clock::now() - began;
  ::unsetenv("KIVO_TEST_READY_WAIT_MS");
  ::unsetenv("KIVO_TEST_SEARCH_REBUILD_BATCH");
  ::unsetenv("KIVO_TEST_SEARCH_REBUILD_PAUSE_MS");
  ASSERT_TRUE(p && *p) << (p ? "" : p.error().Text()) << fsutil::testing::ReadFile(profile_ + "/desktop-daemon.log");
  EXPECT_GT(took, 3s) << "the rebuild no longer outlasts the wait: its batches or pause changed";
  ASSERT_FALSE(told.empty());
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_EQ(std::adjacent_find(told.begin(), told.end()), told.end()) << "each percent once";
  EXPECT_EQ(store::testing::RawInt(db, "SELECT count(*) FROM sqlite_master WHERE name = 'history_search_rebuild'"), 0);
  EXPECT_TRUE((*p)->Stop());
}

#endif

TEST(Reused, OnlyARegularFileWithExactlyTheId) {
  TestDir d;
  EXPECT_FALSE(Reused(d.path(), "abc"));
  fsutil::testing::WriteFile(d / "kivod-login-instance", "abc");
  EXPECT_TRUE(Reused(d.path(), "abc"));
  EXPECT_FALSE(Reused(d.path(), "ab"));
  fsutil::testing::WriteFile(d / "kivod-login-instance", "abc\n");
  EXPECT_FALSE(Reused(d.path(), "abc"));
  fs::remove(d / "kivod-login-instance");
  fsutil::testing::WriteFile(d / "target", "abc");
  fs::create_symlink(d / "target", d / "kivod-login-instance");
  EXPECT_FALSE(Reused(d.path(), "abc"));
}

}  // namespace
}  // namespace kivo::lifecycle

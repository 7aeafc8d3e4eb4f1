// The start-up journal on a real profile directory with a fake clock: the
// phase rules and outcomes of an attempt, the slow record, admission and
// clearing, recovery of attempts a dead process left, the bounds, that
// every file written is made durable, and the collector that takes
// finished attempts out exactly once.
#include "internal/startuptrace/journal.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::startuptrace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One profile directory, one fake clock and one admission switch shared by the attempts of a test.
// The options built in Begin capture this and point at the clock, so a Journal has to outlive the
// attempts begun on it; tests declare it first so that it is destroyed last.
struct Journal {
  fsutil::testing::TestDir d;
  runtime::FakeClock clock;
  // Atomic because the admission function reads it through the attempt while the test may flip it.
  std::atomic<bool> allow{true};
  base::Mutex mu;
  std::vector<std::string> durable GUARDED_BY(mu);

  std::string dir() const { return d.path() + "/startup-metrics/desktop"; }
  std::shared_ptr<Attempt> Begin(runtime::Duration elapsed = 0s) {
    BeginOptions o;
    o.profile_dir = d.path();
    o.product = "desktop";
    o.version = "2.4.0";
    o.elapsed = elapsed;
    o.admit = [this] { return allow.load(); };
    o.clock = &clock;
    // May be called while the test's own thread is busy elsewhere, hence the mutex around the
    // list.
    o.durable = [this](const std::string& p) {
      base::MutexLock l(mu);
      durable.push_back(p);
    };
    return BeginStartup(std::move(o));
  }
  std::vector<std::string> Attempts() const {
    std::vector<std::string> out;
    // Iterating over a missing directory would throw, and before the first admission there is
    // none.
    if (!fs::exists(dir())) return out;
    for (const auto& e : fs::directory_iterator(dir())) {
      if (e.path().filename().string().starts_with("attempt-")) out.push_back(e.path().string());
    }
    return out;
  }
  // None means either that the file is missing or that its text does not decode. No lock is taken,
  // so a caller that races the journal task has to poll, as WaitFor does.
  std::optional<StartupMeasurement> State(const std::string& attempt, const char* file = "state") const {
    std::ifstream in(attempt + "/" + file);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return DecodeStartup(s);
  }
  // The one attempt's state once its result is `result`.
  StartupMeasurement WaitFor(const std::string& result) {
    std::optional<StartupMeasurement> got;
    EXPECT_TRUE(base::testing::WaitUntil(
        [&] {
          auto a = Attempts();
          // With no attempt or more than one the poll counts as not there yet, so WaitFor suits
          // only journals holding exactly one.
          got = a.size() == 1 ? State(a[0]) : std::nullopt;
          return got && got->result == result;
        },
        10s))
        << result;
    // After a timeout the test has already failed; the last state read, or an empty one, keeps the
    // caller from dereferencing nothing.
    return got.value_or(StartupMeasurement{});
  }
};

// The temporary stream closes at the end of the statement, so the text can be read back as soon as
// Put returns.
void Put(const std::string& path, const std::string& body) { std::ofstream(path) << body; }

// An attempt directory as a process that died would leave it.
std::string Leave(const std::string& dir, const std::string& token, const std::string& admitted,
                  const StartupMeasurement& m) {
  const std::string a = dir + "/attempt-" + token;
  fs::create_directories(a);
  Put(a + "/admitted", admitted);
  Put(a + "/state", EncodeStartup(m));
  // The lock file exists but nobody holds a flock on it, which is what marks the attempt's process
  // as gone. A test that wants a live attempt locks it afterwards.
  Put(a + "/lock", "");
  return a;
}

StartupMeasurement Desktop(std::string result, std::string code = "", int64_t ms = 0) {
  StartupMeasurement m;
  m.product = "desktop";
  m.version = "2.4.0";
  m.phase = "window";
  m.result = std::move(result);
  m.code = std::move(code);
  m.duration_ms = ms;
  return m;
}

TEST(StartupAttempt, RefusedBeginningsGiveAnInertAttempt) {
  fsutil::testing::TestDir d;
  auto admit = [] { return true; };
  // Each row breaks one condition: product, directory, admission function, then elapsed time at
  // both ends. Exactly 24 h is already refused.
  const BeginOptions cases[] = {
      {d.path(), "tablet", "1", 0s, admit},
      {"", "desktop", "1", 0s, admit},
      {d.path(), "desktop", "1", 0s, nullptr},
      {d.path(), "desktop", "1", 24h, admit},
      {d.path(), "desktop", "1", -1s, admit},
  };
  for (const auto& c : cases) {
    auto a = BeginStartup(c);
    a->Phase("window");
    a->Finish(std::nullopt);
    // The background context never ends, so this returns only because an inert attempt has no task
    // to wait for.
    a->Wait(runtime::Context::Background());
    EXPECT_EQ(a->Current(), StartupMeasurement{}) << c.product << " " << c.profile_dir;
  }
  // Refusal comes before any file work, so not even the top directory appears.
  EXPECT_FALSE(fs::exists(d.path() + "/startup-metrics"));
}

// A waiter sleeps until the attempt's task ends or its own context does:
// ended from another thread while the attempt still runs, the wait
// returns and the attempt goes on.
TEST(StartupAttempt, AWaitEndsWithItsContextWhileTheAttemptRuns) {
  Journal j;
  auto a = j.Begin(1s);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread ender([&cancel] {
    // Gives the main thread time to block in Wait first. If the cancel wins the race, Wait meets
    // an ended context and the test still holds.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // Real time, not the fake clock: the generous 10 s bound only tells a wait that returns from one
  // that hangs.
  const auto t0 = std::chrono::steady_clock::now();
  a->Wait(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ender.join();
  EXPECT_EQ(a->Current().result, "running");
  // An ended context returns at once.
  a->Wait(ctx);
  a->Finish(std::nullopt);
  a->Wait(runtime::Context::Background());
  EXPECT_EQ(a->Current().result, "succeeded");
}

TEST(StartupAttempt, PhasesOutcomesAndTheFinalStateOnDisk) {
  Journal j;
  auto a = j.Begin(1s);
  a->Service("cold");
  a->Kind("restore");
  a->Kind("sideways");  // not a kind: ignored
  j.clock.Advance(1s);
  a->Phase("window");
  a->Phase("service");  // not left yet: allowed
  a->Phase("tray");     // left already: ignored
  a->Phase("engine");   // not a desktop phase
  j.clock.Advance(2s);
  a->Finish(std::nullopt);
  a->Interrupt();  // after the end: nothing
  a->Wait(runtime::Context::Background());
  // Worked through: 1 s had elapsed at the beginning and 1 s passes before the first phase change,
  // so tray gets 2000 ms. Window is left at the same instant, 0 ms, and service runs for the last
  // 2 s. Total 1000 + 1000 + 2000 = 4000. Stages stand in the order they were left.
  const StartupMeasurement want{"desktop", "2.4.0", "restore", "cold", "service", "succeeded", "", 4000,
                                {{"tray", 2000}, {"window", 0}, {"service", 2000}}};
  EXPECT_EQ(a->Current(), want);
  EXPECT_EQ(j.WaitFor("succeeded"), want);
  EXPECT_TRUE(ValidStartup("desktop", want));

  struct Case {
    std::optional<Error> err;
    const char* result;
    const char* code;
  };
  // A coded error keeps its code and one without a code becomes "unavailable". Cancellation is a
  // result of its own, whether it comes from a context or from a code.
  const Case cases[] = {
      {Error::Coded("timeout", "slow service"), "failed", "timeout"},
      {Error::Coded("not_found", "gone"), "failed", "not_found"},
      {[] {
         auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
         cancel();
         return *ctx.Err();
       }(),
       "cancelled", "cancelled"},
      {Error::New("no window"), "failed", "unavailable"},
      {Error::Coded("cancelled", "user"), "cancelled", "cancelled"},
  };
  for (const auto& c : cases) {
    Journal k;
    auto b = k.Begin();
    b->Finish(c.err);
    b->Phase("window");  // after the end: nothing
    EXPECT_EQ(b->Current().result, c.result) << c.code;
    EXPECT_EQ(b->Current().code, c.code) << c.code;
    // No phase was named before the end, so the attempt still stands in its first one.
    EXPECT_EQ(b->Current().phase, "tray");
  }
}

TEST(StartupAttempt, ASlowLaunchLeavesOneSlowRecordAndItsFinalState) {
  Journal j;
  auto a = j.Begin();
  a->Phase("service");
  j.WaitFor("running");
  // The fake clock must not jump until the task is waiting on its timers; a timer armed after the
  // jump would count its time from there and not fire.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return j.clock.PendingTimers() >= 2; }, 10s));
  j.clock.Advance(31s);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return fs::exists(j.Attempts().at(0) + "/slow"); }, 10s));
  auto slow = j.State(j.Attempts()[0], "slow");
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->result, "slow");
  // The clock stands at 31 s, yet the record carries the 30 s threshold. The final state below has
  // the true 31000.
  EXPECT_EQ(slow->duration_ms, 30000);
  EXPECT_EQ(slow->phase, "service");
  EXPECT_TRUE(slow->stages.empty());
  a->Finish(std::nullopt);
  auto final = j.WaitFor("succeeded");
  EXPECT_EQ(final.duration_ms, 31000);
  EXPECT_EQ(j.State(j.Attempts()[0], "slow")->result, "slow") << "written once";
}

TEST(StartupAttempt, EveryFileWrittenIsMadeDurable) {
  Journal j;
  auto a = j.Begin();
  a->Finish(std::nullopt);
  a->Wait(runtime::Context::Background());
  base::MutexLock l(j.mu);
  // A set, because how often the state is written depends on whether the task gets a turn before
  // Finish. Only last path components are compared, and no slow record is due as the clock never
  // moves.
  std::set<std::string> names;
  for (const auto& p : j.durable) names.insert(p.substr(p.rfind('/') + 1));
  EXPECT_EQ(names, (std::set<std::string>{"epoch", "admitted", "state"}));
}

TEST(StartupJournal, AdmissionClearingAndBounds) {
  Journal j;
  j.allow = false;
  auto off = j.Begin();
  off->Finish(std::nullopt);
  off->Wait(runtime::Context::Background());
  EXPECT_TRUE(j.Attempts().empty()) << "nothing is written while metrics are off";

  j.allow = true;
  auto a = j.Begin();
  // Once the state is on disk the attempt has been admitted, so the clearing hits a live attempt
  // and not one still waiting to start.
  j.WaitFor("running");
  ClearStartupJournal(j.d.path(), "desktop");
  EXPECT_FALSE(fs::exists(j.dir() + "/epoch"));
  // A flock belongs to the open file, not to its name: were the file replaced, two processes could
  // each hold a lock on a different one.
  EXPECT_TRUE(fs::exists(j.dir() + "/lock")) << "the directory lock stays";
  a->Phase("window");  // the task's next turn finds its epoch gone
  // Returns without Finish having been called, because the task ends itself when its epoch is
  // gone.
  a->Wait(runtime::Context::Background());
  EXPECT_TRUE(j.Attempts().empty());

  // 32 attempts (live ones: their locks are held) leave no room.
  Journal full;
  std::vector<int> fds;
  auto first = full.Begin();
  full.WaitFor("running");
  // The planted attempts need the journal's real epoch; under another one the next launch would
  // remove them and make room.
  const std::string epoch = *ReadToken(*fsutil::ConfinedRoot::Open(full.d.path()), "startup-metrics/desktop/epoch");
  // Values 1 to 31, which with the first attempt makes 32.
  for (int i = 1; i < 32; i++) {
    char token[17];
    std::snprintf(token, sizeof token, "%016x", i);
    auto dir = Leave(full.dir(), token, epoch, Desktop("running"));
    fds.push_back(::open((dir + "/lock").c_str(), O_RDWR));
    // Locks taken through separately opened descriptors conflict even within one process, so the
    // journal sees these attempts as held.
    ASSERT_EQ(::flock(fds.back(), LOCK_EX | LOCK_NB), 0);
  }
  auto extra = full.Begin();
  extra->Wait(runtime::Context::Background());
  EXPECT_EQ(full.Attempts().size(), 32u);
  for (int fd : fds) ::close(fd);
}

TEST(StartupJournal, RecoveryOfWhatDeadProcessesLeft) {
  Journal j;
  // Leaves an epoch behind without an attempt, so that the directories planted below can carry a
  // current one.
  auto seed = j.Begin();
  seed->Discard();
  seed->Wait(runtime::Context::Background());
  ASSERT_TRUE(j.Attempts().empty()) << "a discarded attempt leaves nothing";
  const std::string epoch = *ReadToken(*fsutil::ConfinedRoot::Open(j.d.path()), "startup-metrics/desktop/epoch");
  auto running = Desktop("running");
  // A stage to lose: recovery must drop it along with turning the result.
  running.stages = {{"tray", 5}};
  const auto dead = Leave(j.dir(), "00000000000000a1", epoch, running);
  const auto foreign = Leave(j.dir(), "00000000000000a2", "ffffffffffffffff", Desktop("succeeded", "", 10));
  // Current epoch and decodable text, so only its contents can be the ground for removing it.
  const auto invalid = Leave(j.dir(), "00000000000000a3", epoch, Desktop("failed", "identity_mismatch", 10));
  const auto done = Leave(j.dir(), "00000000000000a4", epoch, Desktop("succeeded", "", 10));
  const auto old = Leave(j.dir(), "00000000000000a5", epoch, Desktop("succeeded", "", 10));
  const auto then = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 25h);
  struct utimbuf times{then, then};
  // Set after the files are written, since creating entries refreshes the directory's modification
  // time. That time is what ages the attempt: apart from it, this one equals the finished attempt
  // that stays.
  ASSERT_EQ(::utime(old.c_str(), &times), 0);

  auto next = j.Begin();
  next->Interrupt();
  next->Wait(runtime::Context::Background());
  auto recovered = j.State(dead);
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->result, "interrupted");
  EXPECT_EQ(recovered->duration_ms, 0);
  EXPECT_TRUE(recovered->stages.empty());
  EXPECT_FALSE(fs::exists(foreign));
  EXPECT_FALSE(fs::exists(invalid));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(j.State(done)->result, "succeeded") << "finished attempts wait for the collector";
  EXPECT_EQ(j.Attempts().size(), 3u);  // dead, done and the new interrupted one
}

TEST(StartupCollector, TakesFinishedAttemptsOnce) {
  Journal j;
  EXPECT_TRUE(CollectStartup(j.d.path(), "desktop").empty()) << "no journal";
  fs::create_directories(j.dir());
  auto fin = Desktop("succeeded", "", 2500);
  // The stages add up to 2300 of the 2500 ms; a sum below the duration is accepted.
  fin.stages = {{"tray", 1200}, {"service", 800}, {"window", 300}};
  Leave(j.dir(), "00000000000000b1", "0123456789abcdef", fin);
  EXPECT_TRUE(CollectStartup(j.d.path(), "desktop").empty()) << "no epoch: nothing collected, nothing removed";
  EXPECT_EQ(j.Attempts().size(), 1u);

  Put(j.dir() + "/epoch", "0123456789abcdef");
  const auto running = Leave(j.dir(), "00000000000000b2", "0123456789abcdef", Desktop("running"));
  auto slow = Desktop("slow", "", 30000);
  slow.phase = "service";
  // The attempt has both a running state and a slow record. The collector takes the second and
  // leaves the first, though nobody holds the lock: turning it "interrupted" is left to the next
  // launch.
  Put(running + "/slow", EncodeStartup(slow));
  Leave(j.dir(), "00000000000000b3", "0123456789abcdef", Desktop("interrupted"));
  const auto old = Leave(j.dir(), "00000000000000b4", "0123456789abcdef", Desktop("succeeded", "", 5));
  const auto then = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 25h);
  struct utimbuf times{then, then};
  ASSERT_EQ(::utime(old.c_str(), &times), 0);
  const auto stale = Leave(j.dir(), "00000000000000b5", "ffffffffffffffff", Desktop("succeeded", "", 5));

  auto got = CollectStartup(j.d.path(), "desktop");
  // b1, the slow record of b2, and b3, in token order. The expired b4 is removed without being
  // handed back, and b5 belongs to another epoch.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], fin);
  EXPECT_EQ(got[1], slow);
  EXPECT_EQ(got[2].result, "interrupted");
  std::set<std::string> left;
  for (const auto& a : j.Attempts()) left.insert(a);
  EXPECT_EQ(left, (std::set<std::string>{running, stale})) << "the running attempt stays; so does a foreign one";
  EXPECT_TRUE(fs::exists(running + "/state"));
  // The running attempt is still there, but its slow record went with the first collection.
  EXPECT_TRUE(CollectStartup(j.d.path(), "desktop").empty()) << "each is counted once";
}

}  // namespace
}  // namespace kivo::startuptrace

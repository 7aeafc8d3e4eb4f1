/*
 * Exercises the launch helpers against real files, links and locks in temporary directories. The
 * lock tests rely on flock belonging to the open file, which lets a second open in the same
 * process stand in for another process. Cancellation is checked both before LockContext starts and
 * while the lock is held elsewhere. Wait runs on a fake clock that its own conditions move
 * forward, so no test there sleeps.
 */
#include "internal/servicelaunch/servicelaunch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/fsutil/test_dir.h"

namespace kivo::servicelaunch {
namespace {
using fsutil::testing::TestDir;
using runtime::Context;

TEST(CheckExecutable, ExecuteBitsAndMissingFiles) {
  TestDir d;
  fsutil::testing::WriteFile(d / "kivod", "x");
  ::chmod((d / "kivod").c_str(), 0644);
  auto st = CheckExecutable(d / "kivod");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "kivod is not an executable file");
  ::chmod((d / "kivod").c_str(), 0641);
  // In 0641 only others may execute; one execute bit of any class is enough for the check.
  EXPECT_TRUE(CheckExecutable(d / "kivod"));
  // The directory has execute bits, but its type is refused first.
  EXPECT_EQ(CheckExecutable(d.path()).error().Text(), "kivod is not an executable file");
  auto missing = CheckExecutable(d / "none");
  ASSERT_FALSE(missing);
  // rfind with position 0 can match only at the start, so this is a prefix test; the text after it
  // comes from the system.
  EXPECT_EQ(missing.error().Text().rfind("locate kivod beside this program: ", 0), 0u);
  EXPECT_NE(missing.error().Cause(), nullptr);
}

TEST(Sibling, BesideTheResolvedExecutable) {
  auto s = Sibling();
  ASSERT_TRUE(s);
  auto self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(*s, (self.parent_path() / "kivod").string());
}

TEST(Lock, ExcludesWithinOneProcessAndReleases) {
  TestDir d;
  auto a = Lock(d.path());
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::filesystem::exists(d / kTransitionLockName));
  // A separate open gets its own open file, so its flock conflicts with the one `a` holds although
  // both are in this process. LOCK_NB makes the conflict fail at once instead of hanging the test.
  int fd = ::open((d / kTransitionLockName).c_str(), O_RDWR);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  a->Release();
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  // O_CREAT makes the file but not its directory, so a missing profile directory is an error.
  EXPECT_FALSE(Lock(d / "missing"));
}

TEST(Lock, TheFileIsPrivateAndNeverALink) {
  TestDir d;
  // The usual umask would leave a file made with 0666 group- and
  // world-readable.
  mode_t old = ::umask(022);
  struct stat st {};
  {
    auto fresh = Lock(d.path());
    ASSERT_TRUE(fresh);
    ASSERT_EQ(::stat((d / kTransitionLockName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // One left readable by an earlier build is narrowed when it is taken.
  ::chmod((d / kTransitionLockName).c_str(), 0644);
  // The temporary lock is released at the end of this statement; the narrowed mode stays on the
  // file.
  ASSERT_TRUE(Lock(d.path()));
  ASSERT_EQ(::stat((d / kTransitionLockName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link in its place is refused and its target left as it was.
  TestDir other;
  fsutil::testing::WriteFile(other / "target", "x");
  ::chmod((other / "target").c_str(), 0644);
  const std::string link = d / (std::string("linked/") + kTransitionLockName);
  std::filesystem::create_directories(d / "linked");
  std::filesystem::create_symlink(other / "target", link);
  auto linked = Lock(d / "linked");
  ::umask(old);
  ASSERT_FALSE(linked);
  // The failure comes from the open itself, before any chmod could reach the target.
  EXPECT_EQ(linked.error().Text().rfind("open " + link, 0), 0u)
      << linked.error().Text();
  ASSERT_EQ(::stat((other / "target").c_str(), &st), 0);
  // Still 0644: a followed link would have been narrowed to 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(UserStop, MarkedClearedAndNeverThroughALink) {
  TestDir d;
  EXPECT_FALSE(UserStopped(d.path()));
  EXPECT_TRUE(ClearUserStop(d.path())) << "nothing to remove is no failure";
  ASSERT_TRUE(MarkUserStop(d.path()));
  ASSERT_TRUE(MarkUserStop(d.path())) << "a second stop keeps the record";
  EXPECT_TRUE(UserStopped(d.path()));
  struct stat st {};
  ASSERT_EQ(::stat((d / kUserStopName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(ClearUserStop(d.path()));
  EXPECT_FALSE(UserStopped(d.path()));
  // A link in its place is not followed to create a file elsewhere.
  std::filesystem::create_symlink(d / "elsewhere", d / kUserStopName);
  // O_NOFOLLOW makes the open fail on the link even though its target does not exist, so O_CREAT
  // cannot create that target.
  EXPECT_FALSE(MarkUserStop(d.path()));
  EXPECT_FALSE(std::filesystem::exists(d / "elsewhere"));
  EXPECT_FALSE(MarkUserStop(d / "missing"));
}

TEST(LockContext, CancelledBeforeTouchesNothing) {
  TestDir d;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = LockContext(ctx, d.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(runtime::kCanceled));
  // The context is looked at before the thread starts, so not even the lock file is created.
  EXPECT_FALSE(std::filesystem::exists(d / kTransitionLockName));
}

TEST(LockContext, AbandonedAttemptFreesTheLockWhenItGetsIt) {
  TestDir d;
  auto held = Lock(d.path());
  ASSERT_TRUE(held);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels at an arbitrary moment, before or during the wait. Either way `held` keeps the lock
  // until after the call, so cancellation is the only possible outcome.
  std::thread t([cancel = cancel] { cancel(); });
  auto r = LockContext(ctx, d.path());
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(runtime::kCanceled));
  // Lets a background attempt, if one was started, get the lock and drop it. Had it kept the lock,
  // the call below, whose context never ends, would hang.
  held->Release();
  // A third waiter gets the lock once the abandoned attempt let it go.
  auto third = LockContext(Context::Background(), d.path());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->held());
}

TEST(Wait, ConditionOutcomesOnTheContextClock) {
  runtime::FakeClock clock;
  Context ctx = Context::BackgroundWithClock(clock);
  int calls = 0;
  // Done on the first call, so Wait returns without needing the clock to move.
  EXPECT_TRUE(Wait(ctx, [&]() -> Result<bool> { return ++calls == 1; }));
  EXPECT_EQ(calls, 1);

  calls = 0;
  auto start = clock.Now();
  auto st = Wait(ctx, [&]() -> Result<bool> {
    if (++calls == 3) return Fail(Error::New("boom"));
    // Moving the clock by one whole interval inside the condition makes the tick due at once;
    // otherwise Wait would block on a clock nobody advances.
    clock.Advance(std::chrono::milliseconds(50));
    return false;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "boom");
  // Two calls advance 50 ms each and the third fails before advancing, which gives 100 ms.
  EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(100));

  auto [c2, cancel] = Context::WithCancel(ctx);
  // The condition cancels its own context and reports not done, so Wait ends with the context's
  // error without the fake clock moving.
  st = Wait(c2, [&, cancel = cancel]() -> Result<bool> {
    cancel();
    return false;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(runtime::kCanceled));
}

}  // namespace
}  // namespace kivo::servicelaunch

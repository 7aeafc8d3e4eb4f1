/*
 * Checks LockDataDir, OpenInstanceDir and the identifier rules against real files, so modes, links
 * and refusals are seen as the kernel reports them. The lock tests take a lock, try again here or
 * in a forked child, then release it to show that the refusal ends. The instance tests prepare a
 * directory tree and look at the modes, the path or the error text. The identifier tests use a
 * fixed table first, then compare the matchers with RE2 on generated strings.
 */
#include "engine/data_dir_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>

#include <re2/re2.h>

#include "internal/fsutil/test_dir.h"

namespace kivo::engine {
namespace {

namespace fs = std::filesystem;

using fsutil::testing::TestDir;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps the set-id and sticky bits, so a comparison with 0600 also fails when one of those is
// set.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Tries the lock in a child process; returns the child's verdict.
enum class ChildResult { kLocked, kAcquired, kOtherError };
// The child carries its verdict home in the exit code, since what it writes to its memory never
// reaches the parent. It leaves through _exit, which skips exit handlers and the flushing of stdio
// buffers copied by fork.
ChildResult TryInChild(const std::string& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto l = LockDataDir(dir);
    int code = l ? 1 : (l.error().Is(kDataDirLocked) ? 0 : 2);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code, so a crash cannot pass for either lock verdict.
  if (!WIFEXITED(status)) return ChildResult::kOtherError;
  switch (WEXITSTATUS(status)) {
    case 0: return ChildResult::kLocked;
    case 1: return ChildResult::kAcquired;
    default: return ChildResult::kOtherError;
  }
}

TEST(DataDirLock, SecondHolderInThisProcessIsRefused) {
  TestDir d;
  auto first = LockDataDir(d.path());
  ASSERT_TRUE(first) << first.error().Text();
  auto second = LockDataDir(d.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kDataDirLocked));
  EXPECT_EQ(second.error().Text(), "data directory is locked");
  // A failed attempt must not disturb the holder (closing its own
  // descriptor would drop a process-wide fcntl lock).
  EXPECT_FALSE(LockDataDir(d.path()));

  // The first lock object stays in scope, so the third attempt succeeds because of Release and not
  // because a destructor ran.
  ASSERT_TRUE(first->Release());
  auto third = LockDataDir(d.path());
  EXPECT_TRUE(third) << third.error().Text();
}

TEST(DataDirLock, OtherProcessIsRefusedUntilRelease) {
  TestDir d;
  auto lock = LockDataDir(d.path());
  ASSERT_TRUE(lock);
  EXPECT_EQ(TryInChild(d.path()), ChildResult::kLocked);
  ASSERT_TRUE(lock->Release());
  EXPECT_EQ(TryInChild(d.path()), ChildResult::kAcquired);
}

TEST(DataDirLock, LeftoverFileDoesNotBlockAndIsPrivate) {
  TestDir d;
  std::string file = d.path() + "/kivo.lock";
  { std::ofstream(file) << ""; }
  ::chmod(file.c_str(), 0644);
  // Nobody holds the leftover file, so its mere presence must not count as a lock; taking it also
  // has to tighten 0644 to 0600.
  auto lock = LockDataDir(d.path());
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_TRUE(fs::exists(file));
  ASSERT_TRUE(lock->Release());
  EXPECT_TRUE(fs::exists(file));  // never removed
}

TEST(DataDirLock, NewFileIsCreated0600) {
  TestDir d;
  auto lock = LockDataDir(d.path());
  ASSERT_TRUE(lock);
  EXPECT_EQ(ModeOf(d.path() + "/kivo.lock"), 0600);
}

TEST(DataDirLock, SymbolicLinkIsNotFollowed) {
  TestDir d;
  std::string target = d.path() + "/elsewhere";
  { std::ofstream(target) << ""; }
  // The target is an ordinary file, so only the link itself can cause the failure. The error must
  // differ from kDataDirLocked, which would claim that somebody holds the directory.
  fs::create_symlink(target, d.path() + "/kivo.lock");
  auto lock = LockDataDir(d.path());
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().Is(kDataDirLocked));
}

TEST(DataDirLock, ReleaseTwiceReportsInvalidArgument) {
  TestDir d;
  auto lock = LockDataDir(d.path());
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->Release());
  EXPECT_FALSE(lock->held());
  auto again = lock->Release();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("invalid argument"), std::string::npos);
}

TEST(DataDirLock, MovedLockStaysHeldAndDestructionReleases) {
  TestDir d;
  {
    auto lock = LockDataDir(d.path());
    ASSERT_TRUE(lock);
    // The move empties the DirLock inside the Result, which still counts as a success, so
    // lock->held() can be asked afterwards. Both objects die at the end of the block, and the
    // attempt after it shows that destruction alone releases.
    DirLock moved = std::move(*lock);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(lock->held());
    EXPECT_TRUE(LockDataDir(d.path()).error().Is(kDataDirLocked));
  }
  EXPECT_TRUE(LockDataDir(d.path()));
}

TEST(InstanceDir, CreatesPrivateDirectoriesAndLocksThem) {
  TestDir d;
  std::string data = d.path() + "/nested/data";
  auto inst = OpenInstanceDir(data, "com.example.sync");
  ASSERT_TRUE(inst) << inst.error().Text();
  EXPECT_EQ(inst->path, data + "/plugin-data/com.example.sync");
  EXPECT_EQ(ModeOf(data), 0700);
  EXPECT_EQ(ModeOf(data + "/plugin-data"), 0700);
  EXPECT_EQ(ModeOf(inst->path), 0700);
  EXPECT_EQ(ModeOf(inst->path + "/runtime.lock"), 0600);

  auto second = OpenInstanceDir(data, "com.example.sync");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kDataDirLocked));
  ASSERT_TRUE(inst->lock.Release());
  EXPECT_TRUE(OpenInstanceDir(data, "com.example.sync"));
}

TEST(InstanceDir, TightensLooseModes) {
  TestDir d;
  fs::create_directories(d.path() + "/plugin-data/com.example.sync");
  ::chmod((d.path() + "/plugin-data").c_str(), 0755);
  ::chmod((d.path() + "/plugin-data/com.example.sync").c_str(), 0755);
  auto inst = OpenInstanceDir(d.path(), "com.example.sync");
  ASSERT_TRUE(inst) << inst.error().Text();
  EXPECT_EQ(ModeOf(d.path() + "/plugin-data"), 0700);
  EXPECT_EQ(ModeOf(inst->path), 0700);
}

TEST(InstanceDir, RefusesRedirection) {
  struct Case {
    const char* what;
    // Gets a data path that does not exist yet and an existing empty directory beside it; each
    // setup creates just the part of the tree its case needs.
    std::function<void(const std::string& data, const std::string& outside)> setup;
    const char* error;
  };
  const Case cases[] = {
      {"instance directory is a link",
       [](const std::string& data, const std::string& outside) {
         fs::create_directories(data + "/plugin-data");
         fs::create_directory_symlink(outside, data + "/plugin-data/com.example.sync");
       },
       "instance directory is not a plain directory"},
      {"plugin-data is a link",
       [](const std::string& data, const std::string& outside) {
         fs::create_directories(data);
         fs::create_directory_symlink(outside, data + "/plugin-data");
       },
       "instance directory is not a plain directory"},
      {"instance directory is a file",
       [](const std::string& data, const std::string&) {
         fs::create_directories(data + "/plugin-data");
         std::ofstream(data + "/plugin-data/com.example.sync") << "x";
       },
       "instance directory is not a plain directory"},
      {"runtime.lock is a directory",
       [](const std::string& data, const std::string&) {
         fs::create_directories(data + "/plugin-data/com.example.sync/runtime.lock");
       },
       "runtime.lock is not a regular file"},
      {"runtime.lock is a link",
       [](const std::string& data, const std::string& outside) {
         fs::create_directories(data + "/plugin-data/com.example.sync");
         std::ofstream(outside + "/victim") << "x";
         fs::create_symlink(outside + "/victim", data + "/plugin-data/com.example.sync/runtime.lock");
       },
       "runtime.lock is not a regular file"},
      {"runtime.lock is a pipe",
       [](const std::string& data, const std::string&) {
         // Opening a pipe for one direction can block until the other end is opened, so this case
         // also shows that the refusal comes without a hang.
         fs::create_directories(data + "/plugin-data/com.example.sync");
         ::mkfifo((data + "/plugin-data/com.example.sync/runtime.lock").c_str(), 0600);
       },
       "runtime.lock is not a regular file"},
  };
  for (const auto& c : cases) {
    TestDir d;
    std::string data = d.path() + "/data", outside = d.path() + "/outside";
    fs::create_directories(outside);
    c.setup(data, outside);
    auto inst = OpenInstanceDir(data, "com.example.sync");
    ASSERT_FALSE(inst) << c.what;
    EXPECT_EQ(inst.error().Text(), c.error) << c.what;
    // In the first case, following the linked instance directory would have put the lock file
    // here.
    EXPECT_FALSE(fs::exists(outside + "/runtime.lock")) << c.what;
  }
}

TEST(InstanceDir, RefusesIdentifiersThatAreNotPluginIDs) {
  TestDir d;
  const std::vector<std::string> ids = {"../escape", "a/b.c", "..", "Com.example", "plain", ".a.b",
                                        "com." + std::string(200, 'x')};
  for (const std::string& id : ids) {
    auto inst = OpenInstanceDir(d.path(), id);
    EXPECT_FALSE(inst) << id;
  }
  EXPECT_FALSE(fs::exists(fs::path(d.path()).parent_path() / "escape"));
}

TEST(Identifiers, Forms) {
  struct Case {
    std::string s;
    bool device, plugin, token;
  };
  // A device ID is 26 characters from a-z and 2-7: the ending "27" passes, "28" does not, and 25
  // characters are too few. A plugin ID needs a dot and segments that start with a letter, with an
  // underscore refused in the first segment. A dot rules out a name token.
  const Case cases[] = {
      {"abcdefghijklmnopqrstuvwxyz", true, false, true},
      {"abcdefghijklmnopqrstuvwx27", true, false, true},
      {"abcdefghijklmnopqrstuvwx28", false, false, true},
      {"abcdefghijklmnopqrstuvwxy", false, false, true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", false, false, false},
      {"com.example", false, true, false},
      {"com.example.sync-backend_2", false, true, false},
      {"a1.b-", false, true, false},
      {"a_b.c", false, false, false},
      {"com.", false, false, false},
      {".com", false, false, false},
      {"com..x", false, false, false},
      {"com.1x", false, false, false},
      {"1com.x", false, false, false},
      {"name-token_1", false, false, true},
      {"-x", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidDeviceID(c.s), c.device) << c.s;
    EXPECT_EQ(ValidPluginID(c.s), c.plugin) << c.s;
    EXPECT_EQ(ValidPluginNameToken(c.s), c.token) << c.s;
  }
  // 2 + 126 = 128 bytes is the longest instance ID accepted; one more byte is refused.
  std::string longest = "a." + std::string(126, 'b');
  EXPECT_TRUE(ValidPluginInstanceID(longest));
  EXPECT_FALSE(ValidPluginInstanceID(longest + "b"));
}

// The hand-written matchers agree with the published patterns.
TEST(Identifiers, AgreeWithThePatterns) {
  const RE2 device{std::string(kDeviceIDPattern)};
  const RE2 plugin{std::string(kPluginIDPattern)};
  const RE2 token{std::string(kPluginNameTokenPattern)};
  ASSERT_TRUE(device.ok() && plugin.ok() && token.ok());
  const std::string alphabet = "ab27z9._-A/";
  // The fixed seed gives the same strings on every run, so a mismatch can be reproduced. Taking
  // the remainder of the raw output avoids the standard distributions, whose results differ
  // between libraries.
  std::mt19937 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 11, so the empty string is covered but a device ID is never reached;
    // every 50th round sets 26 for that reason, 400 of the 20000.
    size_t len = rng() % 12;
    std::string_view letters = alphabet;
    if (i % 50 == 0) {
      // Device-length strings, half of them drawn only from valid letters.
      len = 26;
      letters = i % 100 == 0 ? std::string_view("ab27z") : std::string_view("ab27z9");
    }
    std::string s;
    for (size_t k = 0; k < len; ++k) s += letters[rng() % letters.size()];
    // Stops at the first mismatch, which is enough to show the string, instead of reporting
    // thousands.
    ASSERT_EQ(ValidDeviceID(s), RE2::FullMatch(s, device)) << s;
    ASSERT_EQ(ValidPluginID(s), RE2::FullMatch(s, plugin)) << s;
    ASSERT_EQ(ValidPluginNameToken(s), RE2::FullMatch(s, token)) << s;
  }
}

}  // namespace
}  // namespace kivo::engine

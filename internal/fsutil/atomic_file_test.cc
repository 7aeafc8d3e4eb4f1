/*
 * Runs the file helpers against real temporary directories and checks what is left on disk as well
 * as the returned status. FaultFs stands between WriteFileAtomic and the system: it logs the order
 * of steps, can replace one step's result with an errno, and offers a hook just before the rename.
 * Names then shows whether a temporary file was left behind. The remaining tests cover directory
 * creation, capped reads and errno errors, using ErrnoOf to tell one failure from another.
 */
#include "internal/fsutil/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "internal/fsutil/test_dir.h"

namespace kivo::fsutil {
namespace {

using testing::ModeOf;
using testing::ReadFile;
using testing::TestDir;
using testing::WriteFile;

// Dot files are listed too, so a leftover ".state.json.tmp-…" would make a comparison fail.
// Sorting is needed because directory_iterator gives no fixed order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Records every call and fails the chosen step with the chosen errno.
class FaultFs : public Fs {
 public:
  enum Step { kNone, kWrite, kFsync, kRename };
  // With the defaults no step fails, and the object is a plain recorder.
  FaultFs(Step step = kNone, int err = 0) : step_(step), err_(err) {}

  int Write(int fd, const void* data, size_t n) override {
    calls.push_back("write");
    if (step_ == kWrite) {
      // A full disk usually takes part of the data first.
      Fs::Write(fd, data, n / 2);
      // The half write's own result is dropped. With the 256 KiB payload used below, 128 KiB is
      // already in the temporary file when the caller sees the error, so the cleanup has a partly
      // filled file to remove.
      return err_;
    }
    return Fs::Write(fd, data, n);
  }
  int Fsync(int fd) override {
    struct stat st {};
    ::fstat(fd, &st);
    // File and directory flushes arrive through the same call with only a descriptor, so fstat is
    // what tells them apart in the log.
    calls.push_back(S_ISDIR(st.st_mode) ? "fsync dir" : "fsync file");
    return step_ == kFsync ? err_ : Fs::Fsync(fd);
  }
  int Rename(const std::string& from, const std::string& to) override {
    calls.push_back("rename");
    // Runs after the step is logged and before the real rename, so both files still exist, and it
    // runs even when the rename is set to fail.
    if (on_rename) on_rename(from, to);
    return step_ == kRename ? err_ : Fs::Rename(from, to);
  }

  std::vector<std::string> calls;
  std::function<void(const std::string&, const std::string&)> on_rename;

 private:
  Step step_;
  int err_;
};

TEST(WriteFileAtomic, WritesReplacesAndLeavesNoTemporaries) {
  TestDir dir;
  const std::string target = dir / "state.json";
  FaultFs fs;
  ASSERT_TRUE(WriteFileAtomic(target, std::string_view("first"), {}, fs));
  EXPECT_EQ(ReadFile(target), "first");
  EXPECT_EQ(ModeOf(target), 0600u);
  // Data is on disk before the name points at it, and the name before we return.
  EXPECT_EQ(fs.calls, (std::vector<std::string>{"write", "fsync file", "rename", "fsync dir"}));

  // The rename installs a new file, so the mode comes from these options and not from the 0600
  // file being replaced.
  ASSERT_TRUE(WriteFileAtomic(target, std::string_view("second, longer"), {.mode = 0640}));
  EXPECT_EQ(ReadFile(target), "second, longer");
  EXPECT_EQ(ModeOf(target), 0640u);  // exactly, whatever the umask
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.json"});

  // With zero bytes the loop in Fs::Write never runs; the empty temporary file is still renamed
  // over the target.
  ASSERT_TRUE(WriteFileAtomic(target, std::string_view(""), {}));
  EXPECT_EQ(ReadFile(target), "");

  FaultFs nosync;
  ASSERT_TRUE(WriteFileAtomic(target, std::string_view("x"), {.sync = false}, nosync));
  EXPECT_EQ(nosync.calls, (std::vector<std::string>{"write", "rename"}));
}

TEST(WriteFileAtomic, UmaskDoesNotWidenOrNarrowTheMode) {
  TestDir dir;
  // With this umask, open alone would create 0644 & ~0077 = 0600; only the later fchmod gives
  // 0644. The umask belongs to the whole process, so it is restored before the ASSERT, which may
  // leave the test early.
  const mode_t old = ::umask(0077);
  auto st = WriteFileAtomic(dir / "f", std::string_view("x"), {.mode = 0644});
  ::umask(old);
  ASSERT_TRUE(st);
  EXPECT_EQ(ModeOf(dir / "f"), 0644u);
}

TEST(WriteFileAtomic, FailureAtAnyStepKeepsTheOldFile) {
  struct Case {
    const char* name;
    FaultFs::Step step;
    int err;
  };
  const Case cases[] = {
      {"disk full while writing", FaultFs::kWrite, ENOSPC},
      {"quota on write", FaultFs::kWrite, EDQUOT},
      {"flush fails", FaultFs::kFsync, EIO},
      {"rename fails", FaultFs::kRename, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const std::string target = dir / "config.toml";
    WriteFile(target, "old contents");
    FaultFs fs(c.step, c.err);
    const std::string big(256 * 1024, 'n');
    auto st = WriteFileAtomic(target, std::string_view(big), {}, fs);
    ASSERT_FALSE(st);
    EXPECT_EQ(ErrnoOf(st.error()), c.err) << st.error().Text();
    EXPECT_EQ(ReadFile(target), "old contents");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"config.toml"}) << "temporary file left behind";
  }
}

// A crash between write and rename: at the moment the process would die
// (just before the rename takes effect), the target still holds the old
// data and the complete new data sits, flushed, in a separate file.
TEST(WriteFileAtomic, CrashBeforeRenameLeavesOldFileIntact) {
  TestDir dir;
  const std::string target = dir / "device.key";
  WriteFile(target, "old key");
  FaultFs fs(FaultFs::kRename, EIO);
  std::string at_crash_target, at_crash_temp, temp_name, temp_dir;
  std::vector<std::string> calls_before;
  // The contents must be copied here: once the rename fails, WriteFileAtomic unlinks the temporary
  // file before returning. The copied log already ends in "rename" because FaultFs records the
  // step before calling the hook.
  fs.on_rename = [&](const std::string& from, const std::string& to) {
    EXPECT_EQ(to, target);
    temp_name = std::filesystem::path(from).filename().string();
    temp_dir = std::filesystem::path(from).parent_path().string();
    at_crash_target = ReadFile(to);
    at_crash_temp = ReadFile(from);
    calls_before = fs.calls;
  };
  ASSERT_FALSE(WriteFileAtomic(target, std::string_view("new key"), {}, fs));
  EXPECT_EQ(at_crash_target, "old key");
  EXPECT_EQ(at_crash_temp, "new key");
  EXPECT_EQ(calls_before, (std::vector<std::string>{"write", "fsync file", "rename"}));
  // Same directory (so rename is atomic), hidden from listings.
  EXPECT_TRUE(std::filesystem::equivalent(temp_dir, dir.path()));
  // rfind with position 0 can match only at the start, so this is a prefix test; the random hex
  // suffix is left unchecked.
  EXPECT_EQ(temp_name.rfind(".device.key.tmp-", 0), 0u) << temp_name;
  EXPECT_EQ(ReadFile(target), "old key");
}

TEST(WriteFileAtomic, BadTargets) {
  TestDir dir;
  // The empty path, the trailing slash and ".." are refused by Split before anything is opened.
  // "missing/f" is a well-formed path and fails only when the temporary file is created, hence the
  // ENOENT below.
  for (std::string bad : {std::string(""), dir.path() + "/", dir / "missing/f", dir / ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(WriteFileAtomic(bad, std::string_view("x")));
  }
  auto missing = WriteFileAtomic(dir / "missing/f", std::string_view("x"));
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
}

TEST(WriteFileAtomic, ConcurrentWritersEachLeaveAWholeFile) {
  TestDir dir;
  const std::string target = dir / "shared";
  std::vector<std::string> payloads;
  // Sizes are 4096, 5073, 6050 and 7027, each with its own letter, so a mixed or truncated file
  // equals none of the payloads.
  for (int i = 0; i < 4; ++i) payloads.push_back(std::string(4096 + i * 977, static_cast<char>('a' + i)));
  {
    // The jthreads join when this scope closes, so the listing afterwards is taken with no writer
    // still running.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i] {
        for (int n = 0; n < 25; ++n) {
          EXPECT_TRUE(WriteFileAtomic(target, std::string_view(payloads[i]), {.sync = false}));
          // Another thread may have replaced the target since the write above, so any of the
          // payloads is acceptable here, not just this thread's own.
          const std::string now = ReadFile(target);
          EXPECT_NE(std::find(payloads.begin(), payloads.end(), now), payloads.end()) << "torn file";
        }
      });
    }
  }
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"shared"});
}

TEST(EnsurePrivateDir, CreatesMissingLevelsPrivately) {
  TestDir dir;
  const std::string deep = dir / "a/b/c";
  ASSERT_TRUE(EnsurePrivateDir(deep));
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(dir / p), 0700u) << p;
  ASSERT_TRUE(EnsurePrivateDir(deep));  // idempotent
  // The trailing slash adds a last prefix ending in '/', which the loop skips, so the result is
  // the same as without it.
  ASSERT_TRUE(EnsurePrivateDir(deep + "/"));

  // Existing directories keep their mode.
  ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0755), 0);
  ::chmod((dir / "shared").c_str(), 0755);
  ASSERT_TRUE(EnsurePrivateDir(dir / "shared/own"));
  EXPECT_EQ(ModeOf(dir / "shared"), 0755u);
  EXPECT_EQ(ModeOf(dir / "shared/own"), 0700u);

  // Relative paths work too.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  // EXPECT, not ASSERT, so that the process-wide working directory is restored even if this fails.
  EXPECT_TRUE(EnsurePrivateDir("rel/x"));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(ModeOf(dir / "rel/x"), 0700u);
}

TEST(EnsurePrivateDir, RefusesFilesInTheWay) {
  TestDir dir;
  WriteFile(dir / "file", "x");
  auto st = EnsurePrivateDir(dir / "file");
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR);
  // The walk stops at the prefix "file", which exists but is no directory, and never gets to
  // "sub".
  auto under = EnsurePrivateDir(dir / "file/sub");
  ASSERT_FALSE(under);
  EXPECT_EQ(ErrnoOf(under.error()), ENOTDIR);
  EXPECT_FALSE(EnsurePrivateDir(""));
}

TEST(SyncDir, FlushesExistingDirectoriesOnly) {
  TestDir dir;
  EXPECT_TRUE(SyncDir(dir.path()));
  auto st = SyncDir(dir / "nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), ENOENT);
}

TEST(ReadFileNoFollow, ReadsRegularFilesWithinTheCap) {
  TestDir dir;
  WriteFile(dir / "f", "0123456789");
  // The cap is inclusive: 10 bytes pass with a cap of 10, while a cap of 9 gives EFBIG below.
  EXPECT_EQ(ReadFileNoFollow(dir / "f", 10), "0123456789");
  EXPECT_EQ(ReadFileNoFollow(dir / "f", 1 << 20), "0123456789");

  // Larger than the 64 KiB read buffer, so the contents have to be joined from at least four
  // reads.
  const std::string big(200 * 1024, 'z');
  WriteFile(dir / "big", big);
  EXPECT_EQ(ReadFileNoFollow(dir / "big", big.size()), big);

  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  struct Case {
    const char* name;
    size_t cap;
    int err;  // 0: not a regular file
  };
  // The link fails in open because of O_NOFOLLOW. The FIFO and the directory do open, then fail
  // the regular-file check, whose error carries no errno, so 0 is expected.
  const Case bad[] = {
      {"f", 9, EFBIG}, {"link", 100, ELOOP}, {"missing", 100, ENOENT}, {"fifo", 100, 0}, {"d", 100, 0},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = ReadFileNoFollow(dir / c.name, c.cap);
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrnoOf(r.error()), c.err) << r.error().Text();
  }
}

TEST(ErrnoError, TextAndErrnoSurviveWrapping) {
  Error e = ErrnoError("fsutil: open /x", ENOENT);
  EXPECT_EQ(e.Text(), "fsutil: open /x: no such file or directory");
  EXPECT_EQ(ErrnoOf(e), ENOENT);
  Error wrapped = e.Wrap("store: open");
  EXPECT_EQ(ErrnoOf(wrapped), ENOENT);
  EXPECT_TRUE(wrapped.Is(ErrnoKind(ENOENT)));
  EXPECT_FALSE(wrapped.Is(ErrnoKind(EACCES)));
  // Errno errors have no code, unlike the "invalid_argument" ones made for bad paths.
  EXPECT_TRUE(e.code().empty());
  EXPECT_EQ(ErrnoOf(Error::New("plain")), 0);
  EXPECT_EQ(ErrnoOf(ErrnoError("odd", 100000)), 0);
  // With an empty prefix the ": " separator is dropped as well.
  EXPECT_EQ(ErrnoError("", EACCES).Text(), "permission denied");
}

}  // namespace
}  // namespace kivo::fsutil

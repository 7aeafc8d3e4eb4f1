/*
 * Tests the staging helpers and the collision names against real temporary directories and fixed
 * tables. The lock tests separate its two layers: one stays within the process, where the set of
 * paths refuses a second claim, and the other forks children, where only the flock can.
 */
#include "internal/landirect/staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/test_dir.h"
#include "internal/landirect/collision_name.h"
#include "internal/landirect/errors.h"
#include "internal/textutil/utf8.h"

namespace kivo::landirect {
namespace {

using fsutil::testing::TestDir;

TEST(Staging, CleanPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a//b/", "/a/b"}, {"/a/./b/.", "/a/b"}, {"/a/b/../c", "/a/c"}, {"/..", "/"},  {"/", "/"},
      {"a/../..", ".."},  {"", "."},            {"//x", "/x"},         {"/a/b/..", "/a"},
  };
  // The input is printed on a mismatch, since the loop would otherwise not tell which pair failed.
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Staging, StageNames) {
  // Mixes both letter cases, as both are accepted in the digits, while the upper-case prefix below
  // is refused.
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  EXPECT_TRUE(ValidStageName(".kivo-lan-" + hex32 + ".kivopart"));
  EXPECT_FALSE(ValidStageName(".kivo-lan-" + hex32.substr(1) + ".kivopart"));
  EXPECT_FALSE(ValidStageName(".kivo-lan-" + hex32 + "0.kivopart"));
  // Dropping one digit and adding "g" keeps the length at 51, so only the digit check can refuse
  // this name.
  EXPECT_FALSE(ValidStageName(".kivo-lan-" + hex32.substr(1) + "g.kivopart"));
  EXPECT_FALSE(ValidStageName(".KIVO-LAN-" + hex32 + ".kivopart"));
  EXPECT_FALSE(ValidStageName(".kivo-lan-" + hex32 + ".kivopar_"));
}

TEST(Staging, DiskErrorsMapToTheTransferErrors) {
  struct Case {
    Error err;
    const ErrorKind* want;
  };
  // The wrapped ENOSPC must still be recognised beneath its added message; EIO and an error
  // without an errno take the fallback kind.
  const Case cases[] = {
      {fsutil::ErrnoError("write", ENOSPC), &kErrInsufficientDiskSpace},
      {fsutil::ErrnoError("write", EDQUOT), &kErrInsufficientDiskSpace},
      {fsutil::ErrnoError("fsync", ENOSPC).Wrap("stage"), &kErrInsufficientDiskSpace},
      {fsutil::ErrnoError("write", EIO), &kErrPayloadUnavailable},
      {Error::New("something else"), &kErrPayloadUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_TRUE(DiskWriteError(c.err).Is(*c.want));
  }
}

TEST(Staging, RenameNeverReplaces) {
  TestDir dir;
  fsutil::testing::WriteFile(dir / "a", "A");
  fsutil::testing::WriteFile(dir / "b", "B");
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Both names exist, so a plain rename would overwrite "b" here.
  auto r = RenameNoReplace(fd, "a", fd, "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(fsutil::ErrnoKind(EEXIST)));
  EXPECT_EQ(fsutil::testing::ReadFile(dir / "b"), "B");
  // Succeeding with a free name also shows that the refused rename left "a" in place.
  EXPECT_TRUE(RenameNoReplace(fd, "a", fd, "c"));
  EXPECT_EQ(fsutil::testing::ReadFile(dir / "c"), "A");
  ::close(fd);
}

TEST(Staging, DestinationLockWithinTheProcess) {
  TestDir dir;
  auto first = DestinationLock::Take(dir.path());
  ASSERT_TRUE(first);
  // Both spellings clean to the path already in the set, so they are refused before the directory
  // is opened.
  EXPECT_FALSE(DestinationLock::Take(dir.path() + "/"));
  EXPECT_FALSE(DestinationLock::Take(dir.path() + "/./"));
  // Destroys the lock, which closes the descriptor and frees the path for the next Take.
  first.reset();
  EXPECT_TRUE(DestinationLock::Take(dir.path()));
  // A directory that is gone is still locked within the process.
  auto gone = DestinationLock::Take(dir / "missing");
  // The open fails and leaves no descriptor to flock, so the second attempt is refused by the set
  // alone.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(DestinationLock::Take(dir / "missing"));
}

// Another process (another service on the same machine) neither takes a
// directory this process holds, nor lets this process take one it holds.
TEST(Staging, DestinationLockAcrossProcesses) {
  TestDir dir;
  auto held = DestinationLock::Take(dir.path());
  ASSERT_TRUE(held);
  pid_t child = ::fork();
  if (child == 0) {
    // The child opens the directory itself because a flock belongs to the open file description: a
    // descriptor inherited over fork would share the parent's lock and the attempt would succeed.
    // It leaves by _exit so that the parent's test objects are not destroyed in the child too.
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit status 1 means that the child's flock was refused.
  EXPECT_EQ(WEXITSTATUS(status), 1) << "another process locked a directory this one holds";
  held.reset();

  // The child reports on "ready" once it has tried the lock, then waits on "go", which keeps its
  // descriptor open while the parent tests.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  child = ::fork();
  if (child == 0) {
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    char c = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried its flock; without this wait the parent could take the
  // directory first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // This process no longer has the path in its set, so the refusal can come only from the child's
  // flock.
  EXPECT_FALSE(DestinationLock::Take(dir.path())) << "took a directory another process holds";
  (void)!::write(go[1], "x", 1);
  ::waitpid(child, &status, 0);
  // The child has been waited for, and its exit closed the descriptor that held the flock.
  EXPECT_TRUE(DestinationLock::Take(dir.path()));
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// The number goes before the last dot only, so "archive.tar.gz" keeps just ".gz" behind it. A
// leading dot starts no extension, and the final dot of "a." stays at the end.
TEST(CollisionNames, Table) {
  const std::tuple<std::string, int, std::string> cases[] = {
      {"report.pdf", 1, "report (1).pdf"},      {"report.pdf", 2, "report (2).pdf"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"}, {".profile", 1, ".profile (1)"},
      {"photos", 1, "photos (1)"},              {"a.", 3, "a (3)."},
  };
  for (const auto& [name, n, want] : cases) EXPECT_EQ(CollisionName(name, n), want) << name;
}

TEST(CollisionNames, NeverPassTheNameLimit) {
  std::string e_acute = "\xC3\xA9";
  std::string many;
  // Two bytes each, so the stem is 250 bytes. " (1)" and ".txt" take 8 of the 255 allowed and
  // leave 247, which holds 123 whole characters: 246 + 8 = 254 bytes.
  for (int i = 0; i < 125; i++) many += e_acute;
  std::string got = CollisionName(many + ".txt", 1);
  EXPECT_LE(got.size(), kMaxNameBytes);
  EXPECT_TRUE(got.ends_with(" (1).txt"));
  EXPECT_TRUE(textutil::ValidUtf8(got));
  EXPECT_EQ(got.size(), 123 * 2 + 8u);  // whole characters dropped, no more than needed

  // The extension with its dot is 252 bytes and " (12)" is 5, 257 together. No stem would fit, so
  // the number is expected after the shortened name instead of before the extension.
  std::string long_ext = "a." + std::string(251, 'x');  // suffix and extension would reach 255
  got = CollisionName(long_ext, 12);
  EXPECT_EQ(got.size(), kMaxNameBytes);
  EXPECT_TRUE(got.ends_with("xx (12)"));

  // 252 bytes plus the 4 of " (1)" is one over the limit, so exactly one byte, the last, has to
  // go.
  std::string broken = std::string(250, 'y') + "\xFF\xFE";  // not UTF-8: bytes go one by one
  got = CollisionName(broken, 1);
  EXPECT_EQ(got, std::string(250, 'y') + "\xFF (1)");
}

}  // namespace
}  // namespace kivo::landirect

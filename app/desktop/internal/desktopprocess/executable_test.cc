/*
 * Checks the executable identity functions against temporary directories, a socket pair held by
 * the test process itself, and a forked child running as another user. The name and path rules are
 * tested with tables. The VerifyPeer tests start from this process's real path and hash and change
 * one of them at a time, so each refusal has a single cause.
 */
#include "app/desktop/internal/desktopprocess/executable.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopprocess/errors.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::desktopprocess {
namespace {

namespace fs = std::filesystem;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

// Each refused row breaks one part of the pattern: no digits, a letter after or before them, no
// leading dot, or another program's name.
TEST(MovedAsideName, OnlyDigitsAfterTheMark) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {".kivo-desktop.old-17", true},  {".kivo-desktop.old-1234567", true},
      {".kivo-desktop.old-", false},   {".kivo-desktop.old-17a", false},
      {"kivo-desktop.old-17", false},  {".kivo-desktop.old-a17", false},
      {".other.old-17", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsMovedAsideName(c.name, "kivo-desktop"), c.want) << c.name;
}

// Only the directories and one executable exist; the moved-aside files are never created, so those
// peers go through the fallbacks of CanonicalPeerPath. The bundle peer is compared as cleaned text
// against a resolved directory, so its row matches only while the test directory's own path holds
// no links.
TEST(ReplacedExecutable, RecognisesWhatAnUpdateLeavesBehind) {
  TestDir d;
  fs::create_directories(d / "bin");
  fs::create_directories(d / "other");
  std::string exe = d / "bin/kivo-desktop";
  WriteFile(exe, "new build");
  fs::create_directories(d / "apps/Kivo.app/Contents/MacOS");
  std::string mac = d / "apps/Kivo.app/Contents/MacOS/Kivo";
  struct Case {
    std::string peer, expected;
    bool want;
  } cases[] = {
      {exe + " (deleted)", exe, true},
      {d / "bin/.kivo-desktop.old-17", exe, true},
      {d / "bin/.kivo-desktop.old-", exe, false},
      {d / "bin/.kivo-desktop.old-17x", exe, false},
      {d / "other/.kivo-desktop.old-17", exe, false},
      {d / "other/kivo-desktop (deleted)", exe, false},
      {d / "bin/kivo", exe, false},
      {"", exe, false},
      {exe + " (deleted)", "", false},
      {d / "apps/.Kivo.app.update-x1/old/Contents/MacOS/Kivo", mac, true},
      {d / "apps/.Kivo.app.update-/old/Contents/MacOS/Kivo", mac, false},
      {d / "apps/.Kivo.app.update-x1/new/Contents/MacOS/Kivo", mac, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsReplacedExecutable(c.peer, c.expected), c.want) << c.peer << " vs " << c.expected;
  }
}

TEST(CanonicalPeerPath, FallsBackToTheDirectoryThenToTheText) {
  TestDir d;
  fs::create_directories(d / "real");
  fs::create_directory_symlink(d / "real", d / "link");
  // Resolved first, because the temporary directory may itself lie behind a link.
  std::string real = fs::canonical(d.path()).string() + "/real";
  EXPECT_EQ(CanonicalPeerPath(d / "link/missing"), real + "/missing");
  // Neither the path nor its parent exists, so only the text is cleaned: "dir/.." cancels out and
  // x remains.
  EXPECT_EQ(CanonicalPeerPath("/no/such/dir/../x"), "/no/such/x");
}

TEST(FileHash, HashesTheContentAndTrustsAnUnchangedStamp) {
  TestDir d;
  WriteFile(d / "f", "abc");
  auto h = HashFileWithStamp(d / "f");
  ASSERT_TRUE(h) << h.error().Text();
  // Written out instead of computed, so an error in the hashing or in the hexadecimal conversion
  // would show.
  EXPECT_EQ(h->hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(h->trusted);
  // One stamp was taken through the descriptor and the other through the path; both must describe
  // the file alike.
  EXPECT_EQ(h->stamp, StatFileStamp(d / "f"));
  EXPECT_FALSE(FileHash(d / "missing"));
}

TEST(SelfExecutable, IsTheResolvedProcLinkAndItsHash) {
  auto self = SelfExecutable();
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(self->path, fs::canonical("/proc/self/exe").string());
  auto h = FileHash(self->path);
  ASSERT_TRUE(h);
  EXPECT_EQ(self->sha256, *h);
}

// A connected pair whose far end is this very process.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    // The fatal gtest assertions cannot be used in a constructor, so a failed setup ends the
    // process.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    ::close(a);
    ::close(b);
  }
};

TEST(VerifyPeer, SameExecutableIsAcceptedOnBothSides) {
  auto self = SelfExecutable();
  ASSERT_TRUE(self);
  Pair p;
  for (Side side : {Side::kOwner, Side::kCaller}) {
    auto pid = VerifyPeer(p.a, side, self->path, self->sha256);
    ASSERT_TRUE(pid) << pid.error().Text();
    // Both ends of a socketpair carry the credentials of the process that made it.
    EXPECT_EQ(*pid, ::getpid());
  }
}

TEST(VerifyPeer, OtherContentIsAPreviousBuildOnlyForTheCaller) {
  auto self = SelfExecutable();
  ASSERT_TRUE(self);
  Pair p;
  // Of the right length but not this executable's hash. The path matches, so the check goes on to
  // the content and fails only there.
  std::string other_hash(64, '0');
  auto caller = VerifyPeer(p.a, Side::kCaller, self->path, other_hash);
  ASSERT_FALSE(caller);
  EXPECT_TRUE(caller.error().Is(kErrPreviousBuild));
  // WrapKind puts the kind's text before the detail; the owner's error below is the detail alone.
  EXPECT_EQ(caller.error().Text(), "desktop role belongs to a previous build: desktop IPC peer build mismatch");
  auto owner = VerifyPeer(p.a, Side::kOwner, self->path, other_hash);
  ASSERT_FALSE(owner);
  EXPECT_FALSE(owner.error().Is(kErrPreviousBuild));
  EXPECT_EQ(owner.error().Text(), "desktop IPC peer build mismatch");
}

TEST(VerifyPeer, AnotherExecutableIsAMismatch) {
  auto self = SelfExecutable();
  ASSERT_TRUE(self);
  TestDir d;
  WriteFile(d / "kivo-desktop", "x");
  Pair p;
  for (Side side : {Side::kOwner, Side::kCaller}) {
    // The path fails before any hash is compared, and a file in another directory without a
    // moved-aside name is no previous build, so both sides report the same.
    auto r = VerifyPeer(p.a, side, fs::canonical(d / "kivo-desktop").string(), self->sha256);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "desktop IPC peer executable mismatch");
  }
}

TEST(VerifyPeer, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  TestDir d;
  ::chmod(d.path().c_str(), 0755);
  // The directory and the socket are opened up because the child connects after giving up root: it
  // needs search permission on the one and write permission on the other.
  std::string path = d / "s.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(path.c_str(), 0777);
  ASSERT_EQ(::listen(lfd, 1), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, since after setuid the child may no longer change it. Exit codes 3 and
    // 4 tell which step failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    // The read blocks until the parent closes its end, which keeps the child alive while its
    // credentials are examined.
    char b;
    (void)::read(c, &b, 1);
    ::_exit(0);
  }
  int fd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  auto peer = PeerExecutable(fd);
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().Text(), "desktop IPC peer user mismatch");
  auto self = SelfExecutable();
  // The same refusal seen through VerifyPeer, which replaces the reason with its general text.
  auto v = VerifyPeer(fd, Side::kCaller, self->path, self->sha256);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "desktop IPC peer executable unavailable");
  ::close(fd);
  ::close(lfd);
  // The accepted socket must be closed before the wait: the child leaves its read only then, and
  // waiting first would hang.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kivo::desktopprocess

/*
 * Exercises the token file in a real temporary directory, with file modes, symbolic links, renames
 * and a forked process. Read reports a missing file and an unacceptable one as different errors;
 * Update creates or keeps a token when given false and replaces it when given true. The tests
 * plant files through Put, then check both the returned value and what is left on disk. ReadWith
 * takes a callback that runs partway through a read, which is how a test swaps the file at that
 * moment.
 */
#include "app/service/internal/exttoken/token_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/fsutil/test_dir.h"

namespace kivo::exttoken {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

// Nine prefix characters, then 43 of base64url: 43 * 6 = 258 bits, which is 32 bytes and 2 spare
// bits. 'A' stands for zero, so the spare bits are clear.
const std::string kGood = "kivo_ext_" + std::string(43, 'A');

// The mode is set by chmod after the write because chmod ignores the umask, while a mode given at
// creation is narrowed by it.
void Put(const std::string& path, const std::string& text, mode_t mode) {
  WriteFile(path, text);
  ::chmod(path.c_str(), mode);
}

TEST(TokenFile, UpdateCreatesOnceAndRotates) {
  TestDir dir;
  auto missing = Read(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kTokenMissing));

  auto t1 = Update(dir.path(), false);
  ASSERT_TRUE(t1.has_value()) << t1.error().Text();
  EXPECT_EQ(t1->size(), 52u);
  EXPECT_TRUE(t1->starts_with("kivo_ext_"));
  std::string file = dir / "external-api.token";
  EXPECT_EQ(ReadFile(file), *t1 + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
  // those fails the check too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The lock is as private as the token (it was made with the umask's mode).
  ASSERT_EQ(::stat((dir / ".external-api-token.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*Update(dir.path(), false), *t1);
  EXPECT_EQ(*Read(dir.path()), *t1);

  auto t2 = Update(dir.path(), true);
  ASSERT_TRUE(t2.has_value());
  EXPECT_NE(*t2, *t1);
  EXPECT_EQ(*Read(dir.path()), *t2);
  // The lock file may stay: after "token" its name goes on with a dot, not the hyphen looked for
  // here.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".external-api-token-"))
        << "temporary file left: " << e.path();
  }
}

// A lock an earlier version left readable by others is made private at the
// next update.
TEST(TokenFile, AnOlderReadableLockIsMadePrivate) {
  TestDir dir;
  const std::string lock = dir / ".external-api-token.lock";
  Put(lock, "", 0644);
  ASSERT_TRUE(Update(dir.path(), false));
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(TokenFile, ReadRefusesEveryOtherForm) {
  // Even 0400, which is stricter than 0600, is refused. "trailing bits" has the right length, but
  // its last character 'B' has the value 1 and so sets a spare bit that must be zero.
  struct Case {
    std::string name, text;
    mode_t mode;
  } cases[] = {
      {"mode 0644", kGood + "\n", 0644},
      {"mode 0400", kGood + "\n", 0400},
      {"two line feeds", kGood + "\n\n", 0600},
      {"carriage return", kGood + "\r\n", 0600},
      {"plus and slash", "kivo_ext_" + std::string(41, 'A') + "+/", 0600},
      {"padding", "kivo_ext_" + std::string(42, 'A') + "=", 0600},
      {"31 bytes", "kivo_ext_" + std::string(42, 'A'), 0600},
      {"33 bytes", "kivo_ext_" + std::string(44, 'A'), 0600},
      {"trailing bits", "kivo_ext_" + std::string(42, 'A') + "B", 0600},
      {"wrong prefix", "kivo_xxx_" + std::string(43, 'A'), 0600},
      {"long file", kGood + "\n" + std::string(100, ' '), 0600},
  };
  for (const auto& c : cases) {
    TestDir dir;
    std::string file = dir / "external-api.token";
    Put(file, c.text, c.mode);
    auto r = Read(dir.path());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(kTokenUnavailable)) << c.name;
    // Without rotation the invalid file stays as it is; rotation repairs it.
    EXPECT_FALSE(Update(dir.path(), false).has_value()) << c.name;
    EXPECT_EQ(ReadFile(file), c.text) << c.name;
    auto fixed = Update(dir.path(), true);
    ASSERT_TRUE(fixed.has_value()) << c.name;
    EXPECT_EQ(*Read(dir.path()), *fixed);
  }
  TestDir dir;
  Put(dir / "external-api.token", kGood, 0600);
  EXPECT_EQ(*Read(dir.path()), kGood) << "no line feed is fine";
}

TEST(TokenFile, AFileSwappedBetweenTheCheckAndTheOpenIsRefused) {
  // The file that passed the checks is the only one whose token is used:
  // whatever replaces it in between is never read as if it had passed.
  const std::string other = "kivo_ext_" + std::string(42, 'B') + "A";
  // The last character is 'A' so that this token is valid by itself; a refusal below then cannot
  // be blamed on a malformed token.
  ASSERT_TRUE(ValidToken(other));
  struct Case {
    std::string name;
    std::function<void(const TestDir&)> swap;
    bool accepted;
  } cases[] = {
      {"left alone", [](const TestDir&) {}, true},
      {"another valid file renamed over it",
       [&](const TestDir& d) {
         Put(d / "next", other + "\n", 0600);
         std::filesystem::rename(d / "next", d / "external-api.token");
       },
       false},
      {"a file others may read renamed over it",
       [&](const TestDir& d) {
         Put(d / "next", other + "\n", 0644);
         std::filesystem::rename(d / "next", d / "external-api.token");
       },
       false},
      {"a link to a valid file put in its place",
       [&](const TestDir& d) {
         Put(d / "real", other + "\n", 0600);
         std::filesystem::remove(d / "external-api.token");
         std::filesystem::create_symlink(d / "real", d / "external-api.token");
       },
       false},
      {"removed", [](const TestDir& d) { std::filesystem::remove(d / "external-api.token"); }, false},
  };
  for (const auto& c : cases) {
    TestDir dir;
    Put(dir / "external-api.token", kGood + "\n", 0600);
    int calls = 0;
    auto got = ReadWith(dir.path(), [&] {
      ++calls;
      c.swap(dir);
    });
    // One call proves that the swap took place, so a refusal cannot come from a read that stopped
    // before reaching it.
    EXPECT_EQ(calls, 1) << c.name;
    if (c.accepted) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, kGood) << c.name;
      continue;
    }
    // The streamed *got is evaluated only when the assertion fails, that is, when there is a token
    // to print.
    ASSERT_FALSE(got.has_value()) << c.name << ": read " << *got;
    // This covers the removed file as well: gone after the check, it counts as unavailable, not as
    // missing.
    EXPECT_TRUE(got.error().Is(kTokenUnavailable)) << c.name;
  }
}

TEST(TokenFile, LinksAndDirectoriesAreInvalid) {
  TestDir dir;
  Put(dir / "real", kGood + "\n", 0600);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "external-api.token").c_str()), 0);
  EXPECT_TRUE(Read(dir.path()).error().Is(kTokenUnavailable));
  TestDir d2;
  ASSERT_EQ(::mkdir((d2 / "external-api.token").c_str(), 0700), 0);
  EXPECT_TRUE(Read(d2.path()).error().Is(kTokenUnavailable));
  EXPECT_FALSE(Update(d2.path(), true).has_value()) << "a directory cannot be replaced";
}

TEST(TokenFile, TwoProcessesCreateOneToken) {
  TestDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Neither process is made to go first: whichever Update comes second has to return the token the
  // first one wrote.
  pid_t child = ::fork();
  if (child == 0) {
    auto t = Update(dir.path(), false);
    // "error" can never equal a token, so a failed child fails the final comparison. _exit ends
    // the child without running destructors, which leaves the directory to the parent.
    std::string out = t ? *t : "error";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  auto mine = Update(dir.path(), false);
  ::close(fds[1]);
  char buf[128];
  // The parent has closed its own write end, so a child that dies without writing gives end of
  // file here, not a read that blocks forever.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), *mine);
}

TEST(TokenFile, CreateStagingEmptiesAndNarrows) {
  TestDir dir;
  std::string staging = dir / "external-api-staging";
  ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((staging + "/upload-1").c_str(), 0755), 0);
  WriteFile(staging + "/upload-1/part-1", "old");
  ::umask(022);
  ASSERT_TRUE(CreateStaging(staging).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(staging));
  struct stat st {};
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace kivo::exttoken

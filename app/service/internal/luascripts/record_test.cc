/*
 * Checks how installation records are stored and read back, which texts are refused, what an
 * atomic write leaves behind when a step fails, and when the edit lock is held. Pin builds the
 * entries that pass through WriteLock and ReadLock. SaveFiles looks for leftover temporary files,
 * and LockFree probes the lock through a second open of its file. The tests share no state, since
 * each that touches the disk works in a TestDir of its own.
 */
#include "app/service/internal/luascripts/record.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "app/service/internal/luascripts/luascripts_testutil_test.h"

namespace kivo::luascripts {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

// The character reaches only the commit, so pins made with different characters differ in that one
// field.
InstalledPlugin Pin(char c) {
  InstalledPlugin p;
  p.repository = "https://github.com/acme/clip";
  p.commit = testing::Commit(c);
  p.version = "1.0";
  p.api = 1;
  p.source = "lua";
  p.manifest = std::string(64, 'a');
  p.digest = std::string(64, 'b');
  return p;
}

// The tests expect an empty list after a write, whether it succeeded or failed.
std::vector<std::string> SaveFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".save-")) out.push_back(e.path().string());
  }
  return out;
}

TEST(InstallRecord, RoundTripAndShape) {
  TestDir home;
  const std::string dir = home / "installed";
  auto empty = ReadLock(dir);  // no directory
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(ReadLock(dir)->empty());  // no file

  InstallRecord r;
  r["acme.clip"] = Pin('1');
  r["acme.clip"].previous = std::make_shared<InstalledPlugin>(Pin('2'));
  r["acme.a"] = Pin('3');
  ASSERT_TRUE(WriteLock(dir, r));
  const std::string text = ReadFile(dir + "/installed.lock");
  // acme.a is added after acme.clip but has to come first in the text, so the order does not
  // depend on insertion.
  EXPECT_LT(text.find("\"acme.a\""), text.find("\"acme.clip\""));
  EXPECT_NE(text.find("\n  \"acme.a\": {\n    \"repository\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"path\""), std::string::npos);  // left out when empty
  auto back = ReadLock(dir);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, r);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/installed.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(SaveFiles(dir).empty());
}

TEST(InstallRecord, InvalidRecords) {
  // The text lacks its closing brace, so a case can append members before closing it. Two braces
  // then close the pin and the record; with a previous pin inside it takes three.
  const std::string pin = R"({"repository":"https://github.com/acme/clip","commit":")" + testing::Commit('1') +
                          R"(","version":"1","api_version":1,"source":"lua","manifest_sha256":")" +
                          std::string(64, 'a') + R"(","sha256":")" + std::string(64, 'b') + "\"";
  EXPECT_TRUE(DecodeRecord("{\"acme.clip\":" + pin + ",\"extra\":1}}")) << "unknown members are ignored";
  // The refused texts include an uppercase plug-in name, a short commit, an api_version given as a
  // string, a second repository inside the previous pin, and a previous pin nested in another.
  for (const std::string& bad : {
           std::string("null"),
           std::string("[]"),
           std::string("{\"Acme\":" + pin + "}}"),
           std::string("{\"acme.clip\":{\"commit\":\"abc\"}}"),
           std::string("{\"acme.clip\":" + pin + ",\"api_version\":\"1\"}}"),
           std::string("{\"acme.clip\":" + pin + ",\"previous\":" + pin + ",\"repository\":\"https://github.com/o/x\"}}}"),
           std::string("{\"acme.clip\":" + pin + ",\"previous\":" + pin + ",\"previous\":" + pin + "}}}}"),
           std::string("{\"acme.clip\":" + pin + "}"),  // truncated
       }) {
    auto r = DecodeRecord(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid plugin installation lock") << bad;
  }
  // One level of previous is accepted, which shows that the nested case above fails for its depth.
  EXPECT_TRUE(DecodeRecord("{\"acme.clip\":" + pin + ",\"previous\":" + pin + "}}}"));
  TestDir home;
  // The record in front is well formed; the 1 MiB of spaces after it is what makes the read fail.
  WriteFile(home / "installed.lock", "{\"acme.clip\":" + pin + "}}" + std::string(1 << 20, ' '));
  EXPECT_EQ(ReadLock(home.path()).error().Text(), "invalid plugin installation lock");
}

TEST(InstallRecord, FullRecordIsNotWritten) {
  TestDir home;
  InstallRecord small{{"acme.clip", Pin('1')}};
  ASSERT_TRUE(WriteLock(home.path(), small));
  InstallRecord big;
  // The two 64-character digests alone add up to 512,000 characters over 4000 entries.
  for (int i = 0; i < 4000; ++i) big["acme.p" + std::to_string(i)] = Pin('1');
  auto st = WriteLock(home.path(), big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "plugin installation lock is full");
  // The refusal has to come before the old file is replaced, so the small record still reads back.
  EXPECT_EQ(*ReadLock(home.path()), small);
}

// Records what the write did, and fails on request.
class CountingFs final : public fsutil::Fs {
 public:
  int fsyncs = 0;
  // Zero lets the real call through; another value is returned as the error and nothing is
  // renamed.
  int fail_rename = 0;
  int fail_write = 0;
  int Write(int fd, const void* data, size_t n) override {
    if (fail_write) return fail_write;
    return fsutil::Fs::Write(fd, data, n);
  }
  int Fsync(int fd) override {
    // Counted before forwarding, so a flush that fails counts as well.
    ++fsyncs;
    return fsutil::Fs::Fsync(fd);
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (fail_rename) return fail_rename;
    return fsutil::Fs::Rename(from, to);
  }
};

// The rename is flushed too: file and directory, two flushes. Failures
// leave the old file and no temporary one.
TEST(AtomicWrite, FlushesTheDirectoryAndCleansUp) {
  TestDir home;
  CountingFs fs;
  ASSERT_TRUE(AtomicWrite(home.path(), "f.json", "one", fs));
  EXPECT_EQ(fs.fsyncs, 2);
  EXPECT_EQ(ReadFile(home / "f.json"), "one");
  // The first pass fails the write, the second the rename. A new CountingFs for each pass keeps
  // the two faults apart.
  for (int which = 0; which < 2; ++which) {
    CountingFs bad;
    (which == 0 ? bad.fail_write : bad.fail_rename) = EIO;
    auto st = AtomicWrite(home.path(), "f.json", "two", bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(ReadFile(home / "f.json"), "one");
    EXPECT_TRUE(SaveFiles(home.path()).empty());
  }
}

// Whether another open description could take the lock right now.
bool LockFree(const std::string& dir) {
  // flock belongs to the open file description, so a new open conflicts even within one process.
  // Without O_CREAT a missing lock file gives false.
  fsutil::UniqueFd fd(::open((dir + "/.lock").c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return false;
  // If the probe does get the lock, closing fd on return drops it again.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// The lock is held while its object lives, excludes a second open of the
// lock file (another process or caller), and is released by a failed read.
TEST(EditLock, HeldUntilReleased) {
  TestDir home;
  const std::string dir = home / "installed";
  {
    auto first = EditLock(dir);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_FALSE(LockFree(dir));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(LockFree(dir));
  // The returned lock is a temporary that dies within the statement, so the thread leaves nothing
  // held.
  std::thread other([&] { EXPECT_TRUE(EditLock(dir)); });
  other.join();
  WriteFile(dir + "/installed.lock", "null");
  auto bad = EditLock(dir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid plugin installation lock");
  // bad is still alive here, so the failed result itself must not hold the lock.
  EXPECT_TRUE(LockFree(dir));
}

}  // namespace
}  // namespace kivo::luascripts

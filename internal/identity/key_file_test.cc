/*
 * Exercises creating, loading and refusing a device key through Open, on real files in a temporary
 * directory. The fixture holds the paths and writes key files with a chosen content and mode, so a
 * test can set up one defect, call Open and compare the kind of error. Creation is judged by what
 * it leaves on disk, also when a substituted Fs makes the flush fail. Cases within a test reuse
 * one path, so each must undo or overwrite what the one before it left.
 */
#include "internal/identity/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "internal/fsutil/test_dir.h"

namespace kivo::identity {
namespace {

namespace fs = std::filesystem;

class KeyFileTest : public ::testing::Test {
 protected:
  fsutil::testing::TestDir tmp_;

  std::string KeyPath() const { return dir_ + "/device.key"; }
  // Modes are set by chmod because the umask filters the mode of a new file, and truncating an
  // existing file keeps its old one.
  void WriteKey(const std::string& content, mode_t mode = 0600) {
    fs::create_directories(dir_);
    chmod(dir_.c_str(), 0700);
    std::ofstream(KeyPath(), std::ios::binary | std::ios::trunc) << content;
    chmod(KeyPath().c_str(), mode);
  }
  static std::vector<uint8_t> Seed() {
    std::vector<uint8_t> s(32);
    std::iota(s.begin(), s.end(), 0);
    return s;
  }
  size_t FilesInDir() const {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }

  // Members are initialised in declaration order, so tmp_ must stay above root_ and root_ above
  // dir_. The fixture does not create dir_, which leaves that to Open in the creation tests.
  std::string root_ = tmp_.path();
  std::string dir_ = root_ + "/identity";
};

TEST_F(KeyFileTest, CreateThenLoad) {
  auto missing = Open(dir_, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNoIdentity));

  auto made = Open(dir_, true);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->created);
  struct stat st {};
  ASSERT_EQ(stat(KeyPath().c_str(), &st), 0);
  // 9 bytes of header line, 44 of base64 (32 bytes make 11 groups of 4 characters) and a line
  // feed.
  EXPECT_EQ(st.st_size, 54);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(FilesInDir(), 1u);  // no temporary file left

  // With a key present, `create` must load it and not replace it; the equal public keys show that.
  for (bool create : {true, false}) {
    auto again = Open(dir_, create);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->identity.Public(), made->identity.Public());
  }
}

TEST_F(KeyFileTest, LoadsKnownFile) {
  std::string content = EncodeKeyFile(Seed());
  EXPECT_EQ(content, "KIVO-ID1\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n");
  WriteKey(content);
  auto id = Open(dir_, false);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->identity.DeviceID(), "jn7ealu5g4lvsyhsdyyljhtbya");
}

TEST_F(KeyFileTest, RefusesMalformedContent) {
  const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // Seeds of 31 and 33 bytes also encode to 44 characters, so those files have the right length
  // and only decoding tells them apart. In the trailing-bits case the last three characters carry
  // 16 bits in 18: '8' is 111100, but '9' is 111101 and sets a spare bit.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"header ends in CRLF", "KIVO-ID1\r\n" + b64 + "\n"},
      {"no final line feed", "KIVO-ID1\n" + b64},
      {"31 bytes", "KIVO-ID1\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==\n"},
      {"33 bytes", "KIVO-ID1\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\n"},
      {"non-zero trailing bits", "KIVO-ID1\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=\n"},
      {"wrong header", "KIVO-ID2\n" + b64 + "\n"},
      {"url alphabet", "KIVO-ID1\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh_=\n"},
      {"empty", ""},
      {"huge", std::string(100000, 'A')},
  };
  for (const auto& c : cases) {
    WriteKey(c.content);
    auto id = Open(dir_, false);
    ASSERT_FALSE(id) << c.name;
    EXPECT_TRUE(id.error().Is(kBadIdentityFile)) << c.name << ": " << id.error().Text();
  }
  // Line breaks inside the base64 text are skipped.
  WriteKey("KIVO-ID1\n" + b64.substr(0, 20) + "\n" + b64.substr(20) + "\n");
  // This file has 9 + 20 + 1 + 24 + 1 = 55 bytes, so a load that insisted on exactly 54 would fail
  // here.
  EXPECT_TRUE(Open(dir_, false));
}

TEST_F(KeyFileTest, RefusesLooseModesLinksAndSpecialFiles) {
  const std::string good = EncodeKeyFile(Seed());
  auto expect_bad = [&](const char* what, bool create) {
    auto id = Open(dir_, create);
    ASSERT_FALSE(id) << what;
    EXPECT_TRUE(id.error().Is(kBadIdentityFile)) << what << ": " << id.error().Text();
  };

  WriteKey(good, 0644);
  expect_bad("key file 0644", false);
  expect_bad("key file 0644 with create", true);

  WriteKey(good, 0600);
  chmod(dir_.c_str(), 0755);
  expect_bad("key directory 0755", false);
  expect_bad("key directory 0755 with create", true);  // refused, not repaired
  struct stat st {};
  stat(dir_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  chmod(dir_.c_str(), 0700);

  // A link to a valid key file.
  std::string real = root_ + "/real.key";
  std::ofstream(real) << good;
  // The target has good content and mode, which leaves the link as the only reason to refuse.
  chmod(real.c_str(), 0600);
  fs::remove(KeyPath());
  fs::create_symlink(real, KeyPath());
  expect_bad("key file is a symlink", false);

  fs::remove(KeyPath());
  // A plain blocking open for reading would hang here, as no writer ever opens the fifo.
  ASSERT_EQ(mkfifo(KeyPath().c_str(), 0600), 0);
  expect_bad("key file is a fifo", false);
  fs::remove(KeyPath());
  fs::create_directory(KeyPath());
  chmod(KeyPath().c_str(), 0700);
  expect_bad("key file is a directory", true);
  fs::remove(KeyPath());

  // The key directory itself a link to a private directory.
  std::string other = root_ + "/other";
  fs::create_directory(other);
  chmod(other.c_str(), 0700);
  std::ofstream(other + "/device.key") << good;
  chmod((other + "/device.key").c_str(), 0600);
  fs::remove_all(dir_);
  fs::create_directory_symlink(other, dir_);
  expect_bad("key directory is a symlink", false);
}

// Fails the flush of the temporary file: nothing may be left behind.
class FailingFsync : public fsutil::Fs {
 public:
  int Write(int fd, const void* data, size_t n) override { return fsutil::DefaultFs().Write(fd, data, n); }
  int Fsync(int) override { return EIO; }
  int Rename(const std::string& a, const std::string& b) override { return fsutil::DefaultFs().Rename(a, b); }
};

TEST_F(KeyFileTest, FailedCreationLeavesNoFile) {
  FailingFsync failing;
  auto id = Open(dir_, true, failing);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Text().starts_with("identity: ")) << id.error().Text();
  // The directory iterator throws when the directory is missing, so this also requires that the
  // failed call left the directory in place.
  EXPECT_EQ(FilesInDir(), 0u);
  EXPECT_TRUE(Open(dir_, false).error().Is(kNoIdentity));
}

}  // namespace
}  // namespace kivo::identity

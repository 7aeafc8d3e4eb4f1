/*
 * Runs the credentials functions against real temporary directories and checks both the returned
 * values and what is left on disk. The file tests cover creation and reload, refusal without
 * change, cleanup after a failed flush, and the stored address. The last two tests need no
 * directory and pin the bytes of the binding and the clamping of derived keys.
 */
#include "internal/ntlnet/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/fsutil/test_dir.h"
#include "nettrell/addr.h"

namespace kivo::ntlnet {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

// Keeps the permission and special bits and drops the file type. lstat makes it report on a link
// itself; if it fails, the test is marked failed and the result is 0.
int ModeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(CredentialsTest, AnEmptyDirectoryGetsAPrivateFileThatLaterLoadsKeep) {
  TestDir d;
  auto c = LoadCredentials(d.path());
  ASSERT_TRUE(c) << c.error().Text();
  std::string path = d / "nettrell.json";
  EXPECT_EQ(ModeOf(path), 0600);
  std::string text = ReadFile(path);
  // Pins the key order as well: the writer keeps insertion order, where a sorting JSON type would
  // put client_key first.
  EXPECT_EQ(text.rfind("{\"version\":1,\"server_key\":\"privkey:", 0), 0u) << text;
  EXPECT_EQ(text.find("\"addr\""), std::string::npos);
  auto again = LoadCredentials(d.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->server_key, c->server_key);
  EXPECT_EQ(again->client_key, c->client_key);
  EXPECT_EQ(again->psk, c->psk);
  nettrell::PresharedKey psk;
  EXPECT_TRUE(psk.UnmarshalText(c->psk));
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1);
}

TEST(CredentialsTest, UnusableFilesAreRefusedAndLeftUntouched) {
  // Valid in every field, so the group-readable case and the link case below can only be refused
  // for their mode and their link.
  const std::string good =
      R"({"version":1,"server_key":"privkey:)" + std::string(64, '1') + R"(","psk":"psk:)" + std::string(64, '2') +
      R"(","client_key":"privkey:)" + std::string(64, '3') + R"("})";
  struct Case {
    const char* name;
    std::string content;
    int mode;
  } cases[] = {
      {"group readable", good, 0640},
      {"version 2", R"({"version":2,"server_key":"a","psk":"b","client_key":"c"})", 0600},
      {"empty psk", R"({"version":1,"server_key":"a","psk":"","client_key":"c"})", 0600},
      {"not json", "{", 0600},
      {"key of wrong type", R"({"version":1,"server_key":1,"psk":"b","client_key":"c"})", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d;
    std::string path = d / "nettrell.json";
    WriteFile(path, c.content);
    ::chmod(path.c_str(), static_cast<mode_t>(c.mode));
    auto r = LoadCredentials(d.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrCredentialsUnusable));
    EXPECT_EQ(r.error().Text(), "nettrell credentials are unusable");
    EXPECT_EQ(ReadFile(path), c.content);
    EXPECT_EQ(ModeOf(path), c.mode);
  }

  TestDir d;
  WriteFile(d / "target.json", good);
  ::chmod((d / "target.json").c_str(), 0600);
  // The target is a valid 0600 file; following the link would make this load succeed.
  ASSERT_EQ(::symlink((d / "target.json").c_str(), (d / "nettrell.json").c_str()), 0);
  auto link = LoadCredentials(d.path());
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().Is(kErrCredentialsUnusable));

  auto missing = LoadCredentials(d / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrCredentialsUnusable));
  EXPECT_FALSE(std::filesystem::exists(d / "absent"));

}

// Only the flush fails. Creating and writing the temporary file still happen for real, so there is
// a file to clean up when the error comes.
class FailingFs final : public fsutil::Fs {
 public:
  int Fsync(int) override { return EIO; }
};

TEST(CredentialsTest, AFailedSaveLeavesNoTemporaryFile) {
  TestDir d;
  FailingFs fs;
  auto r = LoadCredentials(d.path(), fs);
  ASSERT_FALSE(r);
  EXPECT_EQ(fsutil::ErrnoOf(r.error()), EIO);
  // Zero entries: neither the temporary file nor a final one, since the rename is not reached.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 0);
}

TEST(CredentialsTest, AddressIsStoredAndUnknownKeysAreIgnored) {
  TestDir d;
  Credentials c = NewCredentials().value();
  c.addr = "ntabc";
  ASSERT_TRUE(SaveCredentials(d.path(), c));
  std::string text = ReadFile(d / "nettrell.json");
  EXPECT_NE(text.find(R"("client_key":")"), std::string::npos);
  // The address is written last, and the expected tail is 15 characters long, closing brace
  // included.
  EXPECT_EQ(text.substr(text.size() - 15), R"("addr":"ntabc"})");
  // Position 1 is just behind the opening brace, so the text stays valid JSON with one more key.
  text.insert(1, R"("extra":true,)");
  WriteFile(d / "nettrell.json", text);
  auto back = LoadCredentials(d.path());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->addr, "ntabc");
}

TEST(BindingTest, BothEndsComputeTheSameBindingFromTheServerKeyAlone) {
  nettrell::ConnInfo ci;
  ci.ServerPublic = nettrell::NodePrivate::Generate().Public();
  // The two addresses share a server key and differ in the preshared key, which must not reach the
  // binding.
  std::string plain = ci.Addr();
  ci.PresharedKey = nettrell::NewPresharedKey().value();
  std::string with_psk = ci.Addr();
  auto a = Binding(plain), b = Binding(with_psk);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 47u);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->substr(15), ci.ServerPublic.MarshalBinary());
  EXPECT_EQ((*a)[14], '\0');

  auto bad = Binding("not an address");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrInvalidPeerAddress));
  EXPECT_EQ(bad.error().message(), "invalid peer address");
}

TEST(DialKeyTest, StablePerAddressAndClamped) {
  std::array<uint8_t, 32> seed{};
  seed.fill(7);
  // DialKey hashes the address text without parsing it, so made-up addresses will do.
  auto k1 = DialKey(seed, "ntAAAA"), k2 = DialKey(seed, "ntAAAA"), k3 = DialKey(seed, "ntBBBB");
  ASSERT_TRUE(k1 && k2 && k3);
  EXPECT_EQ(k1->Public(), k2->Public());
  EXPECT_FALSE(k1->Public() == k3->Public());
  EXPECT_EQ(k1->Raw32()[0] & 7, 0);
  // X25519 clamping clears the low three bits of the first byte, and in the last byte clears bit 7
  // and sets bit 6, hence 0x40 under the mask 0xC0.
  EXPECT_EQ(k1->Raw32()[31] & 0xC0, 0x40);
}

}  // namespace
}  // namespace kivo::ntlnet

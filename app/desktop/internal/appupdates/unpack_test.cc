// Unpacking a release: files and directories land inside the new folder
// with their execute bit; anything that could reach outside is refused
// and leaves nothing behind.
#include "app/desktop/internal/appupdates/unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace kivo::appupdates {
namespace {

namespace fs = std::filesystem;

// One ustar header and its data.
std::string TarEntry(const std::string& name, const std::string& data, char type = '0', int mode = 0644,
                     const std::string& link = "") {
  char h[512] = {};
  // A name longer than the 100-byte field is cut; a shorter one ends at the zeros the header
  // starts with.
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h + 100, 8, "%07o", mode);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(data.size()));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = type;
  std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
  // The literal is split so that the NUL escape cannot swallow the zeros after it as octal digits;
  // the parts give six magic bytes and two version bytes.
  std::memcpy(h + 257, "ustar\0" "00", 8);
  // The checksum is defined with its own field read as eight spaces, so this must come before the
  // sum. The print below then puts six octal digits and a NUL over them and leaves the last space.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  std::string out(h, 512);
  out += data;
  // Pads the data to whole 512-byte blocks: 6 bytes get 506 zeros, while the outer modulo keeps
  // empty data or an exact block from getting a needless extra one.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tray-unpack-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Archive(const std::string& tar) {
    const std::string p = root_ + "/a.tar.gz";
    gzFile f = gzopen(p.c_str(), "wb");
    gzwrite(f, tar.data(), static_cast<unsigned>(tar.size()));
    gzclose(f);
    return p;
  }
  std::string root_;
};

TEST_F(UnpackTest, FilesAndDirectoriesLandInside) {
  std::string tar = TarEntry("./kivo-desktop", "binary", '0', 0755) + TarEntry("lib/", "", '5', 0755) +
                    TarEntry("lib/extra.so", "lib") + TarEntry("release-identity.json", "{}") + std::string(1024, '\0');
  ASSERT_TRUE(UnpackRelease(Archive(tar), root_ + "/new"));
  std::ifstream in(root_ + "/new/kivo-desktop");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "binary");
  struct stat st{};
  ASSERT_EQ(::stat((root_ + "/new/kivo-desktop").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0100, 0u);
  ASSERT_EQ(::stat((root_ + "/new/lib/extra.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  EXPECT_FALSE(UnpackRelease(Archive(tar), root_ + "/new")) << "the destination must be new";
}

TEST_F(UnpackTest, AnythingThatCouldLeaveTheFolderIsRefused) {
  const std::string end(1024, '\0');
  // The tar cut to 600 bytes holds its header and 88 bytes of the data block; the last case is a
  // whole entry that lacks the two closing zero blocks.
  struct Case {
    std::string tar;
    const char* why;
  } cases[] = {
      {TarEntry("../evil", "x") + end, "unsafe name"},
      {TarEntry("/etc/evil", "x") + end, "unsafe name"},
      {TarEntry("lib/../../evil", "x") + end, "unsafe name"},
      {TarEntry("link", "", '2', 0777, "/etc/passwd") + end, "unsupported entry"},
      {TarEntry("hard", "", '1', 0644, "kivo") + end, "unsupported entry"},
      {TarEntry("ok", "x").substr(0, 600), "unexpected end"},
      {TarEntry("ok", "x"), "unexpected end"},
  };
  for (const Case& c : cases) {
    auto st = UnpackRelease(Archive(c.tar), root_ + "/new");
    ASSERT_FALSE(st) << c.why;
    EXPECT_NE(st.error().Text().find(c.why), std::string::npos) << st.error().Text();
    EXPECT_FALSE(fs::exists(root_ + "/new")) << c.why;
  }
  EXPECT_FALSE(fs::exists(root_ + "/../evil"));
  std::string broken = TarEntry("ok", "x");
  // Flipping the lowest bit of an octal digit gives another octal digit, such as 6 to 7, so the
  // field still reads as a number and only the sum is wrong.
  broken[150] ^= 1;  // the checksum
  EXPECT_FALSE(UnpackRelease(Archive(broken + end), root_ + "/new"));
}

}  // namespace
}  // namespace kivo::appupdates

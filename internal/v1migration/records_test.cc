/*
 * Exercises Part::Open and its readers on memory and on real files in a temporary directory, then
 * the JSON keys of Report and Progress. A refused open and a failed end check carry the same error
 * code, so the tests of the end check first assert that the open succeeded. They then read to the
 * end, since that is where the check runs.
 */
#include "internal/v1migration/records.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/fsutil/test_dir.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/primitives.h"

namespace kivo::v1migration {
namespace {

using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

Result<std::string> ReadAll(const Part& p) {
  auto r = p.Open();
  if (!r) return Fail(r.error());
  std::string out;
  // A small buffer forces several reads: a 21-byte text takes three full ones, and a fourth
  // returns 0 after the end check.
  uint8_t buf[7];
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

std::string HashOf(std::string_view s) { return "blake3v1:" + LowerHex(Blake3Digest(Bytes(s))); }

TEST(PartOpen, InMemoryPartsNeedNoFileSystem) {
  Part p;
  p.mime = "text/plain";
  p.data = SecretBytes(Bytes("hello"));
  p.size = 5;
  EXPECT_EQ(ReadAll(p).value(), "hello");
}

TEST(PartOpen, RefusesIrregularOrResizedFiles) {
  TestDir dir;
  WriteFile(dir / "file", "content");
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  // Nothing opens the other end of this pipe, so an open that blocked would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    // The link is given 7, the true size of its target, so that only its being a link can refuse
    // it. The regular file is given 6, one byte short, so that only the size can.
    int64_t size;
  } cases[] = {{dir / "dir", 0}, {dir / "link", 7}, {dir / "fifo", 0}, {dir / "file", 6}, {dir / "missing", 0}};
  for (const auto& c : cases) {
    Part p;
    p.path = c.path;
    p.size = c.size;
    auto r = p.Open();
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_TRUE(r.error().Is(kErrContentMissing)) << c.path;
  }
}

TEST(PartOpen, ChecksHashAtTheEndAfterHandingOutEveryByte) {
  TestDir dir;
  WriteFile(dir / "f", "the content of a file");
  Part p;
  p.path = dir / "f";
  p.size = 21;
  p.hash = HashOf("the content of a file");
  EXPECT_EQ(ReadAll(p).value(), "the content of a file");
  std::string upper = p.hash;
  // The prefix "blake3v1:" is 9 characters long, so index 9 is the first hex digit and the prefix
  // stays as it was.
  for (size_t i = 9; i < upper.size(); ++i) upper[i] = char(std::toupper(upper[i]));
  p.hash = upper;
  EXPECT_TRUE(ReadAll(p).has_value()) << "hex digits in either case";

  p.hash = HashOf("other content");
  auto r = p.Open();
  ASSERT_TRUE(r.has_value());
  // The loop is written out because ReadAll drops the bytes when a read fails, and here both the
  // bytes and the error are checked.
  std::string got;
  uint8_t buf[64];
  Status end;
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) {
      end = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "the content of a file");
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(kErrContentMissing));

  p.hash.clear();
  EXPECT_TRUE(ReadAll(p).has_value()) << "no recorded hash: size and time only";
}

TEST(PartOpen, FileChangedWhileReadFailsAtItsEnd) {
  TestDir dir;
  for (const char* change : {"grow", "shrink", "touch"}) {
    // Each round writes the ten bytes again before opening, so the previous round's change does
    // not carry over.
    WriteFile(dir / "f", "0123456789");
    Part p;
    p.path = dir / "f";
    p.size = 10;
    auto r = p.Open();
    ASSERT_TRUE(r.has_value());
    // Reading 4 of the 10 bytes first puts the change between the open and the end of the file.
    uint8_t buf[4];
    ASSERT_EQ((*r)->Read(buf).value(), 4u);
    if (std::string_view(change) == "grow") {
      WriteFile(dir / "f", "0123456789ab");  // truncates and rewrites the same inode
    } else if (std::string_view(change) == "shrink") {
      // One more byte can be read after the first four; then the end comes at size 5, not 10.
      ASSERT_EQ(::truncate((dir / "f").c_str(), 5), 0);
    } else {
      // Only the modification time is set. The size stays 10 and no hash is recorded, so the time
      // comparison alone has to catch this.
      struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    }
    Status end;
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) {
        end = Fail(n.error());
        break;
      }
      if (*n == 0) break;
    }
    ASSERT_FALSE(end.has_value()) << change;
    EXPECT_TRUE(end.error().Is(kErrContentMissing)) << change;
  }
}

TEST(ReportJson, CarriesEveryCounterUnderItsKeyInOrder) {
  Report r;
  r.status = "partial";
  r.total = 1;
  r.shortcuts_skipped = 24;
  auto j = r.ToJson();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Spelled out in full, so that a renamed, moved or dropped key in ToJson fails here.
  std::vector<std::string> want = {"status", "total", "imported", "recoverable", "skipped", "failed", "missing_parts",
                                   "verified", "verification_failed", "tags", "tag_failures", "unsupported_tags",
                                   "tag_mismatches", "tags_repaired", "tag_repairs_skipped", "colors_imported",
                                   "colors_preserved", "colors_missing", "colors_verified", "color_failures",
                                   "preferences_imported", "preference_failures", "shortcuts_imported",
                                   "shortcuts_skipped"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["shortcuts_skipped"], 24);
  const std::string progress = Progress{"verify", 3, 9}.ToJson().dump();
  EXPECT_EQ(progress, R"({"stage":"verify","processed":3,"total":9})");
}

}  // namespace
}  // namespace kivo::v1migration

/*
 * Checks time formatting, the round trip through a real directory and what the resume key depends
 * on. Sample supplies one valid state; the second test writes it, then adds altered copies and a
 * symbolic link beside it and expects the reader to return the first one alone. The key test needs
 * no files.
 */
#include "internal/landirect/resume_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/fsutil/test_dir.h"

namespace kivo::landirect {
namespace {

using fsutil::testing::TestDir;

// Sample uses this as its stage, and Valid accepts it; one case below drops a digit from it.
const std::string kStage = ".kivo-lan-0123456789abcdef0123456789abcdef.kivopart";
const std::string kID = "0123456789abcdef0123456789abcdef";

ResumeState Sample() {
  ResumeState s;
  s.key = std::string(64, 'a');
  s.transfer_id = kID;
  s.directory = "/home/u/Downloads";
  s.peer_id = "peer";
  s.stage = kStage;
  s.expires = runtime::TimePoint(std::chrono::seconds(1'750'000'000) + std::chrono::nanoseconds(120));
  // Chunks 0 and 3 leave a gap, so the round trip shows that indexes are kept and not renumbered.
  s.files["d/big"] = {9, 5, {{0, std::string(64, 'b')}, {3, std::string(64, 'c')}}, kID};
  s.total = 10;
  s.verified = 4;
  return s;
}

TEST(ResumeState, TimesInRFC3339) {
  // The 120 ns need eight fractional digits once the trailing zero is dropped; the whole second
  // below prints no fraction at all.
  auto t = runtime::TimePoint(std::chrono::seconds(1'750'000'000) + std::chrono::nanoseconds(120));
  EXPECT_EQ(FormatRFC3339(t), "2025-06-15T15:06:40.00000012Z");
  EXPECT_EQ(FormatRFC3339(runtime::TimePoint(std::chrono::seconds(1'750'000'000))), "2025-06-15T15:06:40Z");
  EXPECT_EQ(ParseRFC3339("2025-06-15T15:06:40.00000012Z"), t);
  // 17:06:40 at +02:00 is 15:06:40 in UTC, the same instant as t.
  EXPECT_EQ(ParseRFC3339("2025-06-15T17:06:40.00000012+02:00"), t);
  for (const char* bad : {"2025-06-15 15:06:40Z", "2025-06-15T15:06:40", "2025-06-15T15:06:40.Z",
                          "2025-06-15T15:06:40.1234567890Z", "2025-13-15T15:06:40Z", "2025-06-15T15:06:40Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(ResumeState, RoundTripAndTheStatesThatAreSkipped) {
  TestDir dir;
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ResumeState good = Sample();
  ASSERT_TRUE(WriteResumeState(fd, good));
  auto read = ReadResumeStates(dir.path());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].files.at("d/big").chunks.at(3), std::string(64, 'c'));
  EXPECT_EQ(read[0].expires, good.expires);
  EXPECT_EQ(read[0].verified, 4);

  std::string text = EncodeResumeState(good);
  struct Case {
    const char* name;
    std::string file;
    std::string content;
  };
  // Changes the first match in a fresh copy of the encoded text, so the cases do not affect each
  // other. The searched text must occur: string::replace throws when find returns npos.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const Case skipped[] = {
      {"name differs from its transfer_id", "ffffffffffffffffffffffffffffffff.json", text},
      {"verified above total", "1123456789abcdef0123456789abcdef.json",
       replace("\"verified_bytes\":4", "\"verified_bytes\":11")},
      {"completed_chunks null", "2123456789abcdef0123456789abcdef.json",
       replace(text.substr(text.find("\"completed_chunks\":"), text.find(",\"total_bytes\"") - text.find("\"completed_chunks\":")),
               "\"completed_chunks\":null")},
      {"not JSON", "3123456789abcdef0123456789abcdef.json", "{"},
      {"stage name of 31 digits", "4123456789abcdef0123456789abcdef.json", replace("abcdef.kivopart", "abcde.kivopart")},
  };
  for (const auto& c : skipped) fsutil::testing::WriteFile(dir / c.file, c.content);
  // The reader opens with O_NOFOLLOW, so this link fails at openat, before its content or transfer
  // id is looked at.
  std::filesystem::create_symlink(dir / (kID + ".json"), dir / "5123456789abcdef0123456789abcdef.json");
  EXPECT_EQ(ReadResumeStates(dir.path()).size(), 1u);
  // Nothing but the state files: the temporary file is gone.
  size_t n = 0;
  // Each comparison adds 1 or 0, so n counts the leftover temporary files.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) n += e.path().filename().string().starts_with(".checkpoint-");
  EXPECT_EQ(n, 0u);
  ::close(fd);
}

TEST(ResumeState, KeyDependsOnTheFilesAndTheSenderNotTheIds) {
  // The two lists differ only in their ids, 1 and 2 against 9 and 10, which ResumeKey replaces
  // with 0.
  std::vector<Entry> a = {{1, "d", 0, 0, 0, true}, {2, "d/f", 5, 7, 0644, false}};
  std::vector<Entry> b = {{9, "d", 0, 0, 0, true}, {10, "d/f", 5, 7, 0644, false}};
  EXPECT_EQ(ResumeKey("peer", a), ResumeKey("peer", b));
  EXPECT_EQ(ResumeKey("peer", a).size(), 64u);
  EXPECT_NE(ResumeKey("other", a), ResumeKey("peer", a));
  // Moving one modification time from 7 to 8 ns is enough to give another key, so a changed file
  // does not match the old state.
  b[1].mtime_ns = 8;
  EXPECT_NE(ResumeKey("peer", a), ResumeKey("peer", b));
}

}  // namespace
}  // namespace kivo::landirect

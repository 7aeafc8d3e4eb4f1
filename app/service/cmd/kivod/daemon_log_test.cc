/*
 * Runs DaemonLog over real files in temporary directories: a file test seeds the directory by
 * hand, opens it, calls Start or Append and reads the files back. The seeded sizes sit close
 * enough to kDaemonLogLimit for single bytes to decide between growing and rotating. The last test
 * needs no files; it sets TZ and compares whole formatted lines.
 */
#include "app/service/cmd/kivod/daemon_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/fsutil/test_dir.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

// Numbered lines of exactly `width` bytes until `total` bytes.
std::string Lines(size_t total, size_t width) {
  std::string s;
  for (size_t i = 0; s.size() < total; i++) {
    std::string line = std::to_string(i);
    line.resize(width - 1, '.');
    s += line + "\n";
  }
  // The loop overshoots by part of a line, so the text is cut back to the exact size. For
  // 3,145,728 bytes at width 100 that is 31,457 whole lines and 28 bytes of the next, without a
  // line end.
  s.resize(total);
  return s;
}

TEST(DaemonLogTest, AnOversizedLogKeepsItsNewestBytesFromALineBoundary) {
  TestDir dir;
  std::string old = Lines(3 * 1024 * 1024, 100);
  WriteFile(dir / "desktop-daemon.log", old);
  auto log = DaemonLog::Open(dir.path());
  ASSERT_TRUE(log);
  std::string start = "2026-03-01T09:30:00+01:00 [desktop] starting kivod mode=desktop v=2.4.0\n";
  ASSERT_TRUE((*log)->Start(start));
  std::string kept = ReadFile(dir / "desktop-daemon.log");
  // By the header's rule the cut leaves 2,097,128 bytes: the last 2,097,152 begin at offset
  // 1,048,576, and the next line starts at 1,048,600. The 72-byte start line no longer fits then,
  // so the log rotates.
  std::string previous = ReadFile(dir / "desktop-daemon.log.1");
  // Either the cut log took the start line, or the start line rotated it.
  std::string cut = previous.empty() ? kept.substr(0, kept.size() - start.size()) : previous;
  EXPECT_LE(static_cast<int64_t>(cut.size()), kDaemonLogLimit);
  EXPECT_GT(static_cast<int64_t>(cut.size()), kDaemonLogLimit - 100);
  EXPECT_TRUE(old.ends_with(cut));  // the newest bytes, the last line included
  EXPECT_EQ(old[old.size() - cut.size() - 1], '\n');  // starting at a whole line
  EXPECT_TRUE(kept.ends_with(start));
}

TEST(DaemonLogTest, AWriteThatWouldPassTheLimitRotatesFirst) {
  // 2,097,100 + 100 is 48 bytes past the limit and rotates; 2,097,052 + 100 lands exactly on it
  // and stays. A full log takes an empty write without rotating, but not one more byte.
  struct Case {
    size_t existing, chunk;
    bool rotates;
  } cases[] = {{2097100, 100, true}, {2097052, 100, false}, {2097152, 0, false}, {2097152, 1, true}};
  for (const auto& c : cases) {
    TestDir dir;
    WriteFile(dir / "desktop-daemon.log", std::string(c.existing, 'a'));
    auto log = DaemonLog::Open(dir.path());
    ASSERT_TRUE(log);
    ASSERT_TRUE((*log)->Append(std::string(c.chunk, 'b')));
    std::string cur = ReadFile(dir / "desktop-daemon.log");
    if (c.rotates) {
      EXPECT_EQ(cur, std::string(c.chunk, 'b'));
      EXPECT_EQ(ReadFile(dir / "desktop-daemon.log.1").size(), c.existing);
    } else {
      EXPECT_EQ(cur.size(), c.existing + c.chunk);
    }
  }
}

TEST(DaemonLogTest, NamesThatAreNotRegularFilesAreRefused) {
  for (const char* name : {"desktop-daemon.log", "desktop-daemon.log.1", "desktop-daemon.log.lock"}) {
    TestDir dir;
    ASSERT_EQ(::mkdir((dir / name).c_str(), 0700), 0);
    auto log = DaemonLog::Open(dir.path());
    ASSERT_TRUE(log);
    auto st = (*log)->Start("line\n");
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Text(), "expected a regular daemon log file") << name;
  }
  TestDir dir;
  // The link's target does not exist, so an open that followed it and created a file would bring
  // elsewhere into being.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "desktop-daemon.log").c_str()), 0);
  auto log = DaemonLog::Open(dir.path());
  ASSERT_TRUE(log);
  EXPECT_FALSE((*log)->Append("x"));
  EXPECT_FALSE(fsutil::testing::ModeOf(dir / "elsewhere"));  // nothing written through the link
}

TEST(DaemonLogTest, LineFormats) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto t = runtime::FromUnixMs(1772357400000);  // 2026-03-01T09:30:00Z
  EXPECT_EQ(StartLine(t, "desktop"), "2026-03-01T09:30:00Z [desktop] starting kivod mode=desktop v=2.4.0\n");
  EXPECT_EQ(StderrLine(t, 42, "boom"), "2026-03-01T09:30:00Z [pid=42 v=2.4.0] kivod: boom\n");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  // POSIX writes TZ offsets as hours west of UTC, so CET-1 is one hour ahead and 09:30Z reads
  // 10:30+01:00.
  EXPECT_EQ(LocalRFC3339(t), "2026-03-01T10:30:00+01:00");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace kivo::kivod

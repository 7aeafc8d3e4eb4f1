#include "internal/servicelaunch/rebuild_progress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/fsutil/test_dir.h"

namespace kivo::servicelaunch {
namespace {
using fsutil::testing::TestDir;

void Append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::app | std::ios::binary) << bytes;
}

TEST(RebuildProgress, LinesAreReadBackAndOthersIgnored) {
  const RebuildProgress p{40960, 250000};
  EXPECT_EQ(ParseRebuildProgress(RebuildProgressText(p)), p);
  // kivod's log prefixes its own time and process id.
  EXPECT_EQ(ParseRebuildProgress("2027/01/03 18:00:00 kivod[12]: " + RebuildProgressText(p)), p);
  EXPECT_EQ(ParseRebuildProgress(RebuildProgressText({0, 0})), (RebuildProgress{0, 0}));
  for (const char* line : {"", "listening on kivo.sock", "search index rebuild: 12 of 10 documents",
                           "search index rebuild: -1 of 10 documents", "search index rebuild: 1 of documents",
                           "search index rebuild: 1 of 10", "search index rebuild: x of 10 documents"}) {
    EXPECT_EQ(ParseRebuildProgress(line), std::nullopt) << line;
  }
}

TEST(RebuildProgress, PercentIsRoundedDownAndFullWhenNothingIsLeft) {
  struct Case {
    RebuildProgress p;
    int percent;
  };
  for (const auto& c : {Case{{0, 8}, 0}, Case{{1, 3}, 33}, Case{{2, 3}, 66}, Case{{249999, 250000}, 99},
                        Case{{5, 5}, 100}, Case{{0, 0}, 100}}) {
    EXPECT_EQ(c.p.Percent(), c.percent) << c.p.done << " of " << c.p.total;
  }
}

// Only complete lines written after the offset count; the newest report
// wins and stays until a newer one comes.
TEST(RebuildProgressFollower, KeepsTheNewestCompleteReportAfterItsOffset) {
  TestDir d;
  const std::string log = d.path() + "/daemon.log";
  RebuildProgressFollower missing(d.path() + "/none.log", 0);
  EXPECT_EQ(missing.Poll(), std::nullopt);

  Append(log, RebuildProgressText({7, 9}) + "\nan earlier start\n");
  RebuildProgressFollower f(log, static_cast<int64_t>(std::ifstream(log, std::ios::ate).tellg()));
  EXPECT_EQ(f.Poll(), std::nullopt);

  const std::string first = RebuildProgressText({0, 100});
  Append(log, "starting\n" + first.substr(0, 10));
  EXPECT_EQ(f.Poll(), std::nullopt) << "a line not yet ended";
  Append(log, first.substr(10) + "\n");
  EXPECT_EQ(f.Poll(), (RebuildProgress{0, 100}));
  EXPECT_EQ(f.Poll(), (RebuildProgress{0, 100}));

  // A line too long to be a report does not hide the ones after it.
  Append(log, std::string(40000, 'x') + "\n" + RebuildProgressText({40, 100}) + "\n" + RebuildProgressText({60, 100}) +
                  "\nother\n");
  EXPECT_EQ(f.Poll(), (RebuildProgress{60, 100}));
}

// kivod's lines as its log holds them.
std::string Line(int pid, const RebuildProgress& p) {
  return "2027-01-03T18:00:00Z [pid=" + std::to_string(pid) + " v=2.4.0] kivod: " + RebuildProgressText(p) + "\n";
}

// A log several starts write (an old service retiring as a new one starts)
// is read for the one process named; a pid that only begins like it (12 of
// 123) is another.
TEST(RebuildProgressFollower, WithAPidOnlyThatProcesssLinesCount) {
  TestDir d;
  const std::string log = d.path() + "/desktop-daemon.log";
  RebuildProgressFollower f(log, 0, 12);
  Append(log, Line(123, {50, 100}) + Line(7, {60, 100}) + RebuildProgressText({70, 100}) + "\n");
  EXPECT_EQ(f.Poll(), std::nullopt);
  Append(log, Line(12, {10, 100}) + Line(123, {80, 100}));
  EXPECT_EQ(f.Poll(), (RebuildProgress{10, 100}));
}

// kivod cuts its log at its start and rotates it as it grows: a file
// replaced since the last read, or shorter than where the reading stands,
// is read again from its start, where only the named process's lines count.
TEST(RebuildProgressFollower, AReplacedOrCutLogIsReadFromItsStart) {
  TestDir d;
  const std::string log = d.path() + "/desktop-daemon.log";
  Append(log, std::string(5000, 'x') + "\n" + Line(9, {90, 100}));
  const auto size = static_cast<int64_t>(std::ifstream(log, std::ios::ate).tellg());

  // Cut before the first read: what is kept of the earlier start is read
  // again, and its pid keeps it out.
  RebuildProgressFollower cut(log, size, 12);
  std::filesystem::remove(log);
  Append(log, Line(9, {90, 100}) + Line(12, {20, 100}));
  EXPECT_EQ(cut.Poll(), (RebuildProgress{20, 100}));

  // Rotated between two reads: the new file, however short, is read whole.
  std::filesystem::rename(log, log + ".1");
  Append(log, Line(12, {30, 100}));
  EXPECT_EQ(cut.Poll(), (RebuildProgress{30, 100}));
  Append(log, Line(12, {40, 100}));
  EXPECT_EQ(cut.Poll(), (RebuildProgress{40, 100}));
}

}  // namespace
}  // namespace kivo::servicelaunch

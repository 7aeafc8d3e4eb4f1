// Local log segments: where lines go, when a segment is closed, what
// pruning removes and keeps, and what an unsafe `logs` directory does.
#include "internal/observability/local_segments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::observability {
namespace {

using fsutil::testing::TestDir;
using namespace std::chrono_literals;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int64_t Ns(runtime::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A segment file of `size` bytes (sparse) created at `t`.
std::string Segment(const std::string& logs, runtime::TimePoint t, int64_t size) {
  std::string name = "segment-" + std::to_string(Ns(t)) + ".jsonl";
  int fd = ::open((logs + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return name;
}

TEST(LocalSegments, LinesGoToOneNewPrivateSegmentOfThisWriter) {
  TestDir dir;
  runtime::FakeClock clock;
  {
    LocalSegments out(dir.path(), clock);
    EXPECT_TRUE(out.Append("{\"a\":1}"));
    EXPECT_TRUE(out.Append("{\"b\":2}"));
    EXPECT_FALSE(out.Append(std::string(kMaxLocalLine, 'x'))) << "a line over 8192 bytes with its line feed";
    EXPECT_TRUE(out.Append(std::string(kMaxLocalLine - 1, 'y')));
    out.Close();
    EXPECT_EQ(out.written(), 3);
    EXPECT_EQ(out.dropped(), 1);
    EXPECT_FALSE(out.Append("late")) << "closed";
  }
  const std::string seg = "segment-" + std::to_string(Ns(clock.Now())) + ".jsonl";
  EXPECT_EQ(Names(dir / "logs"), (std::vector<std::string>{"retention.lock", seg}));
  EXPECT_EQ(fsutil::testing::ModeOf(dir / "logs"), 0700u);
  EXPECT_EQ(fsutil::testing::ModeOf(dir / ("logs/" + seg)), 0600u);
  EXPECT_EQ(fsutil::testing::ReadFile(dir / ("logs/" + seg)),
            "{\"a\":1}\n{\"b\":2}\n" + std::string(kMaxLocalLine - 1, 'y') + "\n");
}

TEST(LocalSegments, PruningKeepsTheBudgetAndTheAgeAndLeavesOtherFilesAlone) {
  TestDir dir;
  const std::string logs = dir / "logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
  const auto now = runtime::FromUnixMs(1'700'000'000'000);
  const std::string old8 = Segment(logs, now - 8 * 24h, 10);
  const std::string a = Segment(logs, now - 3h, 8 << 20);
  const std::string b = Segment(logs, now - 2h, 8 << 20);
  const std::string c = Segment(logs, now - 1h, 4 << 20);  // with the others: exactly 20 MiB + 10 bytes
  fsutil::testing::WriteFile(logs + "/segment-abc.jsonl", "not a time");
  fsutil::testing::WriteFile(logs + "/crash-kivod-1-2.txt", "kept");
  int fd = ::open(logs.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Within the budget with a zero-byte line: only the 8-day-old one goes.
  ASSERT_TRUE(PruneSegments(fd, 0, now));
  EXPECT_EQ(Names(logs), (std::vector<std::string>{"crash-kivod-1-2.txt", a, b, c, "segment-abc.jsonl"}));
  // Exactly 20 MiB, and a line of 100 bytes: the oldest goes, not the rest.
  ASSERT_TRUE(PruneSegments(fd, 100, now));
  EXPECT_EQ(Names(logs), (std::vector<std::string>{"crash-kivod-1-2.txt", b, c, "segment-abc.jsonl"}));
  // A directory with a segment's name makes pruning (and so writing) fail.
  ASSERT_EQ(::mkdir((logs + "/segment-5.jsonl").c_str(), 0700), 0);
  auto st = PruneSegments(fd, 100, now);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unsafe log entry");
  ::close(fd);
}

std::vector<std::string> SegmentNames(const std::string& logs) {
  auto names = Names(logs);
  std::erase_if(names, [](const std::string& n) { return !n.starts_with("segment-"); });
  return names;
}

TEST(LocalSegments, AFullSegmentIsClosedAndADeletedOneIsNotWrittenThrough) {
  TestDir dir;
  runtime::FakeClock clock;
  LocalSegments out(dir.path(), clock);
  const std::string line(8000, 'z');  // 8001 bytes with its line feed
  // 524 such lines are 4,192,524 bytes; the 525th would pass 4 MiB.
  for (int i = 0; i < 524; i++) ASSERT_TRUE(out.Append(line));
  base::testing::WaitUntil([&] { return out.written() >= 524; }, 20s);
  ASSERT_EQ(out.written(), 524);
  clock.Advance(1ms);
  ASSERT_TRUE(out.Append(line));
  base::testing::WaitUntil([&] { return out.written() >= 525; }, 20s);
  auto names = SegmentNames(dir / "logs");
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(fsutil::testing::ReadFile(dir / ("logs/" + names[0])).size(), 524u * 8001);
  EXPECT_EQ(fsutil::testing::ReadFile(dir / ("logs/" + names[1])).size(), 8001u);

  // The open segment removed from outside: the next line starts a new one.
  ASSERT_EQ(::unlink((dir / ("logs/" + names[1])).c_str()), 0);
  clock.Advance(1ms);
  ASSERT_TRUE(out.Append("{\"after\":1}"));
  out.Close();
  auto after = SegmentNames(dir / "logs");
  ASSERT_EQ(after.size(), 2u) << ::testing::PrintToString(after);
  EXPECT_EQ(after[0], names[0]);
  EXPECT_EQ(fsutil::testing::ReadFile(dir / ("logs/" + after[1])), "{\"after\":1}\n");
}

// Waits (real time, at most 10 s) until `name` is gone from `logs`.
bool Gone(const std::string& logs, const std::string& name) {
  return base::testing::WaitUntil([&] { return ::access((logs + "/" + name).c_str(), F_OK) != 0; }, 10s);
}

TEST(LocalSegments, AQuietWriterStillPrunesOnceAnHour) {
  TestDir dir;
  const std::string logs = dir / "logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
  runtime::FakeClock clock;
  // Turns 7 days old half an hour from now, then another one a bit later.
  const std::string first = Segment(logs, clock.Now() - kSegmentAge + 30min, 10);
  const std::string second = Segment(logs, clock.Now() - kSegmentAge + 90min, 10);
  LocalSegments out(dir.path(), clock);
  // No line is written, so only the hourly pruning can remove anything.
  clock.Advance(59min);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(SegmentNames(logs), (std::vector<std::string>{first, second})) << "no pruning before the hour";
  clock.Advance(1min);
  ASSERT_TRUE(Gone(logs, first)) << "the tick of the first hour prunes";
  EXPECT_EQ(SegmentNames(logs), (std::vector<std::string>{second})) << "a segment within its week stays";
  // The writer arms the next tick after its prune, which may come after the
  // file is gone: wait for it, then the second hour prunes the second one.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return clock.PendingTimers() == 1; }, 10s)) << "the tick is armed again";
  clock.Advance(1h);
  ASSERT_TRUE(Gone(logs, second));
  out.Close();
  EXPECT_EQ(clock.PendingTimers(), 0u) << "Close stops the hourly tick";
  EXPECT_EQ(out.written(), 0);
}

TEST(LocalSegments, FlushPutsQueuedLinesInTheSegmentBeforeClose) {
  TestDir dir;
  runtime::FakeClock clock;
  LocalSegments out(dir.path(), clock);
  for (int i = 0; i < 100; i++) ASSERT_TRUE(out.Append(fmt::format("{{\"n\":{}}}", i)));
  ASSERT_TRUE(out.Flush(runtime::Context::Background()));
  // Everything queued before the flush is written by the time it returns.
  EXPECT_EQ(out.written(), 100);
  auto names = SegmentNames(dir / "logs");
  ASSERT_EQ(names.size(), 1u);
  const std::string text = fsutil::testing::ReadFile(dir / ("logs/" + names[0]));
  EXPECT_TRUE(text.starts_with("{\"n\":0}\n")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("{\"n\":99}\n"));

  // A caller whose context has ended does not wait.
  auto [ended, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  ASSERT_TRUE(out.Append("{}"));
  EXPECT_FALSE(out.Flush(ended));
  out.Close();
  EXPECT_TRUE(out.Flush(ended)) << "a writer that has ended has nothing left to flush";
  EXPECT_EQ(out.written(), 101);
}

TEST(LocalSegments, ALinkedLogsDirectoryIsNeverWrittenThrough) {
  TestDir dir, elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "logs").c_str()), 0);
  LocalSegments out(dir.path());
  EXPECT_TRUE(out.Append("{}"));
  out.Close();
  EXPECT_EQ(out.written(), 0);
  EXPECT_EQ(out.dropped(), 1);
  EXPECT_TRUE(Names(elsewhere.path()).empty());
}

}  // namespace
}  // namespace kivo::observability

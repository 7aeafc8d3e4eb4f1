#include "app/service/cmd/kivo/feedback.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/base_testutil_test.h"
#include "internal/runtime/clock.h"

namespace kivo::cli {
namespace {

struct Recorder {
  base::Mutex mu;
  std::vector<std::string> draws;
  DrawFn Fn() {
    return [this](std::string_view s) {
      base::MutexLock l(mu);
      draws.emplace_back(s);
    };
  }
  std::vector<std::string> Take() {
    base::MutexLock l(mu);
    return draws;
  }
};

TEST(HumanBytes, Units) {
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(1024), "1.00 KiB");
  EXPECT_EQ(HumanBytes(1048576), "1.00 MiB");
  EXPECT_EQ(HumanBytes(1073741824), "1.00 GiB");
  EXPECT_EQ(HumanBytes(-5), "0 B");
}

TEST(Spinner, PlainStreamPrintsLabelOnceAndNoEscapes) {
  Recorder rec;
  {
    Spinner s("waiting for peer", false, rec.Fn());
    s.Stop();
    s.Stop();
  }
  EXPECT_EQ(rec.Take(), std::vector<std::string>{"waiting for peer\n"});
}

TEST(Spinner, StyledDrawsFramesAndErasesOnStop) {
  Recorder rec;
  Spinner s("working", true, rec.Fn(), std::chrono::milliseconds(1));
  // The first frame is drawn at once; wait (bounded) for a few more.
  base::testing::WaitUntil([&] { return rec.Take().size() >= 3; }, std::chrono::seconds(10));
  s.Stop();
  auto d = rec.Take();
  ASSERT_GE(d.size(), 3u);
  EXPECT_EQ(d.front(), "\r\x1b[2K\x1b[36m⠋\x1b[0m working");
  EXPECT_EQ(d[1], "\r\x1b[2K\x1b[36m⠙\x1b[0m working");
  EXPECT_EQ(d.back(), "\r\x1b[2K");
  s.Stop();
  EXPECT_EQ(rec.Take().size(), d.size());
}

TEST(ProgressLine, ClampsThrottlesAndNeverGoesBack) {
  Recorder rec;
  runtime::FakeClock clock;
  ProgressLine p(true, rec.Fn(), clock);
  p.Update("send", 150, 100);
  auto d = rec.Take();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], "\r\x1b[2K\x1b[36m⠙\x1b[0m send [████████████████████] 100% (100 B / 100 B)");
  clock.Advance(std::chrono::milliseconds(10));
  p.Update("", 10, 50);  // throttled, and smaller counts are ignored
  EXPECT_EQ(rec.Take().size(), 1u);
  clock.Advance(std::chrono::milliseconds(80));
  p.Update("", 10, 50);
  d = rec.Take();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_NE(d[1].find("100% (100 B / 100 B)"), std::string::npos);
  p.Clear();
  p.Clear();
  EXPECT_EQ(rec.Take().back(), "\r\x1b[2K");
  EXPECT_EQ(rec.Take().size(), 3u);

  Recorder half;
  ProgressLine q(true, half.Fn(), clock);
  q.Update("up", 512, 2048);
  EXPECT_EQ(half.Take()[0], "\r\x1b[2K\x1b[36m⠙\x1b[0m up [█████░░░░░░░░░░░░░░░]  25% (512 B / 2.00 KiB)");
  q.Clear();

  Recorder off;
  ProgressLine none(false, off.Fn(), clock);
  none.Update("x", 1, 2);
  none.Clear();
  EXPECT_TRUE(off.Take().empty());
}

}  // namespace
}  // namespace kivo::cli

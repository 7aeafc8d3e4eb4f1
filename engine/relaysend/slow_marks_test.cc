/*
 * Steps a fake clock around the 5 s life of a mark and queries CoolingDown, which itself erases
 * stale marks, so the order of the checks matters.
 */
#include "engine/relaysend/slow_marks.h"

#include <gtest/gtest.h>

namespace kivo::engine::relaysend {
namespace {

using std::chrono::milliseconds;

TEST(P2PSlowMarksTest, MarksBelongToTheirConnectionAndExpire) {
  runtime::FakeClock clock;
  P2PSlowMarks m(clock);
  m.Mark("peer", "c1");
  EXPECT_TRUE(m.CoolingDown("peer", "c1"));
  EXPECT_FALSE(m.CoolingDown("other", "c1"));
  clock.Advance(kSlowMarkLife - milliseconds(1));
  EXPECT_TRUE(m.CoolingDown("peer", "c1"));
  clock.Advance(milliseconds(1));
  EXPECT_FALSE(m.CoolingDown("peer", "c1")) << "a mark of 5 s no longer diverts";
  // Back at 4.9 s the mark would be valid again if it were still stored, so false here proves the
  // erasure and not just the expiry.
  clock.Set(clock.Now() - milliseconds(100));
  EXPECT_FALSE(m.CoolingDown("peer", "c1")) << "and was removed when checked";

  m.Mark("peer", "c1");
  EXPECT_FALSE(m.CoolingDown("peer", "c2")) << "a new connection is not slow";
  EXPECT_FALSE(m.CoolingDown("peer", "c1")) << "and the check removed the old connection's mark";

  // Both calls are ignored, so no mark exists under an empty peer or connection.
  m.Mark("", "c1");
  m.Mark("peer", "");
  EXPECT_FALSE(m.CoolingDown("", "c1"));
  EXPECT_FALSE(m.CoolingDown("peer", ""));
}

TEST(P2PSlowMarksTest, ClearingByPong) {
  struct Case {
    const char* conn;
    bool cleared;
  };
  for (const Case& c : {Case{"c2", false}, Case{"c1", true}, Case{"", true}}) {
    runtime::FakeClock clock;
    P2PSlowMarks m(clock);
    m.Mark("peer", "c1");
    m.Clear("peer", c.conn);
    EXPECT_EQ(m.CoolingDown("peer", "c1"), !c.cleared) << "pong on '" << c.conn << "'";
  }
}

}  // namespace
}  // namespace kivo::engine::relaysend

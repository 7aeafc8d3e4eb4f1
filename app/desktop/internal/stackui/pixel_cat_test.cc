/*
 * Checks the cat's timing and its sprite as plain values, without painting. Timing tests take an
 * animator whose event happened at T0 and ask for frames at millisecond offsets, so an offset is
 * also the event's age. Sprite tests build a CatFrame by hand and read single cells of the
 * CatCells result through at().
 */
#include "app/desktop/internal/stackui/pixel_cat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace kivo::stackui {
namespace {

using std::chrono::milliseconds;

// An instant whose wall-clock milliseconds are a multiple of 3400 * 650,
// so the idle blink and tail start from the beginning of their cycles.
const runtime::TimePoint T0 = runtime::TimePoint(milliseconds(1'700'000'000'000 / 2210000 * 2210000));

CatAnimator after(const std::string& event) { return CatAnimator{event, T0}; }

// The cases sit inside or at the edge of a phase, and the wanted step follows from integer
// division: 849 / 220 = 3 is odd, so step 1.
TEST(PixelCat, EventAnimations) {
  struct Case {
    std::string event;
    int ms;
    CatFrame want;
  } cases[] = {
      {"enqueued", 0, {CatMood::Catch, 0}},
      {"enqueued", 100, {CatMood::Catch, 1}},
      {"enqueued", 179, {CatMood::Catch, 2}},
      {"enqueued", 500, {CatMood::Munch, 0}},
      {"enqueued", 1000, {CatMood::Happy, 1, false, true}},
      {"full", 849, {CatMood::Puzzled, 1}},
      {"duplicate_ignored", 300, {CatMood::Puzzled, 1}},
      {"pasted", 150, {CatMood::Tap, 1}},
  };
  for (const auto& c : cases) {
    // Equality covers all four fields, so these cases also pin the tail: up for Happy, down for
    // the rest.
    EXPECT_EQ(after(c.event).Frame(T0 + milliseconds(c.ms), false), c.want) << c.event << " " << c.ms;
  }
  // Past the animation, in the future, or another kind: the idle cat.
  for (const auto& [event, ms] : std::vector<std::pair<std::string, int>>{
           {"enqueued", 1050}, {"full", 850}, {"pasted", 420}, {"skipped", 10}, {"paste_failed", 10}, {"enqueued", -5}}) {
    // Only the mood is compared, because an idle frame's tail and blink follow the clock: at 420
    // ms the tail is up, at 1050 ms it is down.
    EXPECT_EQ(after(event).Frame(T0 + milliseconds(ms), false).Mood, CatMood::Idle) << event << " " << ms;
  }
}

// Each true and false pair brackets a limit: the last millisecond that needs fast ticks and the
// first that does not.
TEST(PixelCat, FastTicksLastFiftyMillisecondsPastEachAnimation) {
  EXPECT_TRUE(after("full").NeedsFastTick(T0 + milliseconds(899), false));
  EXPECT_FALSE(after("full").NeedsFastTick(T0 + milliseconds(900), false));
  EXPECT_TRUE(after("pasted").NeedsFastTick(T0 + milliseconds(459), false));
  EXPECT_FALSE(after("pasted").NeedsFastTick(T0 + milliseconds(460), false));
  EXPECT_TRUE(after("enqueued").NeedsFastTick(T0 + milliseconds(1099), false));
  EXPECT_FALSE(after("enqueued").NeedsFastTick(T0 + milliseconds(1100), false));
  EXPECT_FALSE(after("enqueued").NeedsFastTick(T0 - milliseconds(1), false));
  EXPECT_FALSE(after("skipped").NeedsFastTick(T0, false));
  // A default animator has a zero eventAt, which means no event whatever the time.
  EXPECT_FALSE(CatAnimator{}.NeedsFastTick(T0, false));
  EXPECT_FALSE(after("enqueued").NeedsFastTick(T0, true));
}

// T0 divides evenly by both cycles, so the offsets can be read as positions in them: the blink
// starts at 3250 of 3400, and 650 begins the tail's second half.
TEST(PixelCat, IdleBlinksAndFlicksWithTheClockButNotUnderReducedMotion) {
  const CatAnimator none;
  EXPECT_FALSE(none.Frame(T0 + milliseconds(3249), false).Blink);
  EXPECT_TRUE(none.Frame(T0 + milliseconds(3250), false).Blink);
  EXPECT_TRUE(none.Frame(T0, false).TailUp);
  EXPECT_FALSE(none.Frame(T0 + milliseconds(650), false).TailUp);
  // With motion allowed, 0 would raise the tail and 3250 would close the eyes; here both must give
  // the default frame.
  for (int ms : {0, 650, 3250}) EXPECT_EQ(none.Frame(T0 + milliseconds(ms), true), CatFrame{}) << ms;
  // The expected happy frame has its tail down, unlike the one in the full animation.
  EXPECT_EQ(after("enqueued").Frame(T0 + milliseconds(699), true), (CatFrame{CatMood::Happy}));
  EXPECT_EQ(after("enqueued").Frame(T0 + milliseconds(700), true), CatFrame{});
  EXPECT_EQ(after("full").Frame(T0 + milliseconds(10), true), (CatFrame{CatMood::Puzzled}));
  EXPECT_EQ(after("pasted").Frame(T0 + milliseconds(10), true), (CatFrame{CatMood::Tap}));
}

// The cell's colour after painting order, or -1 for none.
int at(const std::vector<CatCell>& cells, int c, int r) {
  int colour = -1;
  for (const auto& x : cells) {
    // The scan must not stop at the first match: an eye at (6, 6) is first pushed as body colour 1
    // and then covered by 4.
    if (x.c == c && x.r == r) colour = x.colour;
  }
  return colour;
}

TEST(PixelCat, SpriteParts) {
  auto idle = CatCells(CatFrame{});
  EXPECT_EQ(at(idle, 12, 2), 0);   // ear tip
  EXPECT_EQ(at(idle, 6, 6), 4);    // eye
  EXPECT_EQ(at(idle, 8, 8), 3);    // nose
  EXPECT_EQ(at(idle, 17, 9), 0);   // tail down
  EXPECT_EQ(at(idle, 16, 7), -1);
  for (const auto& c : idle) {
    EXPECT_TRUE(c.c >= 0 && c.c < 20 && c.r >= 0 && c.r < 14) << c.c << "," << c.r;
  }
  auto blink = CatCells(CatFrame{.Blink = true});
  // Open eyes fill only columns 6 and 11, so columns 5 and 7 tell a blink apart.
  EXPECT_EQ(at(blink, 5, 6), 4);
  EXPECT_EQ(at(blink, 7, 6), 4);
  auto up = CatCells(CatFrame{.TailUp = true});
  EXPECT_EQ(at(up, 16, 7), 0);
  EXPECT_EQ(at(up, 17, 9), -1);
  auto puzzled = CatCells(CatFrame{CatMood::Puzzled});
  EXPECT_EQ(at(puzzled, 13, 2), 0);
  // An empty old position shows that the ear moved and was not drawn twice.
  EXPECT_EQ(at(puzzled, 12, 2), -1);
  EXPECT_EQ(at(puzzled, 16, 4), 7);
  EXPECT_EQ(at(puzzled, 8, 8), 0);  // mouth, no nose
  // The puzzled mouth is one cell wide, so the body colour shows beside it.
  EXPECT_EQ(at(puzzled, 9, 8), 1);
  // The caught clip slides in from column 3 to column 1.
  for (int step = 0; step < 3; ++step) {
    auto c = CatCells(CatFrame{CatMood::Catch, step});
    // This is the clip's left cell. On step 0 it lies over the body's edge and must win because it
    // is pushed later.
    EXPECT_EQ(at(c, 3 - step, 6), 8) << step;
  }
  auto happy = CatCells(CatFrame{CatMood::Happy, 1, false, true});
  EXPECT_EQ(at(happy, 17, 3), 6);  // heart raised by one
  EXPECT_EQ(at(happy, 6, 5), 4);   // arched eye
  EXPECT_EQ(at(happy, 8, 8), 1);   // no nose
  // A tapping cat lifts its right leg on step 0: row 12 shows the left leg only.
  auto tap0 = CatCells(CatFrame{CatMood::Tap, 0});
  auto tap1 = CatCells(CatFrame{CatMood::Tap, 1});
  // The lifted leg leaves nothing in row 12, not even body colour, since no other part covers that
  // cell.
  EXPECT_EQ(at(tap0, 11, 12), -1);
  EXPECT_EQ(at(tap1, 11, 12), 2);
  EXPECT_EQ(at(tap0, 5, 12), 2);
}

TEST(PixelCat, Palette) {
  // Indexes 0 and 8 are the two ends of the tables, one checked in each theme.
  EXPECT_EQ(pixelCatPalette(true, 0).Hex(), "#14161C");
  EXPECT_EQ(pixelCatPalette(false, 8).Hex(), "#2563EB");
  EXPECT_EQ(pixelCatPalette(true, 7).Hex(), "#FACC15");
}

}  // namespace
}  // namespace kivo::stackui

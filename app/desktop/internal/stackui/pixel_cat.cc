/*
 * Turns the age of the last session event into a frame, and the frame into coloured squares on a
 * 20 by 14 grid. CatAnimator picks mood and step from activeEvent and eventAt, CatCells lays out
 * the body and then the face for that mood, and DrawPixelCat looks up a colour for each cell and
 * fills it. No call changes any state, so the cat moves only if the caller asks again with a later
 * time; NeedsFastTick says when that should be often.
 */
#include "app/desktop/internal/stackui/pixel_cat.h"

#include <algorithm>
#include <chrono>

#include "app/desktop/internal/ui/painter.h"

namespace kivo::stackui {
namespace {

using std::chrono::milliseconds;

// Negative when the event lies ahead of now. The cast truncates toward zero, so an event less than
// a millisecond ahead has age 0.
int64_t msSince(runtime::TimePoint from, runtime::TimePoint now) {
  return std::chrono::duration_cast<milliseconds>(now - from).count();
}

bool puzzles(const std::string& e) { return e == "full" || e == "duplicate_ignored"; }

// The eyes close for the last 150 ms of every 3400 ms, and the tail changes sides every 650 ms. A
// still cat gets the default frame: eyes open, tail down.
CatFrame idle(runtime::TimePoint now, bool still) {
  CatFrame f;
  if (still) return f;
  const int64_t m = runtime::ToUnixMs(now);
  f.Blink = m % 3400 >= 3250;
  f.TailUp = (m / 650) % 2 == 0;
  return f;
}

// Both ends are included; from > to adds nothing.
void row(std::vector<CatCell>& out, int r, int from, int to, int colour) {
  for (int c = from; c <= to; ++c) out.push_back({c, r, colour});
}

}  // namespace

// Tests the event's age against rising limits, so the order of the enqueued checks matters: at 500
// ms the catch is over (180), the munch is not (540), and 500 / 120 = 4 gives step 0. An unknown
// event, a finished animation or a negative age falls through to the idle cat.
CatFrame CatAnimator::Frame(runtime::TimePoint now, bool reduce) const {
  if (reduce) return reducedFrame(now);
  if (eventAt != runtime::TimePoint{}) {
    const int64_t e = msSince(eventAt, now);
    if (e >= 0) {
      if (puzzles(activeEvent) && e < 850) return {CatMood::Puzzled, static_cast<int>((e / 220) % 2)};
      if (activeEvent == "pasted" && e < 420) return {CatMood::Tap, static_cast<int>((e / 140) % 2)};
      if (activeEvent == "enqueued") {
        if (e < 180) return {CatMood::Catch, static_cast<int>(e / 60)};
        if (e < 540) return {CatMood::Munch, static_cast<int>((e / 120) % 2)};
        // The last field keeps the tail up for the whole happy phase; in the other event frames it
        // stays down.
        if (e < 1050) return {CatMood::Happy, static_cast<int>((e / 200) % 2), false, true};
      }
    }
  }
  return idle(now, false);
}

// Holds one step-0 pose for the first 700 ms. An enqueued clip goes straight to Happy, here with
// the tail down.
CatFrame CatAnimator::reducedFrame(runtime::TimePoint now) const {
  if (eventAt != runtime::TimePoint{}) {
    const int64_t e = msSince(eventAt, now);
    if (e >= 0 && e < 700) {
      if (puzzles(activeEvent)) return {CatMood::Puzzled};
      if (activeEvent == "pasted") return {CatMood::Tap};
      if (activeEvent == "enqueued") return {CatMood::Happy};
    }
  }
  return idle(now, true);
}

// Each limit lies 40 to 50 ms beyond the end of the matching animation in Frame (pasted: 460
// against 420), which leaves time for a tick that draws the idle cat again. Change the two
// together.
bool CatAnimator::NeedsFastTick(runtime::TimePoint now, bool reduce) const {
  if (reduce || eventAt == runtime::TimePoint{}) return false;
  const int64_t e = msSince(eventAt, now);
  if (e < 0) return false;
  if (puzzles(activeEvent)) return e < 900;
  if (activeEvent == "pasted") return e < 460;
  if (activeEvent == "enqueued") return e < 1100;
  return false;
}

ui::Color pixelCatPalette(bool dark, int index) {
  static constexpr uint32_t kDark[] = {0x14161C, 0xEEF0F6, 0xFFFFFF, 0xF7A8B8, 0x1E222C,
                                       0xF998A8, 0xFB7185, 0xFACC15, 0x3898FF};
  static constexpr uint32_t kLight[] = {0x262A36, 0x4A5266, 0xF6F7FB, 0xF49AAE, 0xF8FAFC,
                                        0xF48CA4, 0xE11D48, 0xD97706, 0x2563EB};
  // An index outside 0..8 takes the nearest end, so the table read stays in bounds.
  const int i = index < 0 ? 0 : (index > 8 ? 8 : index);
  const uint32_t v = dark ? kDark[i] : kLight[i];
  return ui::Color::Rgba(static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
}

std::vector<CatCell> CatCells(const CatFrame& f) {
  std::vector<CatCell> out;
  // The fullest frame, a happy one, has 114 cells, so the vector does not grow.
  out.reserve(128);
  const bool puzzled = f.Mood == CatMood::Puzzled;
  // Base body, the right ear moved out for a puzzled cat.
  out.push_back({5, 2, 0});
  if (puzzled) {
    out.push_back({13, 2, 0});
  } else {
    out.push_back({12, 2, 0});
  }
  out.push_back({5, 3, 1});
  out.push_back({6, 3, 3});
  if (puzzled) {
    out.push_back({12, 3, 3});
    out.push_back({13, 3, 1});
  } else {
    out.push_back({11, 3, 3});
    out.push_back({12, 3, 1});
  }
  row(out, 4, 5, 12, 0);
  for (int r = 5; r <= 8; ++r) {
    out.push_back({3, r, 0});
    row(out, r, 4, 13, 1);
    out.push_back({14, r, 0});
  }
  out.push_back({4, 9, 0});
  row(out, 9, 5, 12, 1);
  out.push_back({13, 9, 0});
  out.push_back({15, 9, 1});
  out.push_back({4, 10, 0});
  row(out, 10, 5, 12, 1);
  out.push_back({13, 10, 0});
  out.push_back({14, 10, 1});
  // Legs: a tapping cat lifts its right leg on every other step.
  row(out, 11, 6, 11, 2);
  row(out, 12, 5, 6, 2);
  const bool lifted = f.Mood == CatMood::Tap && f.SubStep == 0;
  // On the lifted step these cells land on row 13, where the foot added next covers them. What
  // shows is the gap left in row 12.
  row(out, lifted ? 13 : 12, 11, 12, 2);
  // Feet.
  row(out, 13, 5, 6, 0);
  row(out, 13, 11, 12, 0);
  // Tail.
  if (f.TailUp) {
    out.push_back({16, 8, 1});
    out.push_back({16, 7, 0});
  } else {
    out.push_back({16, 9, 1});
    out.push_back({17, 9, 0});
  }
  // Face and extras.
  auto eyes = [&] {
    out.push_back({6, 6, 4});
    out.push_back({11, 6, 4});
  };
  auto nose = [&] {
    out.push_back({8, 8, 3});
    out.push_back({9, 8, 3});
  };
  switch (f.Mood) {
    case CatMood::Idle:
      if (f.Blink) {
        row(out, 6, 5, 7, 4);
        row(out, 6, 10, 12, 4);
      } else {
        eyes();
      }
      nose();
      break;
    case CatMood::Catch: {
      eyes();
      out.push_back({8, 7, 0});
      out.push_back({9, 7, 0});
      nose();
      // The clip is two cells wide and moves left as the step grows: columns 3-4, 2-3, then 1-2.
      // The lower bound keeps later steps on the grid.
      const int s = std::max(1, 3 - f.SubStep);
      out.push_back({s, 6, 8});
      out.push_back({s + 1, 6, 8});
      break;
    }
    case CatMood::Munch:
      eyes();
      // The marks beside the mouth move down one row per step, while the mouth takes the nose's
      // place in row 8.
      out.push_back({5, 7 + f.SubStep, 5});
      out.push_back({12, 7 + f.SubStep, 5});
      out.push_back({8, 8, 0});
      out.push_back({9, 8, 0});
      break;
    case CatMood::Happy: {
      for (const CatCell& c : {CatCell{5, 6, 4}, CatCell{6, 5, 4}, CatCell{7, 6, 4}, CatCell{10, 6, 4},
                               CatCell{11, 5, 4}, CatCell{12, 6, 4}}) {
        out.push_back(c);
      }
      out.push_back({5, 7, 5});
      out.push_back({12, 7, 5});
      // Rows count downward, so step 1 draws the heart one row lower, in rows 1 to 3.
      const int t = f.SubStep == 1 ? 1 : 0;
      out.push_back({16, t, 6});
      out.push_back({18, t, 6});
      row(out, t + 1, 16, 18, 6);
      out.push_back({17, t + 2, 6});
      break;
    }
    case CatMood::Puzzled:
      eyes();
      out.push_back({8, 8, 0});
      for (const CatCell& c : {CatCell{16, 0, 7}, CatCell{17, 0, 7}, CatCell{17, 1, 7}, CatCell{16, 2, 7},
                               CatCell{16, 4, 7}}) {
        out.push_back(c);
      }
      break;
    case CatMood::Tap:
      eyes();
      nose();
      break;
  }
  return out;
}

void DrawPixelCat(ui::Painter& p, const CatFrame& f, bool dark, float x, float y, float cell) {
  for (const CatCell& c : CatCells(f)) {
    // Steps that CatAnimator does not produce can leave the grid: a Munch step of 7 would reach
    // row 14.
    if (c.c < 0 || c.c > 19 || c.r < 0 || c.r > 13) continue;
    p.FillRect({x + c.c * cell, y + c.r * cell, cell, cell}, ui::Corners{}, pixelCatPalette(dark, c.colour));
  }
}

}  // namespace kivo::stackui

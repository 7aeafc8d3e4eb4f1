// The pixel cat on the Floating Stack: it idles with blinks and tail
// flicks in step with the wall clock, and plays a short animation when
// the session reports a new clip ("enqueued": catch, munch, happy), a
// paste ("pasted": tap), or a full queue or an ignored duplicate
// (puzzled). A frame is a function of the last event and the time alone;
// under reduced motion the cat stands still (a still mood for 700 ms after
// an event, never a blink).
//
// Thread-safety: CatAnimator is a plain value guarded by its owner's lock;
// the functions are pure (DrawPixelCat: UI thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/desktop/internal/ui/color.h"
#include "internal/runtime/clock.h"

namespace kivo::ui {
class Painter;
}

namespace kivo::stackui {

enum class CatMood : uint8_t { Idle = 0, Catch = 1, Munch = 2, Happy = 3, Puzzled = 4, Tap = 5 };

struct CatFrame {
  CatMood Mood = CatMood::Idle;
  int SubStep = 0;
  bool Blink = false;
  bool TailUp = false;
  friend bool operator==(const CatFrame&, const CatFrame&) = default;
};

struct CatAnimator {
  std::string activeEvent;
  runtime::TimePoint eventAt{};  // zero: no event

  CatFrame Frame(runtime::TimePoint now, bool reduce) const;
  CatFrame reducedFrame(runtime::TimePoint now) const;
  bool NeedsFastTick(runtime::TimePoint now, bool reduce) const;
};

// The palette colour `index` (0..8) of the dark or the light theme.
ui::Color pixelCatPalette(bool dark, int index);

// The cells of a frame in painting order: column (0..19), row (0..13) and
// palette index; a later cell covers an earlier one.
struct CatCell {
  int c = 0, r = 0, colour = 0;
  friend bool operator==(const CatCell&, const CatCell&) = default;
};
std::vector<CatCell> CatCells(const CatFrame& f);

// Paints the cat with its grid's top-left corner at (x, y).
void DrawPixelCat(ui::Painter& p, const CatFrame& f, bool dark, float x, float y, float cell);

}  // namespace kivo::stackui

// Motion helpers: a springy box that morphs between sizes, a short shake
// for errors, a progress that restarts whenever the shown detail changes
// (with the slide-and-fade that consumes it) and a dimming of stale
// content. Plain functions, not widgets: each acts on the element built
// last (ui.Current()) and keeps its state in that element's local slots and
// animation channels under the caller's key, so one element can host
// several motions under different keys, and the state dies with the
// element (the next appearance starts fresh).
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopkit {

// Both the target and the current value of a morphing box.
struct MorphBox {
  float Width = 0, Height = 0, Radius = 0;
  friend bool operator==(const MorphBox&, const MorphBox&) = default;
};

inline constexpr ui::SpringParams snappySpring{.mass = 0.9, .stiffness = 460, .damping = 34, .precision = 0.25};
inline constexpr ui::SpringParams shakeSpring{.mass = 0.8, .stiffness = 780, .damping = 22, .precision = 0.1};

// The box's current size: the target at once on first sight or when `jump`
// is set, else sprung towards it (channels key.w, key.h, key.r).
MorphBox SnappyMorphBox(ui::Ui& ui, std::string_view key, bool jump, MorphBox target);
// Starts the box at a known size, so the next SnappyMorphBox animates from
// there instead of jumping.
void seedSnappyMorphBox(ui::Ui& ui, std::string_view key, float width, float height, float radius);
// The horizontal offset of a shake that starts whenever `error_seq`
// changes (an error already present when the element appears does not
// shake); 0 at rest and whenever `still` is set.
float SnappyErrorShake(ui::Ui& ui, std::string_view key, int64_t error_seq, bool still);
// 0..1: restarts from 0 when the detail key changes from one non-empty key
// to another (180 ms); appearing from or vanishing to nothing, and reduced
// motion, give 1 at once.
float DetailSwitchProgress(ui::Ui& ui, std::string_view key, std::string_view detail_key, bool reduce_motion);
// Slides Current() in from 14 px right at 45 % opacity while progress < 0.999.
void ApplyDetailSwitchMotion(ui::Ui& ui, float progress);
// Fades Current() to 0.78 while stale, back to full when not (140 ms, a
// fade, so it also runs under reduced motion).
void ApplyStaleDimming(ui::Ui& ui, std::string_view key, bool stale);

}  // namespace kivo::desktopkit

// Pieces the main window's shell (split view, toolbar row, sidebar and
// activity rail) shares, internal to the kit: the window-chrome colour, the
// cubic ease-out as a curve the channels take, the sidebar's one-line text.
//
// Thread-safety: UI thread only.
#pragma once

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::desktopkit {

// 1 − (1 − t)³ as the cubic-bezier the element layer's channels take
// (the standard fit; it differs from the polynomial by under 1 %).
inline constexpr ui::CubicBezier kEaseOutCubicCurve{0.33, 1, 0.68, 1};

// The window chrome behind the activity rail and its toolbar row: a fixed
// colour outside the tokens.
inline ui::Color chromeColor(const Kit& kit) {
  return kit.Dark ? ui::Color::Rgba(0x10, 0x10, 0x12) : ui::Color::Rgba(0xEF, 0xEF, 0xF2);
}

// A single-line text in the design's type `style` and `color`: the rows of
// the sidebar and of its compact rail's flyouts.
inline ui::TextStyle navTextStyle(std::string_view style, ui::Color color, bool wrap = false) {
  ui::TextStyle ts;
  revorir::dressType(ts, style);
  ts.color = color;
  ts.single_line = !wrap;
  return ts;
}

}  // namespace kivo::desktopkit

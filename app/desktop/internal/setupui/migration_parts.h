// The import wizard's drawing primitives, shared by its layout
// (migration_views.cc) and its stage bodies (migration_bodies.cc): a text
// in one of the design's type styles, separator lines, the drag strip, a
// presentational icon, catalogue texts with counts filled in, and a
// column that takes what its row leaves.
//
// Each adds itself at the caller's position in the frame's element tree
// and keeps nothing between frames.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "app/desktop/internal/setupui/view.h"

namespace kivo::setupui {

// One text in a type style of the design at a size of its own.
struct Type {
  std::string_view style = "caption-1-regular";
  float size = 12;
  ui::Color color;  // transparent: "text-primary"
  bool mono = false, one_line = false, grow = false;
  float letter_spacing = 0;
};

// The text `s` keyed `key` (no key when empty).
void text(const SetupFrame& f, std::string_view key, std::string s, const Type& t);
// A 1-unit line in the separator colour: across a column, or down a row.
void line(const SetupFrame& f, bool vertical);
// A strip the window is moved by (the host finds it by its key).
void dragStrip(const SetupFrame& f, std::string_view key, float height);
// The kit's icon, never shrunk, `top` below its row's top, and hidden
// from assistive tools.
void icon(const SetupFrame& f, desktopkit::IconName name, float size, ui::Color color, float top = 0);
// The catalogue's text for `source` with its "%d"s filled in order.
std::string i18nFill(const SetupFrame& f, std::string_view source, std::initializer_list<int64_t> values);
// Opens a column that takes what its row leaves; the caller closes it.
void growColumn(const SetupFrame& f, float gap);

}  // namespace kivo::setupui

// Icons: the icon names the screens use (by product meaning: "delete",
// "plugins") and the glyphs they draw ("trash", "puzzle"). Kit::Icon,
// Kit::glyph and Kit::glyphSVG (kit.h) are the operations; this header
// gives the tables for tests and the native menu images.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace kivo::desktopkit {

// Icon name -> glyph name, all 56 icons.
const std::vector<std::pair<std::string_view, std::string_view>>& IconGlyphs();
// The glyph an icon name draws; empty for an unknown name.
std::string_view GlyphOf(std::string_view icon);

// The glyph texts parse once, on the first glyph drawn; a text the SVG
// parser rejects stops the program then. Exposed for the test that pins
// the message.
[[noreturn]] void RejectGlyph(std::string_view glyph, std::string_view why);

}  // namespace kivo::desktopkit

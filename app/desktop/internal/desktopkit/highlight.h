// Search-hit text: splitting a text into runs that match the search terms,
// the marked text that lists and detail views draw with those runs, and
// the two loading looks (the toolbar's hairline and the shimmer
// placeholder).
//
// HighlightedText lays out only what can show. A clip of a megabyte on a
// single line would otherwise be flattened, lower-cased, scanned once per
// term and shaped in full on every frame; here the text is cut to a prefix
// of kHighlightShownPerLine code points per visible line (single line: one)
// before any of that, and the runs are kept on the element and reused while
// the shown prefix, the terms and the look stay the same. A text without a
// line limit is shown whole (all of it can show) and only the reuse helps.
//
// Thread-safety: highlightRuns, itoaPos and SingleLineText are pure; the
// widgets run on their window's UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopkit {

// Runs of `text` in order, each with whether it lies under an occurrence of
// one of `terms` (matched by the simple lower-case mapping of each code
// point; overlapping occurrences all count; empty terms are skipped).
// Without any mark the one run is the text exactly as given; otherwise
// every ill-formed byte comes back as U+FFFD.
struct HighlightRuns {
  std::vector<std::string> runs;
  std::vector<bool> marks;
};
HighlightRuns highlightRuns(std::string_view text, const std::vector<std::string>& terms);

// Decimal digits of n, without sign or padding ("0" for 0).
std::string itoaPos(uint64_t n);

// Line feeds and carriage returns become spaces; the result is trimmed
// unless nothing would be left (a text of only line breaks stays spaces).
std::string SingleLineText(std::string_view text);

// Code points of the text kept per visible line: far more than the widest
// window shows at the smallest type, few enough to shape in well under a
// millisecond.
inline constexpr size_t kHighlightShownPerLine = 2048;

// The longest prefix of `text` of at most `max_code_points` code points
// (ill-formed bytes count one each), cut on a code point boundary.
std::string_view ShownPrefix(std::string_view text, size_t max_code_points);

// Code points highlightRuns has decoded in this process (text and terms).
// For tests that check a frame does not scan what it does not show.
uint64_t HighlightScannedCodePoints();

struct HighlightedTextProps {
  float Size = 0;          // 0 or less: inherited
  int Weight = 0;          // 0 or less: inherited
  ui::Color Color;         // all zero: "text-primary"
  bool Mono = false;
  bool SingleLine = false;  // flattened first; MaxLines is then ignored
  int MaxLines = 0;         // 0 or less: no limit
  bool Active = false;      // on a selected row
  // One line that is the only part of its row to shrink (the row gives it
  // at most the room of its box): see ui::TextStyle::fits_room.
  bool FitsRoom = false;
};

struct SearchHighlight {
  ui::Color background, text;
};
SearchHighlight SearchHighlightColors(const Kit& kit, bool active);

// Adds the text (plain when nothing matches, else rich text with one span
// per run); the element is Current() afterwards.
ui::Interaction HighlightedText(const Kit& kit, ui::Ui& ui, std::string_view text,
                                const std::vector<std::string>& terms, const HighlightedTextProps& props,
                                const ui::Style& box = {});

// A 2-pixel indeterminate progress line along the bottom edge of the
// current parent, fading in and out with `active` over 160 ms.
void TopHairlineProgress(const Kit& kit, ui::Ui& ui, bool active);

// A skeleton placeholder with a moving band; the caller sizes it through
// `box`. Opens and closes its element (Current() afterwards).
ui::Interaction ShimmerBox(const Kit& kit, ui::Ui& ui, float radius, ui::Style box = {});

// Alpha multiplied by k: with a = alpha / 255 × k the byte is 0 when a ≤ 0,
// 255 when a ≥ 1, else the integer part of 255a + 0.5.
ui::Color scaleAlpha(ui::Color c, double k);

}  // namespace kivo::desktopkit

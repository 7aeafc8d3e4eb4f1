// The suggestion popover content shared by the kit's fields that offer
// suggestions (the token search field and the combo field): fldPopup
// dresses a popover's content root as a field popup, fldSuggestions builds
// the rows (with an optional status line above and help line below) and
// reports the row clicked in the frame, fldCreateColors builds the colour
// swatches under a "create" row.
//
// The highlight: the caller's cell. The keyboard moves it (the caller's
// key handling); the pointer moves it only on entering a row, so a pointer
// resting on one row does not take the highlight back from the keys. A row
// that becomes highlighted is scrolled into view (in the next frame when it
// was not built in the last one).
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/field_look.h"
#include "app/desktop/internal/desktopkit/search_field.h"

namespace kivo::desktopkit {

struct SearchSuggestion {
  TagColor Swatch;  // the dot in swatch mode
  std::string ID;   // the caller's; not shown
  std::string Label;
  std::string Group;  // non-empty: a heading above this row
  std::string Detail;
  SearchTokenKind Kind = 0;  // the chip's colours outside swatch mode
  bool Selected = false;     // a check mark at the end
  bool Muted = false;        // half opacity
  bool Create = false;       // offers to create something: add icon, colour choice
};

struct ComboFieldCreateColor {
  std::string Label;
  std::vector<TagColor> Colors;
  TagColor* Value = nullptr;  // the chosen colour; written by a click
};

struct fldSuggestionsOpts {
  std::string Label;     // the list's accessible label
  std::string Footer;    // help line under the list
  std::string Feedback;  // status line above it
  bool Swatches = false;
  std::string Query;
  int* Highlighted = nullptr;  // the caller's cell; null: a fresh -1 for this frame
  ComboFieldCreateColor* CreateColor = nullptr;
  bool EnterHint = false;  // create rows show the return-key glyph
  // The scroll container the rows are built into, when the caller knows
  // it: its offset this frame and its viewport's height (0: unknown). A
  // long list then builds only the rows that meet the viewport, the
  // highlighted row and its neighbours, and keeps the others' room.
  float ViewTop = 0;
  float ViewHeight = 0;
};

ui::Element& fldPopup(const Kit& kit, ui::Element& e, float min_width, const fldPal& p);
// Builds into the current element; the index clicked this frame or -1.
int fldSuggestions(const Kit& kit, ui::Ui& ui, const std::vector<SearchSuggestion>& rows,
                   const fldSuggestionsOpts& o);
void fldCreateColors(const Kit& kit, ui::Ui& ui, const ComboFieldCreateColor& c, const fldPal& p);

}  // namespace kivo::desktopkit

// The kit's search pieces: the records every search field shares (filter
// tokens, the key a field's key hook sees), SearchField (the plain search
// box of the screens' local filters), SearchToken (the removable chip of
// one search condition) and fldRemoveButton (the chip's small round remove
// button). Immediate-mode: built each frame, they report what the user did
// in that frame.
//
// Thread-safety: the window's UI thread, during the frame build; the bound
// strings are the caller's, read and written in place during the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/field_look.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopkit {

// Picks a chip's colours through fldKindColors (1 tag, 2 device, 3 time,
// 4 content type); kind 2 takes "@" before its value in compact chips.
using SearchTokenKind = int;

struct SearchFieldToken {
  std::string ID;  // unique among the tokens: the chip's key, reported on removal
  std::string Field;
  std::string Value;
  SearchTokenKind Kind = 0;
  std::string RemoveLabel;  // empty: no remove button
};

// Modifier bits of SearchFieldKey::Mods.
enum SearchKeyMod : uint8_t { SearchModShift = 1, SearchModCtrl = 2, SearchModAlt = 4, SearchModSuper = 8 };

// A key a field's input delivered, before the input applies it.
struct SearchFieldKey {
  std::string Key;         // the element layer's key name ("Enter", "ArrowDown", "a")
  uint8_t Mods = 0;        // SearchKeyMod bits
  std::string Text;        // the input's text when the key arrived
  int Start = 0, End = 0;  // the selection in characters (the caret: the input has no wider one)
};
// The key of an element-layer key event with its modifiers as SearchKeyMod.
SearchFieldKey searchKeyOf(const ui::InputEvent& e);

struct SearchFieldResult {
  ui::Interaction Element;
  int ElementIndex = -1;  // the row, for callers that restyle it (height, radius)
  ui::Interaction Input;
  bool Changed = false;
  bool Submitted = false;
  bool Escaped = false;  // Escape without modifiers while the input had focus
};
// `value` null: nothing typed is kept, and the hint shows.
SearchFieldResult SearchField(const Kit& kit, ui::Ui& ui, std::string_view label, std::string* value,
                              std::string_view placeholder, std::string_view hint, bool disabled);

struct SearchTokenResult {
  ui::Interaction Element;
  bool Removed = false;  // never with an empty remove label
};
SearchTokenResult SearchToken(const Kit& kit, ui::Ui& ui, std::string_view field, std::string_view value,
                              SearchTokenKind kind, std::string_view remove_label);

// 18 × 18, round, the "dismiss" icon at 10 in `ink`; clicked this frame.
bool fldRemoveButton(const Kit& kit, ui::Ui& ui, std::string_view label, ui::Color ink);

// The text a bare input shows, built as its child (call before closing
// the input): the value, or the placeholder in the palette's hint colour
// while empty, with a caret while focused, moved sideways to keep the
// caret in view (ui::TextInputLine draws it).
void fldInputText(const Kit& kit, ui::Ui& ui, const ui::TextInputState& st, const std::string& value,
                  std::string_view placeholder, const fldPal& p, bool disabled);

}  // namespace kivo::desktopkit

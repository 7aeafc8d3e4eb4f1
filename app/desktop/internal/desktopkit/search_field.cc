/*
 * Builds the search box and the removable condition chip anew in each frame and hands back what
 * the user did as plain result records. SearchField opens a row, puts the icon, the input and an
 * optional hint in it, and styles the row last, once the input's focus is known. SearchToken sets
 * the field, the value and the remove button side by side in colours chosen by the chip's kind. No
 * state is kept here between frames: the text is the caller's, and elements are told apart by the
 * keys set before them.
 */
#include "app/desktop/internal/desktopkit/search_field.h"

#include <optional>
#include <string>

namespace kivo::desktopkit {

// Each modifier is tested and set on its own, so the result does not depend on the numeric values
// of the ui flags: Shift with Ctrl gives 1 | 2 = 3. Text, Start and End keep their defaults.
SearchFieldKey searchKeyOf(const ui::InputEvent& e) {
  SearchFieldKey k;
  k.Key = e.key;
  if (e.mods & ui::kShift) k.Mods |= SearchModShift;
  if (e.mods & ui::kCtrl) k.Mods |= SearchModCtrl;
  if (e.mods & ui::kAlt) k.Mods |= SearchModAlt;
  if (e.mods & ui::kSuper) k.Mods |= SearchModSuper;
  return k;
}

void fldInputText(const Kit& kit, ui::Ui& ui, const ui::TextInputState& st, const std::string& value,
                  std::string_view placeholder, const fldPal& p, bool disabled) {
  ui::TextStyle ts;
  revorir::dressType(ts, "body-regular");
  ts.single_line = true;
  ts.color = disabled ? kit.Color("input-disabled-text") : p.fg;
  bool empty = value.empty();
  // Comes after the disabled colour is chosen, so an empty disabled field still shows its
  // placeholder in the hint colour.
  if (empty) ts.color = p.hint;
  std::optional<ui::Color> caret;
  if (st.focused && !disabled) caret = p.fg;
  // The placeholder is not text the user can move through, so the caret is held at 0 while it
  // shows; st.caret belongs to value.
  ui::TextInputLine(ui, st, empty ? std::string(placeholder) : value, empty ? 0 : st.caret, ts, caret);
}

SearchFieldResult SearchField(const Kit& kit, ui::Ui& ui, std::string_view label, std::string* value,
                              std::string_view placeholder, std::string_view hint, bool disabled) {
  fldPal pal = FieldPalette(kit);
  SearchFieldResult r;
  r.Element = ui.Open(ui::Kind::Box, fldRow(pal, 8, 160));
  // The row is styled after its children are built, when it is no longer the current element, so
  // its index is noted now.
  r.ElementIndex = ui.CurrentIndex();
  ui.Current().role = "search";
  // Without a bound value the input still needs a string to edit; it is
  // dropped every frame, so nothing typed is kept.
  std::string scratch;
  std::string* text = value ? value : &scratch;
  ui.Key("glyph");
  kit.Icon(ui, "search", 16, pal.fg2);
  ui.Key("input");
  ui::TextInputState st = ui::TextInputBase(ui, text, {}, disabled, false, 0);
  {
    ui::Element& e = ui.Current();
    fldBareInput(e, pal);
    e.label = std::string(label);
    e.focus_ring = false;
    e.style.clip = true;
    e.style.align_items = ui::Align::Center;
    e.style.axis = ui::Axis::Row;
  }
  fldInputText(kit, ui, st, *text, placeholder, pal, disabled);
  ui.Close();  // input
  // Tests value, not text: without a bound string the hint stays, whatever the scratch string
  // holds in this frame.
  if (!hint.empty() && (!value || value->empty())) {
    ui::TextStyle ts;
    ts.family = "RevorIR Inter";
    ts.size = pal.size - 2;
    ts.color = pal.hint;
    ts.single_line = true;
    ui.Key("hint");
    ui.Text(std::string(hint), ts, ui::Style{.shrink = 0});
  }
  ui.Close();  // row
  // Hover is taken from the whole row but focus from the input inside it.
  fldStyle(kit, ui.ElementAt(r.ElementIndex), r.Element.hovered, st.focused, false, disabled, pal);
  r.Input = st;
  r.Changed = st.changed;
  r.Submitted = st.submitted;
  r.Escaped = ui.KeyPressed(st, "Escape");
  return r;
}

bool fldRemoveButton(const Kit& kit, ui::Ui& ui, std::string_view label, ui::Color ink) {
  ui::Style s;
  s.width = s.height = 18;
  s.radius = ui::Corners::All(9);
  s.shrink = 0;
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui::Element& e = ui.Current();
  e.label = std::string(label);
  e.keep_focus = true;
  e.text_style.color = ink;
  if (b.hovered) e.style.background = ink.AtPercent(16);
  ui.Key("icon");
  kit.Icon(ui, "dismiss", 10, ink);
  ui.Close();
  return b.activated;
}

SearchTokenResult SearchToken(const Kit& kit, ui::Ui& ui, std::string_view field, std::string_view value,
                              SearchTokenKind kind, std::string_view remove_label) {
  const revorir::TypeStyle& type = revorir::Typography("caption-1-medium");
  auto [bg, ink] = fldKindColors(kit, kind);
  ui::Style chip;
  chip.axis = ui::Axis::Row;
  chip.height = type.LineHeight + 8;
  chip.align_items = ui::Align::Center;
  chip.gap = 4;
  // With a remove button the right side is tighter, since the button has room of its own around
  // the icon: (18 - 10) / 2 = 4, so the icon ends 3 + 4 = 7 from the edge.
  chip.padding = ui::Edges{0, remove_label.empty() ? 9.f : 3.f, 0, 9};
  chip.radius = ui::Corners::All(6);
  chip.background = bg;
  chip.shrink = 1;
  chip.min_width = 0;
  SearchTokenResult r;
  r.Element = ui.Open(ui::Kind::Box, chip);
  ui.Current().text_style.color = ink;
  ui.Current().text_style.size = type.Size;
  ui::TextStyle ts;
  ts.family = "RevorIR Inter";
  ts.size = type.Size;
  ts.color = ink;
  ts.single_line = true;
  if (!field.empty()) {
    ui.Key("field");
    ui.Text(std::string(field), ts, ui::Style{.shrink = 0, .opacity = 0.75f});
  }
  // Set after the field label is built, so the heavier weight goes to the value alone.
  ts.weight = 600;
  ui.Key("value");
  ui.Text(std::string(value), ts, ui::Style{.min_width = 0});
  ui.Current().tooltip = std::string(value);
  if (!remove_label.empty()) {
    ui.Key("remove");
    r.Removed = fldRemoveButton(kit, ui, remove_label, ink);
  }
  ui.Close();
  return r;
}

}  // namespace kivo::desktopkit

#include "app/desktop/internal/desktopkit/combo_field.h"

#include <algorithm>
#include <string>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/popover.h"

namespace kivo::desktopkit {

ComboFieldResult ComboField(const Kit& kit, ui::Ui& ui, const ComboFieldProps& p) {
  fldPal pal = FieldPalette(kit);
  pal.h = 30;
  pal.radius = 15;
  ComboFieldResult r;
  r.Element = ui.Open(ui::Kind::Box, fldRow(pal, 2, 140));
  const int row_index = ui.CurrentIndex();
  std::string* value = p.Value ? p.Value : &ui.State<std::string>("desktopkit.text");
  if (!p.Prefix.empty()) {
    ui::TextStyle ts;
    ts.family = "RevorIR Inter";
    ts.size = pal.size;
    ts.color = pal.fg2;
    ts.single_line = true;
    ui.Key("prefix");
    ui.Text(p.Prefix, ts, ui::Style{.shrink = 0});
  }
  ui::TextInputHooks hooks;
  if (p.OnKey) {
    hooks.key = [&](const ui::InputEvent& ev) {
      bool consumed = p.OnKey(searchKeyOf(ev));
      if (consumed) ui.RequestRedraw();
      return consumed;
    };
  }
  ui::Style in;
  in.axis = ui::Axis::Row;
  in.align_items = ui::Align::Center;
  ui.Key("input");
  ui::TextInputState st = ui::TextInputBase(ui, value, in, false, false, std::max(0, p.MaxLength), hooks);
  {
    ui::Element& e = ui.Current();
    fldBareInput(e, pal);
    e.label = p.Label;
    e.role = "combobox";
    e.focus_ring = false;
    e.style.clip = true;
  }
  bool& autofocused = ui.State<bool>("desktopkit.autofocused", false);
  if (p.AutoFocus && !autofocused) {
    ui.Focus(st.id);
    ui.RequestRedraw();
  }
  autofocused = autofocused || p.AutoFocus;
  bool& was_focused = ui.State<bool>("desktopkit.focus", false);
  fldInputText(kit, ui, st, *value, p.Placeholder, pal, false);
  ui.Close();  // input
  ui.Close();  // row
  const bool focused = st.focused;
  {
    ui::Element& e = ui.ElementAt(row_index);
    fldStyle(kit, e, r.Element.hovered, focused, false, false, pal);
    // The ring shows whether or not the input has focus.
    if (!focused) e.style.shadows.push_back(ui::Shadow{0, 0, 0, 2, pal.focus, true});
  }
  r.Blurred = was_focused && !focused;
  was_focused = focused;
  r.Changed = st.changed;
  const bool open = focused && !p.Suggestions.empty();
  ui.ElementAt(row_index).expanded = open;

  ui::Placement place;
  if (p.Above) place.side = ui::Side::Top;
  ui::PopoverBase pop(ui, r.Element, place);
  if (pop.Begin(open, {})) {
    fldPopup(kit, ui.Current(), std::max(r.Element.bounds.w, 220.f), pal);
    fldSuggestionsOpts o;
    o.Label = p.Label;
    o.Footer = p.Footer;
    o.Swatches = true;
    o.Query = p.Value ? *p.Value : std::string();
    o.Highlighted = p.Highlighted;
    o.CreateColor = p.CreateColor;
    o.EnterHint = true;
    r.Picked = fldSuggestions(kit, ui, p.Suggestions, o);
    pop.End();
  }
  r.Input = st;
  return r;
}

}  // namespace kivo::desktopkit

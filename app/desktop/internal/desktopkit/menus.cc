/*
 * Builds dropdown menus as rows of the element layer. Menu and ToolbarIconMenu share one path:
 * bind an open flag, open and dress the trigger, then fill the popup while it is open. Filling a
 * level first scans its entries to settle what all its rows share, then lays out each row and
 * recurses into open submenus. One result string is passed down through the recursion, so a pick
 * at any depth is written straight into the caller's result.
 */
#include "app/desktop/internal/desktopkit/menus.h"

#include "app/desktop/internal/desktopkit/tags.h"

namespace kivo::desktopkit {
namespace {

ui::Style PopupStyle() {
  ui::Style s;
  s.align_items = ui::Align::Stretch;
  return s;
}

// Size, line height and colour are set after the type style is applied, so they replace whatever
// it put there.
ui::TextStyle RowText(float size, ui::Color color) {
  ui::TextStyle ts;
  revorir::dressType(ts, "body-regular");
  ts.size = size;
  ts.line_height = 0;
  ts.color = color;
  return ts;
}

// Fills the row that is open in the caller, left to right: leading slot, text, count, shortcut,
// chevron. The slot flag belongs to the whole level, so a row with nothing to show there still
// gets an empty 16 px box and its label lines up with the others.
void RowContent(const Kit& kit, ui::Ui& ui, const MenuEntry& e, bool slot, ui::Color ink) {
  if (slot) {
    ui::Style s;
    s.axis = ui::Axis::Row;
    s.width = s.height = 16;
    s.shrink = 0;
    s.align_items = ui::Align::Center;
    s.justify = ui::Align::Center;
    ui.Key("lead");
    ui.Open(ui::Kind::Box, s);
    ui.Current().role = "presentation";
    // One mark at most: an icon hides a swatch, and either of them hides the check mark of a
    // checked entry.
    if (!e.Icon.empty()) {
      ui.Key("icon");
      kit.Icon(ui, e.Icon, 14, ink);
    } else if (!e.Swatch.empty()) {
      ui::Style dot;
      dot.width = dot.height = 12;
      dot.radius = ui::Corners::All(3);
      dot.background = SwatchColor(kit, e.Swatch);
      ui.Key("swatch");
      ui.Open(ui::Kind::Box, dot);
      ui.Close();
    } else if (e.Checked) {
      ui::Style box;
      box.width = box.height = 14;
      ui.Key("check");
      ui.Open(ui::Kind::Box, box);
      ui.Current().draw = drawCheck(1.6f, ink);
      // Packs the ink the check is drawn with, one byte per channel, so different inks give
      // different keys: r 0x11, g 0x22, b 0x33, a 0xFF gives 0x112233FF. The cast on r keeps its
      // shift out of the sign bit of an int.
      ui.Current().paint_key = (static_cast<uint64_t>(ink.r) << 24) | (ink.g << 16) | (ink.b << 8) | ink.a;
      ui.Close();
    }
    ui.Close();
  }
  ui::Style grow;
  grow.grow = 1;
  // The text takes the spare width and is the part that gives way in a narrow row; count and
  // shortcut have shrink 0.
  grow.min_width = 0;
  if (e.Subtitle.empty()) {
    ui::TextStyle ts = RowText(14, ink);
    ui.Key("label");
    ui.Text(e.Label, ts, grow);
  } else {
    grow.gap = 1;
    ui.Key("lines");
    ui.Open(ui::Kind::Box, grow);
    ui::TextStyle ts = RowText(14, ink);
    ts.single_line = true;
    ui.Key("label");
    ui.Text(e.Label, ts);
    ui::TextStyle sub = RowText(11, kit.Color("text-tertiary"));
    sub.single_line = true;
    ui.Key("subtitle");
    ui.Text(e.Subtitle, sub);
    ui.Close();
  }
  ui::Style faint;
  faint.opacity = 0.6f;
  faint.shrink = 0;
  if (!e.Count.empty()) {
    ui.Key("count");
    ui.Text(e.Count, RowText(13, ink), faint);
  }
  if (!e.Shortcut.empty()) {
    ui.Key("shortcut");
    ui.Text(e.Shortcut, RowText(13, ink), faint);
  }
  if (!e.Children.empty()) {
    ui.Key("chevron");
    kit.Icon(ui, "chevronRight", 10, ink);
  }
}

}  // namespace

// A two-line row sets only a minimum height, so taller text can stretch it; a one-line row is
// fixed at 32.
ui::Style menuRowStyle(bool two_line) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  if (two_line) {
    s.min_height = 42;
    s.padding = ui::Edges::XY(12, 6);
  } else {
    s.height = 32;
    s.padding = ui::Edges::XY(12, 0);
  }
  s.radius = ui::Corners::All(6);
  s.gap = 10;
  s.align_items = ui::Align::Center;
  s.shrink = 0;
  return s;
}

void menuEntriesInto(const Kit& kit, ui::Ui& ui, ui::MenuBase& menu, std::string* picked,
                     const std::vector<MenuEntry>& entries) {
  // Settled over the whole level before any row is built, since one checked entry changes its
  // siblings too. Separators do not count, and a submenu runs its own scan when it is filled.
  bool slot = false, radio = false;
  for (const MenuEntry& e : entries) {
    if (e.Separator) continue;
    slot = slot || !e.Icon.empty() || !e.Swatch.empty() || e.Checked;
    radio = radio || e.Checked;
  }
  int n = 0;
  for (const MenuEntry& e : entries) {
    // Entries without an ID are keyed by position, counting separators: the first entry becomes
    // "entry-0". Inserting an entry above such a row therefore changes its key.
    std::string key = e.ID.empty() ? "entry-" + std::to_string(n) : e.ID;
    ++n;
    if (e.Separator) {
      ui::Style sep;
      sep.height = 1;
      sep.margin = ui::Edges{4, 0, 4, 0};
      sep.background = kit.Color("separator-border");
      // The counter has already moved on, so a separator in third place is "sep-3".
      ui.Key("sep-" + std::to_string(n));
      ui.Open(ui::Kind::Box, sep);
      ui.Current().role = "separator";
      ui.Close();
      continue;
    }
    ui::Style row = menuRowStyle(!e.Subtitle.empty());
    ui::Color ink = kit.Color(e.Disabled ? "text-tertiary" : e.Destructive ? "text-error-primary" : "text-primary");
    bool sub = !e.Children.empty();
    ui.Key(key);
    // A submenu row stays a submenu row even on a radio level, and its own Checked flag then
    // reaches only the leading slot.
    ui::MenuItemState st = sub     ? menu.SubmenuItem(row, e.Disabled)
                           : radio ? menu.RadioItem(row, e.Disabled, e.Checked)
                                   : menu.Item(row, e.Disabled);
    ui::Element& el = ui.Current();
    el.label = e.Label;
    el.text_style.color = ink;
    if (st.highlighted && !e.Disabled) el.style.background = kit.Color("dropdown-item-hover-background");
    RowContent(kit, ui, e, slot, ink);
    ui.Close();
    if (sub) {
      if (menu.BeginSubmenu(PopupStyle())) {
        kit.popupSurface(ui, 0, 0);
        // Hands on the same result pointer, which is how a nested pick reaches the caller without
        // being copied up level by level.
        menuEntriesInto(kit, ui, menu, picked, e.Children);
        menu.EndPopup();
      }
    } else if (st.activated && !e.Disabled) {
      *picked = e.ID;
    }
  }
}

void menuTrigger(const Kit& kit, ui::Ui& ui, const ui::ButtonState& trigger, const MenuProps& p) {
  // The trigger is remembered by index and looked up again after dressing, so no reference to it
  // is held across that call.
  int index = ui.CurrentIndex();
  dressButton(kit, ui, trigger, p.IconOnly ? "" : p.Label,
              ButtonProps{.Variant = p.Variant, .Size = p.Size, .Icon = p.Icon, .Label = p.Label});
  ui::Element& e = ui.ElementAt(index);
  e.style.align_self = ui::Align::Center;
  if (p.Badge > 0) e.description = std::to_string(p.Badge);
}

namespace {

// A menu whose caller keeps no open flag: it gets a row of its own, whose
// state (`state_key`) remembers whether it is open, and `draw` builds the
// menu inside with that flag bound.
template <class Props, class Draw>
MenuResult withOwnOpenFlag(ui::Ui& ui, const Props& p, const char* state_key, const Draw& draw) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.align_items = ui::Align::Center;
  ui.Open(ui::Kind::Box, row);
  Props inner = p;
  // The flag lives in the row just opened, so this must come after Open. The copied props now
  // carry a non-null flag, which makes the nested call take the normal path instead of coming back
  // here.
  inner.Open = &ui.State<bool>(state_key, false);
  MenuResult r = draw(inner);
  ui.Close();
  return r;
}

}  // namespace

MenuResult Menu(const Kit& kit, ui::Ui& ui, const MenuProps& p) {
  if (!p.Open) {
    return withOwnOpenFlag(ui, p, "desktopkit.menu.open", [&](const MenuProps& in) { return Menu(kit, ui, in); });
  }
  MenuResult r;
  ui::MenuBase m(ui, p.Open, false);
  ui::ButtonState t = m.Trigger({});
  menuTrigger(kit, ui, t, p);
  // Ends the trigger element before the popup is begun, so the popup does not land inside the
  // button.
  ui.Close();
  r.Trigger = t;
  if (m.BeginPopup(PopupStyle())) {
    kit.popupSurface(ui, 0, 0);
    menuEntriesInto(kit, ui, m, &r.Picked, p.Entries);
    m.EndPopup();
  }
  m.End();
  return r;
}

MenuResult ToolbarIconMenu(const Kit& kit, ui::Ui& ui, const ToolbarIconMenuProps& p) {
  if (!p.Open) {
    return withOwnOpenFlag(ui, p, "desktopkit.toolbar.menu.open",
                           [&](const ToolbarIconMenuProps& in) { return ToolbarIconMenu(kit, ui, in); });
  }
  // Clears the flag before the menu base reads it, so a menu that is open when it becomes disabled
  // closes, and the caller's own flag shows it.
  if (p.Disabled && *p.Open) *p.Open = false;
  MenuResult r;
  ui::MenuBase m(ui, p.Open, p.Disabled);
  ui::ButtonState t = m.Trigger({});
  dressQuietButton(
      kit, ui, t, "",
      quietButtonSpec{
          .Size = SizeSmall, .Icon = p.Icon, .Label = p.Label, .Tooltip = p.Tooltip, .Disabled = p.Disabled});
  ui.Close();
  r.Trigger = t;
  if (m.BeginPopup(PopupStyle())) {
    kit.popupSurface(ui, 0, 0);
    // Points at the caller's list to avoid a copy. The supplied list is declared in this block so
    // that it outlives the call that reads it.
    const std::vector<MenuEntry>* entries = &p.Entries;
    std::vector<MenuEntry> supplied;
    if (p.Entries.empty() && p.EntriesFunc) {
      supplied = p.EntriesFunc();
      entries = &supplied;
    }
    menuEntriesInto(kit, ui, m, &r.Picked, *entries);
    m.EndPopup();
  }
  m.End();
  return r;
}

}  // namespace kivo::desktopkit

// The sidebar's compact form: a 48-wide rail of icon buttons, each
// section with an icon folded into one button whose flyout menu lists its
// entries.

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/shell_internal.h"
#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/menu.h"

namespace kivo::desktopkit {
namespace {

// The box of every button in the compact rail, item or section flyout:
// 40 x 36 with its icon centred.
ui::Style RailButtonStyle() {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.width = 40;
  s.height = 36;
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  // Keeps the 36 height when the rail has less room than its buttons need.
  s.shrink = 0;
  s.radius = ui::Corners::All(6);
  return s;
}

// The compact rail's button; returns whether clicked.
bool RailButton(const Kit& kit, ui::Ui& ui, std::string_view label, std::string_view icon, bool selected,
                const StatusTone* marker) {
  // ButtonBase leaves the button open: the writes through `e` and the icon belong to it until the
  // Close below. Once kit.Icon has run, Current() is the icon, which is why everything about the
  // button is set before that.
  ui::ButtonState b = ui::ButtonBase(ui, RailButtonStyle(), "listitem", false);
  ui::Element& e = ui.Current();
  e.focusable = false;  // the rail column takes the focus and the keys
  e.label = std::string(label);
  e.tooltip = std::string(label);
  e.selected = selected;
  if (selected) {
    e.style.background = navSelectedFill(kit);
  } else if (b.hovered) {
    e.style.background = navHoverFill(kit);
  }
  ui::Color bar = kit.Color("accent-500");
  bool has_marker = marker != nullptr;
  ui::Color dot = has_marker ? navStatusColor(kit, *marker) : ui::Color{};
  // Packs what draw_over depends on: bit 0 the selection, bit 1 the marker, bits 8 to 31 the dot's
  // colour and bit 32 the dark theme. A selected button with a marker has 3 in its low bits. The
  // bar's colour enters only through the dark bit. Anything new that the drawing reads needs bits
  // of its own here.
  e.paint_key = (selected ? 1 : 0) | (has_marker ? 2 : 0) | (static_cast<uint64_t>(dot.r) << 8) |
                (static_cast<uint64_t>(dot.g) << 16) | (static_cast<uint64_t>(dot.b) << 24) |
                (static_cast<uint64_t>(kit.Dark) << 32);
  if (selected || has_marker) {
    // Captured by value, since the locals are gone once this function returns. In the 40 x 36 box
    // the bar runs from y 10 to 26 at the left edge, and the dot covers x 29 to 36 and y 6 to 13.
    e.draw_over = [selected, has_marker, bar, dot](ui::Painter& p, const ui::Rect& r) {
      if (selected) p.FillRect({r.x, r.y + r.h * 0.5f - 8, 3, 16}, ui::Corners::All(1.5f), bar);
      if (has_marker) p.FillRect({r.x + r.w - 11, r.y + 6, 7, 7}, ui::Corners::All(3.5f), dot);
    };
  }
  kit.Icon(ui, icon, 16, kit.Color(selected ? "accent-500" : "text-primary"));
  ui.Current().role = "presentation";
  ui.Close();
  WithTooltip(kit, ui, b, label);
  return b.activated;
}

// An item without an icon has nothing to show at this width and is left out. A badge shrinks to a
// dot, its text dropped, and takes the place of the item's Indicator; a neutral badge gets the
// error tone. `marker` may point at the local `badge_tone`, which is enough because RailButton
// turns it into a colour before it returns.
void RailItem(const Kit& kit, ui::Ui& ui, NavState* st, const SidebarNavItem& it) {
  if (it.Icon.empty()) return;
  StatusTone badge_tone = it.BadgeTone == StatusNeutral ? StatusError : it.BadgeTone;
  const StatusTone* marker = !it.Badge.empty() ? &badge_tone : it.Indicator;
  ui.Key(it.ID);
  if (RailButton(kit, ui, it.Label, it.Icon, st->Value == it.ID, marker)) st->pick(it.ID);
}

// A section with an icon in the compact rail: one button whose menu lists
// the section's entries.
void Flyout(const Kit& kit, ui::Ui& ui, NavState* st, const SidebarNavSection& sec) {
  std::vector<NavFlyoutEntry> entries = navFlyoutEntries(*st, sec);
  std::string label = sec.Title.empty() ? sec.ID : sec.Title;
  // The menu's calls go in a fixed order: Trigger opens the button, which is closed once its icon
  // is in; the rows and EndPopup run only if BeginPopup returned true; End runs either way.
  ui::MenuBase menu(ui, nullptr, false);
  ui::ButtonState t = menu.Trigger(RailButtonStyle());
  ui.Current().label = label;
  ui.Current().expanded = menu.open();
  if (t.hovered || menu.open()) ui.Current().style.background = navHoverFill(kit);
  kit.Icon(ui, sec.Icon, 16, kit.Color("foreground-icon-secondary"));
  ui.Current().role = "presentation";
  ui.Close();
  WithTooltip(kit, ui, t, label);
  // A click on a row is only noted here and is acted on after End, when the popup is complete. It
  // stays empty in a frame without a click, and navApplyFlyoutPick then does nothing.
  std::string picked;
  ui::Style pop;
  pop.padding = ui::Edges::All(4);
  pop.gap = 2;
  if (menu.BeginPopup(pop, {ui::Side::Right, ui::Align::Start, 4, 8})) {
    kit.popupSurface(ui, 0, 0.5f);
    for (const NavFlyoutEntry& en : entries) {
      ui.Key(en.ID);
      // A separator is a plain box and not a RadioItem, so it has no highlight and cannot be
      // picked.
      if (en.Separator) {
        ui::Style sep;
        sep.height = 1;
        sep.margin = ui::Edges::XY(0, 4);
        sep.background = kit.Color("separator-border");
        ui.Open(ui::Kind::Box, sep);
        ui.Close();
        continue;
      }
      ui::Style row;
      row.axis = ui::Axis::Row;
      row.height = 30;
      row.gap = 8;
      row.padding = ui::Edges::XY(8, 0);
      row.align_items = ui::Align::Center;
      row.radius = ui::Corners::All(6);
      ui::MenuItemState mi = menu.RadioItem(row, false, en.Checked);
      if (mi.highlighted) ui.Current().style.background = kit.hoverFill();
      ui.Current().label = en.Label;
      if (!en.Icon.empty()) {
        kit.Icon(ui, en.Icon, 16, kit.Color("foreground-icon-secondary"));
        ui.Current().role = "presentation";
      }
      ui::Style grow;
      // The label takes the spare width and, with a minimum of 0, may get narrower than its text,
      // which leaves room for the count and the check.
      grow.grow = 1;
      grow.min_width = 0;
      ui.Text(en.Label, navTextStyle("body-2-regular", kit.Color("text-primary")), grow);
      if (!en.Count.empty()) {
        ui.Text(en.Count, navTextStyle("caption-1-regular", kit.Color("text-secondary")));
        ui.Current().role = "presentation";
      }
      if (en.Checked) {
        ui::Style ck;
        ck.width = 14;
        ck.height = 14;
        ck.shrink = 0;
        ui.Open(ui::Kind::Box, ck);
        ui.Current().draw = drawCheck(1.6f, kit.Color("accent-500"));
        // The check's shape is fixed, so the key only has to tell the two themes' colours apart.
        ui.Current().paint_key = kit.Dark ? 2 : 1;
        ui.Close();
      }
      ui.Close();
      if (mi.activated) picked = en.ID;
    }
    menu.EndPopup();
  }
  menu.End();
  navApplyFlyoutPick(st, sec, picked);
}

}  // namespace

// Builds the rail from top to bottom: the items of sections without an icon, a divider with one
// flyout button for each section that has one, then the footer. Returns the index of the rail's
// element. SidebarNav resets the state before this call and asks for the extra frame after it.
int SidebarNavCompact(const Kit& kit, ui::Ui& ui, NavState* state, const SidebarNavProps& props) {
  ui::Style rail;
  rail.align_items = ui::Align::Center;
  rail.gap = 2;
  rail.padding = ui::Edges::XY(0, 4);
  rail.width = 48;
  ui::Interaction in = ui.Open(ui::Kind::Box, rail);
  int index = ui.CurrentIndex();
  ui.Current().role = "list";
  ui.Current().label = props.Label;
  ui.Current().focusable = true;
  ui.Current().hit = true;
  std::vector<const SidebarNavSection*> flyouts;
  for (const SidebarNavSection& sec : props.Sections) {
    if (!sec.Icon.empty()) {
      // Set aside until the plain items are in, so flyout buttons come after them whatever the
      // order of the sections.
      flyouts.push_back(&sec);
      continue;
    }
    for (const SidebarNavItem& it : sec.Items) RailItem(kit, ui, state, it);
  }
  if (!flyouts.empty()) {
    ui::Style sep;
    sep.width = 24;
    sep.height = 1;
    sep.margin = ui::Edges::XY(0, 6);
    sep.background = kit.Color("separator-border");
    ui.Key("flyout-sep");
    ui.Open(ui::Kind::Box, sep);
    ui.Close();
    for (const SidebarNavSection* sec : flyouts) {
      ui.Key(sec->ID);
      ui::Style holder;
      ui.Open(ui::Kind::Box, holder);
      Flyout(kit, ui, state, *sec);
      ui.Close();
    }
  }
  // Takes the free height, which pushes the footer to the bottom of the rail.
  ui.Spacer(1);
  for (const SidebarNavItem& it : props.Footer) RailItem(kit, ui, state, it);
  // The list comes from the props and not from the buttons, so the arrow keys also step through
  // entries folded into a flyout.
  navKeys(ui, in, state, navKeyList(state, props));
  ui.Close();
  return index;
}

// Item IDs get the prefix "i:" to keep them apart from the fixed "ph", "sep" and "more": an item
// whose own ID is "more" becomes "i:more". The placeholder's action is offered only while the
// section has no items. navApplyFlyoutPick reads these IDs back, so the two must change together.
std::vector<NavFlyoutEntry> navFlyoutEntries(const NavState& state, const SidebarNavSection& section) {
  std::vector<NavFlyoutEntry> out;
  for (const SidebarNavItem& it : section.Items) {
    out.push_back({"i:" + it.ID, it.Label, it.Icon, it.Count, it.Swatch, state.Value == it.ID, false});
  }
  if (section.Items.empty() && section.Placeholder && section.Placeholder->Action) {
    out.push_back({"ph", section.Placeholder->Action->Label, {}, {}, {}, false, false});
  }
  if (section.More) {
    out.push_back({"sep", {}, {}, {}, {}, false, true});
    out.push_back({"more", section.More->Label, {}, {}, {}, false, false});
  }
  return out;
}

// Turns an entry's ID back into an outcome: "i:inbox" picks "inbox", while "ph" and "more" become
// commands that carry the section's ID. An empty ID, "sep" or a bare "i:" matches no branch and
// leaves the state alone.
void navApplyFlyoutPick(NavState* state, const SidebarNavSection& section, std::string_view picked) {
  if (picked == "ph") {
    state->command(NavPlaceholderAction, section.ID);
  } else if (picked == "more") {
    state->command(NavMore, section.ID);
  } else if (picked.size() >= 3 && picked.starts_with("i:")) {
    state->pick(picked.substr(2));
  }
}

}  // namespace kivo::desktopkit

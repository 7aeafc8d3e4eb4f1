// Menus: one entry record (MenuEntry) for every in-window menu of the
// desktop program; the dropdown menu opened from a kit button (Menu), the
// toolbar icon menu (ToolbarIconMenu), and the procedure that turns
// entries into rows of the element layer's menu base (menuEntriesInto),
// used by every menu that builds its own popup (context menus, the action
// dock). What the user picked is the picked entry's ID, in the frame in
// which it was activated; a pick in a submenu at any depth reaches the
// caller in that same frame.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/ui/menu.h"

namespace kivo::desktopkit {

struct MenuEntry {
  std::string ID;
  std::string Label;
  std::string Subtitle;  // non-empty: a two-line row
  std::string Icon;      // a kit icon
  std::string Shortcut;
  bool Destructive = false;
  bool Disabled = false;  // wins over Destructive
  std::string Count;
  std::string Swatch;               // a tag colour
  bool Checked = false;             // any checked entry makes its level radio items
  std::vector<MenuEntry> Children;  // a submenu
  bool Separator = false;
};

struct MenuProps {
  std::vector<MenuEntry> Entries;
  std::string Label;
  std::string Icon;
  bool IconOnly = false;
  int Variant = ButtonSecondary;
  int Size = SizeMedium;
  int Badge = 0;
  bool* Open = nullptr;  // null: kept in the element ("desktopkit.menu.open")
};

struct MenuResult {
  ui::Interaction Trigger;
  std::string Picked;  // empty unless an enabled item was activated this frame
};
MenuResult Menu(const Kit& kit, ui::Ui& ui, const MenuProps& p);

// Rows of one level into the open popup of `menu`; an activated row's ID
// goes into *picked. Submenus fill their own popups the same way.
void menuEntriesInto(const Kit& kit, ui::Ui& ui, ui::MenuBase& menu, std::string* picked,
                     const std::vector<MenuEntry>& entries);

// Row geometry: 32 high (at least 42 with two lines), padding 12 at the
// sides, radius 6, gap 10, items centred.
ui::Style menuRowStyle(bool two_line);

// Dresses the trigger the menu base opened as a kit button.
void menuTrigger(const Kit& kit, ui::Ui& ui, const ui::ButtonState& trigger, const MenuProps& p);

struct ToolbarIconMenuProps {
  std::vector<MenuEntry> Entries;
  std::function<std::vector<MenuEntry>()> EntriesFunc;  // when Entries is empty; only while open
  std::string Icon;
  std::string Label;
  std::string Tooltip;  // empty: the label
  bool Disabled = false;
  bool* Open = nullptr;  // null: kept in the element ("desktopkit.toolbar.menu.open")
};
MenuResult ToolbarIconMenu(const Kit& kit, ui::Ui& ui, const ToolbarIconMenuProps& p);

}  // namespace kivo::desktopkit

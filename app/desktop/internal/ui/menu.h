// The menu base: a trigger bound to an open flag, a popup of items placed
// next to it, and submenus, with the behaviour every in-window menu
// shares; the caller dresses the trigger, the popups and the rows.
//
//   MenuBase m(ui, &open, disabled);
//   m.Trigger(style); ...trigger content...; ui.Close();
//   if (m.BeginPopup(popup_style)) {
//     if (m.Item(row, false).activated) picked = "copy"; ...; ui.Close();
//     m.SubmenuItem(row, false); ...; ui.Close();
//     if (m.BeginSubmenu(popup_style)) { ...items...; m.EndPopup(); }
//     m.EndPopup();
//   }
//   m.End();
//
// Opening: a click on the trigger toggles the flag; Enter, Space (on its
// release) or ArrowDown on the focused trigger opens it with the first
// enabled item highlighted. A disabled menu closes.
//
// Keyboard while open (handled by the deepest open level): ArrowDown and
// ArrowUp move the highlight over enabled items, wrapping; Home and End
// go to the first and last; Enter or Space activates the highlighted item
// or opens its submenu; ArrowRight opens a highlighted submenu with its
// first item highlighted; ArrowLeft and Escape close a submenu; Escape on
// the top level and Tab close the menu.
//
// Pointer: moving over an enabled item highlights it (a resting pointer
// does not steal the highlight from the keys); over a submenu row it opens
// that submenu and over a plain row it closes the open one. A click on an
// enabled item activates it. Activation closes the whole menu and holds
// for the frame (the outcome). A press outside the trigger and every open
// popup closes the menu.
//
// Placement: the popup below the trigger, its start edges aligned, flipped
// above when it does not fit; a submenu to the right of its row, flipped
// left (PlacePopup). A popup's first frame measures it unseen.
//
// State: the open flag is the caller's (or, when absent, the trigger's
// element-local "ui.menu.open"); highlight and open submenus belong to
// the popups' elements and die with them.
//
// Thread-safety: UI thread only; a MenuBase lives within one frame.
#pragma once

#include <vector>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/placement.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::ui {

struct MenuItemState : ButtonState {
  bool highlighted = false;
  bool submenu_open = false;  // submenu rows: their submenu is shown
};

class MenuBase {
 public:
  MenuBase(Ui& ui, bool* open, bool disabled);
  MenuBase(const MenuBase&) = delete;
  MenuBase& operator=(const MenuBase&) = delete;

  // Opens the trigger element (role button); the caller adds its content
  // and closes it. `activated` says the flag changed from it this frame.
  ButtonState Trigger(const Style& style);
  bool open() const { return *open_; }
  // Instead of Trigger: a context menu of `target`, an element built
  // already this frame. A secondary press on it (or inside it) opens the
  // menu at the pointer; a press anywhere outside the popups closes it;
  // Escape returns the focus to the target. The menu's own state lives in
  // an empty element opened here. True when it opened this frame.
  bool ContextTarget(const Interaction& target);

  // Opens a popup when the menu (or, for BeginSubmenu, the last submenu
  // row) is open; returns false otherwise and nothing is built. The popup
  // element is Current() after the call (dress it there). Close with
  // EndPopup.
  // Call after Trigger.
  bool BeginPopup(const Style& style, const Placement& placement = {Side::Bottom, Align::Start, 4, 8});
  bool BeginSubmenu(const Style& style, const Placement& placement = {Side::Right, Align::Start, 2, 8});
  void EndPopup();

  // Rows of the current popup; each opens its element, the caller closes
  // it. Disabled rows are never highlighted nor activated.
  MenuItemState Item(const Style& style, bool disabled);
  MenuItemState RadioItem(const Style& style, bool disabled, bool checked);
  MenuItemState SubmenuItem(const Style& style, bool disabled);

  // An item was activated this frame (the menu has closed).
  bool activated() const { return activated_; }
  // Settles a press outside the menu. Call once, after the last popup.
  void End();

 private:
  struct TriggerState {
    bool own_open = false;
    bool keyboard = false;  // opened from the keys: highlight the first item
    // Space activated an item: its release must not reopen the menu.
    bool swallow_space = false;
    float at_x = 0, at_y = 0;  // context menus: where the secondary press landed
  };
  struct LevelState {
    int highlight = -1;
    int open_sub = -1;  // row index of the open submenu
    bool want_first = false;
    std::vector<bool> enabled, sub;  // the rows of the previous frame
    float px = -1, py = -1;
  };
  struct Level {
    LevelState* st = nullptr;
    LevelState* parent = nullptr;
    bool deepest = false;
    int index = 0;
    int activate = -1;  // row activated by the keys this frame
    std::vector<bool> enabled, sub;
    Interaction last_sub;  // the last submenu row built
    int last_sub_index = -1;
  };
  bool OpenPopup(const Rect& anchor, uint64_t key_id, LevelState* parent, const Style& style,
                 const Placement& placement);
  MenuItemState Row(const Style& style, bool disabled, bool submenu, const char* role);
  void CloseAll();

  Ui& ui_;
  bool* open_;
  bool disabled_;
  bool was_open_ = false;
  bool context_ = false;
  Interaction trigger_;
  TriggerState* ts_ = nullptr;
  std::vector<Level> levels_;
  bool activated_ = false;
  bool outside_ = false;
};

}  // namespace kivo::ui

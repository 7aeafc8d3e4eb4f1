/*
 * Builds a menu anew each frame, while highlight and open submenus live on in element state held
 * by the Ui. Trigger or ContextTarget comes first, as it sets ts_ and the open flag that the rest
 * reads. BeginPopup and BeginSubmenu open a layer and push a level, Row adds to the level on top,
 * and EndPopup pops it and saves its rows for the next frame's keys. End comes last, once the
 * popups built have narrowed down whether a press fell outside.
 */
#include "app/desktop/internal/ui/menu.h"

#include <cmath>
#include <string>

namespace kivo::ui {
namespace {

// The next enabled row from `from` in direction `dir`, wrapping; -1 when
// none is enabled.
int Step(const std::vector<bool>& enabled, int from, int dir) {
  int n = static_cast<int>(enabled.size());
  if (n == 0) return -1;
  int i = from;
  // From a valid row the n tries end on that row itself, so a lone enabled row keeps the
  // highlight. With four rows, 3 going down gives 4 % 4 = 0; 0 going up gives (-1 + 4) % 4 = 3,
  // the added n being needed because % keeps the minus sign.
  for (int k = 0; k < n; ++k) {
    i = i < 0 ? (dir > 0 ? 0 : n - 1) : ((i + dir) % n + n) % n;
    if (enabled[static_cast<size_t>(i)]) return i;
  }
  return -1;
}

// The stacking order of a menu's layer among the window's layers.
constexpr int kMenuLayerZ = 250;

int First(const std::vector<bool>& enabled) { return Step(enabled, -1, 1); }
int Last(const std::vector<bool>& enabled) { return Step(enabled, -1, -1); }

}  // namespace

MenuBase::MenuBase(Ui& ui, bool* open, bool disabled) : ui_(ui), open_(open), disabled_(disabled) {}

ButtonState MenuBase::Trigger(const Style& style) {
  ButtonState b = ButtonBase(ui_, style, "button", disabled_);
  TriggerState& ts = ui_.State<TriggerState>("ui.menu");
  ts_ = &ts;
  if (!open_) open_ = &ts.own_open;
  trigger_ = b;
  if (disabled_ && *open_) *open_ = false;
  // Taken before the toggle below: End needs it to tell the press that opens the menu from a later
  // one outside it.
  was_open_ = *open_;
  bool space_up = ui_.KeyReleased(b, "Space");
  // A Space that picked a row is still down when the menu closes, and its release would open the
  // menu again. The flag eats one release, or lapses once the key is no longer held.
  if (ts.swallow_space && (space_up || !ui_.KeyHeld("space"))) {
    ts.swallow_space = false;
    space_up = false;
  }
  bool toggled = false;
  if (!disabled_) {
    if (b.clicked) {
      *open_ = !*open_;
      toggled = true;
    } else if (!*open_ && (ui_.KeyPressed(b, "Enter") || space_up || ui_.KeyPressed(b, "ArrowDown"))) {
      *open_ = true;
      toggled = true;
      // Opened from the keys: the first item gets the highlight.
      ts.swallow_space = false;
      ts.keyboard = true;
    }
  }
  b.activated = toggled;
  outside_ = b.pressed_outside;
  Element& e = ui_.Current();
  e.expanded = *open_;
  if (toggled) ui_.RequestRedraw();
  return b;
}

bool MenuBase::ContextTarget(const Interaction& target) {
  Style s;
  s.absolute = true;
  s.width = s.height = 0;
  ui_.Open(Kind::Box, s);
  ui_.Current().pass_through = true;
  ui_.Current().role = "presentation";
  TriggerState& ts = ui_.State<TriggerState>("ui.menu");
  ui_.Close();
  ts_ = &ts;
  if (!open_) open_ = &ts.own_open;
  trigger_ = target;
  context_ = true;
  if (disabled_ && *open_) *open_ = false;
  bool opened = false;
  if (!disabled_ && ui_.SecondaryPressed(target)) {
    auto at = ui_.secondary_at();
    ts.at_x = at ? at->first : ui_.pointer_x();
    ts.at_y = at ? at->second : ui_.pointer_y();
    // True for closed to open only: a second press on the target moves the open popup to the new
    // point and returns false.
    opened = !*open_;
    *open_ = true;
    ui_.RequestRedraw();
  }
  was_open_ = *open_ && !opened;
  // Any press closes an open context menu unless it lands in a popup (the
  // popups narrow this down); a secondary press on the target reopens it
  // where it landed.
  outside_ = ui_.pressed_at().has_value() && !ui_.SecondaryPressed(target);
  return opened;
}

bool MenuBase::OpenPopup(const Rect& anchor, uint64_t key_id, LevelState* parent, const Style& style,
                         const Placement& placement) {
  ui_.OpenLayer();
  // The anchor's id in the key ties the popup's element, and so its highlight, to one trigger or
  // submenu row across frames.
  ui_.Key("ui.menu:" + std::to_string(key_id));
  Style s = style;
  s.absolute = true;
  // Every menu's layer sits above the layers of dialogs and sheets (200):
  // a menu opened from a row inside a sheet draws over it and takes the
  // pointer there.
  if (s.z == 0) s.z = kMenuLayerZ;
  Interaction self = ui_.Open(Kind::Box, s);
  // Starts from the trigger's answer; one popup that contains the press makes it false for the
  // rest of the frame.
  outside_ = outside_ && self.pressed_outside;
  Element& e = ui_.Current();
  e.role = "menu";
  e.hit = true;
  // Bounds are empty until a frame has measured the popup, so it is built transparent near its
  // anchor and placed on a later frame.
  if (self.bounds.Empty() || anchor.Empty()) {
    e.style.left = anchor.x;
    e.style.top = anchor.bottom();
    e.style.opacity = 0;
    ui_.RequestRedraw();
  } else {
    Placed p = PlacePopup(anchor, self.bounds.w, self.bounds.h, ui_.width(), ui_.height(), placement);
    e.style.left = std::round(p.rect.x);
    e.style.top = std::round(p.rect.y);
  }

  Level lv;
  lv.st = &ui_.State<LevelState>("ui.menu.level");
  lv.parent = parent;
  LevelState& st = *lv.st;
  // A level whose submenu is already open leaves the keys to it, so one Escape closes one level.
  // Read before the keys below can open a submenu; BeginSubmenu depends on that.
  lv.deepest = st.open_sub < 0;
  if (parent == nullptr && ts_->keyboard) {
    st.want_first = true;
    ts_->keyboard = false;
  }
  if (lv.deepest) {
    bool is_sub = parent != nullptr;
    int h = st.highlight;
    // This frame's rows are not built yet, so the keys go by the rows saved last frame. With rows
    // on, off, on, on and the highlight at 0, ArrowDown gives 2; with none saved, Step gives -1.
    if (ui_.Shortcut("ArrowDown")) st.highlight = Step(st.enabled, h, 1);
    if (ui_.Shortcut("ArrowUp")) st.highlight = Step(st.enabled, h, -1);
    if (ui_.Shortcut("Home")) st.highlight = First(st.enabled);
    if (ui_.Shortcut("End")) st.highlight = Last(st.enabled);
    h = st.highlight;
    bool on_sub = h >= 0 && static_cast<size_t>(h) < st.sub.size() && st.sub[static_cast<size_t>(h)];
    bool enter = ui_.Shortcut("Enter") || ui_.Shortcut("Space");
    if ((enter || ui_.Shortcut("ArrowRight")) && on_sub) {
      st.open_sub = h;
    } else if (enter && h >= 0) {
      // Row turns this into a pick when it builds the row with that index, provided it is still
      // enabled.
      lv.activate = h;
      if (ui_.Shortcut("Space")) ts_->swallow_space = true;
    }
    if (is_sub && (ui_.Shortcut("ArrowLeft") || ui_.Shortcut("Escape"))) {
      // The parent's row has already been built as open, so this popup lasts out the frame and is
      // gone on the next.
      parent->open_sub = -1;
      ui_.RequestRedraw();
    } else if (!is_sub && ui_.Shortcut("Escape")) {
      CloseAll();
      ui_.Focus(trigger_.id);
    }
    if (ui_.Shortcut("Tab") || ui_.Shortcut("Shift+Tab")) CloseAll();
  }
  levels_.push_back(std::move(lv));
  return true;
}

bool MenuBase::BeginPopup(const Style& style, const Placement& placement) {
  if (!open_ || !*open_) return false;
  // The press point becomes a 1 by 1 anchor, since OpenPopup does not place a popup against an
  // empty one.
  if (context_) return OpenPopup(Rect{ts_->at_x, ts_->at_y, 1, 1}, trigger_.id, nullptr, style, placement);
  return OpenPopup(trigger_.bounds, trigger_.id, nullptr, style, placement);
}

bool MenuBase::BeginSubmenu(const Style& style, const Placement& placement) {
  if (!open_ || !*open_ || levels_.empty()) return false;
  Level& lv = levels_.back();
  if (lv.last_sub_index < 0 || lv.st->open_sub != lv.last_sub_index) return false;
  bool enabled = static_cast<size_t>(lv.last_sub_index) < lv.enabled.size() &&
                 lv.enabled[static_cast<size_t>(lv.last_sub_index)];
  if (!enabled) return false;
  // Copied out because OpenPopup pushes onto levels_, which may move the vector's storage and
  // leave lv dangling.
  LevelState* parent = lv.st;
  Rect anchor = lv.last_sub.bounds;
  uint64_t id = lv.last_sub.id;
  bool opened_by_keys = lv.deepest;  // the open came from this level's keys
  if (!OpenPopup(anchor, id, parent, style, placement)) return false;
  LevelState& st = *levels_.back().st;
  // deepest dates from before this frame's keys and rows, so this applies only when the submenu
  // has just opened. EndPopup chooses the row, once the rows are known.
  if (opened_by_keys && st.highlight < 0 && !ui_.pointer_inside()) st.want_first = true;
  return true;
}

void MenuBase::EndPopup() {
  if (levels_.empty()) return;
  Level& lv = levels_.back();
  LevelState& st = *lv.st;
  st.enabled = std::move(lv.enabled);
  st.sub = std::move(lv.sub);
  // Rows may have gone since last frame: with 3 left, an open_sub of 3 no longer names one.
  if (st.open_sub >= static_cast<int>(st.sub.size())) st.open_sub = -1;
  if (st.want_first) {
    st.want_first = false;
    st.highlight = First(st.enabled);
    ui_.RequestRedraw();
  }
  st.px = ui_.pointer_x();
  st.py = ui_.pointer_y();
  levels_.pop_back();
  ui_.Close();
  ui_.CloseLayer();
}

MenuItemState MenuBase::Row(const Style& style, bool disabled, bool submenu, const char* role) {
  MenuItemState r;
  static_cast<ButtonState&>(r) = ButtonBase(ui_, style, role, disabled);
  Element& e = ui_.Current();
  e.focusable = false;  // the menu's keys move the highlight, not focus
  e.focus_ring = false;
  if (levels_.empty()) return r;
  Level& lv = levels_.back();
  LevelState& st = *lv.st;
  // Disabled rows are counted too, so the indexes match the saved vectors and do not shift when a
  // row is disabled.
  int i = lv.index++;
  lv.enabled.push_back(!disabled);
  lv.sub.push_back(submenu);
  int highlight_before = st.highlight, sub_before = st.open_sub;
  if (!disabled) {
    bool moved = st.px != ui_.pointer_x() || st.py != ui_.pointer_y();
    if (r.hovered && moved) {
      st.highlight = i;
      if (submenu) {
        st.open_sub = i;
      } else if (st.open_sub >= 0 && st.open_sub != i) {
        st.open_sub = -1;
      }
    }
    if (r.clicked) {
      if (submenu) {
        st.open_sub = i;
      } else {
        lv.activate = i;
      }
    }
  }
  // Rows built before this one showed the old highlight: draw again.
  if (st.highlight != highlight_before || st.open_sub != sub_before) ui_.RequestRedraw();
  r.highlighted = !disabled && st.highlight == i;
  r.activated = !disabled && !submenu && lv.activate == i;
  if (submenu) {
    r.submenu_open = !disabled && st.open_sub == i;
    e.expanded = r.submenu_open;
    lv.last_sub = r;
    lv.last_sub_index = i;
  }
  e.selected = r.highlighted;
  if (r.activated) {
    // The flag clears at once but levels_ stays as it is: the caller still finishes the popup and
    // calls EndPopup.
    activated_ = true;
    CloseAll();
  }
  return r;
}

MenuItemState MenuBase::Item(const Style& style, bool disabled) { return Row(style, disabled, false, "menuitem"); }

MenuItemState MenuBase::RadioItem(const Style& style, bool disabled, bool checked) {
  MenuItemState r = Row(style, disabled, false, "menuitemradio");
  // Row leaves its element current, so the mark lands on the row just opened.
  ui_.Current().checked = checked;
  return r;
}

MenuItemState MenuBase::SubmenuItem(const Style& style, bool disabled) {
  return Row(style, disabled, true, "menuitem");
}

void MenuBase::CloseAll() {
  if (open_ && *open_) {
    *open_ = false;
    ui_.RequestRedraw();
  }
}

void MenuBase::End() {
  // A press that landed on neither the trigger nor an open popup.
  if (open_ && *open_ && was_open_ && outside_) CloseAll();
}

}  // namespace kivo::ui

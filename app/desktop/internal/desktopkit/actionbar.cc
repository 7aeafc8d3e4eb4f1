/*
 * Builds the dock anew on each call of ActionDock, which settles the phase first, then filters the
 * devices and reads the keys, and then draws the glass followed by the phase's layer. The buttons
 * carry out nothing themselves: they note a request in the shared ActionDockResult or change the
 * picker or menu flag. Sizes travel between frames through actionDockState: the layer stores the
 * box it measured, and the glass of a later frame springs from it. That is why the glass must run
 * before the layer, which overwrites the stored box.
 */
#include "app/desktop/internal/desktopkit/actionbar.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/actionbar_parts.h"
#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/menu.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopkit {

using namespace dockparts;

namespace {

// Rises steeply at first and then settles, so a layer is nearly opaque well before its 200 ms are
// over.
constexpr ui::CubicBezier kEaseLayer{0.22, 1, 0.36, 1};
constexpr double kLayerMs = 200;
// Shared by the entrance, which starts at this scale, and the exit, which ends at it.
constexpr float kLayerScale = 0.96f;
// The press pose of the idle row's copy and pin buttons.
void PressPose(ui::Ui& ui, bool pressed) {
  // Leaves the element's transform untouched, so pressing shows by colour alone.
  if (ui.reduced_motion()) return;
  // The scale lands on the current element, so this has to run after the button is opened and
  // before any child or Close.
  double s = ui.Animate("press", pressed ? 0.96 : 1.0, 110, ui::CubicBezier(0, 0, 0.58, 1));
  ui.Current().style.transform.scale = static_cast<float>(s);
}

}  // namespace

namespace dockparts {

// The caller supplies key, style and disabled state, so the same button can serve differently laid
// out pickers. A click reports the id "all" in place of a device id.
void AllDevicesButton(const Kit& kit, ui::Ui& ui, ActionDockResult& r, bool* picker_open, const ActionDockProps& p,
                      std::string key, const ui::Style& s, bool disabled, bool ring) {
  ui.Key(std::move(key));
  ui::ButtonState b = ui::ButtonBase(ui, s, "option", disabled);
  std::string label = Or(p.AllLabel, "所有设备");
  ui.Current().label = label;
  if (ring) FocusRing(kit, ui, 1);
  // The disabled state is tested as well, so a button that can't be used doesn't light up under
  // the pointer.
  if (b.hovered && !ui.Current().disabled) ui.Current().style.background = At(kit.Color("accent-500"), 0.24);
  IconAt(kit, ui, "ico", "devices", 13, kit.Color("status-blue-text"));
  Txt(ui, "lbl", label, "body-2-medium", kit.Color("status-blue-text"));
  ui.Close();
  if (b.activated) Choose(ui, r, picker_open, "all");
}


// `side` sets height, width and radius together, which keeps the button a circle: 28 gives a
// radius of 14.
void ClosePickerButton(const Kit& kit, ui::Ui& ui, std::string key, float side, bool* picker_open,
                       const ActionDockProps& p) {
  ui::Style s = Row(side, {}, 0);
  s.width = side;
  s.radius = ui::Corners::All(side / 2);
  s.justify = ui::Align::Center;
  ui.Key(std::move(key));
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui.Current().label = Or(p.CloseLabel, "关闭");
  if (b.hovered) ui.Current().style.background = navHoverFill(kit);
  IconAt(kit, ui, "ico", "dismiss", 13, kit.Color("text-secondary"));
  ui.Close();
  if (b.activated) SetPicker(ui, picker_open, false);
}

}  // namespace dockparts

// Works on pointers into `targets` and copies a device just when its place is known. With B
// preferred, the input A (online), B (online), C (offline), D (online) becomes B, A, D, C. A
// preferred device that is offline gets no special place and stays among the offline ones.
std::vector<ActionDockTarget> filterDockTargets(const std::vector<ActionDockTarget>& targets,
                                                std::string_view preferred_id, std::string_view query) {
  std::string q = textutil::ToLower(textutil::TrimSpace(query));
  std::vector<const ActionDockTarget*> kept;
  kept.reserve(targets.size());
  for (const ActionDockTarget& t : targets) {
    // A query of nothing but spaces is empty after trimming and keeps every device.
    if (q.empty() || textutil::ToLower(t.Name).find(q) != std::string::npos) kept.push_back(&t);
  }
  std::vector<ActionDockTarget> out;
  out.reserve(kept.size());
  const ActionDockTarget* first = nullptr;
  for (const ActionDockTarget* t : kept) {
    if (t->Online && t->ID == preferred_id) {
      first = t;
      out.push_back(*t);
      break;
    }
  }
  for (const ActionDockTarget* t : kept) {
    // Compares addresses, not ids, so a second online device with the preferred id would still be
    // listed rather than dropped.
    if (t->Online && t != first) out.push_back(*t);
  }
  for (const ActionDockTarget* t : kept) {
    if (!t->Online) out.push_back(*t);
  }
  return out;
}

MorphBox estimateDockBox(std::string_view phase, bool sheet, const std::vector<ActionDockTarget>& visible,
                         const ActionDockProps& p, float sheet_width, float last_row_width) {
  // Five devices, some online and some offline, give a list of 34 * 5 + 22 * 2 + 12 = 226. The 86
  // added after the cap covers what surrounds the list, for a height of 312 if kSheetCap doesn't
  // cut the list shorter.
  if (sheet) {
    float n = static_cast<float>(visible.size());
    bool online = false, offline = false;
    // The conditional yields the flag itself, so each device sets one of the two; a group without
    // devices adds no 22 to the height.
    for (const ActionDockTarget& t : visible) (t.Online ? online : offline) = true;
    float groups = static_cast<float>(online) + static_cast<float>(offline);
    float list = visible.empty() ? 64 : 34 * n + 22 * groups + 12;
    return {sheet_width, std::min(list, kSheetCap) + 40 + 44 + 2, 18};
  }
  float w = last_row_width;
  // A width under 160 counts as not measured yet, and a guess per phase stands in. For the inline
  // picker it grows with the devices: three give 84 * 3 + 130 = 382.
  if (w < 160) {
    if (phase == "pick") {
      w = 84 * static_cast<float>(p.Targets.size()) + 130;
    } else if (phase == "sending") {
      w = 300;
    } else {
      w = 320;
    }
  }
  return {w, 44, 22};
}

// Leaves 12 free on either side within the limits 260 and 368: a dock of 340 gives 316, one of 270
// gives 260 and one of 600 gives 368.
float dockSheetWidth(float dock_width) {
  if (dock_width <= 0) return 368;
  return std::min(std::max(dock_width - 24, 260.f), 368.f);
}

// Counts and cuts by code points, so a multi-byte character is never split. "Workstation" has 11
// and becomes "Workstati…", while a name of exactly 10 stays whole.
std::string truncateDockName(std::string_view name) {
  if (textutil::CountCodePoints(name) <= 10) return std::string(name);
  size_t i = 0;
  for (int n = 0; n < 9 && i < name.size(); ++n) {
    char32_t cp;
    size_t len = textutil::DecodeCodePoint(name, i, cp);
    // A decode that reports length 0 still moves on by one byte, so the loop can't stall on the
    // same position.
    i += len == 0 ? 1 : len;
  }
  return std::string(name.substr(0, i)) + "…";
}

// Changes just the fill, border and radius of the element that is open now; size and position stay
// with the caller. The radius is a parameter because it is animated during a morph.
void dockSurface(const Kit& kit, ui::Ui& ui, float radius) {
  ui::Style& s = ui.Current().style;
  s.background = kit.Color("dock-background");
  s.border_width = 1;
  s.border_color = kit.Color("dock-border");
  s.radius = ui::Corners::All(radius);
}

void statusDot(const Kit& kit, ui::Ui& ui, bool online) {
  ui::Style s;
  s.width = s.height = 6.5f;
  s.radius = ui::Corners::All(3.25f);
  // Without this a tight row could squeeze the dot out of its round shape.
  s.shrink = 0;
  s.background = online ? kit.Color("notification-success-foreground") : At(kit.Color("text-tertiary"), 0.55);
  ui.Open(ui::Kind::Box, s);
  ui.Current().role = "presentation";
  ui.Close();
}

namespace {

// The copy button: copy (with its shortcut hint), or "copied" once done.
void IdleCopy(const DockCtx& c) {
  const Kit& kit = c.kit;
  ui::Ui& ui = c.ui;
  const ActionDockProps& p = c.p;
  ui::Style s = Row(32, ui::Edges::XY(11, 0), 5);
  s.min_width = 90;
  s.radius = ui::Corners::All(16);
  s.justify = ui::Align::Center;
  ui.Key("copy");
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui::Element& e = ui.Current();
  e.label = Or(p.CopyLabel, "复制");
  FocusRing(kit, ui, 2);
  // Holding the space key counts as a press, so keyboard users see the same pose and gradient as
  // pointer users.
  bool pressed = b.pressed || b.space_held;
  PressPose(ui, pressed);
  if (p.Copied) {
    e.style.background = kit.Color("notification-success-foreground");
  } else {
    // The state becomes part of the colour names, as in "gradient-button-primary-hover-from", so
    // the theme needs a from and a to colour for all three states.
    std::string_view state = pressed ? "active" : (b.hovered ? "hover" : "default");
    e.style.gradient = ui::Gradient{
        .angle = 180,
        .from = kit.Color(fmt::format("gradient-button-primary-{}-from", state)),
        .to = kit.Color(fmt::format("gradient-button-primary-{}-to", state)),
    };
  }
  // The label switches to the background colour just for the copied state in the dark theme; the
  // icon, text and hint all derive from this one value.
  ui::Color fg = p.Copied && kit.Dark ? kit.Color("background-full") : kit.Color("text-on-accent");
  if (p.Copied) {
    IconAt(kit, ui, "chk", "check", 14, fg);
    Txt(ui, "lbl", Or(p.CopiedLabel, "已复制"), "body-2-medium", fg);
  } else {
    IconAt(kit, ui, "ico", "copy", 14, fg);
    Txt(ui, "lbl", Or(p.CopyLabel, "复制"), "body-2-medium", fg);
    if (!p.CopyHint.empty()) {
      ui::Style k;
      k.padding = ui::Edges::XY(5, 1);
      k.radius = ui::Corners::All(5);
      k.background = At(fg, 0.18);
      k.shrink = 0;
      ui.Key("kbd");
      ui.Open(ui::Kind::Box, k);
      Txt(ui, "t", p.CopyHint, "caption-2-medium", At(fg, 0.9));
      ui.Close();
    }
  }
  ui.Close();
  // Reports the click and nothing more. The button turns to its copied look once the caller sets
  // Copied in the props.
  if (b.activated) c.r.Copy = true;
}

// The device the quick send goes to: the last one sent to, else the first
// online, else the first; null without devices.
const ActionDockTarget* QuickTarget(const ActionDockProps& p) {
  // The last device wins even when it is offline. An id that is no longer in the list falls
  // through to the online search below.
  if (!p.LastTargetID.empty()) {
    for (const ActionDockTarget& t : p.Targets) {
      if (t.ID == p.LastTargetID) return &t;
    }
  }
  for (const ActionDockTarget& t : p.Targets) {
    if (t.Online) return &t;
  }
  // The pointer leads into p.Targets, so it is valid only as long as the props are neither changed
  // nor destroyed.
  return p.Targets.empty() ? nullptr : &p.Targets.front();
}

// The quick send to `pref`, and the button that opens the picker.
void QuickSendPair(const DockCtx& c, const ActionDockTarget& pref, ui::Color hover) {
  const Kit& kit = c.kit;
  ui::Ui& ui = c.ui;
  const ActionDockProps& p = c.p;
  ui::Style q = Row(28, ui::Edges::XY(9, 0), 6);
  q.radius = ui::Corners::All(14);
  // Together with the zero minimum width this lets a narrow dock shrink the quick send, whose text
  // may shrink too, before content is pushed out.
  q.shrink = 1;
  q.min_width = 0;
  ui.Key("quick-send");
  ui::ButtonState b = ui::ButtonBase(ui, q, "button", p.SendBusy || pref.Disabled);
  // The accessible label carries the full name, since the visible text below is cut by
  // truncateDockName.
  ui.Current().label = p.SendToPrefix + pref.Name;
  FocusRing(kit, ui, 1);
  if (b.pressed) {
    ui.Current().style.background = kit.Color("background-tertiary-hover");
  } else if (b.hovered) {
    ui.Current().style.background = hover;
  }
  ui.Key("dot");
  statusDot(kit, ui, pref.Online);
  ui::Style ts;
  ts.shrink = 1;
  ts.min_width = 0;
  Txt(ui, "txt", p.SendToPrefix + truncateDockName(pref.Name), "body-2-medium", kit.Color("text-primary"), ts);
  ui.Close();
  // Written directly instead of through Choose, because this button belongs to the idle row and
  // there is no open picker to close.
  if (b.activated) c.r.SendTo = pref.ID;

  ui::Style k = Row(28, ui::Edges::XY(7, 0), 3);
  k.radius = ui::Corners::All(14);
  k.justify = ui::Align::Center;
  ui.Key("send-picker");
  ui::ButtonState pk = ui::ButtonBase(ui, k, "menubutton", p.SendBusy || p.Targets.empty());
  ui.Current().label = Or(p.SendLabel, "发送到…");
  FocusRing(kit, ui, 1);
  if (pk.pressed) {
    ui.Current().style.background = kit.Color("background-tertiary-hover");
  } else if (pk.hovered) {
    ui.Current().style.background = hover;
  }
  // The count shows from four devices on, the same limit at which ActionDock opens the sheet
  // instead of the inline chips.
  if (p.Targets.size() > 3) {
    Txt(ui, "cnt", std::to_string(p.Targets.size()), "caption-2-medium", kit.Color("text-secondary"));
  }
  IconAt(kit, ui, "ico", "chevronDown", 13, kit.Color("text-secondary"));
  ui.Close();
  // The phase of this frame is already settled, so the picker appears when the next frame reads
  // the flag.
  if (pk.activated) SetPicker(ui, c.picker_open, true);
}

// Without devices: the picker's button, disabled.
void NoTargetPicker(const DockCtx& c) {
  const Kit& kit = c.kit;
  ui::Ui& ui = c.ui;
  ui::Style k = Row(28, ui::Edges::XY(10, 0), 6);
  k.radius = ui::Corners::All(14);
  k.shrink = 1;
  k.min_width = 0;
  ui.Key("send-picker");
  // Built disabled and without a check for activation, because there is nothing to pick. It keeps
  // the key "send-picker" of the button it stands in for.
  ui::ButtonState pk = ui::ButtonBase(ui, k, "menubutton", true);
  ui.Current().label = Or(c.p.SendLabel, "发送到…");
  FocusRing(kit, ui, 1);
  if (pk.hovered) ui.Current().style.background = navHoverFill(kit);
  IconAt(kit, ui, "ico", "send", 14, kit.Color("text-secondary"));
  ui::Style ts;
  ts.shrink = 1;
  ts.min_width = 0;
  Txt(ui, "txt", Or(c.p.SendLabel, "发送到…"), "body-2-medium", kit.Color("text-secondary"), ts);
  ui.Close();
}

// The send well: the quick send and the picker's button in one pill.
void IdleSendWell(const DockCtx& c) {
  const Kit& kit = c.kit;
  ui::Ui& ui = c.ui;
  // The padding of 2 on each side of a height of 32 leaves 28 for the buttons inside, and their
  // radius of 14 follows the well's 16 at the same distance.
  ui::Style s = Row(32, ui::Edges::All(2), 1);
  s.radius = ui::Corners::All(16);
  s.shrink = 1;
  s.min_width = 0;
  s.border_width = 1;
  s.border_color = kit.Color("separator-border");
  s.background =
      kit.Dark ? At(kit.Color("background-primary-default"), 0.72) : kit.Color("background-secondary-default");
  ui.Key("send-well");
  ui.Open(ui::Kind::Box, s);
  // Chosen once here so that both halves of the pair light up in the same colour, which has to
  // stand out from the theme's well background.
  ui::Color hover = kit.Dark ? navHoverFill(kit) : kit.Color("background-tertiary-default");
  if (const ActionDockTarget* pref = QuickTarget(c.p)) {
    QuickSendPair(c, *pref, hover);
  } else {
    NoTargetPicker(c);
  }
  ui.Close();
}

// The pin toggle.
void IdlePin(const DockCtx& c) {
  const Kit& kit = c.kit;
  ui::Ui& ui = c.ui;
  const ActionDockProps& p = c.p;
  ui::Style s = Row(32, {}, 0);
  s.width = 32;
  s.radius = ui::Corners::All(16);
  s.justify = ui::Align::Center;
  ui.Key("pin");
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", p.PinDisabled);
  ui.Current().label = p.PinLabel;
  FocusRing(kit, ui, 2);
  PressPose(ui, b.pressed);
  ui::Color icon = kit.Color("text-secondary");
  // The pinned colours come before press and hover, so a pinned item stays recognisable while the
  // pointer is on the button.
  if (p.Pinned) {
    ui.Current().style.background = kit.Color("status-orange-background");
    icon = kit.Color("status-orange-text");
  } else if (b.pressed) {
    ui.Current().style.background = kit.Color("background-tertiary-default");
    icon = kit.Color("text-primary");
  } else if (b.hovered) {
    ui.Current().style.background = navHoverFill(kit);
    icon = kit.Color("text-primary");
  }
  IconAt(kit, ui, "ico", "pin", 14, icon);
  ui.Close();
  // A request to flip the state. The look follows p.Pinned, so it changes only when the caller
  // passes the new value.
  if (b.activated) c.r.TogglePin = true;
}

// The "more" button and its menu.
void IdleMore(const DockCtx& c) {
  const Kit& kit = c.kit;
  ui::Ui& ui = c.ui;
  const ActionDockProps& p = c.p;
  // The menu works on st.moreOpen itself, which lets DockPhase close it by clearing that flag.
  // Trigger comes first, then the popup, then End.
  ui::MenuBase m(ui, &c.st.moreOpen, p.MoreDisabled);
  ui::Style s = Row(32, {}, 0);
  s.width = 32;
  s.radius = ui::Corners::All(16);
  s.justify = ui::Align::Center;
  ui.Key("more");
  ui::ButtonState b = m.Trigger(s);
  ui.Current().label = p.MoreLabel;
  FocusRing(kit, ui, 2);
  ui::Color icon = kit.Color("text-secondary");
  if (c.st.moreOpen) {
    ui.Current().style.background = kit.Color("status-blue-background");
    icon = kit.Color("status-blue-text");
  } else if (b.hovered) {
    ui.Current().style.background = navHoverFill(kit);
    icon = kit.Color("text-primary");
  }
  IconAt(kit, ui, "ico", Or(p.MoreIcon, "more"), 14, icon);
  ui.Close();
  ui::Style pop;
  ui.Key("more-menu");
  // EndPopup belongs to a BeginPopup that returned true, while End runs whether or not the popup
  // is open. The chosen entry's action arrives in the result through the pointer passed here.
  if (m.BeginPopup(pop)) {
    kit.popupSurface(ui, 0.5f, 1);
    menuEntriesInto(kit, ui, m, &c.r.MenuAction, p.MoreEntries);
    m.EndPopup();
  }
  m.End();
}

}  // namespace

ui::Interaction renderDockIdle(const Kit& kit, ui::Ui& ui, actionDockState& st, bool* picker_open,
                               ActionDockResult& r, const ActionDockProps& p) {
  // Holds what the idle row's parts share, so each takes one argument. It lives for this call and
  // must not be stored.
  const DockCtx c{kit, ui, st, picker_open, r, p};
  ui::Style rs = Row(44, ui::Edges::All(5), 4);
  rs.min_width = 0;
  ui.Key("idle-row");
  // The row's interaction is handed back because DockLayer takes its width as the start of the
  // next morph.
  ui::Interaction row = ui.Open(ui::Kind::Box, rs);
  IdleCopy(c);
  IdleSendWell(c);
  if (p.ShowPin) IdlePin(c);
  if (!p.MoreEntries.empty()) IdleMore(c);
  ui.Close();
  return row;
}

ui::Interaction renderDockSending(const Kit& kit, ui::Ui& ui, ActionDockResult& r, const ActionDockTransfer& t) {
  ui.Key("sending-row");
  ui::Interaction row = ui.Open(ui::Kind::Box, Row(44, ui::Edges::XY(10, 5), 8));
  IconAt(kit, ui, "ico", "send", 14, kit.Color("accent-500"));
  Txt(ui, "lbl", Or(t.StatusLabel, "正在发送…"), "body-2-medium", kit.Color("text-primary"));
  // Values outside 0 to 100 are clamped, so 130 fills the track exactly. Unknown progress shows a
  // fixed 35, and no number appears beside it.
  double pct = t.Progress ? std::clamp(*t.Progress, 0.0, 100.0) : 35;
  ui::Style track;
  track.width = 84;
  track.height = 4;
  track.radius = ui::Corners::All(2);
  track.background = kit.Color("separator-border-strong");
  track.clip = true;
  track.shrink = 0;
  track.axis = ui::Axis::Row;
  ui.Key("track");
  ui.Open(ui::Kind::Box, track);
  ui::Style fill;
  fill.height = 4;
  // The percentage scaled to the track's width of 84: 50 gives 42, and the unknown case gives
  // 29.4. Both widths have to change together.
  fill.width = static_cast<float>(pct / 100 * 84);
  fill.radius = ui::Corners::All(2);
  fill.background = kit.Color("accent-500");
  fill.shrink = 0;
  ui.Key("fill");
  ui.Open(ui::Kind::Box, fill);
  ui.Close();
  ui.Close();
  ui.Current().role = "progressbar";
  if (t.Progress) {
    Txt(ui, "pct", fmt::sprintf("%.0f%%", pct), "caption-2-medium", kit.Color("text-secondary"));
  }
  if (t.CanCancel) {
    ui::Style s = Row(26, ui::Edges::XY(9, 0), 0);
    s.radius = ui::Corners::All(13);
    s.justify = ui::Align::Center;
    s.background = kit.Color("background-tertiary-default");
    ui.Key("cancel");
    ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
    std::string label = Or(t.CancelLabel, "取消");
    ui.Current().label = label;
    if (b.hovered) ui.Current().style.background = kit.Color("notification-error-background");
    Txt(ui, "t", label, "caption-1-medium", kit.Color("text-secondary"));
    ui.Close();
    // The row stays until the caller clears Transfer.Sending, since that flag alone decides the
    // sending phase.
    if (b.activated) r.CancelSend = true;
  }
  ui.Close();
  return row;
}

ui::Interaction renderDockInlinePicker(const Kit& kit, ui::Ui& ui, bool* picker_open,
                                       const std::vector<ActionDockTarget>& visible, ActionDockResult& r,
                                       const ActionDockProps& p) {
  ui.Key("pick-row");
  ui::Interaction row = ui.Open(ui::Kind::Box, Row(44, ui::Edges::XY(7, 5), 4));
  for (const ActionDockTarget& t : visible) {
    ui::Style s = Row(30, ui::Edges::XY(10, 0), 6);
    s.radius = ui::Corners::All(15);
    s.background = kit.Color("background-tertiary-default");
    s.border_width = 1;
    s.border_color = kit.Color("separator-border");
    // Being offline only dims the chip. It can still be chosen unless the device is marked
    // Disabled or a send is busy.
    if (!t.Online) s.opacity = 0.68f;
    // Keyed by device id, so a chip keeps its identity when the order of the list changes; ids
    // therefore need to be unique.
    ui.Key("dev-" + t.ID);
    ui::ButtonState b = ui::ButtonBase(ui, s, "option", p.SendBusy || t.Disabled);
    ui.Current().label = t.Name;
    FocusRing(kit, ui, 1);
    if (b.hovered && !ui.Current().disabled) {
      ui.Current().style.background = kit.Color("status-blue-background");
      ui.Current().style.border_color = At(kit.Color("accent-500"), 0.45);
    }
    ui.Key("dot");
    statusDot(kit, ui, t.Online);
    Txt(ui, "name", t.Name, "body-2-medium", kit.Color("text-primary"));
    ui.Close();
    if (b.activated) Choose(ui, r, picker_open, t.ID);
  }
  {
    ui::Style s = Row(30, ui::Edges::XY(10, 0), 5);
    s.radius = ui::Corners::All(15);
    s.background = kit.Color("status-blue-background");
    // Also disabled when the list is empty, because "all" would then stand for no device.
    AllDevicesButton(kit, ui, r, picker_open, p, "dev-all", s, p.SendBusy || visible.empty(), true);
  }
  ClosePickerButton(kit, ui, "close-pick", 28, picker_open, p);
  ui.Close();
  return row;
}

namespace {

// What the dock shows this frame: its phase ("idle", "pick", "sending"),
// whether the picker is the sheet, the devices it lists, and whether a
// digit picked one of them.
struct DockFrame {
  std::string phase;
  // Meaningful in the "pick" phase only and false in the others.
  bool sheet = false;
  std::vector<ActionDockTarget> visible;
  bool picked_by_key = false;
  // Computed for every phase, though just the sheet and its size estimate use it.
  float sheet_w = 0;
};

// The phase from the props and the picker flag: a send in flight closes
// the picker and the menu; Escape (on the dock's `keys`) closes the picker.
std::string DockPhase(ui::Ui& ui, actionDockState& st, const ActionDockProps& p, bool* picker, bool keys) {
  std::string phase;
  // Sending outranks an open picker, so the flag is cleared here, also when it belongs to the
  // caller. The picker therefore doesn't return by itself once the send ends.
  if (p.Transfer.Sending) {
    phase = "sending";
    *picker = false;
    st.moreOpen = false;
  } else if (*picker) {
    phase = "pick";
    st.moreOpen = false;
  } else {
    phase = "idle";
  }
  // Looks at the flag again after the branches above: while sending or idle it is false, and
  // Escape is then not asked for and stays free for others.
  if (*picker && keys && ui.Shortcut("Escape")) {
    *picker = false;
    phase = "idle";
  }
  return phase;
}

// A change of phase starts the morph (with motion allowed); entering the
// picker clears its search and activates its first row.
void NotePhase(actionDockState& st, const std::string& phase, bool reduce) {
  // The first frame just records its phase. There is no earlier box to spring from, so the dock
  // appears without a morph.
  if (!st.initialized) {
    st.initialized = true;
    st.lastPhase = phase;
  } else if (phase != st.lastPhase) {
    if (phase == "pick") {
      st.search.clear();
      st.activeIndex = 0;
    }
    st.lastPhase = phase;
    // `morphing` lasts until the glass has settled, whereas `seedMorph` is used up by the next
    // DockGlass. A phase change in the middle of a morph sets both again.
    if (!reduce) st.morphing = st.seedMorph = true;
  }
  // Runs on every call, so turning on reduced motion during a morph ends it at once.
  if (reduce) st.morphing = st.seedMorph = false;
}

// The picker's keys: arrows move the sheet's active row; with no search, a
// digit 1-6 sends to that device. True when a digit picked one.
bool PickByKeys(const DockCtx& c, const DockFrame& f, bool keys) {
  ui::Ui& ui = c.ui;
  actionDockState& st = c.st;
  const std::vector<ActionDockTarget>& visible = f.visible;
  int n = static_cast<int>(visible.size());
  // The list may have shrunk since the last frame: with row 4 active and two devices left, row 1
  // becomes active. This comes before the early return so that the index also fits when the keys
  // aren't the dock's.
  if (st.activeIndex >= n) st.activeIndex = n <= 1 ? 0 : n - 1;
  if (c.p.SendBusy || !keys) return false;
  if (f.sheet && n > 0) {
    // Each press moves one row; the system's repeat brings more.
    int down = ui.ShortcutCount("ArrowDown"), up = ui.ShortcutCount("ArrowUp");
    if (down > 0) {
      // Wraps at the end: from row 3 of 4, one press leads to row 0.
      st.activeIndex = (st.activeIndex + down) % n;
    } else if (up > 0) {
      // The remainder of a negative number is negative in C++, hence the added n. From row 0 of 4,
      // six presses up give -6 % 4 = -2, then 2.
      st.activeIndex = ((st.activeIndex - up) % n + n) % n;
    }
  }
  // With a search under way a digit is part of the query. The sheet is built later in the frame,
  // so this sees the text as it stood before the current key.
  if (!st.search.empty()) return false;
  for (int i = 0; i < 6 && i < n; ++i) {
    // A disabled device is skipped but keeps its number, so the digits of those after it don't
    // shift.
    if (visible[static_cast<size_t>(i)].Disabled) continue;
    // A window's input method delivers a printable key as typed
    // text; a host without one as a key press.
    const std::string digit = std::to_string(i + 1);
    if (ui.Shortcut(digit) || ui.FrameText().find(digit) != std::string::npos) {
      Choose(ui, c.r, c.picker_open, visible[static_cast<size_t>(i)].ID);
      return true;
    }
  }
  return false;
}

// The glass behind the content: while morphing, a box that springs from
// the last phase's size to this one's estimate; else it fills the host.
void DockGlass(const DockCtx& c, const DockFrame& f, const ui::Interaction& host) {
  ui::Ui& ui = c.ui;
  actionDockState& st = c.st;
  ui::Style g;
  g.absolute = true;
  g.z = 0;
  ui.Key("glass-bg");
  ui.Open(ui::Kind::Box, g);
  // The glass is decoration and must not take the pointer from the controls.
  ui.Current().pass_through = true;
  ui.Current().role = "presentation";
  if (st.morphing) {
    if (st.seedMorph) {
      st.seedMorph = false;
      // With no box measured so far the spring gets no starting size. When there is one, the seed
      // has to come before SnappyMorphBox, which reads the same "dock.morph" name.
      if (st.lastBox.Width > 0 && st.lastBox.Height > 0) {
        seedSnappyMorphBox(ui, "dock.morph", st.lastBox.Width, st.lastBox.Height, st.lastBox.Radius);
      }
    }
    MorphBox target = estimateDockBox(f.phase, f.sheet, f.visible, c.p, f.sheet_w, st.lastRowW);
    MorphBox cur = SnappyMorphBox(ui, "dock.morph", false, target);
    ui::Style& s = ui.Current().style;
    // Anchored at the bottom with an explicit height, so the glass grows and shrinks at its upper
    // edge.
    s.bottom = 0;
    s.width = cur.Width;
    s.height = cur.Height;
    // Centres the box on the host, with a negative offset if it is wider: a host of 320 and a box
    // of 382 give -31.
    s.left = host.bounds.w > 0 ? (host.bounds.w - cur.Width) / 2 : 0;
    dockSurface(c.kit, ui, cur.Radius);
    // The morph ends once width, height and radius are all within 0.3 of the target. From the next
    // frame the glass fills the host, so any gap between estimate and real layout closes there.
    if (std::abs(cur.Width - target.Width) <= 0.3f && std::abs(cur.Height - target.Height) <= 0.3f &&
        std::abs(cur.Radius - target.Radius) <= 0.3f) {
      st.morphing = false;
    }
  } else {
    ui::Style& s = ui.Current().style;
    s.left = s.top = s.right = s.bottom = 0;
    // The same radii that estimateDockBox returns for sheet and row; if they differed, the corners
    // would jump when a morph ends.
    dockSurface(c.kit, ui, f.sheet ? 18 : 22);
  }
  ui.Close();
}

// The phase's layer over the glass, keyed by phase so a change plays the
// old layer's exit and the new one's entrance; it remembers the box it
// took for the next morph.
void DockLayer(const DockCtx& c, const DockFrame& f, const ui::Interaction& host) {
  ui::Ui& ui = c.ui;
  actionDockState& st = c.st;
  const bool reduce = ui.reduced_motion();
  ui::Style l;
  l.min_width = 0;
  l.z = 1;
  l.align_items = ui::Align::Center;
  // Gives keys such as "layer-idle-row" and "layer-pick-sheet", so the inline picker and the sheet
  // are separate layers although they share a phase.
  ui.Key("layer-" + f.phase + (f.sheet ? "-sheet" : "-row"));
  ui.Open(ui::Kind::Box, l);
  // The exit is declared on every frame the layer is built with motion
  // allowed: the element layer plays it from the layer's last frame, which
  // is the frame before the phase change that starts the morph.
  if (!reduce) {
    ui.Current().style.exit = ui::ExitTransition{.ms = static_cast<float>(kLayerMs), .dy = 0, .scale = kLayerScale};
  }
  if (st.morphing) {
    // Enters from opacity 0 at a scale of 0.96.
    bool& seen = ui.State<bool>("desktopkit.actiondock.entered", false);
    // Jumps to 0 just once per layer; repeated on each frame, it would hold the layer invisible.
    if (!seen) {
      seen = true;
      ui.JumpChannel("enter", 0);
    }
    double t = ui.Animate("enter", 1, kLayerMs, kEaseLayer);
    ui.Current().style.opacity = static_cast<float>(t);
    // Opacity and scale share one channel: halfway, at t = 0.5, the scale is 0.96 + 0.04 * 0.5 =
    // 0.98.
    ui.Current().style.transform.scale = static_cast<float>(kLayerScale + (1 - kLayerScale) * t);
  }
  ui::Interaction content;
  if (f.phase == "pick") {
    if (f.sheet) {
      content = renderDockSheetPicker(c.kit, ui, st, c.picker_open, f.visible, c.r, f.sheet_w, c.p, f.picked_by_key);
    } else {
      content = renderDockInlinePicker(c.kit, ui, c.picker_open, f.visible, c.r, c.p);
    }
  } else if (f.phase == "sending") {
    content = renderDockSending(c.kit, ui, c.r, c.p.Transfer);
  } else {
    content = renderDockIdle(c.kit, ui, st, c.picker_open, c.r, c.p);
  }
  ui.Close();
  // The sheet stores the host's size and leaves lastRowW alone, so the estimate for a row isn't
  // based on the sheet's width. Zero bounds mean no layout yet and keep the older values.
  if (f.sheet) {
    if (host.bounds.w > 0 && host.bounds.h > 0) st.lastBox = {host.bounds.w, host.bounds.h, 18};
  } else if (content.bounds.w > 0) {
    st.lastRowW = content.bounds.w;
    st.lastBox = {content.bounds.w, 44, 22};
  }
}

}  // namespace

ActionDockResult ActionDock(const Kit& kit, ui::Ui& ui, const ActionDockProps& p) {
  ActionDockResult r;
  ui::Style root;
  root.align_items = ui::Align::Center;
  root.gap = 8;
  root.shrink = 0;
  if (p.Floating) {
    root.absolute = true;
    root.left = 0;
    root.right = 0;
    root.bottom = 16;
    root.padding = ui::Edges::XY(8, 0);
    root.z = 2;
  }
  ui.Key("action-dock");
  ui::Interaction rin = ui.Open(ui::Kind::Box, root);
  // The floating root spans the full width, so without this its empty sides would block the
  // content beneath.
  if (p.Floating) ui.Current().pass_through = true;
  actionDockState& st = ui.State<actionDockState>("desktopkit.actiondock.state");
  // Whichever flag is chosen, the rest of the dock works through this one pointer, so a caller's
  // flag has to outlive the call.
  bool* picker = p.PickerOpen ? p.PickerOpen : &st.pickerOpen;
  const DockCtx c{kit, ui, st, picker, r, p};

  // The keys this dock may act on: presses while the focus is inside it or
  // on no text input (a field elsewhere keeps its own digits and arrows).
  const bool keys = rin.focus_within || !ui.FocusOnTextInput();

  DockFrame f;
  // The order matters: the phase decides whether NotePhase clears the old search, the filter below
  // needs the cleared text, and PickByKeys needs the filtered list to number the devices.
  f.phase = DockPhase(ui, st, p, picker, keys);
  NotePhase(st, f.phase, ui.reduced_motion());
  // Counts all devices rather than the matches, so a search that leaves two rows doesn't turn the
  // sheet into chips.
  f.sheet = f.phase == "pick" && p.Targets.size() > 3;
  if (f.phase == "pick") {
    f.visible = filterDockTargets(p.Targets, p.LastTargetID, st.search);
    f.picked_by_key = PickByKeys(c, f, keys);
  }
  f.sheet_w = dockSheetWidth(rin.bounds.w);

  ui::Style hs;
  hs.min_width = 0;
  hs.shrink = 0;
  ui.Key("dock-host");
  ui::Interaction host = ui.Open(ui::Kind::Box, hs);
  ui.Current().role = "toolbar";
  DockGlass(c, f, host);
  DockLayer(c, f, host);
  ui.Close();
  ui.Close();
  return r;
}

}  // namespace kivo::desktopkit

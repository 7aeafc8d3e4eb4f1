#include "app/desktop/internal/desktopkit/actionbar.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/menu.h"
#include "app/desktop/internal/ui/text.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopkit {
namespace {

constexpr ui::CubicBezier kEaseLayer{0.22, 1, 0.36, 1};
constexpr double kLayerMs = 200;
constexpr float kLayerScale = 0.96f;
constexpr float kSheetCap = 220;

// A colour at factor f: alpha a/255 x f, back to 0..255 (truncated after
// adding a half).
ui::Color At(ui::Color c, double f) {
  double v = c.a / 255.0 * f;
  if (v <= 0) {
    c.a = 0;
  } else if (v >= 1) {
    c.a = 255;
  } else {
    c.a = static_cast<uint8_t>(255 * v + 0.5);
  }
  return c;
}

std::string Or(std::string_view s, std::string_view fallback) { return std::string(s.empty() ? fallback : s); }

// One single-line text in a type style and colour.
void Txt(ui::Ui& ui, std::string_view key, std::string text, std::string_view type, ui::Color color,
         const ui::Style& box = {}) {
  ui::TextStyle ts;
  revorir::dressType(ts, type);
  ts.color = color;
  ts.single_line = true;
  ts.max_lines = 1;
  ui.Key(std::string(key));
  ui.Text(std::move(text), ts, box);
}

void IconAt(const Kit& kit, ui::Ui& ui, std::string_view key, IconName name, float size, ui::Color tint) {
  ui.Key(std::string(key));
  kit.Icon(ui, name, size, tint);
  ui.Current().style.shrink = 0;
}

ui::Style Row(float height, ui::Edges pad, float gap) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.height = height;
  s.padding = pad;
  s.gap = gap;
  s.align_items = ui::Align::Center;
  s.shrink = 0;
  return s;
}

// The press pose of the idle row's copy and pin buttons.
void PressPose(ui::Ui& ui, bool pressed) {
  if (ui.reduced_motion()) return;
  double s = ui.Animate("press", pressed ? 0.96 : 1.0, 110, ui::CubicBezier(0, 0, 0.58, 1));
  ui.Current().style.transform.scale = static_cast<float>(s);
}

void FocusRing(const Kit& kit, ui::Ui& ui, float offset) {
  ui::Element& e = ui.Current();
  e.focus_ring_color = kit.Color("border-focus-ring");
  e.focus_ring_offset = offset;
}

// The picker flag changes the phase of the next frame, which a window
// draws only when asked (it may otherwise sleep with the picker shown).
void SetPicker(ui::Ui& ui, bool* picker_open, bool open) {
  if (!picker_open || *picker_open == open) return;
  *picker_open = open;
  ui.RequestRedraw();
}

void Choose(ui::Ui& ui, ActionDockResult& r, bool* picker_open, std::string id) {
  r.SendTo = std::move(id);
  SetPicker(ui, picker_open, false);
}

// A picker's "all devices" button, keyed `key` in the box `s`: sends to
// every device. `ring`: it wears the focus ring (as the inline picker's
// buttons do; the sheet keeps the focus in its search).
void AllDevicesButton(const Kit& kit, ui::Ui& ui, ActionDockResult& r, bool* picker_open, const ActionDockProps& p,
                      std::string key, const ui::Style& s, bool disabled, bool ring) {
  ui.Key(std::move(key));
  ui::ButtonState b = ui::ButtonBase(ui, s, "option", disabled);
  std::string label = Or(p.AllLabel, "所有设备");
  ui.Current().label = label;
  if (ring) FocusRing(kit, ui, 1);
  if (b.hovered && !ui.Current().disabled) ui.Current().style.background = At(kit.Color("accent-500"), 0.24);
  IconAt(kit, ui, "ico", "devices", 13, kit.Color("status-blue-text"));
  Txt(ui, "lbl", label, "body-2-medium", kit.Color("status-blue-text"));
  ui.Close();
  if (b.activated) Choose(ui, r, picker_open, "all");
}

}  // namespace

std::vector<ActionDockTarget> filterDockTargets(const std::vector<ActionDockTarget>& targets,
                                                std::string_view preferred_id, std::string_view query) {
  std::string q = textutil::ToLower(textutil::TrimSpace(query));
  std::vector<const ActionDockTarget*> kept;
  kept.reserve(targets.size());
  for (const ActionDockTarget& t : targets) {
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
    if (t->Online && t != first) out.push_back(*t);
  }
  for (const ActionDockTarget* t : kept) {
    if (!t->Online) out.push_back(*t);
  }
  return out;
}

MorphBox estimateDockBox(std::string_view phase, bool sheet, const std::vector<ActionDockTarget>& visible,
                         const ActionDockProps& p, float sheet_width, float last_row_width) {
  if (sheet) {
    float n = static_cast<float>(visible.size());
    bool online = false, offline = false;
    for (const ActionDockTarget& t : visible) (t.Online ? online : offline) = true;
    float groups = static_cast<float>(online) + static_cast<float>(offline);
    float list = visible.empty() ? 64 : 34 * n + 22 * groups + 12;
    return {sheet_width, std::min(list, kSheetCap) + 40 + 44 + 2, 18};
  }
  float w = last_row_width;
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

float dockSheetWidth(float dock_width) {
  if (dock_width <= 0) return 368;
  return std::min(std::max(dock_width - 24, 260.f), 368.f);
}

std::string truncateDockName(std::string_view name) {
  if (textutil::CountCodePoints(name) <= 10) return std::string(name);
  size_t i = 0;
  for (int n = 0; n < 9 && i < name.size(); ++n) {
    char32_t cp;
    size_t len = textutil::DecodeCodePoint(name, i, cp);
    i += len == 0 ? 1 : len;
  }
  return std::string(name.substr(0, i)) + "…";
}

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
  s.shrink = 0;
  s.background = online ? kit.Color("notification-success-foreground") : At(kit.Color("text-tertiary"), 0.55);
  ui.Open(ui::Kind::Box, s);
  ui.Current().role = "presentation";
  ui.Close();
}

namespace {

// What a piece of the dock works with in one frame: the kit, the frame,
// the dock's state and props, where the picker's flag lives, and the
// result the frame fills.
struct DockCtx {
  const Kit& kit;
  ui::Ui& ui;
  actionDockState& st;
  bool* picker_open;
  ActionDockResult& r;
  const ActionDockProps& p;
};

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
  bool pressed = b.pressed || b.space_held;
  PressPose(ui, pressed);
  if (p.Copied) {
    e.style.background = kit.Color("notification-success-foreground");
  } else {
    std::string_view state = pressed ? "active" : (b.hovered ? "hover" : "default");
    e.style.gradient = ui::Gradient{
        .angle = 180,
        .from = kit.Color(fmt::format("gradient-button-primary-{}-from", state)),
        .to = kit.Color(fmt::format("gradient-button-primary-{}-to", state)),
    };
  }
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
  if (b.activated) c.r.Copy = true;
}

// The device the quick send goes to: the last one sent to, else the first
// online, else the first; null without devices.
const ActionDockTarget* QuickTarget(const ActionDockProps& p) {
  if (!p.LastTargetID.empty()) {
    for (const ActionDockTarget& t : p.Targets) {
      if (t.ID == p.LastTargetID) return &t;
    }
  }
  for (const ActionDockTarget& t : p.Targets) {
    if (t.Online) return &t;
  }
  return p.Targets.empty() ? nullptr : &p.Targets.front();
}

// The quick send to `pref`, and the button that opens the picker.
void QuickSendPair(const DockCtx& c, const ActionDockTarget& pref, ui::Color hover) {
  const Kit& kit = c.kit;
  ui::Ui& ui = c.ui;
  const ActionDockProps& p = c.p;
  ui::Style q = Row(28, ui::Edges::XY(9, 0), 6);
  q.radius = ui::Corners::All(14);
  q.shrink = 1;
  q.min_width = 0;
  ui.Key("quick-send");
  ui::ButtonState b = ui::ButtonBase(ui, q, "button", p.SendBusy || pref.Disabled);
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
  if (p.Targets.size() > 3) {
    Txt(ui, "cnt", std::to_string(p.Targets.size()), "caption-2-medium", kit.Color("text-secondary"));
  }
  IconAt(kit, ui, "ico", "chevronDown", 13, kit.Color("text-secondary"));
  ui.Close();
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
  if (b.activated) c.r.TogglePin = true;
}

// The "more" button and its menu.
void IdleMore(const DockCtx& c) {
  const Kit& kit = c.kit;
  ui::Ui& ui = c.ui;
  const ActionDockProps& p = c.p;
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
  const DockCtx c{kit, ui, st, picker_open, r, p};
  ui::Style rs = Row(44, ui::Edges::All(5), 4);
  rs.min_width = 0;
  ui.Key("idle-row");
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
    if (!t.Online) s.opacity = 0.68f;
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
    AllDevicesButton(kit, ui, r, picker_open, p, "dev-all", s, p.SendBusy || visible.empty(), true);
  }
  {
    ui::Style s = Row(28, {}, 0);
    s.width = 28;
    s.radius = ui::Corners::All(14);
    s.justify = ui::Align::Center;
    ui.Key("close-pick");
    ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
    ui.Current().label = Or(p.CloseLabel, "关闭");
    if (b.hovered) ui.Current().style.background = navHoverFill(kit);
    IconAt(kit, ui, "ico", "dismiss", 13, kit.Color("text-secondary"));
    ui.Close();
    if (b.activated) SetPicker(ui, picker_open, false);
  }
  ui.Close();
  return row;
}

namespace {

// The sheet's search field. Enter sends to the active row, Escape closes
// the picker; a digit that picked a device this frame is not typed.
void SheetSearch(const DockCtx& c, const std::vector<ActionDockTarget>& visible, bool picked_by_key) {
  const Kit& kit = c.kit;
  ui::Ui& ui = c.ui;
  actionDockState& st = c.st;
  const ActionDockProps& p = c.p;
  std::string placeholder =
      p.SearchPlaceholder.empty() ? fmt::format("搜索 {} 台设备…", p.Targets.size()) : p.SearchPlaceholder;
  ui::Style fs;
  fs.height = 28;
  fs.grow = 1;
  fs.shrink = 1;
  fs.min_width = 0;
  fs.justify = ui::Align::Center;
  std::string before = st.search;
  ui.Key("search");
  ui::TextInputState t = ui::TextInputBase(ui, &st.search, fs, false, false, 0);
  ui.Current().label = placeholder;
  ui.Current().focus_ring = false;
  // The digit that picked this frame was the shortcut's, not a search.
  if (picked_by_key) st.search = before;
  bool escape = ui.KeyPressed(t, "Escape");
  ui::TextStyle ts;
  ts.size = 12.5f;
  ts.single_line = true;
  ts.max_lines = 1;
  ts.color = st.search.empty() ? kit.Color("text-tertiary") : kit.Color("text-primary");
  float caret_x = 0;
  if (t.focused && !st.search.empty()) {
    caret_x = ui.text().Layout(st.search.substr(0, std::min(t.caret, st.search.size())), {}, ts, ui::kNone)->width();
  }
  ui::Style tb;
  tb.shrink = 1;
  tb.min_width = 0;
  ui.Key("txt");
  ui.Text(st.search.empty() ? placeholder : st.search, ts, tb);
  ui.Current().role = "presentation";
  // The caret while the field has the focus (it does not blink).
  if (t.focused) {
    ui::Color cc = kit.Color("text-primary");
    ui.Current().paint_key = static_cast<uint64_t>(caret_x * 64) + 1;
    ui.Current().draw_over = [caret_x, cc](ui::Painter& pt, const ui::Rect& rc) {
      float x = pt.Snap(rc.x + caret_x) + 0.5f;
      pt.StrokeLine(x, rc.y + 1, x, rc.bottom() - 1, 1, cc);
    };
  }
  ui.Close();
  if (t.submitted && !visible.empty() && st.activeIndex >= 0 && st.activeIndex < static_cast<int>(visible.size())) {
    const ActionDockTarget& d = visible[static_cast<size_t>(st.activeIndex)];
    if (!d.Disabled && !p.SendBusy) Choose(ui, c.r, c.picker_open, d.ID);
  }
  if (escape) SetPicker(ui, c.picker_open, false);
}

// The sheet's header: the search, the online count and the close button.
void SheetHeader(const DockCtx& c, const std::vector<ActionDockTarget>& visible, bool picked_by_key) {
  const Kit& kit = c.kit;
  ui::Ui& ui = c.ui;
  const ActionDockProps& p = c.p;
  int online = 0;
  for (const ActionDockTarget& t : p.Targets) online += t.Online ? 1 : 0;
  ui.Key("head");
  ui.Open(ui::Kind::Box, Row(40, ui::Edges{0, 8, 0, 12}, 8));
  IconAt(kit, ui, "s-ico", "search", 14, kit.Color("text-tertiary"));
  SheetSearch(c, visible, picked_by_key);
  {
    ui::Style cs;
    cs.padding = ui::Edges::XY(6, 2);
    cs.radius = ui::Corners::All(9);
    cs.background = kit.Color("background-tertiary-default");
    cs.shrink = 0;
    ui.Key("cnt");
    ui.Open(ui::Kind::Box, cs);
    Txt(ui, "t", fmt::format("{}/{}", online, p.Targets.size()), "caption-2-medium", kit.Color("text-secondary"));
    ui.Close();
  }
  {
    ui::Style s = Row(26, {}, 0);
    s.width = 26;
    s.radius = ui::Corners::All(13);
    s.justify = ui::Align::Center;
    ui.Key("close-sheet");
    ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
    ui.Current().label = Or(p.CloseLabel, "关闭");
    if (b.hovered) ui.Current().style.background = navHoverFill(kit);
    IconAt(kit, ui, "ico", "dismiss", 13, kit.Color("text-secondary"));
    ui.Close();
    if (b.activated) SetPicker(ui, c.picker_open, false);
  }
  ui.Close();
}

void SheetSeparator(const Kit& kit, ui::Ui& ui, const char* key) {
  ui::Style s;
  s.height = 1;
  s.shrink = 0;
  s.background = kit.Color("separator-border");
  ui.Key(key);
  ui.Open(ui::Kind::Box, s);
  ui.Close();
}

// One device of the sheet, the i-th shown: its dot, name and "recent"
// chip on the left, its link tag and shortcut digit on the right. The
// hovered row becomes the active one.
void SheetDeviceRow(const DockCtx& c, const ActionDockTarget& t, int i) {
  const Kit& kit = c.kit;
  ui::Ui& ui = c.ui;
  actionDockState& st = c.st;
  const ActionDockProps& p = c.p;
  ui::Style rs = Row(32, ui::Edges::XY(9, 0), 8);
  rs.radius = ui::Corners::All(8);
  rs.justify = ui::Align::SpaceBetween;
  if (!t.Online) rs.opacity = 0.68f;
  ui.Key("row-" + t.ID);
  ui::ButtonState b = ui::ButtonBase(ui, rs, "option", p.SendBusy || t.Disabled);
  ui.Current().label = t.Name;
  ui.Current().selected = i == st.activeIndex;
  ui.Current().keep_focus = true;
  if (i == st.activeIndex) {
    ui.Current().style.background = kit.Color("status-blue-background");
  } else if (b.hovered) {
    st.activeIndex = i;
    ui.RequestRedraw();
    ui.Current().style.background = navHoverFill(kit);
  }
  ui::Style l;
  l.axis = ui::Axis::Row;
  l.gap = 8;
  l.align_items = ui::Align::Center;
  l.min_width = 0;
  l.grow = 1;
  ui.Key("l");
  ui.Open(ui::Kind::Box, l);
  ui.Key("dot");
  statusDot(kit, ui, t.Online);
  Txt(ui, "name", t.Name, "body-2-medium", kit.Color("text-primary"));
  if (t.ID == p.LastTargetID && !p.RecentLabel.empty()) {
    ui::Style rc;
    rc.padding = ui::Edges::XY(5, 1);
    rc.radius = ui::Corners::All(4);
    rc.background = kit.Color("status-blue-background");
    rc.shrink = 0;
    ui.Key("rec");
    ui.Open(ui::Kind::Box, rc);
    Txt(ui, "t", p.RecentLabel, "caption-2-medium", kit.Color("status-blue-text"));
    ui.Close();
  }
  ui.Close();
  ui::Style rr;
  rr.axis = ui::Axis::Row;
  rr.gap = 6;
  rr.align_items = ui::Align::Center;
  rr.shrink = 0;
  ui.Key("r");
  ui.Open(ui::Kind::Box, rr);
  if (!t.LinkTag.empty()) {
    ui::Style tg;
    tg.padding = ui::Edges::XY(6, 1);
    tg.radius = ui::Corners::All(8);
    tg.shrink = 0;
    tg.background = kit.Color(t.Online ? "notification-success-background" : "background-tertiary-default");
    ui.Key("tag");
    ui.Open(ui::Kind::Box, tg);
    Txt(ui, "t", t.LinkTag, "caption-2-medium",
        kit.Color(t.Online ? "notification-success-foreground" : "text-secondary"));
    ui.Close();
  }
  if (i <= 5) Txt(ui, "k", std::to_string(i + 1), "caption-2-regular", kit.Color("text-tertiary"));
  ui.Close();
  ui.Close();
  if (b.activated) Choose(ui, c.r, c.picker_open, t.ID);
}

// The online (`on`) or offline devices under their title and count;
// `counter` numbers the rows across both groups.
void SheetGroup(const DockCtx& c, const std::vector<ActionDockTarget>& visible, const char* key, bool on,
                std::string_view title, int& counter) {
  int n = 0;
  for (const ActionDockTarget& t : visible) n += t.Online == on ? 1 : 0;
  if (n == 0) return;
  ui::Ui& ui = c.ui;
  ui::Style g = Row(22, ui::Edges::XY(8, 0), 0);
  g.justify = ui::Align::SpaceBetween;
  ui.Key(std::string("grp-") + key);
  ui.Open(ui::Kind::Box, g);
  Txt(ui, "t", std::string(title), "caption-2-medium", c.kit.Color("text-tertiary"));
  Txt(ui, "n", std::to_string(n), "caption-2-regular", c.kit.Color("text-tertiary"));
  ui.Close();
  for (const ActionDockTarget& t : visible) {
    if (t.Online != on) continue;
    SheetDeviceRow(c, t, counter++);
  }
}

// The scrolling device list, online devices first; a line when none match.
void SheetList(const DockCtx& c, const std::vector<ActionDockTarget>& visible) {
  ui::Ui& ui = c.ui;
  ui::Style ls;
  ls.max_height = kSheetCap;
  ls.padding = ui::Edges::All(6);
  ls.gap = 2;
  ui.Key("list");
  Scroll(c.kit, ui, ls);
  if (visible.empty()) {
    ui::Style e;
    e.height = 52;
    e.justify = ui::Align::Center;
    e.align_items = ui::Align::Center;
    e.shrink = 0;
    ui.Key("empty");
    ui.Open(ui::Kind::Box, e);
    Txt(ui, "t", "无匹配设备", "caption-1-regular", c.kit.Color("text-tertiary"));
    ui.Close();
  } else {
    int counter = 0;
    SheetGroup(c, visible, "on", true, Or(c.p.OnlineLabel, "在线设备"), counter);
    SheetGroup(c, visible, "off", false, Or(c.p.OfflineLabel, "离线设备"), counter);
  }
  ui.Close();
}

// The sheet's foot: send to all devices.
void SheetFooter(const DockCtx& c) {
  const Kit& kit = c.kit;
  ui::Ui& ui = c.ui;
  const ActionDockProps& p = c.p;
  ui.Key("foot");
  ui.Open(ui::Kind::Box, Row(44, ui::Edges::All(6), 0));
  ui::Style s = Row(30, ui::Edges::XY(10, 0), 6);
  s.radius = ui::Corners::All(9);
  s.grow = 1;
  s.justify = ui::Align::Center;
  s.background = kit.Color("status-blue-background");
  AllDevicesButton(kit, ui, c.r, c.picker_open, p, "all", s, p.SendBusy || p.Targets.empty(), false);
  ui.Close();
}

}  // namespace

ui::Interaction renderDockSheetPicker(const Kit& kit, ui::Ui& ui, actionDockState& st, bool* picker_open,
                                      const std::vector<ActionDockTarget>& visible, ActionDockResult& r,
                                      float sheet_width, const ActionDockProps& p, bool picked_by_key) {
  const DockCtx c{kit, ui, st, picker_open, r, p};
  ui::Style sheet;
  sheet.width = sheet_width;
  sheet.shrink = 0;
  ui.Key("pick-sheet");
  ui::Interaction in = ui.Open(ui::Kind::Box, sheet);
  ui.Current().role = "popup";
  SheetHeader(c, visible, picked_by_key);
  SheetSeparator(kit, ui, "head-sep");
  SheetList(c, visible);
  SheetSeparator(kit, ui, "foot-sep");
  SheetFooter(c);
  ui.Close();
  return in;
}

namespace {

// What the dock shows this frame: its phase ("idle", "pick", "sending"),
// whether the picker is the sheet, the devices it lists, and whether a
// digit picked one of them.
struct DockFrame {
  std::string phase;
  bool sheet = false;
  std::vector<ActionDockTarget> visible;
  bool picked_by_key = false;
  float sheet_w = 0;
};

// The phase from the props and the picker flag: a send in flight closes
// the picker and the menu; Escape (on the dock's `keys`) closes the picker.
std::string DockPhase(ui::Ui& ui, actionDockState& st, const ActionDockProps& p, bool* picker, bool keys) {
  std::string phase;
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
  if (*picker && keys && ui.Shortcut("Escape")) {
    *picker = false;
    phase = "idle";
  }
  return phase;
}

// A change of phase starts the morph (with motion allowed); entering the
// picker clears its search and activates its first row.
void NotePhase(actionDockState& st, const std::string& phase, bool reduce) {
  if (!st.initialized) {
    st.initialized = true;
    st.lastPhase = phase;
  } else if (phase != st.lastPhase) {
    if (phase == "pick") {
      st.search.clear();
      st.activeIndex = 0;
    }
    st.lastPhase = phase;
    if (!reduce) st.morphing = st.seedMorph = true;
  }
  if (reduce) st.morphing = st.seedMorph = false;
}

// The picker's keys: arrows move the sheet's active row; with no search, a
// digit 1-6 sends to that device. True when a digit picked one.
bool PickByKeys(const DockCtx& c, const DockFrame& f, bool keys) {
  ui::Ui& ui = c.ui;
  actionDockState& st = c.st;
  const std::vector<ActionDockTarget>& visible = f.visible;
  int n = static_cast<int>(visible.size());
  if (st.activeIndex >= n) st.activeIndex = n <= 1 ? 0 : n - 1;
  if (c.p.SendBusy || !keys) return false;
  if (f.sheet && n > 0) {
    // Each press moves one row; the system's repeat brings more.
    int down = ui.ShortcutCount("ArrowDown"), up = ui.ShortcutCount("ArrowUp");
    if (down > 0) {
      st.activeIndex = (st.activeIndex + down) % n;
    } else if (up > 0) {
      st.activeIndex = ((st.activeIndex - up) % n + n) % n;
    }
  }
  if (!st.search.empty()) return false;
  for (int i = 0; i < 6 && i < n; ++i) {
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
  ui.Current().pass_through = true;
  ui.Current().role = "presentation";
  if (st.morphing) {
    if (st.seedMorph) {
      st.seedMorph = false;
      if (st.lastBox.Width > 0 && st.lastBox.Height > 0) {
        seedSnappyMorphBox(ui, "dock.morph", st.lastBox.Width, st.lastBox.Height, st.lastBox.Radius);
      }
    }
    MorphBox target = estimateDockBox(f.phase, f.sheet, f.visible, c.p, f.sheet_w, st.lastRowW);
    MorphBox cur = SnappyMorphBox(ui, "dock.morph", false, target);
    ui::Style& s = ui.Current().style;
    s.bottom = 0;
    s.width = cur.Width;
    s.height = cur.Height;
    s.left = host.bounds.w > 0 ? (host.bounds.w - cur.Width) / 2 : 0;
    dockSurface(c.kit, ui, cur.Radius);
    if (std::abs(cur.Width - target.Width) <= 0.3f && std::abs(cur.Height - target.Height) <= 0.3f &&
        std::abs(cur.Radius - target.Radius) <= 0.3f) {
      st.morphing = false;
    }
  } else {
    ui::Style& s = ui.Current().style;
    s.left = s.top = s.right = s.bottom = 0;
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
    if (!seen) {
      seen = true;
      ui.JumpChannel("enter", 0);
    }
    double t = ui.Animate("enter", 1, kLayerMs, kEaseLayer);
    ui.Current().style.opacity = static_cast<float>(t);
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
  if (p.Floating) ui.Current().pass_through = true;
  actionDockState& st = ui.State<actionDockState>("desktopkit.actiondock.state");
  bool* picker = p.PickerOpen ? p.PickerOpen : &st.pickerOpen;
  const DockCtx c{kit, ui, st, picker, r, p};

  // The keys this dock may act on: presses while the focus is inside it or
  // on no text input (a field elsewhere keeps its own digits and arrows).
  const bool keys = rin.focus_within || !ui.FocusOnTextInput();

  DockFrame f;
  f.phase = DockPhase(ui, st, p, picker, keys);
  NotePhase(st, f.phase, ui.reduced_motion());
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

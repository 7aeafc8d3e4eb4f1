// The action dock's sheet picker: the picker as a sheet over the dock
// when it has more than three devices, with a search, the devices in an
// online and an offline group, and "all devices" at its foot.
#include <fmt/format.h>

#include <algorithm>

#include "app/desktop/internal/desktopkit/actionbar.h"
#include "app/desktop/internal/desktopkit/actionbar_parts.h"
#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/text.h"

namespace kivo::desktopkit {

using namespace dockparts;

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
  // The selection's ends, while the field has the focus.
  float sel0 = 0, sel1 = 0;
  if (t.focused && !st.search.empty() && !t.selection().empty()) {
    const ui::TextRange r = t.selection();
    auto width_to = [&](size_t at) {
      return at == 0 ? 0.f : ui.text().Layout(st.search.substr(0, std::min(at, st.search.size())), {}, ts, ui::kNone)->width();
    };
    sel0 = width_to(r.start);
    sel1 = width_to(r.end);
  }
  ui.Key("txt");
  ui.Text(st.search.empty() ? placeholder : st.search, ts, tb);
  ui.Current().role = "presentation";
  if (sel1 > sel0) {
    const ui::Color sc = ui.theme().selection;
    ui.Current().draw = [sel0, sel1, sc](ui::Painter& pt, const ui::Rect& rc) {
      pt.FillRect(ui::Rect{rc.x + sel0, rc.y, sel1 - sel0, rc.h}, ui::Corners{}, sc);
    };
  }
  // The caret while the field has the focus (it does not blink).
  if (t.focused) {
    ui::Color cc = kit.Color("text-primary");
    ui.Current().paint_key = (static_cast<uint64_t>(caret_x * 64) + 1) ^
                             (static_cast<uint64_t>(sel0 * 64) << 24 | static_cast<uint64_t>(sel1 * 64) << 44);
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
  ClosePickerButton(kit, ui, "close-sheet", 26, c.picker_open, p);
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
  ui::Style l = parts::Row(8);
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
  ui::Style rr = parts::Row(6);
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

}  // namespace kivo::desktopkit

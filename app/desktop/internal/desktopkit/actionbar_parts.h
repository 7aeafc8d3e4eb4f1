// Pieces the action dock's files share (actionbar.cc, actionbar_sheet.cc):
// their type and colour helpers, the picker flag's setter and what a piece
// of the dock works with in one frame. Internal to the widget kit.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/desktop/internal/desktopkit/actionbar.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopkit::dockparts {

// The most the sheet's device list grows before it scrolls.
inline constexpr float kSheetCap = 220;

// A colour at factor f: alpha a/255 x f, back to 0..255 (truncated after
// adding a half).
inline ui::Color At(ui::Color c, double f) {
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

// `s`, or `fallback` when it is empty.
inline std::string Or(std::string_view s, std::string_view fallback) { return std::string(s.empty() ? fallback : s); }

// One single-line text in a type style and colour.
inline void Txt(ui::Ui& ui, std::string_view key, std::string text, std::string_view type, ui::Color color,
                const ui::Style& box = {}) {
  ui::TextStyle ts;
  revorir::dressType(ts, type);
  ts.color = color;
  ts.single_line = true;
  ts.max_lines = 1;
  ui.Key(std::string(key));
  ui.Text(std::move(text), ts, box);
}

// An icon keyed `key` that keeps its size in its row.
inline void IconAt(const Kit& kit, ui::Ui& ui, std::string_view key, IconName name, float size, ui::Color tint) {
  ui.Key(std::string(key));
  kit.Icon(ui, name, size, tint);
  ui.Current().style.shrink = 0;
}

// A row `height` high that keeps it, its children centred across it.
inline ui::Style Row(float height, ui::Edges pad, float gap) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.height = height;
  s.padding = pad;
  s.gap = gap;
  s.align_items = ui::Align::Center;
  s.shrink = 0;
  return s;
}

// Current() wears the focus ring `offset` outside its edge.
inline void FocusRing(const Kit& kit, ui::Ui& ui, float offset) {
  ui::Element& e = ui.Current();
  e.focus_ring_color = kit.Color("border-focus-ring");
  e.focus_ring_offset = offset;
}

// The picker flag changes the phase of the next frame, which a window
// draws only when asked (it may otherwise sleep with the picker shown).
inline void SetPicker(ui::Ui& ui, bool* picker_open, bool open) {
  if (!picker_open || *picker_open == open) return;
  *picker_open = open;
  ui.RequestRedraw();
}

// A device was chosen: send to `id` and close the picker.
inline void Choose(ui::Ui& ui, ActionDockResult& r, bool* picker_open, std::string id) {
  r.SendTo = std::move(id);
  SetPicker(ui, picker_open, false);
}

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

// A picker's "all devices" button, keyed `key` in the box `s`: sends to
// every device. `ring`: it wears the focus ring (as the inline picker's
// buttons do; the sheet keeps the focus in its search).
void AllDevicesButton(const Kit& kit, ui::Ui& ui, ActionDockResult& r, bool* picker_open, const ActionDockProps& p,
                      std::string key, const ui::Style& s, bool disabled, bool ring);

// A picker's round close button `side` across, keyed `key`: closes the
// picker.
void ClosePickerButton(const Kit& kit, ui::Ui& ui, std::string key, float side, bool* picker_open,
                       const ActionDockProps& p);

}  // namespace kivo::desktopkit::dockparts

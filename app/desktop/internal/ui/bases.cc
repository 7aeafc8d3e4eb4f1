#include "app/desktop/internal/ui/bases.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "app/desktop/internal/ui/painter.h"

namespace kivo::ui {

ButtonState ButtonBase(Ui& ui, const Style& style, std::string_view role, bool disabled) {
  ButtonState b;
  static_cast<Interaction&>(b) = ui.Open(Kind::Box, style);
  Element& e = ui.Current();
  e.role = std::string(role);
  e.hit = true;
  e.focusable = !disabled;
  e.disabled = disabled;
  if (disabled) {
    b.clicked = b.pressed = false;
    return b;
  }
  b.space_held = b.focused && ui.KeyHeld("space");
  b.activated = b.clicked || ui.KeyPressed(b, "Enter") || ui.KeyReleased(b, "Space");
  return b;
}

ToggleState ToggleBase(Ui& ui, bool* value, const Style& style, std::string_view role, bool disabled) {
  ToggleState t;
  static_cast<ButtonState&>(t) = ButtonBase(ui, style, role, disabled);
  if (t.activated && value) {
    *value = !*value;
    t.changed = true;
  }
  ui.Current().checked = value && *value;
  return t;
}

SliderState SliderBase(Ui& ui, double* value, double min, double max, double step, const Style& style, bool disabled) {
  SliderState s;
  static_cast<ButtonState&>(s) = ButtonBase(ui, style, "slider", disabled);
  if (disabled || !value) return s;
  double before = *value;
  if ((s.pressed || s.clicked) && !s.bounds.Empty()) {
    s.dragging = true;
    double f = std::clamp(static_cast<double>(ui.pointer_x() - s.bounds.x) / s.bounds.w, 0.0, 1.0);
    *value = min + f * (max - min);
  }
  if (step <= 0) step = 1;
  auto clampv = [&](double v) { return std::clamp(v, min, max); };
  if (ui.KeyPressed(s, "ArrowRight") || ui.KeyPressed(s, "ArrowUp")) *value = clampv(*value + step);
  if (ui.KeyPressed(s, "ArrowLeft") || ui.KeyPressed(s, "ArrowDown")) *value = clampv(*value - step);
  if (ui.KeyPressed(s, "Home")) *value = min;
  if (ui.KeyPressed(s, "End")) *value = max;
  s.changed = *value != before;
  ui.Current().value = std::to_string(*value);
  return s;
}

namespace {

size_t PrevBoundary(std::string_view s, size_t at) {
  if (at == 0) return 0;
  --at;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

size_t NextBoundary(std::string_view s, size_t at) {
  if (at >= s.size()) return s.size();
  ++at;
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return at;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

}  // namespace

TextInputState TextInputBase(Ui& ui, std::string* value, const Style& style, bool disabled, bool read_only,
                             int max_length) {
  return TextInputBase(ui, value, style, disabled, read_only, max_length, TextInputHooks{});
}

TextInputState TextInputBase(Ui& ui, std::string* value, const Style& style, bool disabled, bool read_only,
                             int max_length, const TextInputHooks& hooks) {
  TextInputState t;
  static_cast<ButtonState&>(t) = ButtonBase(ui, style, "textbox", disabled);
  if (hooks.key) ui.Current().takes_tab = true;
  size_t& caret = ui.State<size_t>("caret", value ? value->size() : 0);
  bool& all = ui.State<bool>("all_selected", false);
  if (!value) return t;
  if (hooks.place_caret) caret = *hooks.place_caret;
  if (hooks.select_all) {
    all = true;
    caret = value->size();
  }
  if (value->empty()) all = false;
  if (caret > value->size()) caret = value->size();
  // Never inside a character: back over its continuation bytes.
  while (caret > 0 && caret < value->size() && (static_cast<unsigned char>((*value)[caret]) & 0xC0) == 0x80) --caret;
  if (!disabled && t.focused) {
    // A secret's change is told by its edits, not by a copy of its value.
    std::string before = hooks.secret ? std::string() : *value;
    const size_t size_before = value->size();
    bool edited = false;
    auto forget = [&](std::string& s) {
      if (hooks.secret) explicit_bzero(s.data(), s.size());
    };
    auto is = [](const InputEvent& e, const char* key) { return e.key == key && (e.mods & ~kShift) == 0; };
    // An edit of a value that is selected whole replaces it.
    auto take_selection = [&] {
      if (!std::exchange(all, false)) return false;
      edited = edited || !value->empty();
      value->clear();
      caret = 0;
      return true;
    };
    auto insert = [&](std::string_view typed) {
      if (!typed.empty()) take_selection();
      if (max_length > 0) {
        // Keep whole characters up to the limit.
        size_t have = CodePoints(*value);
        size_t room = have >= static_cast<size_t>(max_length) ? 0 : static_cast<size_t>(max_length) - have;
        size_t cut = 0, n = 0;
        while (cut < typed.size() && n < room) {
          cut = NextBoundary(typed, cut);
          ++n;
        }
        typed = typed.substr(0, cut);
      }
      value->insert(caret, typed);
      caret += typed.size();
      edited = edited || !typed.empty();
    };
    for (const InputEvent& ev : ui.EditEvents(t)) {
      if (ev.type == InputEvent::Type::Key && hooks.key && hooks.key(ev)) continue;
      if (ev.type == InputEvent::Type::Text && hooks.text && hooks.text(ev)) continue;
      if (ev.type == InputEvent::Type::Key && ev.key == "Tab" && (ev.mods & ~kShift) == 0) {
        // Seen only because the hook takes Tab; unused, it moves the focus.
        ui.MoveFocus((ev.mods & kShift) != 0);
        continue;
      }
      if (ev.type == InputEvent::Type::Text) {
        if (read_only) continue;
        insert(ev.text);
      } else if ((is(ev, "Backspace") || is(ev, "Delete")) && !read_only && take_selection()) {
        continue;
      } else if (is(ev, "Backspace")) {
        if (!read_only && caret > 0) {
          size_t p = PrevBoundary(*value, caret);
          value->erase(p, caret - p);
          caret = p;
          edited = true;
        }
      } else if (is(ev, "Delete")) {
        if (!read_only && caret < value->size()) {
          value->erase(caret, NextBoundary(*value, caret) - caret);
          edited = true;
        }
      } else if (is(ev, "ArrowLeft")) {
        caret = std::exchange(all, false) ? 0 : PrevBoundary(*value, caret);
      } else if (is(ev, "ArrowRight")) {
        caret = std::exchange(all, false) ? value->size() : NextBoundary(*value, caret);
      } else if (is(ev, "Home")) {
        all = false;
        caret = 0;
      } else if (is(ev, "End")) {
        all = false;
        caret = value->size();
      } else if (is(ev, "Enter")) {
        t.submitted = true;
      } else if (!read_only && ((ev.key == "v" && ev.mods == kCtrl) || (ev.key == "Insert" && ev.mods == kShift))) {
        ui.RequestPaste(t.id);
      }
    }
    if (auto pasted = ui.Pasted(t)) {
      if (!read_only && !(hooks.paste && hooks.paste(*pasted))) {
        // One line: line breaks of the pasted text become spaces.
        std::string line;
        line.reserve(pasted->size());
        for (size_t i = 0; i < pasted->size(); ++i) {
          char ch = (*pasted)[i];
          if (ch == '\r' && i + 1 < pasted->size() && (*pasted)[i + 1] == '\n') continue;
          line += (ch == '\n' || ch == '\r') ? ' ' : ch;
        }
        insert(line);
        forget(line);
      }
      forget(*pasted);
    }
    if (hooks.secret) ui.WipeEnteredText(t);
    // A hook may have replaced a secret's text: its size tells most such.
    t.changed = hooks.secret ? edited || value->size() != size_before : *value != before;
  }
  // A click is focus, not activation, for a text field.
  t.activated = false;
  if (caret > value->size()) caret = value->size();  // a hook may have replaced the text
  if (value->empty()) all = false;
  t.caret = caret;
  t.all_selected = all;
  if (hooks.masked) {
    std::string bullets;
    for (size_t i = 0, n = CodePoints(*value); i < n; ++i) bullets += "\u2022";
    ui.Current().value = std::move(bullets);
  } else {
    ui.Current().value = *value;
  }
  return t;
}

Interaction TextInputLine(Ui& ui, const TextInputState& st, std::string shown, size_t caret_at, const TextStyle& ts,
                          std::optional<Color> caret) {
  const Style& in = ui.Current().style;
  float view = st.bounds.w - in.padding.left - in.padding.right - 2 * in.border_width;
  float& scroll = ui.State<float>("scroll_x", 0);
  caret_at = std::min(caret_at, shown.size());
  float caret_x = 0, line_w = 0;
  if (st.focused) {
    caret_x = caret_at == 0 ? 0 : ui.text().Layout(shown.substr(0, caret_at), {}, ts, kNone)->width();
    line_w = ui.text().Layout(shown, {}, ts, kNone)->width();
  }
  // One pixel beyond the line's end, so a caret there shows whole.
  float overflow = line_w + 1 - view;
  if (!st.focused || view <= 0 || overflow <= 0) {
    scroll = 0;
  } else {
    // Whole pixels, so the moved line and its caret stay crisp.
    if (caret_x - scroll > view - 1) scroll = std::ceil(caret_x + 1 - view);
    if (caret_x < scroll) scroll = std::floor(caret_x);
    scroll = std::clamp(scroll, 0.f, std::ceil(overflow));
  }
  Style tb;
  tb.grow = 1;
  tb.shrink = 1;
  tb.min_width = 0;
  if (scroll > 0) {
    // Laid out whole (no ellipsis) and painted moved; the input clips it.
    tb.min_width = std::ceil(line_w);
    tb.transform.tx = -scroll;
  }
  ui.Key("text");
  Interaction r = ui.Text(std::move(shown), ts, tb);
  if (caret) {
    Color cc = *caret;
    const float wash = st.all_selected && st.focused ? line_w : 0;
    ui.Current().paint_key = static_cast<uint64_t>(caret_x * 64) + 1 + (wash > 0 ? 1u << 31 : 0);
    ui.Current().draw_over = [caret_x, cc, wash](Painter& pt, const Rect& rc) {
      if (wash > 0) {
        Color w = cc;
        w.a = static_cast<uint8_t>(w.a / 4);
        pt.FillRect(Rect{rc.x, rc.y + 2, wash, rc.h - 4}, Corners::All(2), w);
      }
      float x = pt.Snap(rc.x + caret_x) + 0.5f;
      pt.StrokeLine(x, rc.y + 2, x, rc.bottom() - 2, 1, cc);
    };
  }
  return r;
}

void Spinner(Ui& ui, float size, Color color) {
  Style s;
  s.width = s.height = size;
  s.shrink = 0;
  ui.Open(Kind::Box, s);
  Element& e = ui.Current();
  e.hidden = false;
  e.role = "progressbar";
  // One turn a second, drawn at 60 steps a turn.
  double turn = std::fmod(ui.time_ms() / 1000.0, 1.0);
  e.paint_key = static_cast<uint64_t>(turn * 60);
  e.draw = [turn, color](Painter& p, const Rect& r) {
    cairo_t* cr = p.cairo();
    double lw = std::max(1.5, r.w / 8.0);
    double rad = r.w / 2 - lw / 2;
    double a0 = turn * 2 * M_PI;
    cairo_new_path(cr);
    cairo_arc(cr, r.x + r.w / 2, r.y + r.h / 2, rad, a0, a0 + 1.5 * M_PI);
    cairo_set_source_rgba(cr, color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0);
    cairo_set_line_width(cr, lw);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_stroke(cr);
  };
  ui.Close();
  ui.RequestFrameAfter(1000.0 / 60);
}

}  // namespace kivo::ui

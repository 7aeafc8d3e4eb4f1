#include "app/desktop/internal/ui/bases.h"

#include <cairo.h>
#include <glib.h>
#include <pango/pango.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/internal/ui/text_stops.h"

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

namespace {

// Never beyond the text nor inside a character: back over continuation
// bytes (the caller may have rewritten the text since the last frame).
void Settle(const std::string& value, size_t& at) {
  if (at > value.size()) at = value.size();
  while (at > 0 && at < value.size() && (static_cast<unsigned char>(value[at]) & 0xC0) == 0x80) --at;
}

// One line: line breaks of the pasted text become spaces.
std::string PastedLine(const std::string& pasted) {
  std::string line;
  line.reserve(pasted.size());
  for (size_t i = 0; i < pasted.size(); ++i) {
    char ch = pasted[i];
    if (ch == '\r' && i + 1 < pasted.size() && pasted[i + 1] == '\n') continue;
    line += (ch == '\n' || ch == '\r') ? ' ' : ch;
  }
  return line;
}

// One frame's editing of a focused text input: the strokes it takes move
// the caret and the anchor and change the value; `edited` says whether the
// value changed.
struct LineEditor {
  Ui& ui;
  TextInputState& t;
  std::string* value;
  size_t& caret;
  size_t& anchor;
  const TextInputHooks& hooks;
  bool read_only = false;
  int max_length = 0;
  bool edited = false;

  TextRange Selected() const { return TextRange{std::min(anchor, caret), std::max(anchor, caret)}; }

  // Removes [from, to) of the value. A secret's bytes that the removal
  // moves past the value's new end are zeroed before the string lets
  // them go, so no tail of the password stays in its buffer.
  void Erase(size_t from, size_t to) {
    if (to <= from) return;
    if (hooks.secret) {
      const size_t n = value->size();
      std::copy(value->begin() + static_cast<std::ptrdiff_t>(to), value->end(),
                value->begin() + static_cast<std::ptrdiff_t>(from));
      explicit_bzero(value->data() + n - (to - from), to - from);
      value->resize(n - (to - from));
    } else {
      value->erase(from, to - from);
    }
    anchor = caret = from;
    edited = true;
  }

  bool EraseSelection() {
    TextRange r = Selected();
    if (r.empty()) return false;
    Erase(r.start, r.end);
    return true;
  }

  void Insert(std::string_view typed) {
    if (typed.empty()) return;
    EraseSelection();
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
    anchor = caret;
    edited = edited || !typed.empty();
  }

  // A caret move: Shift keeps the anchor, so the selection grows or
  // shrinks; without it the selection goes.
  void Move(size_t to, bool extend) {
    caret = to;
    if (!extend) anchor = caret;
  }

  bool Copy() {
    TextRange r = Selected();
    const bool keeps_text = hooks.masked || hooks.secret;  // no copy or cut
    if (keeps_text || r.empty()) return false;
    ui.WriteClipboard(value->substr(r.start, r.end - r.start));
    return true;
  }

  // A key press or committed text the hooks left to the field.
  void Apply(const InputEvent& ev) {
    auto is = [](const InputEvent& e, const char* key) { return e.key == key && (e.mods & ~kShift) == 0; };
    // Made for the move that needs them: they read the value as it is.
    auto stops_now = [&] { return TextStops(*value); };
    const bool shift = (ev.mods & kShift) != 0;
    const bool word = (ev.mods & ~kShift) == kCtrl;
    if (ev.type == InputEvent::Type::Text) {
      if (!read_only) Insert(ev.text);
    } else if (is(ev, "Backspace")) {
      if (!read_only && !EraseSelection() && caret > 0) Erase(PrevBoundary(*value, caret), caret);
    } else if (is(ev, "Delete")) {
      if (!read_only && !EraseSelection() && caret < value->size()) Erase(caret, NextBoundary(*value, caret));
    } else if (ev.key == "ArrowLeft" && (is(ev, "ArrowLeft") || word)) {
      TextRange r = Selected();
      if (word) Move(hooks.masked ? 0 : stops_now().PrevWord(caret), shift);
      else if (!shift && !r.empty()) Move(r.start, false);
      else Move(stops_now().Prev(caret), shift);
    } else if (ev.key == "ArrowRight" && (is(ev, "ArrowRight") || word)) {
      TextRange r = Selected();
      if (word) Move(hooks.masked ? value->size() : stops_now().NextWord(caret), shift);
      else if (!shift && !r.empty()) Move(r.end, false);
      else Move(stops_now().Next(caret), shift);
    } else if (is(ev, "Home")) {
      Move(0, shift);
    } else if (is(ev, "End")) {
      Move(value->size(), shift);
    } else if (is(ev, "Enter")) {
      t.submitted = true;
    } else if (ev.key == "a" && ev.mods == kCtrl) {
      anchor = 0;
      caret = value->size();
    } else if (ev.key == "c" && ev.mods == kCtrl) {
      Copy();
    } else if (ev.key == "x" && ev.mods == kCtrl) {
      if (!read_only && Copy()) EraseSelection();
    } else if (!read_only && ((ev.key == "v" && ev.mods == kCtrl) || (ev.key == "Insert" && ev.mods == kShift))) {
      ui.RequestPaste(t.id);
    }
  }
};

}  // namespace

TextInputState TextInputBase(Ui& ui, std::string* value, const Style& style, bool disabled, bool read_only,
                             int max_length, const TextInputHooks& hooks) {
  TextInputState t;
  static_cast<ButtonState&>(t) = ButtonBase(ui, style, "textbox", disabled);
  if (hooks.key) ui.Current().takes_tab = true;
  size_t& caret = ui.State<size_t>("caret", value ? value->size() : 0);
  size_t& anchor = ui.State<size_t>("anchor", caret);
  if (!value) return t;
  auto settle = [&](size_t& at) { Settle(*value, at); };
  if (hooks.place_caret) anchor = caret = *hooks.place_caret;
  if (hooks.select_all) {
    anchor = 0;
    caret = value->size();
  }
  settle(caret);
  settle(anchor);
  if (!disabled && t.focused) {
    // A secret's change is told by its edits, not by a copy of its value.
    std::string before = hooks.secret ? std::string() : *value;
    const size_t size_before = value->size();
    auto forget = [&](std::string& s) {
      if (hooks.secret) explicit_bzero(s.data(), s.size());
    };
    LineEditor ed{ui, t, value, caret, anchor, hooks, read_only, max_length};
    for (const InputEvent& ev : ui.EditEvents(t)) {
      if (hooks.selection) *hooks.selection = ed.Selected();
      if (ev.type == InputEvent::Type::Key && hooks.key && hooks.key(ev)) continue;
      if (ev.type == InputEvent::Type::Text && hooks.text && hooks.text(ev)) continue;
      // A hook may have rewritten the text under the caret.
      settle(caret);
      settle(anchor);
      if (ev.type == InputEvent::Type::Key && ev.key == "Tab" && (ev.mods & ~kShift) == 0) {
        // Seen only because the hook takes Tab; unused, it moves the focus.
        ui.MoveFocus((ev.mods & kShift) != 0);
        continue;
      }
      ed.Apply(ev);
    }
    settle(caret);
    settle(anchor);
    if (auto pasted = ui.Pasted(t)) {
      if (!read_only && !(hooks.paste && hooks.paste(*pasted))) {
        std::string line = PastedLine(*pasted);
        ed.Insert(line);
        forget(line);
      }
      forget(*pasted);
    }
    if (hooks.secret) ui.WipeEnteredText(t);
    // A hook may have replaced a secret's text: its size tells most such.
    t.changed = hooks.secret ? ed.edited || value->size() != size_before : *value != before;
  }
  // A click is focus, not activation, for a text field.
  t.activated = false;
  settle(caret);  // a hook may have replaced the text
  settle(anchor);
  if (hooks.selection) *hooks.selection = TextRange{std::min(anchor, caret), std::max(anchor, caret)};
  t.caret = caret;
  t.anchor = anchor;
  t.value = value;
  t.masked = hooks.masked;
  if (hooks.masked) {
    std::string bullets;
    for (size_t i = 0, n = CodePoints(*value); i < n; ++i) bullets += "\u2022";
    ui.Current().value = std::move(bullets);
  } else {
    ui.Current().value = *value;
  }
  return t;
}

namespace {

// What the line shows of its input's value: the value itself or one
// bullet (three bytes) a character of it; offsets go across both ways.
struct LineMap {
  const std::string* value = nullptr;  // null: the line is something else
  bool masked = false;
  size_t ToShown(size_t at) const {
    return masked ? 3 * CodePoints(std::string_view(*value).substr(0, at)) : at;
  }
  size_t ToValue(size_t at) const {
    if (!masked) return std::min(at, value->size());
    size_t chars = at / 3, i = 0;
    while (i < value->size() && chars > 0) {
      i = NextBoundary(*value, i);
      --chars;
    }
    return i;
  }
};

LineMap MapOf(const TextInputState& st, const std::string& shown) {
  LineMap m;
  if (!st.value || st.value->empty()) return m;  // the placeholder shows
  if (st.masked ? shown.size() != 3 * CodePoints(*st.value) : shown != *st.value) return m;
  m.value = st.value;
  m.masked = st.masked;
  return m;
}

// The byte offset of `shown` nearest to x (logical pixels from the line's
// start), and that of the character under x.
struct LineHit {
  size_t nearest = 0, under = 0;
};
LineHit HitLine(TextEngine& text, const std::string& shown, const TextStyle& ts, float x) {
  LineHit h;
  std::shared_ptr<TextBlock> block = text.Layout(shown, {}, ts, kNone);
  PangoLayout* layout = block->layout();
  if (!layout) return h;
  int index = 0, trailing = 0;
  pango_layout_xy_to_index(layout, static_cast<int>(std::lround(x * PANGO_SCALE)), 0, &index, &trailing);
  // The layout may hold only the line's start (a very long line).
  const char* laid = pango_layout_get_text(layout);
  const size_t laid_size = std::strlen(laid);
  h.under = std::min(static_cast<size_t>(std::max(index, 0)), laid_size);
  h.nearest = h.under;
  if (trailing > 0 && h.under < laid_size) {
    h.nearest = static_cast<size_t>(g_utf8_offset_to_pointer(laid + h.under, trailing) - laid);
  }
  if (x < 0) h.nearest = h.under = 0;
  h.nearest = std::min(h.nearest, shown.size());
  h.under = std::min(h.under, shown.size());
  return h;
}

}  // namespace

Interaction TextInputLine(Ui& ui, const TextInputState& st, std::string shown, size_t caret_at, const TextStyle& ts,
                          std::optional<Color> caret) {
  const Style& in = ui.Current().style;
  const float left = in.border_width + in.padding.left;
  float view = st.bounds.w - in.padding.left - in.padding.right - 2 * in.border_width;
  float& scroll = ui.State<float>("scroll_x", 0);
  caret_at = std::min(caret_at, shown.size());
  // The pointer edits the caret and anchor the base keeps (the input is
  // still Current()), by where the characters were drawn last frame.
  const LineMap map = st.focused ? MapOf(st, shown) : LineMap{};
  // A drag runs from the press to the release; a host may hand the last
  // moves and the release over in one frame, so the frame that ends it
  // still follows the pointer.
  bool& dragging = ui.State<bool>("dragging", false);
  const bool was_dragging = dragging;
  dragging = st.pressed && map.value;
  size_t sel_a = caret_at, sel_c = caret_at;
  if (map.value) {
    sel_a = map.ToShown(st.anchor);
    sel_c = map.ToShown(st.caret);
    size_t& caret_state = ui.State<size_t>("caret", 0);
    size_t& anchor_state = ui.State<size_t>("anchor", 0);
    const size_t caret_was = caret_state, anchor_was = anchor_state;
    auto hit = [&](float px) { return HitLine(ui.text(), shown, ts, px - st.bounds.x - left + scroll); };
    const auto down = ui.pressed_at();
    const bool press = down && (st.pressed || st.clicked) && !st.bounds.Empty() &&
                       st.bounds.Contains(down->first, down->second);
    if (press) {
      caret_state = map.ToValue(hit(down->first).nearest);
      if (!(ui.press_mods() & kShift)) anchor_state = caret_state;
    } else if (st.pressed || was_dragging) {
      caret_state = map.ToValue(hit(ui.pointer_x()).nearest);
    }
    if (ui.DoubleClicked(st)) {
      if (map.masked) {
        anchor_state = 0;
        caret_state = map.value->size();
      } else {
        auto [from, to] = TextStops(*map.value).WordAround(hit(ui.pointer_x()).under);
        anchor_state = from;
        caret_state = to;
      }
    }
    if (caret_state != caret_was || anchor_state != anchor_was) {
      sel_a = map.ToShown(anchor_state);
      sel_c = caret_at = map.ToShown(caret_state);
      // The caller read the base's state before this: a frame more
      // settles what it reports.
      ui.RequestRedraw();
    }
  }
  float caret_x = 0, line_w = 0, line_h = 0, sel_x0 = 0, sel_x1 = 0;
  auto width_to = [&](size_t at) { return at == 0 ? 0.f : ui.text().Layout(shown.substr(0, at), {}, ts, kNone)->width(); };
  if (st.focused) {
    caret_x = width_to(caret_at);
    std::shared_ptr<TextBlock> whole = ui.text().Layout(shown, {}, ts, kNone);
    line_w = whole->width();
    line_h = whole->height();
    if (sel_a != sel_c) {
      sel_x0 = width_to(std::min(sel_a, sel_c));
      sel_x1 = width_to(std::max(sel_a, sel_c));
    }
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
  uint64_t key = 0;
  if (sel_x1 > sel_x0) {
    // Behind the glyphs: the element's draw hook runs before its text.
    const Color sc = ui.theme().selection;
    key = (static_cast<uint64_t>(sel_x0 * 64) << 32) ^ static_cast<uint64_t>(sel_x1 * 64) ^
          (uint64_t{sc.r} << 24 | uint64_t{sc.g} << 16 | uint64_t{sc.b} << 8 | sc.a);
    // The line's own height: a text box taller than its line (in a field
    // that stretches it) has the glyphs at its top.
    ui.Current().draw = [sel_x0, sel_x1, line_h, sc](Painter& pt, const Rect& rc) {
      pt.FillRect(Rect{rc.x + sel_x0, rc.y, sel_x1 - sel_x0, std::min(rc.h, line_h)}, Corners{}, sc);
    };
  }
  if (caret) {
    Color cc = *caret;
    key = key * 1000003 + static_cast<uint64_t>(caret_x * 64) + 1;
    ui.Current().draw_over = [caret_x, cc](Painter& pt, const Rect& rc) {
      float x = pt.Snap(rc.x + caret_x) + 0.5f;
      pt.StrokeLine(x, rc.y + 2, x, rc.bottom() - 2, 1, cc);
    };
  }
  if (key != 0) ui.Current().paint_key = key;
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

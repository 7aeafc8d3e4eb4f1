#include "app/desktop/internal/desktopkit/text_fields.h"

#include <algorithm>

#include "app/desktop/internal/desktopkit/field_look.h"
#include "app/desktop/internal/desktopkit/row_title.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/revorir/dialog.h"

namespace kivo::desktopkit {
namespace {

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

std::string Bullets(size_t n) {
  std::string b;
  for (size_t i = 0; i < n; ++i) b += "\u2022";
  return b;
}

bool CopyOrCut(const ui::InputEvent& e) { return (e.key == "c" || e.key == "x") && (e.mods & ui::kCtrl); }

// The end of a text field's frame: what the input did this frame, the
// focus taken on the first frame the field asks for it, the field's box
// closed.
FieldResult finishField(ui::Ui& ui, FieldResult r, const ui::TextInputState& st, bool auto_focus, bool& autofocused) {
  r.Changed = st.changed;
  r.Submitted = st.submitted;
  r.Cancelled = ui.KeyPressed(st, "Escape");
  if (auto_focus && !autofocused) ui.Focus(st.id);
  autofocused = autofocused || auto_focus;
  ui.Close();
  return r;
}

// A field that is one input in a column of its own: the text field, and
// the form field that keeps no secret. `value` null: the text is kept in
// the column ("value").
FieldResult inputField(const Kit& kit, ui::Ui& ui, std::string* value, const revorir::InputOptions& o,
                       bool auto_focus) {
  ui::Style col;
  col.min_width = 0;
  FieldResult r;
  r.Element = ui.Open(ui::Kind::Box, col);
  if (!value) value = &ui.State<std::string>("value");
  bool& autofocused = ui.State<bool>("desktopkit.autofocused", false);
  ui.Key("input");
  ui::TextInputState st = revorir::Input(kit.rv(), ui, value, o);
  r.Input = st;
  return finishField(ui, r, st, auto_focus, autofocused);
}

}  // namespace

std::string fldDigits(std::string_view text, int max) {
  std::string out;
  if (max <= 0) return out;
  size_t i = 0;
  while (i < text.size() && static_cast<int>(out.size()) < max) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= '0' && c <= '9') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // U+FF10..U+FF19, the full-width digits: EF BC 90..99.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBC) {
      unsigned char d = static_cast<unsigned char>(text[i + 2]);
      if (d >= 0x90 && d <= 0x99) {
        out += static_cast<char>('0' + (d - 0x90));
        i += 3;
        continue;
      }
    }
    // Skip the rest of this character.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

FieldResult TextField(const Kit& kit, ui::Ui& ui, const TextFieldProps& p) {
  revorir::InputOptions o;
  o.Label = p.Label;
  o.HideLabel = NamedByRow(p.Label);
  o.Placeholder = p.Placeholder;
  o.MaxLength = p.MaxLength;
  o.Password = p.Password;
  o.Disabled = p.Disabled;
  o.Error = p.Error;
  return inputField(kit, ui, p.Value, o, p.AutoFocus);
}

FieldResult FormField(const Kit& kit, ui::Ui& ui, const FormFieldProps& p) {
  if (!p.Value) Fatal("desktopkit: FormField requires Value");
  if (!p.Secret) {
    revorir::InputOptions o;
    o.Label = p.Label;
    o.HideLabel = NamedByRow(p.Label);
    o.Hint = p.Hint;
    o.Error = p.Error;
    o.Placeholder = p.Placeholder;
    o.Disabled = p.Disabled;
    return inputField(kit, ui, p.Value, o, p.AutoFocus);
  }
  fldPal pal = FieldPalette(kit);
  ui::Style col;
  col.gap = revorir::Number("input-field-gap");
  col.min_width = 0;
  FieldResult r;
  r.Element = ui.Open(ui::Kind::Box, col);
  // Focus once, on the field's first frame (the flag lives on the column).
  bool& autofocused = ui.State<bool>("desktopkit.autofocused", false);
  ui.Key("label");
  kit.rv().Text(ui, p.Label, "body-medium");

  ui.Key("control");
  ui::Interaction control = ui.Open(ui::Kind::Box, fldRow(pal, 0, 0));
  int control_index = ui.CurrentIndex();
  bool& revealed = ui.State<bool>("desktopkit.revealed", false);
  bool masked = !revealed;

  ui::TextInputHooks hooks;
  hooks.masked = masked;
  hooks.secret = true;
  // Nothing to copy or cut out of a masked field.
  if (masked) hooks.key = [](const ui::InputEvent& e) { return CopyOrCut(e); };
  ui::Style in;
  ui.Key("input");
  ui::TextInputState st = ui::TextInputBase(ui, p.Value, in, p.Disabled, false, 0, hooks);
  {
    ui::Element& e = ui.Current();
    fldBareInput(e, pal);
    e.label = p.Label;
    e.invalid = !p.Error.empty();
    e.focus_ring = false;
  }
  r.Input = st;
  // The text the field shows: bullets while masked, the placeholder when
  // empty, and a caret while focused.
  ui::TextStyle ts;
  revorir::dressType(ts, "body-regular");
  ts.single_line = true;
  ts.color = p.Disabled ? kit.Color("input-disabled-text") : pal.fg;
  bool empty = p.Value->empty();
  std::string shown = masked ? Bullets(CodePoints(*p.Value)) : *p.Value;
  size_t caret_at = 0;
  if (!empty) {
    std::string_view before(*p.Value);
    before = before.substr(0, st.caret);
    caret_at = masked ? Bullets(CodePoints(before)).size() : before.size();
  }
  if (empty) ts.color = pal.hint;
  std::optional<ui::Color> caret;
  if (st.focused && !p.Disabled) caret = pal.fg;
  ui::TextInputLine(ui, st, empty ? p.Placeholder : shown, caret_at, ts, caret);
  ui.Close();  // input

  ui::Style rv;
  rv.width = rv.height = 26;
  rv.radius = ui::Corners::All(6);
  rv.shrink = 0;
  rv.align_items = ui::Align::Center;
  rv.justify = ui::Align::Center;
  ui.Key("reveal");
  ui::ButtonState b = ui::ButtonBase(ui, rv, "button", p.Disabled);
  {
    ui::Element& e = ui.Current();
    const std::string& label = masked ? p.RevealLabel : p.HideLabel;
    e.label = label;
    e.tooltip = label;
    if (b.hovered && !p.Disabled) e.style.background = pal.hover;
  }
  ui.Key("icon");
  kit.Icon(ui, masked ? "lock" : "unlock", 16, pal.fg2);
  ui.Close();
  if (b.activated) revealed = !revealed;
  ui.Close();  // control
  fldStyle(kit, ui.ElementAt(control_index), control.hovered, st.focused, !p.Error.empty(), p.Disabled, pal);

  if (!p.Error.empty()) {
    ui.Key("error");
    kit.Text(ui, p.Error, {.Role = TextCaption, .Tone = ToneError});
    ui.Current().role = "alert";
  } else if (!p.Hint.empty()) {
    ui.Key("hint");
    kit.Text(ui, p.Hint, {.Role = TextCaption, .Tone = ToneSecondary});
  }
  // The input's error message or description is the text below it.
  for (int i = control_index; i <= ui.CurrentIndex(); ++i) {
    ui::Element& e = ui.ElementAt(i);
    if (e.id == st.id) e.description = !p.Error.empty() ? p.Error : p.Hint;
  }
  return finishField(ui, r, st, p.AutoFocus, autofocused);
}

FieldResult CodeField(const Kit& kit, ui::Ui& ui, const CodeFieldProps& p) {
  fldPal pal = FieldPalette(kit);
  std::string scratch;
  std::string* value = p.Value ? p.Value : &scratch;
  int len = p.Length > 0 ? p.Length : 1;
  *value = fldDigits(*value, len);

  ui::Style col;
  col.gap = 8;
  FieldResult r;
  r.Element = ui.Open(ui::Kind::Box, col);
  bool& autofocused = ui.State<bool>("desktopkit.autofocused", false);
  ui::Style stack;
  stack.align_items = ui::Align::Start;
  ui.Key("stack");
  ui.Open(ui::Kind::Box, stack);
  // The box the caret sits in, as the code stood before this frame's typing.
  int cursor = std::min(static_cast<int>(value->size()), len - 1);

  ui::TextInputHooks hooks;
  hooks.paste = [value, len](const std::string& text) {
    *value = fldDigits(text, len);
    return true;
  };
  ui::Style in;
  in.absolute = true;
  in.left = in.top = in.right = in.bottom = 0;
  in.z = 1;
  ui.Key("input");
  ui::TextInputState st = ui::TextInputBase(ui, value, in, p.Disabled, false, 0, hooks);
  ui.Current().label = p.Label;
  ui.Current().focus_ring = false;
  ui.Close();
  r.Input = st;

  ui::Style boxes;
  boxes.axis = ui::Axis::Row;
  boxes.align_items = ui::Align::Center;
  boxes.gap = 6;
  ui.Key("boxes");
  ui.Open(ui::Kind::Box, boxes);
  fldPal boxpal = pal;
  boxpal.radius = 8;
  // Only digits show, even in the frame in which something else was typed.
  std::string shown = fldDigits(*value, len);
  for (int i = 0; i < len; ++i) {
    if (len % 2 == 0 && i == len / 2 && i > 0) {
      ui::Style sep;
      sep.width = 10;
      sep.height = 2;
      sep.radius = ui::Corners::All(1);
      sep.background = pal.hint;
      sep.margin = ui::Edges::XY(4, 0);
      parts::Decoration(ui, "sep", sep);
    }
    ui::Style box;
    box.axis = ui::Axis::Row;
    box.width = 40;
    box.height = 48;
    box.align_items = ui::Align::Center;
    box.justify = ui::Align::Center;
    box.shrink = 0;
    ui.Key(std::to_string(i));
    ui.Open(ui::Kind::Box, box);
    ui::Element& e = ui.Current();
    e.role = "presentation";
    fldStyle(kit, e, false, i == cursor && st.focused, p.Invalid, p.Disabled, boxpal);
    ui::Color ink = p.Invalid ? pal.danger : pal.fg;
    if (p.Disabled) ink = kit.Color("input-disabled-text");
    if (i < static_cast<int>(shown.size())) {
      ui::TextStyle ts;
      revorir::dressType(ts, "body-regular");
      ts.size = 22;
      ts.line_height = 0;
      ts.weight = 700;
      ts.color = ink;
      ui.Key("digit");
      ui.Text(shown.substr(static_cast<size_t>(i), 1), ts);
    } else if (i == cursor && st.focused && !p.Disabled) {
      ui::Style caret;
      caret.width = 1.5f;
      caret.height = 22;
      caret.background = pal.accent;
      ui.Key("caret");
      ui.Open(ui::Kind::Box, caret);
      ui.Close();
    }
    ui.Close();
  }
  ui.Close();  // boxes
  ui.Close();  // stack
  // What was typed beyond the digits and the length goes at the frame's end.
  std::string kept = fldDigits(*value, len);
  if (kept != *value) *value = kept;
  r.Changed = st.changed;
  r.Submitted = st.submitted;
  if (p.AutoFocus && !autofocused) ui.Focus(st.id);
  autofocused = autofocused || p.AutoFocus;
  ui.Close();
  return r;
}

}  // namespace kivo::desktopkit

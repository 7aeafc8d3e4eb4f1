/*
 * Builds a modal dialog and a labelled text input as nested elements, one pass per frame. Key
 * names the element about to be built, Open starts it, Current() adjusts it and Close ends it, so
 * the calls have to stay in that order and in pairs. The caller owns the lasting values: Dialog
 * clears the flag behind Open, and Input hands the string behind value to the text editor. What
 * must survive between frames inside the dialog, such as the entrance animation and the one-time
 * focus, sits in ui state and animation channels. Sizes, colours and type styles come from the
 * kit's strict lookups, which stop the program on an unknown name.
 */
#include "app/desktop/revorir/dialog.h"

#include <cmath>

namespace kivo::revorir {

ui::Interaction Dialog(const Kit& kit, ui::Ui& ui, const DialogOptions& o) {
  if (!o.Open) Fatal("revorir: Dialog requires Open");
  float w = ui.width(), h = ui.height();
  // The cap leaves 16 px on both sides of the centred panel: a 400 px window with no Width gives
  // min(480, 368) = 368, while 600 in a 1200 px window stays 600.
  float width = std::min(o.Width > 0 ? o.Width : 480.f, w - 32);
  ui::Interaction panel_in;
  // Leaving before the first Open keeps the Open and Close calls balanced and builds nothing while
  // closed.
  if (!*o.Open) return panel_in;
  float ms = std::floor(Number("dialog-ms"));
  ui::CubicBezier ease(0.32, 0.72, 0, 1);
  ui::Style overlay;
  overlay.absolute = true;
  overlay.left = overlay.top = overlay.right = overlay.bottom = 0;
  overlay.z = 200;
  overlay.background = kit.Color("dialog-backdrop");
  overlay.align_items = ui::Align::Center;
  overlay.justify = ui::Align::Center;
  if (!ui.reduced_motion()) overlay.exit = ui::ExitTransition{ms, 0, 1};
  ui.Key("revorir.dialog");
  ui::Interaction backdrop = ui.Open(ui::Kind::Box, overlay);
  ui.Current().hit = true;  // the window below takes no pointer while a dialog is up
  double t = 1;
  {
    bool& shown = ui.State<bool>("shown", false);
    // The channel is put at 0 once, so the animation below runs from 0 to 1. Doing it on each
    // frame would hold the entrance at its start.
    if (!shown) {
      ui.JumpChannel("enter", 0);
      shown = true;
    }
    t = ui.Animate("enter", 1, ms, ease, true);
    if (ui.reduced_motion()) t = 1;
    // The backdrop fades in with the panel: at t = 0.5 it has half of its token's strength, at t =
    // 1 all of it.
    ui.Current().style.background = overlay.background.AtPercent(100 * t);
  }
  ui::Style panel;
  panel.width = width;
  panel.max_height = h - 32;
  panel.padding = ui::Edges::All(Number("dialog-padding"));
  panel.gap = Number("dialog-header-body-gap");
  panel.radius = ui::Corners::All(Number("dialog-radius"));
  panel.background = kit.Color("background-dialog");
  panel.align_items = ui::Align::Stretch;
  kit.shadows(panel, "xs");
  panel.opacity = static_cast<float>(t);
  // The panel grows from 85% to full size along with its opacity: t = 0.5 gives a scale of 0.925.
  panel.transform.scale = static_cast<float>(0.85 + 0.15 * t);
  ui.Key("panel");
  panel_in = ui.Open(ui::Kind::Box, panel);
  {
    ui::Element& e = ui.Current();
    e.role = "dialog";
    e.label = o.Title;
    e.description = o.Description;
    // The panel takes the pointer itself, so a click on it does not count as a click on the
    // backdrop that would close the dialog.
    e.hit = true;
    e.focus_ring = false;
    // Focus moves to the panel once. Without the flag each frame would pull it back from a field
    // inside Content.
    bool& focused = ui.State<bool>("autofocus", false);
    if (!focused) {
      ui.Focus(e.id);
      focused = true;
    }
  }
  ui::Style heading;
  heading.gap = 4;
  heading.align_items = ui::Align::Stretch;
  ui.Key("heading");
  ui.Open(ui::Kind::Box, heading);
  ui.Key("title");
  kit.Text(ui, o.Title, "title-2-medium");
  ui.Current().role = "heading";
  if (!o.Description.empty()) {
    ui.Key("description");
    kit.Text(ui, o.Description, "body-regular");
    // Text leaves its element current in text-primary, so the quieter colour has to be set right
    // after the call.
    ui.Current().text_style.color = kit.Color("text-secondary");
  }
  ui.Close();
  // Content runs while the panel is still open, so what it builds lands inside the panel, below
  // the heading. It must close whatever it opens.
  if (o.Content) o.Content(ui);
  ui.Close();  // panel
  ui.Close();  // overlay
  // The clear comes after this frame's panel has been built, so a redraw is requested for a frame
  // that sees the flag false and leaves the dialog out.
  if (backdrop.clicked || ui.Shortcut("Escape")) {
    *o.Open = false;
    ui.RequestRedraw();
  }
  return panel_in;
}

ui::TextInputState Input(const Kit& kit, ui::Ui& ui, std::string* value, const InputOptions& o) {
  if (!value) Fatal("revorir: Input requires Value");
  // An empty Size means "medium"; a size without an "input/<size>" geometry stops the program.
  const Metrics& m = Geometry("input", o.Size.empty() ? "medium" : o.Size);
  ui::Style col;
  col.min_width = 0;
  col.gap = Number("input-field-gap");
  col.align_items = ui::Align::Stretch;
  ui.Open(ui::Kind::Box, col);
  bool label_row = !o.Label.empty() && !o.HideLabel;
  if (label_row) {
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.gap = 2;
    ui.Key("label-row");
    ui.Open(ui::Kind::Box, row);
    ui.Key("label");
    kit.Text(ui, o.Label, "body-medium");
    if (o.Required) {
      ui.Key("required");
      kit.Text(ui, "*", "body-medium");
      ui.Current().text_style.color = kit.Color("text-error-primary");
      ui.Current().role = "presentation";
    }
    ui.Close();
  }
  bool error = !o.Error.empty();
  ui::Style ed;
  ed.axis = ui::Axis::Row;
  ed.align_items = ui::Align::Center;
  ed.height = m.Height;
  ed.padding = ui::Edges{0, m.PaddingX, 0, Number("input-inner-start") + m.PaddingX};
  ed.radius = ui::Corners::All(m.Radius);
  ed.min_width = 0;
  ed.clip = true;
  ui.Key("editor");
  // A password's text stays in the field: its accessible value (and so the
  // element dump) is bullets.
  ui::TextInputState st = ui::TextInputBase(ui, value, ed, o.Disabled, o.ReadOnly, o.MaxLength,
                                            ui::TextInputHooks{.masked = o.Password, .secret = o.Password});
  // The editor box is still open here, which is why Current() is the editor; it is closed after
  // the text line has been added.
  ui::Element& e = ui.Current();
  // HideLabel removes only the visible row: Label still names the editor for accessibility, and
  // Placeholder stands in when Label is empty.
  e.label = !o.Label.empty() ? o.Label : o.Placeholder;
  e.invalid = error;
  e.focus_ring = false;
  if (o.Required) e.description = "Required.";
  // An error outranks the disabled look, and both outrank focus. The same order holds for the
  // placeholder colour.
  const char* bg = error ? "background-tertiary-error" : o.Disabled ? "input-disabled-background" : "background-tertiary-default";
  const char* ph = error ? "text-error-placeholder" : o.Disabled ? "input-disabled-text" : st.focused ? "text-primary" : "text-tertiary";
  e.style.background = kit.Color(bg);
  if (!error && !o.Disabled) {
    if (st.focused) {
      e.style.shadows = {ui::Shadow{0, 0, 0, 2, kit.Color("border-button-active"), true}};
    } else if (st.hovered) {
      e.style.shadows = {ui::Shadow{0, 0, 0, 2, kit.Color("border-button-hover"), true}};
    }
  }
  ui::TextStyle ts;
  dressType(ts, "body-regular");
  ts.single_line = true;
  ui::Color text_color = kit.Color(o.Disabled ? "input-disabled-text" : "text-primary");
  // A password's line is its bullets, never a copy of its text.
  std::string shown = o.Password ? std::string() : *value;
  if (o.Password) {
    size_t n = 0;
    // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "秘密" is six bytes but n =
    // 2, so two bullets are shown.
    for (unsigned char ch : *value) n += (ch & 0xC0) != 0x80;
    shown.clear();
    for (size_t i = 0; i < n; ++i) shown += "•";
  }
  bool placeholder = value->empty();
  ts.color = placeholder ? kit.Color(ph) : text_color;
  size_t caret_at = 0;
  if (!placeholder) {
    // Bullets are three bytes each: count the characters before the caret.
    size_t n = 0;
    // The caret is a byte offset into the value and has to become one into the bullets: with "ab"
    // and the caret at 1, n = 1 and caret_at = 3.
    for (size_t i = 0; i < st.caret; ++i) n += (static_cast<unsigned char>((*value)[i]) & 0xC0) != 0x80;
    caret_at = o.Password ? n * std::string_view("•").size() : st.caret;
  }
  std::optional<ui::Color> caret;
  // A disabled or read-only field passes no caret colour, even when it has focus.
  if (st.focused && !o.Disabled && !o.ReadOnly) caret = text_color;
  ui::TextInputLine(ui, st, placeholder ? o.Placeholder : shown, caret_at, ts, caret);
  ui.Close();  // editor
  // The error takes the place of the hint, so at most one of the two lines appears under the
  // editor.
  if (!o.Hint.empty() && !error) {
    ui.Key("description");
    kit.Text(ui, o.Hint, "caption-1-medium", ui::Style{.padding = ui::Edges{Number("input-hint-padding-top"), 0, 0, 0}});
    ui.Current().text_style.color = kit.Color("text-secondary");
  }
  if (error) {
    ui.Key("error");
    kit.Text(ui, o.Error, "caption-1-medium", ui::Style{.padding = ui::Edges{Number("input-hint-padding-top"), 0, 0, 0}});
    ui.Current().text_style.color = kit.Color("text-error-primary");
    ui.Current().role = "alert";
  }
  ui.Close();  // column
  return st;
}

}  // namespace kivo::revorir

#include "app/desktop/revorir/select.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace kivo::revorir {
namespace {

struct selectPointer {
  float X = 0, Y = 0;
  bool Hovered = false;
};

// What the popup needs of the trigger built this frame.
struct selectTriggerState {
  ui::ButtonState Button;
  bool* Open = nullptr;
  bool* Autofocus = nullptr;  // the list has had its first focus
  bool WasOpen = false;       // the list stood last frame
  ui::TextStyle Type;         // the value's type, shared by the rows
};

// The trigger's look: its background and border follow hover and
// disabled; a shadow while enabled.
void selectTriggerLook(const Kit& kit, ui::Element& e, const SelectOptions& o, const Metrics& m, bool hovered) {
  e.label = o.Label;
  e.invalid = !o.Error.empty();
  e.style.background = kit.Color(o.Disabled ? "background-primary-disabled"
                                 : hovered ? "background-primary-hover"
                                           : "background-primary-default");
  e.style.border_width = m.BorderWidth;
  e.style.border_color = kit.Color(hovered ? "border-button-hover" : "border-button-default");
  e.focus_ring_color = kit.Color("border-focus-ring");
  e.focus_ring_offset = 2;
  if (!o.Disabled) kit.shadows(e.style, "xs");
}

// The column of label, trigger (the chosen label and a turning chevron),
// hint and error; opens and closes the list from the trigger's keys.
selectTriggerState selectTrigger(const Kit& kit, ui::Ui& ui, const SelectOptions& o, const Metrics& m, bool small) {
  const char* type = small ? "body-2-medium" : "body-medium";
  ui::Style col;
  col.min_width = 0;
  col.gap = Number("select-popup-gap");
  col.align_items = ui::Align::Stretch;
  ui.Open(ui::Kind::Box, col);
  if (!o.Label.empty() && !o.HideLabel) {
    ui.Key("label");
    kit.Text(ui, o.Label, "body-medium");
  }
  ui::Style ts;
  ts.axis = ui::Axis::Row;
  ts.align_items = ui::Align::Center;
  ts.height = m.Height;
  ts.padding = ui::Edges::XY(m.PaddingX, m.PaddingY);
  ts.radius = ui::Corners::All(m.Radius);
  ts.gap = m.Gap;
  ts.min_width = 0;
  ui.Key("select");
  selectTriggerState t;
  t.Button = ui::ButtonBase(ui, ts, "combobox", o.Disabled);
  const ui::ButtonState& b = t.Button;
  bool& own_open = ui.State<bool>("revorir-select-open", false);
  t.Autofocus = &ui.State<bool>("revorir-select-autofocus", false);
  bool* open = o.Open ? o.Open : &own_open;
  t.Open = open;
  t.WasOpen = *open && *t.Autofocus;
  if (o.Disabled) {
    *open = false;
  } else {
    if (b.activated) *open = !*open;
    if (!*open && (ui.KeyPressed(b, "ArrowDown") || ui.KeyPressed(b, "ArrowUp"))) *open = true;
  }
  selectTriggerLook(kit, ui.Current(), o, m, b.hovered && !o.Disabled);
  std::string shown = o.Placeholder;
  for (const SelectItem& it : o.Items) {
    if (it.Value == *o.Value) {
      shown = it.Label;
      break;
    }
  }
  ui.Current().value = shown;
  ui::TextStyle& tstyle = t.Type;
  dressType(tstyle, type);
  tstyle.color = kit.Color(o.Disabled ? "text-tertiary" : "text-primary");
  tstyle.single_line = true;
  ui::Style grow;
  grow.grow = 1;
  grow.min_width = 0;
  ui.Key("value");
  ui.Text(shown, tstyle, grow);
  ui.Key("chevron");
  ui.AddIcon(IconSVG("chevron-down"), m.IconSize, kit.Color("text-secondary"));
  double rot = ui.Animate("rotate", *open ? 180 : 0, std::floor(Number("select-chevron-ms")), Easing("select-chevron"));
  ui.Current().style.transform.rotate = static_cast<float>(rot);
  ui.Close();  // trigger
  if (!o.Hint.empty()) {
    ui.Key("description");
    kit.Text(ui, o.Hint, "caption-1-medium");
    ui.Current().text_style.color = kit.Color("text-secondary");
  }
  if (!o.Error.empty()) {
    ui.Key("error");
    kit.Text(ui, o.Error, "caption-1-medium");
    ui.Current().text_style.color = kit.Color("text-error-primary");
  }
  ui.Close();  // column
  return t;
}

// Opens the popup's panel under the trigger in the overlay layer; it fades
// and scales in from its first frame.
void selectOpenPanel(const Kit& kit, ui::Ui& ui, const SelectOptions& o, const ui::ButtonState& b) {
  float ww = ui.width(), wh = ui.height();
  ui::Style panel;
  panel.absolute = true;
  panel.left = b.bounds.x;
  panel.top = b.bounds.bottom() + Number("select-popup-offset");
  panel.width = std::min(Number("select-popup-width"), ww - 32);
  panel.max_height = std::max(wh - 32, 32.f);
  panel.padding = ui::Edges::All(Number("select-popup-padding"));
  panel.gap = Number("select-popup-gap");
  panel.radius = ui::Corners::All(Number("select-popup-radius"));
  panel.border_width = 1;
  panel.border_color = kit.Color("border-button-default");
  panel.background = kit.Color("background-popover");
  panel.align_items = ui::Align::Stretch;
  // Above the layers of dialogs and sheets (200): a select inside one opens
  // its list over the dialog, not under its backdrop, where a click on a
  // choice would land on the backdrop and close the dialog.
  panel.z = 250;
  panel.transform.origin_y = 0;
  kit.shadows(panel, "dropdown");
  ui.OpenLayer();
  ui.Key("revorir-select-popup:" + std::to_string(b.id));
  ui.Open(ui::Kind::Box, panel);
  ui.Current().role = "listbox";
  ui.Current().label = o.Label;
  ui.Current().hit = true;
  double t = ui.Animate("popover", 1, std::floor(Number("popover-ms")), Easing("popover"), true);
  {
    bool& shown_once = ui.State<bool>("shown", false);
    if (!shown_once) {
      shown_once = true;
      ui.JumpChannel("popover", 0);
      t = 0;
      ui.RequestRedraw();
    }
  }
  ui.Current().style.opacity = static_cast<float>(t);
  ui.Current().style.transform.scale = static_cast<float>(0.95 + 0.05 * t);
}

// What the rows saw this frame.
struct selectRowsResult {
  std::vector<uint64_t> Ids;
  int Focused = -1, Move = 0;
  std::string Chosen;
  bool Picked = false;
  bool Held = false;  // the pointer went down on a row and is still down
};

// One option row: the pointer moving onto it focuses it; arrows move the
// focus from it; activation picks it.
void selectRow(const Kit& kit, ui::Ui& ui, const SelectOptions& o, size_t i, bool small, const ui::TextStyle& type,
               selectRowsResult& r) {
  const SelectItem& it = o.Items[i];
  ui::Style row;
  if (small) {
    row.padding = ui::Edges::XY(Number("select-popup-row-padding-sm-x"), Number("select-popup-row-padding-sm-y"));
  } else {
    row.padding = ui::Edges::All(Number("select-popup-row-padding"));
  }
  row.radius = ui::Corners::All(Number("select-popup-row-radius"));
  row.axis = ui::Axis::Row;
  row.justify = ui::Align::Start;
  row.min_width = 0;
  ui.Key(it.Value);
  ui::ButtonState rb = ui::ButtonBase(ui, row, "option", it.Disabled);
  r.Ids[i] = rb.id;
  ui::Element& re = ui.Current();
  re.label = it.Label;
  re.checked = it.Value == *o.Value;
  re.focusable = false;  // not a tab stop; arrows move between rows
  re.focus_ring = false;
  if (rb.focused) r.Focused = static_cast<int>(i);
  if (rb.pressed) r.Held = true;
  if (rb.focused && ui.KeyPressed(rb, "ArrowDown")) r.Move = 1;
  if (rb.focused && ui.KeyPressed(rb, "ArrowUp")) r.Move = -1;
  selectPointer& sp = ui.State<selectPointer>("revorir-select-pointer");
  bool moved = sp.X != ui.pointer_x() || sp.Y != ui.pointer_y();
  if (rb.hovered && (!sp.Hovered || moved) && !it.Disabled) ui.Focus(rb.id);
  sp = selectPointer{ui.pointer_x(), ui.pointer_y(), rb.hovered};
  if (rb.focused || rb.hovered || re.checked) re.style.background = kit.Color("dropdown-item-hover-background");
  if (rb.activated && !it.Disabled) {
    r.Chosen = it.Value;
    r.Picked = true;
  }
  ui::TextStyle lt = type;
  lt.color = kit.Color(it.Disabled ? "text-disabled" : "text-primary");
  ui.Key(it.Value);
  ui.Text(it.Label, lt);
  ui.Close();
}

// The open list in its panel, and what its keys and picks do: the first
// frame focuses the chosen (else the first enabled) row; focus leaving
// the list, Escape or a pick closes it.
void selectPopup(const Kit& kit, ui::Ui& ui, const SelectOptions& o, selectTriggerState& t, bool small) {
  const ui::ButtonState& b = t.Button;
  bool* open = t.Open;
  bool& autofocus = *t.Autofocus;
  selectOpenPanel(kit, ui, o, b);
  ui::Style sc;
  sc.max_height = Number("select-popup-max-height");
  sc.align_items = ui::Align::Stretch;
  ui.Key("options");
  ui.Open(ui::Kind::Scroll, sc);
  ui::Style rows;
  rows.gap = Number("select-popup-gap");
  rows.align_items = ui::Align::Stretch;
  ui.Key("rows");
  ui.Open(ui::Kind::Box, rows);
  int initial = -1;
  for (size_t i = 0; i < o.Items.size(); ++i) {
    if (o.Items[i].Disabled) continue;
    if (initial < 0 || o.Items[i].Value == *o.Value) initial = static_cast<int>(i);
  }
  selectRowsResult r;
  r.Ids.resize(o.Items.size());
  for (size_t i = 0; i < o.Items.size(); ++i) selectRow(kit, ui, o, i, small, t.Type, r);
  ui.Close();  // rows
  ui.Close();  // options
  ui.Close();  // panel
  ui.CloseLayer();
  if (!autofocus) {
    // Just opened: the chosen row, else the first enabled one.
    autofocus = true;
    if (initial >= 0) ui.Focus(r.Ids[static_cast<size_t>(initial)]);
  } else if (r.Focused < 0 && !r.Picked && !r.Held) {
    // (A press on a row, which takes no focus, is no leaving: a hand's
    // click lets go a frame or more later, and the release picks it.)
    uint64_t f = ui.focused();
    bool in_list = std::find(r.Ids.begin(), r.Ids.end(), f) != r.Ids.end();
    if (!in_list) *open = false;  // focus left the list
  }
  if (r.Focused >= 0 && r.Move != 0) {
    for (int j = r.Focused + r.Move; j >= 0 && j < static_cast<int>(o.Items.size()); j += r.Move) {
      if (!o.Items[static_cast<size_t>(j)].Disabled) {
        ui.Focus(r.Ids[static_cast<size_t>(j)]);
        break;
      }
    }
  }
  if (ui.Shortcut("Escape")) {
    *open = false;
    ui.Focus(b.id);
  }
  if (r.Picked) {
    *o.Value = r.Chosen;
    *open = false;
    ui.Focus(b.id);
  }
}

}  // namespace

ui::ButtonState Select(const Kit& kit, ui::Ui& ui, const SelectOptions& o) {
  if (!o.Value) Fatal("revorir: Select requires Value");
  std::string size = o.Size.empty() || o.Size == "medium" ? "md" : o.Size == "small" ? "sm" : o.Size;
  const Metrics& m = Geometry("select", size);
  bool small = size == "sm";
  selectTriggerState t = selectTrigger(kit, ui, o, m, small);
  if (!*t.Open || !t.WasOpen) *t.Autofocus = false;
  if (*t.Open && !t.Button.bounds.Empty()) selectPopup(kit, ui, o, t, small);
  return t.Button;
}

}  // namespace kivo::revorir

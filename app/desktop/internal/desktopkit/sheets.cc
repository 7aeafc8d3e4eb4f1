#include "app/desktop/internal/desktopkit/sheets.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/tooltips.h"

namespace kivo::desktopkit {

namespace {

struct sheetPresentation {
  bool initialized = false;  // the channels were set to 0 once
  bool present = false;      // on screen, including while it animates out
};

// The alert's open flag and busy state as the previous frame left them,
// and whether this opening has given its focus target the focus.
struct alertMemo {
  bool open = false;
  bool busy = false;
  bool focused = false;
};

// A 0 x 0 box where the caller builds the modal; it carries the modal's
// state, and its id names the modal's overlay in the window's layer.
uint64_t Anchor(ui::Ui& ui) {
  ui::Style s;
  s.absolute = true;
  s.width = s.height = 0;
  ui.Open(ui::Kind::Box, s);
  ui.Current().role = "presentation";
  return ui.Current().id;
}

// A full-window box in the overlay layer holding one modal; it takes no
// pointer itself.
void OpenHost(ui::Ui& ui, const char* what, uint64_t anchor) {
  ui.OpenLayer();
  ui::Style host;
  host.absolute = true;
  host.left = host.top = host.right = host.bottom = 0;
  host.z = 200;
  ui.Key(fmt::format("desktopkit.{}.{:x}", what, anchor));
  ui.Open(ui::Kind::Box, host);
  ui.Current().pass_through = true;
}

void CloseHost(ui::Ui& ui) {
  ui.Close();
  ui.CloseLayer();
}

}  // namespace

float sheetWidth(int size) {
  switch (size) {
    case SheetMedium:
      return 576;
    case SheetNarrow:
      return 440;
    default:
      return 760;
  }
}

bool Sheet(const Kit& kit, ui::Ui& ui, const std::function<void()>& content, const SheetProps& p) {
  bool never = false;
  bool& open = p.Open ? *p.Open : never;

  uint64_t anchor = Anchor(ui);
  sheetPresentation& st = ui.State<sheetPresentation>("sheet-presentation");
  if (!st.initialized) {
    ui.JumpChannel("sheet-visibility", 0);
    ui.JumpChannel("sheet-backdrop", 0);
    st.initialized = true;
  }
  double target = open ? 1 : 0;
  if (open) st.present = true;
  double ms = revorir::Number("dialog-ms");
  double v = ui.Animate("sheet-visibility", target, ms, kEaseDrawer);
  double b = ui.Animate("sheet-backdrop", target, ms, kEasePopup);
  ui.Close();  // anchor
  if (st.present && !open && v == 0 && b == 0) {
    st.present = false;
    if (p.OnClosed) p.OnClosed();
    ui.RequestRedraw();
  }
  if (!st.present) return false;

  OpenHost(ui, "sheet", anchor);
  float w = ui.width(), h = ui.height();
  ui::Style overlay;
  overlay.absolute = true;
  overlay.left = overlay.top = overlay.right = overlay.bottom = 0;
  overlay.align_items = ui::Align::Center;
  overlay.justify = ui::Align::Center;
  ui.Key("sheet-overlay");
  ui.Open(ui::Kind::Box, overlay);
  ui.Current().role = "dialog";
  ui.Current().label = p.Title;

  ui::Style scrim;
  scrim.absolute = true;
  scrim.left = scrim.top = scrim.right = scrim.bottom = 0;
  scrim.background = kit.scrim();
  scrim.opacity = static_cast<float>(b);
  ui.Key("sheet-backdrop");
  ui::Interaction backdrop = ui.Open(ui::Kind::Box, scrim);
  ui.Current().hit = true;  // the window below takes no pointer while a sheet is up
  ui.Close();

  ui::Style panel;
  panel.width = sheetWidth(p.Size);
  panel.max_width = std::max(0.f, w - 32);
  panel.max_height = std::max(0.f, h - 32);
  panel.padding = ui::Edges::All(revorir::Number("dialog-padding"));
  panel.gap = revorir::Number("dialog-header-body-gap");
  panel.radius = ui::Corners::All(revorir::Number("dialog-radius"));
  panel.background = kit.Color("background-full");
  panel.align_items = ui::Align::Stretch;
  panel.layout_motion = ui::LayoutMotion{static_cast<float>(ms)};
  panel.transform.scale = static_cast<float>(0.85 + 0.15 * v);
  panel.opacity = static_cast<float>(v);
  panel.blur = static_cast<float>((1 - v) * 4);
  ui.Key("sheet-panel");
  ui.Open(ui::Kind::Box, panel);
  {
    ui::Element& e = ui.Current();
    kit.shadowed(e, "xs");
    e.label = p.Title;
    e.hit = true;
    e.focus_ring = false;
    bool& focused = ui.State<bool>("autofocus", false);
    if (!focused) {
      ui.Focus(e.id);
      focused = true;
    }
  }
  if (!p.Title.empty() || p.HeadingAccessory) {
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.gap = 14;
    row.align_items = ui::Align::Center;
    ui.Key("heading");
    ui.Open(ui::Kind::Box, row);
    if (!p.Title.empty()) {
      ui.Key("title");
      kit.rv().Text(ui, p.Title, "title-2-medium");
      ui.Current().role = "heading";
    }
    if (p.HeadingAccessory) p.HeadingAccessory();
    ui.Close();
  }
  ui::Style body;
  body.grow = 1;
  body.min_height = 0;
  // A scroll container asks for its content's height only up to its
  // maximum: at most what the panel holds, and the column shrinks it
  // further by the heading and the footer when the content is long.
  body.max_height = std::max(0.f, panel.max_height - panel.padding.top - panel.padding.bottom);
  body.align_items = ui::Align::Stretch;
  ui.Key("content");
  Scroll(kit, ui, body);
  if (content) content();
  ui.Close();
  bool done = false;
  if (p.Footer || !p.DoneLabel.empty()) {
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.gap = 8;
    row.align_items = ui::Align::Center;
    ui.Key("footer");
    ui.Open(ui::Kind::Box, row);
    ui.Current().text_style.color = kit.Color("text-secondary");
    if (p.Footer) p.Footer();
    ui.Spacer();
    if (!p.DoneLabel.empty()) {
      ui.Key("done");
      done = Button(kit, ui, p.DoneLabel, {.Variant = ButtonPrimary}).activated;
    }
    ui.Close();
  }
  ui.Close();  // panel
  ui.Close();  // overlay
  CloseHost(ui);

  // The dialog base's dismissal: the caller's flag clears and the sheet
  // animates out from the next frame.
  if (open && (backdrop.clicked || ui.Shortcut("Escape"))) {
    open = false;
    ui.RequestRedraw();
  }
  if (done) ui.RequestRedraw();
  return done;
}

ui::Interaction Dialog(const Kit& kit, ui::Ui& ui, const DialogProps& p) {
  // The design system's dialog centres itself in the box it is built in:
  // built in the window's overlay layer, as alerts and sheets are, it is
  // centred in the window wherever the caller builds it (a 0 x 0 anchor
  // would put it half off the window's left edge).
  uint64_t anchor = Anchor(ui);
  ui.Close();  // anchor
  if (p.Open && !*p.Open) return {};
  OpenHost(ui, "dialog", anchor);
  ui::Interaction in = revorir::Dialog(
      kit.rv(), ui,
      {.Open = p.Open, .Title = p.Title, .Description = p.Description, .Width = p.Width, .Content = p.Content});
  CloseHost(ui);
  return in;
}

AlertOutcome AlertDialog(const Kit& kit, ui::Ui& ui, const std::function<void()>& body, const AlertDialogProps& p) {
  bool busy = !p.BusyLabel.empty();
  bool closed = false;
  bool& open = p.Open ? *p.Open : closed;

  uint64_t anchor = Anchor(ui);
  alertMemo& memo = ui.State<alertMemo>("desktopkit.alert");
  // A caller that cleared the flag while the operation runs gets it back:
  // a busy alert stays until the operation ends.
  if (!open && memo.open && memo.busy && busy) open = true;
  if (!open) memo.focused = false;
  memo.open = open;
  memo.busy = busy;
  ui.Close();  // anchor

  AlertOutcome out;
  if (!open) return out;
  bool with_field = p.Field && p.Field->Value;
  ui::Interaction target;
  bool confirm_clicked = false, cancel_clicked = false;
  OpenHost(ui, "alert", anchor);
  revorir::Dialog(kit.rv(), ui,
                  {.Open = &open,
                   .Title = p.Title,
                   .Description = p.Message,
                   .Width = 480,
                   .Content = [&](ui::Ui&) {
                     if (body) {
                       ui::Style col;
                       col.gap = 8;
                       col.align_items = ui::Align::Stretch;
                       ui.Key("body");
                       ui.Open(ui::Kind::Box, col);
                       body();
                       ui.Close();
                     }
                     if (p.Suppression && p.Suppression->Checked) {
                       ui.Key("suppression");
                       Checkbox(kit, ui, p.Suppression->Checked, p.Suppression->Label, false, busy);
                     }
                     if (with_field) {
                       ui.Key("field");
                       target = revorir::Input(kit.rv(), ui, p.Field->Value,
                                               {.Label = p.Field->Label,
                                                .Placeholder = p.Field->Placeholder,
                                                .Disabled = busy});
                     }
                     if (!p.Error.empty()) {
                       ui.Key("error");
                       kit.Text(ui, p.Error, {.Role = TextBody, .Tone = ToneError});
                       ui.Current().role = "alert";
                     }
                     ui::Style row;
                     row.axis = ui::Axis::Row;
                     row.gap = 12;
                     row.justify = ui::Align::End;
                     row.align_items = ui::Align::Center;
                     ui.Key("actions");
                     ui.Open(ui::Kind::Box, row);
                     ui.Key("cancel");
                     ui::ButtonState cancel =
                         Button(kit, ui, p.CancelLabel, {.Variant = ButtonSecondary, .Disabled = busy});
                     ui.Key("confirm");
                     ui::ButtonState confirm = Button(kit, ui, busy ? p.BusyLabel : p.ConfirmLabel,
                                                      {.Variant = p.Destructive ? ButtonDanger : ButtonPrimary,
                                                       .Disabled = p.ConfirmDisabled,
                                                       .Busy = busy});
                     ui.Close();
                     if (!with_field) target = p.Destructive ? cancel : confirm;
                     confirm_clicked = confirm.activated;
                     cancel_clicked = cancel.activated;
                   }});
  CloseHost(ui);
  if (!busy && !memo.focused) {
    ui.Focus(target.id);
  }
  // A busy alert focuses nothing new, then or when the work ends.
  memo.focused = true;
  if (confirm_clicked && !p.ConfirmDisabled && !busy) {
    out.Confirmed = true;
    if (!p.KeepOpen) open = false;
  }
  if (cancel_clicked && !busy) {
    out.Cancelled = true;
    open = false;
  }
  if (busy && !open) {
    open = true;
    ui.RequestRedraw();
  }
  return out;
}

}  // namespace kivo::desktopkit

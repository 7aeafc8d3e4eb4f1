#include "app/desktop/internal/desktopkit/quick_look.h"

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopkit {
namespace {

// A 34-unit round arrow placed at the picture area's side; d is -1 for
// previous (pointing left) and +1 for next.
// `mid`: half the picture area's height (absolute placement here takes
// lengths, not fractions of the parent).
bool Arrow(const Kit& kit, ui::Ui& ui, const std::string& label, float d, float mid) {
  ui::Style s;
  s.absolute = true;
  s.top = std::max(0.f, mid - 17);
  s.width = s.height = 34;
  s.radius = ui::Corners::All(17);
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.background = kit.Color("background-secondary-default");
  if (d < 0) {
    s.left = 12;
  } else {
    s.right = 12;
  }
  ui.Key(label);
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui::Element& e = ui.Current();
  e.label = label;
  e.tooltip = label;
  ui::Color ink = kit.Color("text-primary");
  e.paint_key = d < 0 ? 1 : 2;
  e.draw = [ink, d](ui::Painter& p, const ui::Rect& r) {
    float cx = r.x + r.w / 2, cy = r.y + r.h / 2;
    p.StrokePolyline({{cx - 2.5f * d, cy - 6}, {cx + 3.5f * d, cy}, {cx - 2.5f * d, cy + 6}}, 2, ink);
  };
  ui.Close();
  return b.activated;
}

// A plain Space pressed this frame. The window's input method takes a
// Space press and hands it on as the text " " (only its release comes as
// a key), so the text counts as the press.
bool spacePressed(ui::Ui& ui) {
  if (ui.Shortcut("Space")) return true;
  for (const ui::InputEvent& e : ui.FrameInput()) {
    if (e.type == ui::InputEvent::Type::Text && e.text == " " && !e.repeat) return true;
  }
  return false;
}

}  // namespace

QuickLookResult QuickLook(const Kit& kit, ui::Ui& ui, const QuickLookProps& p, const std::function<void()>& header) {
  QuickLookResult r;
  bool closed = false;
  bool* open = p.Open ? p.Open : &closed;
  if (!*open) return r;
  float ww = ui.width(), wh = ui.height();
  bool firstFrame = false;

  // The dialog base: a backdrop over the whole window in the overlay
  // layer, the dialog centred on it; Escape or a backdrop click closes.
  ui::Style backdrop;
  backdrop.absolute = true;
  backdrop.left = backdrop.top = backdrop.right = backdrop.bottom = 0;
  backdrop.z = 200;
  backdrop.background = kit.scrim();
  backdrop.align_items = ui::Align::Center;
  backdrop.justify = ui::Align::Center;
  ui.OpenLayer();
  ui.Key("desktopkit.quicklook");
  ui::Interaction bd = ui.Open(ui::Kind::Box, backdrop);
  ui.Current().hit = true;  // nothing below takes the pointer while it is up

  ui::Style ds;
  ds.width = 0.88f * ww;
  ds.height = 0.88f * wh;
  ds.clip = true;
  ds.align_items = ui::Align::Stretch;
  ui.Key("dialog");
  ui::Interaction dialog = ui.Open(ui::Kind::Box, ds);
  {
    ui::Element& e = ui.Current();
    e.role = "dialog";
    e.label = p.Title;
    e.hit = true;
    e.focus_ring = false;
    kit.dialogSurface(ui);
    bool& focused = ui.State<bool>("desktopkit.autofocus", false);
    if (!focused) {
      ui.Focus(e.id);
      focused = true;
      firstFrame = true;
    }
  }
  // Keys: the dialog is modal, so its keys are the window's while it shows.
  // The keys of the frame that opened it are its opener's: the Space that
  // opened it must not close it in the same frame.
  if (!firstFrame) {
    if (spacePressed(ui)) *open = false;
    if (!p.PreviousLabel.empty() && ui.Shortcut("ArrowLeft")) r.Previous = true;
    if (!p.NextLabel.empty() && ui.Shortcut("ArrowRight")) r.Next = true;
    if (!p.ActionLabel.empty() && ui.Shortcut("Enter")) r.Action = true;
  }

  // Header.
  ui::Style hs;
  hs.axis = ui::Axis::Row;
  hs.align_items = ui::Align::Center;
  hs.gap = 10;
  hs.height = 40;
  hs.shrink = 0;
  hs.padding = ui::Edges::XY(12, 0);
  ui.Key("header");
  ui.Open(ui::Kind::Box, hs);
  ui::TextStyle ts;
  ts.family = "RevorIR Inter";
  ts.size = 13;
  ts.weight = 700;
  ts.color = kit.Color("text-primary");
  ts.single_line = true;
  ui.Key("title");
  ui.Text(p.Title, ts, ui::Style{.shrink = 0});
  ui.Spacer();
  if (header) header();
  ui::Style cs;
  cs.width = cs.height = 32;
  cs.shrink = 0;
  cs.radius = ui::Corners::All(revorir::Geometry("input", "medium").Radius);
  cs.align_items = ui::Align::Center;
  cs.justify = ui::Align::Center;
  ui.Key("close");
  ui::ButtonState close = ui::ButtonBase(ui, cs, "button", false);
  ui.Current().label = p.CloseLabel;
  ui.Current().tooltip = p.CloseLabel;
  if (close.hovered) ui.Current().style.background = kit.Color("background-primary-hover");
  ui.Key("icon");
  kit.Icon(ui, "dismiss", 16, kit.Color("text-primary"));
  ui.Close();
  ui.Close();  // header
  if (close.activated) *open = false;

  // Picture area.
  ui::Style pa;
  pa.axis = ui::Axis::Row;
  pa.grow = 1;
  pa.shrink = 1;
  pa.min_height = 0;
  pa.clip = true;
  pa.align_items = ui::Align::Center;
  pa.justify = ui::Align::Center;
  pa.padding = ui::Edges::XY(56, 12);
  ui.Key("picture");
  ui::Interaction area = ui.Open(ui::Kind::Box, pa);
  // Until the area has been laid out, its height from the dialog's.
  float mid = area.bounds.Empty() ? (ds.height - 40 - (p.ActionLabel.empty() ? 0 : 56)) / 2 : area.bounds.h / 2;
  if (p.Image) {
    ui::Style is;
    is.grow = 1;
    is.shrink = 1;
    is.min_width = is.min_height = 0;
    is.align_self = ui::Align::Stretch;
    is.radius = ui::Corners::All(6);
    is.clip = true;
    ui.Key("image");
    ui::AddImage(ui, p.Image, is);
    ui::Element& e = ui.Current();
    e.image_contain = true;
    e.role = "img";
    e.label = p.ImageLabel;
    if (p.ImageOverlay) e.draw_over = p.ImageOverlay;
  }
  if (!p.PreviousLabel.empty() && Arrow(kit, ui, p.PreviousLabel, -1, mid)) r.Previous = true;
  if (!p.NextLabel.empty() && Arrow(kit, ui, p.NextLabel, 1, mid)) r.Next = true;
  ui.Close();  // picture

  if (!p.ActionLabel.empty()) {
    ui::Style fs;
    fs.axis = ui::Axis::Row;
    fs.shrink = 0;
    fs.padding = ui::Edges::XY(14, 10);
    fs.justify = ui::Align::End;
    ui.Key("footer");
    ui.Open(ui::Kind::Box, fs);
    ui.Key("primary");
    if (Button(kit, ui, p.ActionLabel, ButtonProps{.Variant = ButtonPrimary, .Size = SizeMedium}).activated) {
      r.Action = true;
    }
    ui.Close();
  }
  ui.Close();  // dialog
  ui.Close();  // backdrop
  ui.CloseLayer();
  // A press on the backdrop itself, not one that began on the dialog.
  bool backdrop_click = bd.clicked && dialog.pressed_outside;
  if (backdrop_click || ui.Shortcut("Escape")) *open = false;
  if (!*open) ui.RequestRedraw();
  return r;
}

float previewFrameHeight(int kind, float window_height) {
  float h = std::clamp(0.4f * window_height, 160.f, 448.f);
  if (kind == PreviewPicture) h = std::max(h, 260.f);
  return h;
}

ui::Interaction PreviewFrame(const Kit& kit, ui::Ui& ui, const PreviewFrameProps& p, const std::function<void()>& body) {
  layTokens t = kit.layTok();
  float h = previewFrameHeight(p.Kind, ui.height());
  ui::Color fg = t.Fg, fg2 = t.Fg2;
  ui::Style fs;
  fs.radius = ui::Corners::All(12);
  fs.clip = true;
  fs.shrink = 0;
  fs.align_items = ui::Align::Stretch;
  fs.background = t.Card;
  if (p.Kind == PreviewCode) {
    fs.background = t.Code;
    ui::Color white = kit.Color("text-white");
    fg = white.AtPercent(88);
    fg2 = white.AtPercent(55);
  } else if (p.Kind == PreviewPicture) {
    fs.background = t.View;
  }
  if (p.Kind != PreviewCode) {
    fs.border_width = 1;
    fs.border_color = t.CardStroke;
  }
  if (p.Kind != PreviewFree) {
    fs.height = h;
    fs.min_height = 160;
  }
  ui::Interaction frame = ui.Open(ui::Kind::Box, fs);
  ui::Element& e = ui.Current();
  e.text_style.color = fg;
  if (p.Kind == PreviewPicture) {
    ui::Color shade = t.Shade;
    e.paint_key = 1;
    // 8 x 8 squares from the top-left corner, on where row and column are
    // both even or both odd; the last ones cut at the frame's edge.
    e.draw = [shade](ui::Painter& pt, const ui::Rect& r) {
      for (int row = 0; row * 8 < r.h; ++row) {
        for (int col = row % 2; col * 8 < r.w; col += 2) {
          float x = r.x + col * 8, y = r.y + row * 8;
          pt.FillRect({x, y, std::min(8.f, r.right() - x), std::min(8.f, r.bottom() - y)}, {}, shade);
        }
      }
    };
  }
  if (!p.Caption.empty()) {
    ui::Style cr;
    cr.axis = ui::Axis::Row;
    cr.padding = ui::Edges::XY(12, 6);
    cr.gap = 8;
    cr.align_items = ui::Align::Center;
    cr.shrink = 0;
    ui.Key("caption");
    ui.Open(ui::Kind::Box, cr);
    ui.Key("c");
    kit.Text(ui, p.Caption, TextOptions{.Role = TextCaption});
    ui.Current().text_style.color = fg2;
    ui.Spacer();
    if (!p.CaptionTrailing.empty()) {
      ui.Key("k");
      kit.Text(ui, p.CaptionTrailing, TextOptions{.Role = TextCaption});
      ui.Current().text_style.color = fg2;
    }
    ui.Close();
  }
  ui::Style bs;
  bs.grow = 1;
  bs.min_height = 0;
  bs.align_items = ui::Align::Stretch;
  ui.Key("body");
  if (p.Kind == PreviewPicture) {
    bs.align_items = ui::Align::Center;
    bs.justify = ui::Align::Center;
    ui.Open(ui::Kind::Box, bs);
  } else if (p.Kind == PreviewFree) {
    ui.Open(ui::Kind::Box, ui::Style{.align_items = ui::Align::Stretch});
  } else {
    Scroll(kit, ui, bs);
  }
  if (body) body();
  ui.Close();
  auto corner = [&](const char* key, const std::function<void()>& build, bool top_end) {
    ui::Style s;
    s.axis = ui::Axis::Row;
    s.absolute = true;
    s.gap = 6;
    s.z = 2;
    if (top_end) {
      s.top = 10;
      s.right = 10;
    } else {
      s.left = 10;
      s.bottom = 10;
    }
    ui.Key(key);
    ui.Open(ui::Kind::Box, s);
    build();
    ui.Close();
  };
  if (p.TopEnd) corner("top-end", p.TopEnd, true);
  if (p.BottomStart) corner("bottom-start", p.BottomStart, false);
  ui.Close();
  return frame;
}

}  // namespace kivo::desktopkit

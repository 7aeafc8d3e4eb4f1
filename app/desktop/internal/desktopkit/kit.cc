#include "app/desktop/internal/desktopkit/kit.h"

#include <cairo.h>

#include <cmath>

#include "app/desktop/revorir/tokens.h"

namespace kivo::desktopkit {

void Fatal(std::string_view message) { revorir::Fatal(message); }

void Kit::Apply(ui::Ui& ui) const {
  Status fonts = revorir::LoadFonts();
  if (!fonts) revorir::Fatal(fonts.error().message());
  rv().Apply(ui);
}

ui::Interaction Kit::ScaledUiRoot(ui::Ui& ui, const std::function<void()>& children, float scale) const {
  Apply(ui);
  // The element layer has no inherited text settings: the font and text
  // colour reach texts through the theme Apply installed and the kit's
  // text element; the column carries the background.
  ui::Style s;
  s.grow = 1;
  s.min_width = s.min_height = 0;
  s.background = Color("background-full");
  // A zoom that is not a positive finite number (NaN, 0, infinite) would
  // leave the painter in an error state and the window blank: such a
  // scale lays out and draws unscaled.
  if (!std::isfinite(scale) || scale <= 0) scale = 1;
  bool scaled = scale != 1;
  if (scaled) {
    // The window's root always takes the window's box, so the scaled column
    // sits in a frame that does; the column is placed in it absolutely.
    ui::Style frame;
    frame.grow = 1;
    frame.clip = true;
    frame.background = s.background;
    ui.Open(ui::Kind::Box, frame);
    s.absolute = true;
    s.left = 0;
    s.top = 0;
    s.width = ui.width() / scale;
    s.height = ui.height() / scale;
    s.transform.origin_x = 0;
    s.transform.origin_y = 0;
    s.transform.scale = scale;
  }
  ui::Interaction in = ui.Open(ui::Kind::Box, s);
  // Clicks land where the scaled interface shows its controls.
  ui.Current().transform_input = scaled;
  if (children) children();
  ui.Close();
  if (scaled) ui.Close();
  return in;
}

ui::Color Kit::workspaceCanvas() const {
  if (!Dark) return Color("background-primary-default");
  return ui::MixOklab(Color("background-secondary-default"), Color("background-primary-default"), 0.38);
}

ui::Color Kit::CardSurface() const { return Color("background-primary-default"); }

ui::Color Kit::SubtleCardSurface() const {
  return Dark ? Color("background-primary-default") : Color("background-secondary-default");
}

ui::Color Kit::DrawerInnerSurface() const { return Dark ? workspaceCanvas() : Color("background-secondary-default"); }

ui::Interaction Kit::Surface(ui::Ui& ui, SurfaceKind kind, const std::function<void()>& children,
                             ui::Style base) const {
  base.axis = ui::Axis::Column;
  base.min_width = 0;
  base.min_height = 0;
  base.background = kind == SurfaceSidebar ? Color("background-secondary-default") : workspaceCanvas();
  ui::Interaction in = ui.Open(ui::Kind::Box, base);
  if (children) children();
  ui.Close();
  return in;
}

std::string_view TextStyleName(const TextOptions& o) {
  if (o.Display) return "display-4-medium";
  switch (o.Role) {
    case TextTitle: return "title-2-medium";
    case TextHeadline: return o.Strong ? "headline-semibold" : "headline-medium";
    case TextSmall: return o.Strong ? "body-2-medium" : "body-2-regular";
    case TextCaption: return o.Strong ? "caption-1-medium" : "caption-1-regular";
    case TextBody: return o.Strong ? "body-medium" : "body-regular";
    default: return "body-regular";
  }
}

ui::Color Kit::toneColor(int tone) const {
  switch (tone) {
    case ToneSecondary: return Color("text-secondary");
    case ToneTertiary: return Color("text-tertiary");
    case ToneSuccess: return Color("status-lime-text");
    case ToneError: return Color("text-error-primary");
    default: return Color("text-primary");
  }
}

ui::Interaction Kit::Text(ui::Ui& ui, std::string text, TextOptions o, const ui::Style& box) const {
  ui::TextStyle ts;
  revorir::dressType(ts, TextStyleName(o));
  ts.color = toneColor(o.Tone);
  if (o.Mono) ts.family = "monospace";
  ts.single_line = o.SingleLine;
  return ui.Text(std::move(text), ts, box);
}

ui::Element& Kit::shadowed(ui::Element& e, std::string_view shadow) const {
  rv().shadows(e.style, shadow);
  return e;
}

std::tuple<ui::Color, ui::Color, ui::Color> Kit::fgTone() const {
  return {Color("text-primary"), Color("text-secondary"), Color("text-tertiary")};
}

ui::Element& Kit::popupSurface(ui::Ui& ui, float origin_x, float origin_y) const {
  float ms = std::trunc(revorir::Number("popover-ms"));
  // The entrance: opacity and scale run from where a new element starts
  // (0 and 0.95) towards 1; channels live with the popup, so each opening
  // starts afresh. Opacity is a fade and runs under reduced motion too.
  double opacity = 1, scale = 1;
  {
    bool& started = ui.State<bool>("desktopkit.popup.started", false);
    if (!started) {
      started = true;
      ui.JumpChannel("desktopkit.popup.opacity", 0);
      ui.JumpChannel("desktopkit.popup.scale", 0.95);
    }
    opacity = ui.Animate("desktopkit.popup.opacity", 1, ms, kEasePopup, /*opacity_only=*/true);
    scale = ui.Animate("desktopkit.popup.scale", 1, ms, kEasePopup);
  }
  ui::Element& e = ui.Current();
  ui::Style& s = e.style;
  s.padding = ui::Edges::All(revorir::Number("select-popup-padding"));
  s.radius = ui::Corners::All(revorir::Number("select-popup-radius"));
  s.background = Color("background-popover");
  s.border_width = 1;
  s.border_color = Color("separator-border");
  s.min_width = 200;
  s.transform.origin_x = origin_x;
  s.transform.origin_y = origin_y;
  s.transform.scale = static_cast<float>(scale);
  s.opacity = static_cast<float>(opacity);
  s.transition_ms = ms;
  s.transition_ease[0] = 0;
  s.transition_ease[1] = 0;
  s.transition_ease[2] = 0.2f;
  s.transition_ease[3] = 1;
  return shadowed(e, "dropdown");
}

ui::Element& Kit::dialogSurface(ui::Ui& ui) const {
  ui::Element& e = ui.Current();
  e.style.radius = ui::Corners::All(revorir::Number("dialog-radius"));
  e.style.background = Color("background-popover");
  return shadowed(e, "dropdown");
}

std::function<void(ui::Painter&, const ui::Rect&)> drawCheck(float stroke_width, ui::Color color) {
  return [stroke_width, color](ui::Painter& p, const ui::Rect& r) {
    cairo_t* cr = p.cairo();
    double cx = r.x + r.w / 2, cy = r.y + r.h / 2;
    cairo_save(cr);
    cairo_new_path(cr);
    cairo_move_to(cr, cx - 4, cy);
    cairo_line_to(cr, cx - 1, cy + 3);
    cairo_line_to(cr, cx + 4.5, cy - 3.5);
    cairo_set_source_rgba(cr, color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0);
    cairo_set_line_width(cr, stroke_width);
    cairo_stroke(cr);
    cairo_restore(cr);
  };
}

std::string flattenLineBreaks(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace kivo::desktopkit

#include "app/desktop/internal/windowchrome/root_frame.h"

#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/internal/windowchrome/session_caps.h"

namespace kivo::windowchrome {

ui::Color FrameColor(bool dark) { return dark ? ui::Color::Rgba(255, 255, 255, 0x24) : ui::Color::Rgba(0, 0, 0, 0x24); }

void ApplyRootFrame(ui::Element* context_root, ui::Element& root, bool draw_frame, bool transparent, bool dark,
                    bool clip_active, float scale, const CornerRadii& radii) {
  if (context_root && transparent && !clip_active) context_root->style.background = ui::Color{};
  if (!(scale > 0)) scale = 1;
  if (!clip_active && !radii.AllZero()) {
    root.style.radius = {radii.TopLeft / scale, radii.TopRight / scale, radii.BottomRight / scale,
                         radii.BottomLeft / scale};
  }
  root.style.clip = true;
  if (!draw_frame) return;
  float width = 1 / scale;
  ui::Color color = FrameColor(dark);
  CornerRadii r = radii;
  root.draw_over = [width, color, r, scale](ui::Painter& p, const ui::Rect& box) {
    if (box.w <= 2 * width || box.h <= 2 * width) return;
    bool equal = r.TopLeft == r.TopRight && r.TopLeft == r.BottomRight && r.TopLeft == r.BottomLeft;
    if (r.TopLeft > 0 && equal) {
      p.StrokeInside(box, ui::Corners::All(r.TopLeft / scale), width, color);
      return;
    }
    if (r.AllZero()) {
      p.StrokeInside(box, {}, width, color);
      return;
    }
    // Mixed corners: a tiled edge (both its corners square) gets no line.
    float h = width / 2;
    float x0 = box.x, y0 = box.y, x1 = box.x + box.w, y1 = box.y + box.h;
    if (r.TopLeft > 0 || r.TopRight > 0) p.StrokeLine(x0, y0 + h, x1, y0 + h, width, color);
    if (r.TopRight > 0 || r.BottomRight > 0) p.StrokeLine(x1 - h, y0, x1 - h, y1, width, color);
    if (r.BottomRight > 0 || r.BottomLeft > 0) p.StrokeLine(x0, y1 - h, x1, y1 - h, width, color);
    if (r.BottomLeft > 0 || r.TopLeft > 0) p.StrokeLine(x0 + h, y0, x0 + h, y1, width, color);
  };
  // The hook cannot be compared between frames: its inputs can.
  uint64_t key = 0x9e3779b97f4a7c15ull;
  for (float v : {r.TopLeft, r.TopRight, r.BottomRight, r.BottomLeft, scale}) {
    key = (key ^ static_cast<uint64_t>(v * 1024)) * 0x100000001b3ull;
  }
  root.paint_key = key ^ (dark ? 1 : 0);
}

void DecorateFloatingRootUnopened(ui::Element* context_root, ui::Element& root, bool framed, ui::Color border) {
  if (framed && context_root) context_root->style.background = ui::Color{};
  root.style.radius = ui::Corners::All(kCornerRadius);
  root.style.border_width = 1;
  root.style.border_color = border;
  root.style.clip = true;
}

}  // namespace kivo::windowchrome

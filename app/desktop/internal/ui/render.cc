/*
 * Paints a finished frame into an image buffer: all of it, or its damaged areas, after first
 * shifting the pixels a scroll kept. A partial repaint builds on what the buffer already holds, so
 * it must still contain the previous frame; otherwise the caller has to ask for a full one.
 * Rehearse runs the whole sequence, BeginFrame, view, EndFrame and painting, on a tree and surface
 * of its own.
 */
#include "app/desktop/internal/ui/render.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kivo::ui {

Rect RenderInto(WindowFace& frame, cairo_surface_t* buffer, double scale, PaintCache& cache, bool full, Color clear) {
  Rect damage = frame.damage();
  std::vector<Rect> areas = frame.damage_areas();
  cairo_t* cr = cairo_create(buffer);
  if (full) {
    damage = Rect{0, 0, frame.frame_info().width, frame.frame_info().height};
    areas = {damage};
  } else if (const auto& mv = frame.scroll_move()) {
    // Move the pixels the scroll kept, row by row inside the area (Cairo
    // cannot paint a surface onto itself without an intermediate copy);
    // only the uncovered strip is painted anew.
    cairo_surface_flush(buffer);
    unsigned char* data = cairo_image_surface_get_data(buffer);
    int stride = cairo_image_surface_get_stride(buffer);
    int bw = cairo_image_surface_get_width(buffer), bh = cairo_image_surface_get_height(buffer);
    int x0 = std::clamp(static_cast<int>(std::floor(mv->area.x * scale)), 0, bw);
    int x1 = std::clamp(static_cast<int>(std::ceil(mv->area.right() * scale)), 0, bw);
    int y0 = std::clamp(static_cast<int>(std::floor(mv->area.y * scale)), 0, bh);
    int y1 = std::clamp(static_cast<int>(std::ceil(mv->area.bottom() * scale)), 0, bh);
    int d = static_cast<int>(std::lround(mv->dy * scale));
    size_t bytes = static_cast<size_t>(x1 - x0) * 4;
    // Row y takes row y - d, and the loop runs so that each source row is read before it is
    // overwritten. With rows 0..99 and d = -20, rows 0..79 are filled from 20..99, top first; a
    // downward move starts at the bottom.
    if (d < 0) {
      for (int y = y0; y - d < y1; ++y) std::memmove(data + y * stride + x0 * 4, data + (y - d) * stride + x0 * 4, bytes);
    } else if (d > 0) {
      for (int y = y1 - 1; y - d >= y0; --y) std::memmove(data + y * stride + x0 * 4, data + (y - d) * stride + x0 * 4, bytes);
    }
    cairo_surface_mark_dirty(buffer);
  }
  frame.PaintAreas(cr, scale, cache, areas, clear);
  cairo_destroy(cr);
  cairo_surface_flush(buffer);
  return damage;
}

void Rehearse(TextEngine& text, const FrameInfo& info, const std::function<void(Ui&)>& view) {
  Ui ui(text, /*dumped=*/false);
  WindowFace& frame = ui;
  frame.BeginFrame(info, {});
  view(ui);
  frame.EndFrame();
  const int w = std::max(1, static_cast<int>(std::ceil(info.width * info.scale)));
  const int h = std::max(1, static_cast<int>(std::ceil(info.height * info.scale)));
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  PaintCache cache;
  // Full, because the new scratch surface holds no earlier frame.
  RenderInto(frame, scratch, info.scale, cache, /*full=*/true, Color{});
  cairo_surface_destroy(scratch);
}

}  // namespace kivo::ui

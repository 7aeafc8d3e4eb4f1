#include "app/desktop/internal/ui/render.h"

#include <cairo.h>

#include <cmath>

namespace kivo::ui {

Rect RenderInto(Ui& ui, cairo_surface_t* buffer, double scale, PaintCache& cache, bool full, Color clear) {
  Rect damage = ui.damage();
  std::vector<Rect> areas = ui.damage_areas();
  cairo_t* cr = cairo_create(buffer);
  if (full) {
    damage = Rect{0, 0, ui.width(), ui.height()};
    areas = {damage};
  } else if (const auto& mv = ui.scroll_move()) {
    // Move the pixels the scroll kept; only the strip is painted anew.
    cairo_save(cr);
    cairo_rectangle(cr, mv->area.x * scale, mv->area.y * scale, mv->area.w * scale, mv->area.h * scale);
    cairo_clip(cr);
    cairo_push_group(cr);
    cairo_set_source_surface(cr, buffer, 0, std::round(mv->dy * scale));
    cairo_paint(cr);
    cairo_pop_group_to_source(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  ui.PaintAreas(cr, scale, cache, areas, clear);
  cairo_destroy(cr);
  cairo_surface_flush(buffer);
  return damage;
}

}  // namespace kivo::ui

/*
 * Picks a background and text colour for a content kind and draws a triangle glyph as a cairo
 * path. The two functions share no state; kinds without a case of their own get neutral colours.
 */
#include "app/desktop/internal/desktopkit/grid_items.h"

#include <cairo.h>

namespace kivo::desktopkit {

std::pair<ui::Color, ui::Color> gridKindTint(const Kit& kit, int kind) {
  switch (kind) {
    case KindCode:
    case KindFolder: return TagTint(kit, "purple");
    case KindImage: return TagTint(kit, "green");
    case KindFile: return TagTint(kit, "orange");
    default: return {kit.Color("background-tertiary-default"), kit.Color("text-secondary")};
  }
}

void drawPlayGlyph(ui::Ui& ui, float s, ui::Color c) {
  ui::Style box;
  box.width = box.height = s;
  box.shrink = 0;
  ui.Key("play");
  ui.Open(ui::Kind::Box, box);
  ui.Current().role = "presentation";
  ui.Current().draw = [c](ui::Painter& p, const ui::Rect& r) {
    cairo_t* cr = p.cairo();
    cairo_save(cr);
    cairo_new_path(cr);
    cairo_move_to(cr, r.x + 0.24 * r.w, r.y + 0.14 * r.h);
    cairo_line_to(cr, r.x + 0.86 * r.w, r.y + 0.5 * r.h);
    cairo_line_to(cr, r.x + 0.24 * r.w, r.y + 0.86 * r.h);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
    cairo_fill(cr);
    cairo_restore(cr);
  };
  // Packs the one captured value, a byte per channel, so opaque red gives 0xFF0000FF. Red is
  // widened first because 255 << 24 overflows a 32-bit signed int.
  ui.Current().paint_key = (static_cast<uint64_t>(c.r) << 24) | (c.g << 16) | (c.b << 8) | c.a;
  ui.Close();
}

}  // namespace kivo::desktopkit

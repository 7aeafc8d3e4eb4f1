/*
 * Draws an SVG once into a square ARGB cairo surface and keeps the pixels as a GdkPixbuf that the
 * icon owns, with bad input or a failed drawing returned as an error before any icon exists.
 */
#include "app/desktop/internal/uigtk/menu_icon.h"

#include <cairo.h>
#include <gdk/gdk.h>

#include "app/desktop/internal/ui/painter.h"

namespace kivo::uigtk {

base::Result<std::shared_ptr<const NativeMenuIcon>> NativeMenuIcon::FromSvg(std::string_view svg, bool template_image,
                                                                             int size) {
  std::shared_ptr<const ui::Icon> parsed = ui::Icon::Parse(svg);
  if (!parsed) return std::unexpected(base::Error::New("menu icon: the SVG does not parse"));
  if (size <= 0) return std::unexpected(base::Error::New("menu icon: no size"));
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  bool drawn = parsed->Render(cr, size, size);
  cairo_destroy(cr);
  // The pixbuf has its own pixels, so the surface can be destroyed right after.
  GdkPixbuf* pb = drawn ? gdk_pixbuf_get_from_surface(s, 0, 0, size, size) : nullptr;
  cairo_surface_destroy(s);
  if (!pb) return std::unexpected(base::Error::New("menu icon: the SVG cannot be drawn"));
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<NativeMenuIcon> icon(new NativeMenuIcon());
  icon->pixbuf_ = pb;
  icon->template_ = template_image;
  return std::shared_ptr<const NativeMenuIcon>(std::move(icon));
}

NativeMenuIcon::~NativeMenuIcon() {
  if (pixbuf_) g_object_unref(pixbuf_);
}

}  // namespace kivo::uigtk

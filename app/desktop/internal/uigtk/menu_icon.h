// Native menu icons: pictures for menus the platform draws (the tray's
// menu), made from SVG. A template icon is a monochrome glyph that the
// platform may tint; a full-colour one (a colour swatch) is shown as it is.
// The D-Bus menus of the tray carry only pictures, so a template glyph is
// drawn in its own colour there.
//
// Thread-safety: an icon is immutable once made, and FromSvg may run on
// any thread (it only uses librsvg, cairo and GdkPixbuf data, no GTK).
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/error.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace kivo::uigtk {

class NativeMenuIcon {
 public:
  // The SVG drawn into `size` × `size` pixels; an error when it does not
  // parse or cannot be drawn.
  static base::Result<std::shared_ptr<const NativeMenuIcon>> FromSvg(std::string_view svg, bool template_image,
                                                                      int size = 16);
  ~NativeMenuIcon();
  NativeMenuIcon(const NativeMenuIcon&) = delete;
  NativeMenuIcon& operator=(const NativeMenuIcon&) = delete;

  GdkPixbuf* pixbuf() const { return pixbuf_; }
  bool template_image() const { return template_; }

 private:
  NativeMenuIcon() = default;
  GdkPixbuf* pixbuf_ = nullptr;
  bool template_ = false;
};

}  // namespace kivo::uigtk

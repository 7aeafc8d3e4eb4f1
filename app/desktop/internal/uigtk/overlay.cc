#include "app/desktop/internal/uigtk/overlay.h"

// Before Xlib's headers: their None macro would break its names.
#include "app/desktop/internal/uigtk/layer_shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/extensions/shape.h>

#include <memory>
#include <vector>

namespace kivo::uigtk {
namespace {

constexpr const char* kRegionKey = "kivo-overlay-input-region";
constexpr const char* kMapHookKey = "kivo-overlay-map-hook";
constexpr const char* kShapeKey = "kivo-overlay-visible-shape";
constexpr const char* kOpaqueKey = "kivo-overlay-opaque";
// Set once SetVisibleShape was called: until then the window's bounding
// shape is its owner's (the Quick Panel sets its own rounded one).
constexpr const char* kShapeOwnedKey = "kivo-overlay-visible-shape-owned";

cairo_region_t* RegionOf(const std::vector<InputRect>& rects) {
  cairo_region_t* r = cairo_region_create();
  for (const InputRect& i : rects) {
    if (i.width <= 0 || i.height <= 0) continue;
    cairo_rectangle_int_t c{i.x, i.y, i.width, i.height};
    cairo_region_union_rectangle(r, &c);
  }
  return r;
}

// On X11 straight through the shape extension: GDK skips a shape given
// after the shape was taken off (it believes nothing changed).
void setBoundingShape(GdkWindow* gw, const cairo_region_t* shape) {
  GdkDisplay* d = gdk_window_get_display(gw);
  if (!GDK_IS_X11_DISPLAY(d)) {
    gdk_window_shape_combine_region(gw, shape, 0, 0);
    return;
  }
  ::Display* x = GDK_DISPLAY_XDISPLAY(d);
  const ::Window xid = GDK_WINDOW_XID(gw);
  if (!shape) {
    XShapeCombineMask(x, xid, ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  std::vector<XRectangle> rects(static_cast<size_t>(cairo_region_num_rectangles(shape)));
  for (int i = 0; i < static_cast<int>(rects.size()); ++i) {
    cairo_rectangle_int_t c;
    cairo_region_get_rectangle(shape, i, &c);
    rects[static_cast<size_t>(i)] = {static_cast<short>(c.x), static_cast<short>(c.y),
                                     static_cast<unsigned short>(c.width), static_cast<unsigned short>(c.height)};
  }
  XShapeCombineRectangles(x, xid, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                          YXBanded);
}

// Sets the kept region on the realised window. Clearing it first makes
// the change visible to a window manager even when the region is the one
// already set (it copies only on a shape notification).
void Apply(GtkWindow* window) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gw) return;
  auto* region = static_cast<cairo_region_t*>(g_object_get_data(G_OBJECT(window), kRegionKey));
  if (region) {
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
    gdk_window_input_shape_combine_region(gw, region, 0, 0);
  }
  // The bounding shape, only where the window is opaque; a null region is
  // the whole window. A window manager copies it to its frame on the same
  // notification as the input shape.
  const bool shaped = g_object_get_data(G_OBJECT(window), kOpaqueKey) != nullptr &&
                      g_object_get_data(G_OBJECT(window), kShapeOwnedKey) != nullptr;
  auto* shape = static_cast<cairo_region_t*>(g_object_get_data(G_OBJECT(window), kShapeKey));
  if (shaped) setBoundingShape(gw, shape);
  if (!region && !shaped) return;
  GdkDisplay* d = gdk_window_get_display(gw);
  if (GDK_IS_X11_DISPLAY(d)) gdk_display_flush(d);
}

}  // namespace

bool MakeOverlay(GtkWindow* window) {
  GtkWidget* w = GTK_WIDGET(window);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
  bool rgba = false;
  GdkScreen* screen = gtk_widget_get_screen(w);
  if (screen && gdk_screen_is_composited(screen)) {
    if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(w, v);
      rgba = true;
    }
  }
  g_object_set_data(G_OBJECT(window), kOpaqueKey, rgba ? nullptr : GINT_TO_POINTER(1));
  if (!g_object_get_data(G_OBJECT(window), kMapHookKey)) {
    g_signal_connect(w, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       Apply(GTK_WINDOW(widget));
                       return FALSE;
                     }),
                     nullptr);
    g_object_set_data(G_OBJECT(window), kMapHookKey, GINT_TO_POINTER(1));
  }
  return rgba;
}

void SetInputRegion(GtkWindow* window, const std::vector<InputRect>& rects) {
  g_object_set_data_full(G_OBJECT(window), kRegionKey, RegionOf(rects),
                         reinterpret_cast<GDestroyNotify>(cairo_region_destroy));
  Apply(window);
}

void SetVisibleShape(GtkWindow* window, const std::optional<std::vector<InputRect>>& rects) {
  g_object_set_data(G_OBJECT(window), kShapeOwnedKey, GINT_TO_POINTER(1));
  if (rects) {
    g_object_set_data_full(G_OBJECT(window), kShapeKey, RegionOf(*rects),
                           reinterpret_cast<GDestroyNotify>(cairo_region_destroy));
  } else {
    g_object_set_data(G_OBJECT(window), kShapeKey, nullptr);
  }
  if (g_object_get_data(G_OBJECT(window), kOpaqueKey)) Apply(window);
}

void ShowWithoutActivation(GtkWindow* window) {
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_widget_show(GTK_WIDGET(window));
}

void SetTakesKeyboard(GtkWindow* window, bool take) {
  gtk_window_set_accept_focus(window, take);
  // A layer surface is not activated: its keyboard mode says whether the
  // compositor gives it the keys (on demand: at its map and at a click on
  // it) or takes them back for the window below.
  if (SetLayerTakesKeyboard(window, take)) return;
  if (take) gtk_window_present(window);
}

}  // namespace kivo::uigtk

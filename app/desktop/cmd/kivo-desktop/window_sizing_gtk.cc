/*
 * Feeds the shared centring arithmetic from a live GTK 3 window and its monitors. ResizeGtkWindow
 * sets the minimum size, lists the monitors once and calls resizeContentCenteredWith, which reads
 * and moves the window through GtkSizableWindow and asks for a work area through the lambda. A
 * window without a GdkWindow yet still answers: its frame reads as empty and its content origin as
 * 0,0.
 */
#include "app/desktop/cmd/kivo-desktop/window_sizing_gtk.h"

namespace kivo::desktop {

bool GtkSizableWindow::MaximisedOrFullScreen() const {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w_));
  // Without a GdkWindow there is no state mask to read, so full screen goes unreported here.
  if (g == nullptr) return gtk_window_is_maximized(w_);
  const GdkWindowState st = gdk_window_get_state(g);
  return (st & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
}

IntRect GtkSizableWindow::ContentBounds() const {
  IntRect r;
  gtk_window_get_size(w_, &r.w, &r.h);
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w_));
  if (g != nullptr) gdk_window_get_origin(g, &r.x, &r.y);
  return r;
}

IntRect GtkSizableWindow::Bounds() const {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w_));
  if (g == nullptr) return {};
  GdkRectangle f{};
  gdk_window_get_frame_extents(g, &f);
  return IntRect{f.x, f.y, f.width, f.height};
}

void GtkSizableWindow::SetContentSize(int w, int h) { gtk_window_resize(w_, w, h); }

void GtkSizableWindow::SetContentBounds(const IntRect& r) {
  // gtk_window_move places the frame's top-left corner: step back by the
  // frame's insets so the content lands at r.
  const IntRect outer = Bounds();
  const IntRect content = ContentBounds();
  int dx = 0, dy = 0;
  // With the frame at 0,0 and the content at 0,30, dy is 30, so a target of 110,145 moves the
  // frame to 110,115. An empty frame leaves both steps at 0.
  if (outer.Positive() && content.x >= outer.x && content.y >= outer.y) {
    dx = content.x - outer.x;
    dy = content.y - outer.y;
  }
  gtk_window_move(w_, r.x - dx, r.y - dy);
  gtk_window_resize(w_, r.w, r.h);
}

std::vector<DisplayArea> GtkDisplays() {
  std::vector<DisplayArea> out;
  GdkDisplay* d = gdk_display_get_default();
  if (d == nullptr) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle b{}, wa{};
    gdk_monitor_get_geometry(m, &b);
    gdk_monitor_get_workarea(m, &wa);
    out.push_back({{b.x, b.y, b.width, b.height}, {wa.x, wa.y, wa.width, wa.height}, gdk_monitor_is_primary(m) != 0});
  }
  return out;
}

void ResizeGtkWindow(GtkWindow* w, ContentSize size) {
  GdkGeometry hints{};
  hints.min_width = kMinimumWindowSize.w;
  hints.min_height = kMinimumWindowSize.h;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkSizableWindow win(w);
  const std::vector<DisplayArea> displays = GtkDisplays();
  resizeContentCenteredWith(win, size.w, size.h,
                            [&displays](const IntRect& outer) { return displayWorkAreaFor(outer, displays); });
}

}  // namespace kivo::desktop

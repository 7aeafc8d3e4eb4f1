#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>

#include "app/desktop/internal/uigtk/layer_shell.h"
#include "app/desktop/internal/windowchrome/backdrop.h"

namespace kivo::windowchrome {
namespace {

// Signal data: the backdrop's id, never a pointer to its controller.
gpointer DataOf(uint64_t id) { return GSIZE_TO_POINTER(static_cast<gsize>(id)); }
uint64_t IdOf(gpointer data) { return static_cast<uint64_t>(GPOINTER_TO_SIZE(data)); }

// The panel's map, unmap and hide, and its destruction (its handlers go
// with it: nothing to disconnect).
void ShowAll(BackdropController& c) { c.Show(); }
void HideAll(BackdropController& c) { c.Hide(); }
void EndAll(BackdropController& c) { c.Cleanup(false); }
template <void (*Act)(BackdropController&)>
void OnPanel(GtkWidget*, gpointer data) {
  if (auto c = LookupBackdrop(IdOf(data))) Act(*c);
}

// One backdrop window over `monitor` (null: the compositor's choice); null
// when it cannot be made.
Handle CreateBackdrop(Handle monitor, uint64_t id) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!w) return nullptr;
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_widget_set_app_paintable(w, TRUE);
  if (GdkScreen* s = gtk_widget_get_screen(w)) {
    if (GdkVisual* v = gdk_screen_get_rgba_visual(s)) gtk_widget_set_visual(w, v);
  }
  const uigtk::LayerOptions o{.layer = uigtk::LayerOptions::Layer::Top,
                              .left = true,
                              .right = true,
                              .top = true,
                              .bottom = true,
                              .keyboard = uigtk::LayerOptions::Keyboard::None,
                              .exclusive_zone = -1,
                              .name_space = "kivo-quick-panel-backdrop"};
  if (!uigtk::MakeLayerSurface(GTK_WINDOW(w), o)) {
    gtk_widget_destroy(w);
    return nullptr;
  }
  if (monitor) uigtk::SetLayerMonitor(GTK_WINDOW(w), static_cast<GdkMonitor*>(monitor));
  gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(w, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
                     cairo_paint(cr);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(w, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                     if (auto c = LookupBackdrop(IdOf(data))) c->HandleOutsideClick();
                     // The backdrop goes while the button is still down, so
                     // its release may reach the window below instead. GDK
                     // would then keep the press's implicit grab for good and
                     // drop every later press on this reused window: the
                     // second press beside the panel would be lost.
                     if (GdkSeat* seat = gdk_event_get_seat(reinterpret_cast<GdkEvent*>(e))) gdk_seat_ungrab(seat);
                     return TRUE;  // the press goes no further
                   }),
                   DataOf(id));
  return w;
}

}  // namespace

std::function<void()> AttachWaylandLayerDismissBackdrop(GtkWindow* panel, std::function<void()> dismiss) {
  auto nothing = [] {};
  GdkDisplay* display = gdk_display_get_default();
  if (!panel || !dismiss || !display || !GDK_IS_WAYLAND_DISPLAY(display) || !uigtk::LayerShellAvailable() ||
      !uigtk::IsLayerSurface(panel)) {
    return nothing;
  }
  // The id is known once registered; the windows are made at the first show.
  auto id = std::make_shared<uint64_t>(0);
  BackdropOps ops;
  ops.monitors = [] {
    std::vector<Handle> monitors;
    if (GdkDisplay* d = gdk_display_get_default()) {
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) monitors.push_back(gdk_display_get_monitor(d, i));
    }
    if (monitors.empty()) monitors.push_back(nullptr);
    return monitors;
  };
  ops.create = [id](Handle monitor) { return CreateBackdrop(monitor, *id); };
  ops.show = [](Handle w) { gtk_widget_show(GTK_WIDGET(w)); };
  ops.hide = [](Handle w) { gtk_widget_hide(GTK_WIDGET(w)); };
  ops.destroy = [](Handle w) { gtk_widget_destroy(GTK_WIDGET(w)); };
  ops.disconnect = [](Handle p, const std::vector<uint64_t>& handlers) {
    for (uint64_t h : handlers) {
      if (h != 0) g_signal_handler_disconnect(p, static_cast<gulong>(h));
    }
  };
  auto c = std::make_shared<BackdropController>(panel, std::vector<uint64_t>{}, std::move(ops), std::move(dismiss));
  *id = RegisterBackdrop(c);
  const gpointer data = DataOf(*id);
  c->SetHandlers({
      g_signal_connect(panel, "map", G_CALLBACK(&OnPanel<ShowAll>), data),
      g_signal_connect(panel, "unmap", G_CALLBACK(&OnPanel<HideAll>), data),
      g_signal_connect(panel, "hide", G_CALLBACK(&OnPanel<HideAll>), data),
      g_signal_connect(panel, "destroy", G_CALLBACK(&OnPanel<EndAll>), data),
  });
  if (gtk_widget_get_mapped(GTK_WIDGET(panel))) c->Show();
  return [c] { c->Cleanup(true); };
}

}  // namespace kivo::windowchrome

/*
 * Turns GTK windows into Wayland layer surfaces through a table of library functions resolved at
 * run time. The first call of Api fills the table once; every public function goes through it and
 * answers false or none when it is not usable. MakeLayerSurface has to come before the window is
 * realised, and the placing, keyboard, monitor and bounds functions then work only on a window the
 * library recognises as a layer surface. No state is kept here per window: LayerSurfaceBounds
 * reads anchors and margins back from the library.
 */
#include "app/desktop/internal/uigtk/layer_shell.h"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>

#include <mutex>

#include "app/desktop/internal/uigtk/dynlib.h"

namespace kivo::uigtk {
namespace {

// gtk-layer-shell's published C API (the functions used here).
struct LayerShellApi {
  gboolean (*is_supported)() = nullptr;
  void (*init_for_window)(GtkWindow*) = nullptr;
  gboolean (*is_layer_window)(GtkWindow*) = nullptr;
  void (*set_namespace)(GtkWindow*, const char*) = nullptr;
  void (*set_layer)(GtkWindow*, int) = nullptr;
  void (*set_anchor)(GtkWindow*, int, gboolean) = nullptr;
  void (*set_margin)(GtkWindow*, int, int) = nullptr;
  void (*set_exclusive_zone)(GtkWindow*, int) = nullptr;
  // One of this and the next is enough to be usable; ApplyKeyboard prefers this one.
  void (*set_keyboard_mode)(GtkWindow*, int) = nullptr;
  void (*set_keyboard_interactivity)(GtkWindow*, gboolean) = nullptr;
  void (*set_monitor)(GtkWindow*, GdkMonitor*) = nullptr;  // optional
  // Optional (newer libraries): what the window asked of the compositor.
  gboolean (*get_anchor)(GtkWindow*, int) = nullptr;
  int (*get_margin)(GtkWindow*, int) = nullptr;
  GdkMonitor* (*get_monitor)(GtkWindow*) = nullptr;
  // Set only when the required functions were all found and the library reports support. The
  // pointers above may be called only after checking it.
  bool usable = false;
};

// Edges in gtk-layer-shell's order.
enum Edge { kLeft = 0, kRight = 1, kTop = 2, kBottom = 3 };

const LayerShellApi& Api() {
  static LayerShellApi api;
  static std::once_flag once;
  // The first answer stays, a negative one too: asked before a display is open, it leaves layer
  // surfaces unavailable for the whole process.
  std::call_once(once, [] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_WAYLAND_DISPLAY(display)) return;
    void* lib = OpenLibrary("libgtk-layer-shell.so.0");
    if (!lib) return;
    LayerShellApi a;
    a.is_supported = Symbol<decltype(a.is_supported)>(lib, "gtk_layer_is_supported");
    a.init_for_window = Symbol<decltype(a.init_for_window)>(lib, "gtk_layer_init_for_window");
    a.is_layer_window = Symbol<decltype(a.is_layer_window)>(lib, "gtk_layer_is_layer_window");
    a.set_namespace = Symbol<decltype(a.set_namespace)>(lib, "gtk_layer_set_namespace");
    a.set_layer = Symbol<decltype(a.set_layer)>(lib, "gtk_layer_set_layer");
    a.set_anchor = Symbol<decltype(a.set_anchor)>(lib, "gtk_layer_set_anchor");
    a.set_margin = Symbol<decltype(a.set_margin)>(lib, "gtk_layer_set_margin");
    a.set_exclusive_zone = Symbol<decltype(a.set_exclusive_zone)>(lib, "gtk_layer_set_exclusive_zone");
    a.set_keyboard_mode = Symbol<decltype(a.set_keyboard_mode)>(lib, "gtk_layer_set_keyboard_mode");
    a.set_keyboard_interactivity =
        Symbol<decltype(a.set_keyboard_interactivity)>(lib, "gtk_layer_set_keyboard_interactivity");
    a.set_monitor = Symbol<decltype(a.set_monitor)>(lib, "gtk_layer_set_monitor");
    a.get_anchor = Symbol<decltype(a.get_anchor)>(lib, "gtk_layer_get_anchor");
    a.get_margin = Symbol<decltype(a.get_margin)>(lib, "gtk_layer_get_margin");
    a.get_monitor = Symbol<decltype(a.get_monitor)>(lib, "gtk_layer_get_monitor");
    // set_monitor and the three getters are left out of this test, so their callers check each for
    // null.
    bool complete = a.is_supported && a.init_for_window && a.is_layer_window && a.set_namespace && a.set_layer &&
                    a.set_anchor && a.set_margin && a.set_exclusive_zone &&
                    (a.set_keyboard_mode || a.set_keyboard_interactivity);
    // The order matters: is_supported may be null unless `complete` holds.
    a.usable = complete && a.is_supported();
    // Reached only after the lookups; the early returns above leave the default table, whose
    // `usable` is false.
    api = a;
  });
  return api;
}

// Needs a usable table, which guarantees one of the two calls. With the older one, Exclusive and
// OnDemand both become TRUE.
void ApplyKeyboard(const LayerShellApi& a, GtkWindow* window, LayerOptions::Keyboard mode) {
  if (a.set_keyboard_mode) {
    a.set_keyboard_mode(window, static_cast<int>(mode));
  } else {
    // The older call knows only on or off.
    a.set_keyboard_interactivity(window, mode != LayerOptions::Keyboard::None);
  }
}

}  // namespace

bool LayerShellAvailable() { return Api().usable; }

bool MakeLayerSurface(GtkWindow* window, const LayerOptions& o) {
  const LayerShellApi& a = Api();
  // The library must prepare a window before its GdkWindow exists, so a realised one is refused
  // before anything is changed.
  if (!a.usable || !window || gtk_widget_get_realized(GTK_WIDGET(window))) return false;
  a.init_for_window(window);
  a.set_namespace(window, o.name_space.c_str());
  // The enum's values are handed over as the library's own numbers, so they must not be
  // renumbered.
  a.set_layer(window, static_cast<int>(o.layer));
  a.set_anchor(window, kLeft, o.left);
  a.set_anchor(window, kRight, o.right);
  a.set_anchor(window, kTop, o.top);
  a.set_anchor(window, kBottom, o.bottom);
  a.set_margin(window, kLeft, o.margin_left);
  a.set_margin(window, kRight, o.margin_right);
  a.set_margin(window, kTop, o.margin_top);
  a.set_margin(window, kBottom, o.margin_bottom);
  a.set_exclusive_zone(window, o.exclusive_zone);
  ApplyKeyboard(a, window, o.keyboard);
  return true;
}

bool PlaceLayerSurface(GtkWindow* window, int x, int y) {
  const LayerShellApi& a = Api();
  if (!IsLayerSurface(window)) return false;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = display ? gdk_display_get_monitor_at_point(display, x, y) : nullptr;
  // Stays zero when no monitor is found; x and y then become the margins unchanged.
  GdkRectangle g{};
  if (monitor) {
    gdk_monitor_get_geometry(monitor, &g);
    // Without the call the compositor picks the output; the margins then
    // count from the corner of the one asked for, which may differ.
    if (a.set_monitor) a.set_monitor(window, monitor);
  }
  a.set_anchor(window, kLeft, TRUE);
  a.set_anchor(window, kTop, TRUE);
  // The opposite edges are let go, because with both edges of an axis anchored the near margin
  // alone would not fix the corner.
  a.set_anchor(window, kRight, FALSE);
  a.set_anchor(window, kBottom, FALSE);
  // Margins count from the monitor's corner, not the screen's: x = 2000 on a monitor starting at
  // 1920 gives a left margin of 80.
  a.set_margin(window, kLeft, x - g.x);
  a.set_margin(window, kTop, y - g.y);
  return true;
}

bool IsLayerSurface(GtkWindow* window) {
  const LayerShellApi& a = Api();
  // `usable` is tested first, since is_layer_window may be null without it. A null window is
  // answered with false, which the functions relying on this check pass on.
  return a.usable && window && a.is_layer_window(window);
}

bool SetLayerKeyboard(GtkWindow* window, LayerOptions::Keyboard mode) {
  if (!IsLayerSurface(window)) return false;
  ApplyKeyboard(Api(), window, mode);
  return true;
}

bool SetLayerTakesKeyboard(GtkWindow* window, bool take) {
  return SetLayerKeyboard(window, take ? LayerOptions::Keyboard::OnDemand : LayerOptions::Keyboard::None);
}

bool SetLayerMonitor(GtkWindow* window, GdkMonitor* monitor) {
  const LayerShellApi& a = Api();
  if (!IsLayerSurface(window) || !a.set_monitor) return false;
  a.set_monitor(window, monitor);
  return true;
}

std::optional<ScreenRect> LayerSurfaceBounds(GtkWindow* window) {
  const LayerShellApi& a = Api();
  if (!IsLayerSurface(window) || !a.get_anchor || !a.get_margin) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  // Null when the getter is missing or no monitor was set on the window; the window's own
  // GdkWindow is then asked, which exists only once it is realised.
  GdkMonitor* monitor = a.get_monitor ? a.get_monitor(window) : nullptr;
  if (!monitor && display) {
    // The one the compositor picked: the surface has entered it.
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window))) monitor = gdk_display_get_monitor_at_window(display, g);
  }
  if (!monitor) return std::nullopt;
  GdkRectangle m{};
  gdk_monitor_get_geometry(monitor, &m);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  // On each axis: from the one anchored edge by its margin, else centred
  // (neither edge, or both with the surface smaller than the output).
  auto place = [&](int start, int length, int size, Edge lo, Edge hi) {
    // With an output starting at 1920, 1000 wide, and a surface of 200: only the low edge anchored
    // with margin 10 gives 1930, only the high edge with margin 10 gives 1920 + 1000 - 10 - 200 =
    // 2710, and anything else gives 1920 + 400 = 2320.
    const bool a_lo = a.get_anchor(window, lo), a_hi = a.get_anchor(window, hi);
    if (a_lo && !a_hi) return start + a.get_margin(window, lo);
    if (a_hi && !a_lo) return start + length - a.get_margin(window, hi) - size;
    return start + (length - size) / 2;
  };
  return ScreenRect{place(m.x, m.width, width, kLeft, kRight), place(m.y, m.height, height, kTop, kBottom), width,
                    height};
}

}  // namespace kivo::uigtk

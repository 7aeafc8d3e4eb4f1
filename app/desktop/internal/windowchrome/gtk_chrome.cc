/*
 * Builds GTK 3 windows without the system frame, probes what the running session can do, and
 * rounds window corners accordingly. Creation picks the visual, the style class and the signal
 * handlers. After that, each frame goes through DecorateLinuxWindowRoot, which turns the probes
 * into a plan, the window's state into corner radii, and the radii into style classes, an X11
 * shape and the root element's frame. The shape cache is shared by all windows and is emptied per
 * window by the destroy handler that NewFramelessWindow connects. Dragging and resizing are
 * separate opt-in handlers, and the order in which they are connected decides which sees a press
 * first.
 */
#include "app/desktop/internal/windowchrome/gtk_chrome.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <mutex>
#include <unordered_map>

#include "app/desktop/internal/uigtk/dynlib.h"
#include "app/desktop/internal/windowchrome/caption.h"
#include "app/desktop/internal/windowchrome/root_frame.h"
#include "internal/base/mutex.h"

namespace kivo::windowchrome {
namespace {

// libXext's shape calls, opened at run time.
struct Xext {
  using Query = int (*)(Display*, int*, int*);
  using Rects = void (*)(Display*, ::Window, int, int, int, XRectangle*, int, int, int);
  using Mask = void (*)(Display*, ::Window, int, int, int, Pixmap, int);
  Query query = nullptr;
  Rects rects = nullptr;
  Mask mask = nullptr;
  // `query` is left out because a missing one is tolerated: LinuxXShapeSupported then relies on
  // GDK's answer alone. Code that calls `query` has to test it for itself.
  bool ok() const { return rects && mask; }
};
// The lookup runs once, and a failure is remembered for the life of the process just as a success
// is. The library handle is never closed, since the returned pointers stay in use.
const Xext& XextFns() {
  static const Xext x = [] {
    Xext out;
    if (void* lib = uigtk::OpenLibrary("libXext.so.6")) {
      out.query = uigtk::Symbol<Xext::Query>(lib, "XShapeQueryExtension");
      out.rects = uigtk::Symbol<Xext::Rects>(lib, "XShapeCombineRectangles");
      out.mask = uigtk::Symbol<Xext::Mask>(lib, "XShapeCombineMask");
    }
    return out;
  }();
  return x;
}
// From X11/extensions/shape.h.
constexpr int kShapeBounding = 0, kShapeSet = 0, kUnsorted = 0;

// Everything the applied shape depends on. The size and radii are in device pixels, so a change of
// scale factor alone also counts as a change. The X id is part of the key because a GtkWindow that
// is realized again gets a new X window, which starts without a shape.
struct ShapeKey {
  uint64_t xid = 0;
  int32_t w = 0, h = 0;
  CornerRadii radii;
  bool operator==(const ShapeKey&) const = default;
};

// The last shape applied to each window: an unchanged frame makes no X
// request. X calls are made outside the lock.
struct ShapeCache {
  base::Mutex mu;
  // The GtkWindow pointer is only an identity here and is never dereferenced through the map.
  std::unordered_map<GtkWindow*, ShapeKey> keys GUARDED_BY(mu);
};
// Allocated once and never deleted, so a window destroyed late in process exit can still reach the
// mutex and the map.
ShapeCache& Shapes() {
  static auto* cache = new ShapeCache();
  return *cache;
}
// Tested with `>` before the insertion, so the map can reach 65 entries; the next changed shape
// then clears it and leaves one. Clearing loses nothing but the knowledge of what was applied:
// each remaining window sends its shape once more.
constexpr size_t kShapeCacheLimit = 64;

void ForgetShape(GtkWindow* window) {
  ShapeCache& c = Shapes();
  base::MutexLock lock(c.mu);
  c.keys.erase(window);
}

bool IsX11(GdkDisplay* d) { return d && GDK_IS_X11_DISPLAY(d); }

void SetStyleClass(GtkStyleContext* ctx, const char* name, bool on) {
  bool has = gtk_style_context_has_class(ctx, name);
  if (on && !has) gtk_style_context_add_class(ctx, name);
  if (!on && has) gtk_style_context_remove_class(ctx, name);
}

void ApplyLinuxCss() {
  static std::once_flag once;
  std::call_once(once, [] {
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return;
    GtkCssProvider* css = gtk_css_provider_new();
    std::string text = ChromeCss(static_cast<int>(kCornerRadius));
    // The CSS is ours and fixed; a parse error would only lose the classes' looks.
    gtk_css_provider_load_from_data(css, text.c_str(), -1, nullptr);
    // The provider is attached to the screen, not to one window, so a single call serves every
    // window there; the style classes decide which of them its rules touch.
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen holds its own reference to the provider, so this gives up only the local one.
    g_object_unref(css);
  });
}

}  // namespace

std::string DetectLinuxDisplayRuntime() { return uigtk::Window::DisplayKind(); }

// On Linux the open GDK display is asked first and the environment only when that yields
// "unknown", so the variables cannot override a display that is already in use.
std::string DetectDisplay(const std::string& os) {
  if (os == "darwin" || os == "windows") return os;
  if (os != "linux") return "unknown";
  std::string kind = DetectLinuxDisplayRuntime();
  if (kind != "unknown") return kind;
  return DetectLinuxDisplayFromEnv([](const std::string& k) {
    const char* v = std::getenv(k.c_str());
    // getenv gives null for an unset variable, and a std::string must not be built from null;
    // unset and empty therefore look the same to the detection.
    return std::string(v ? v : "");
  });
}

bool LinuxX11Composited() {
  GdkDisplay* d = gdk_display_get_default();
  if (!IsX11(d)) return false;
  GdkScreen* s = gdk_screen_get_default();
  return s && gdk_screen_is_composited(s);
}

bool LinuxXShapeSupported() {
  GdkDisplay* d = gdk_display_get_default();
  if (!IsX11(d) || !XextFns().ok()) return false;
  if (!gdk_display_supports_shapes(d)) return false;
  // Without the query function GDK's own answer, checked just above, stands.
  if (!XextFns().query) return true;
  Display* x = gdk_x11_display_get_xdisplay(d);
  // The call insists on places for the event and error bases; neither is used afterwards.
  int ev = 0, er = 0;
  return x && XextFns().query(x, &ev, &er) != 0;
}

bool LinuxCompositorPrefersSSD() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return false;
  // The Wayland backend's calls are looked up so the chrome links against
  // a GDK built without it.
  using TypeFn = GType (*)();
  using PrefersFn = gboolean (*)(GdkDisplay*);
  static void* gdk = uigtk::OpenLibrary("libgdk-3.so.0");
  static auto type = gdk ? uigtk::Symbol<TypeFn>(gdk, "gdk_wayland_display_get_type") : nullptr;
  static auto prefers = gdk ? uigtk::Symbol<PrefersFn>(gdk, "gdk_wayland_display_prefers_ssd") : nullptr;
  if (!type || !prefers) return false;
  // This check must come before `prefers`: a GDK built with both backends exports the Wayland
  // functions in an X11 session too, where `d` is not a Wayland display.
  if (!G_TYPE_CHECK_INSTANCE_TYPE(d, type())) return false;
  return prefers(d) != 0;
}

// On X11 alpha only shows while a compositor runs, whereas Wayland surfaces are taken to have it.
// An "unknown" display counts as opaque.
bool LinuxTransparentSurface(bool system_frame) {
  if (system_frame) return false;
  std::string kind = DetectLinuxDisplayRuntime();
  if (kind == "x11") return LinuxX11Composited();
  return kind == "wayland";
}

bool LinuxWindowHasRGBA(GtkWindow* window) {
  if (!window) return false;
  if (DetectLinuxDisplayRuntime() == "wayland") return true;
  // A 32-bit depth is 24 bits of colour plus 8 of alpha; the usual opaque visual has depth 24.
  if (GdkVisual* v = gtk_widget_get_visual(GTK_WIDGET(window))) return gdk_visual_get_depth(v) == 32;
  return LinuxTransparentSurface(false);
}

WindowEdges LinuxWindowEdges(GtkWindow* window) {
  if (!window) return {};
  bool maximized = gtk_window_is_maximized(window);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  // Before the widget is realized there is no GdkWindow to ask for tiling or full screen, so only
  // GTK's maximized flag is reported.
  if (!gw) {
    WindowEdges e;
    e.Maximized = maximized;
    return e;
  }
  return EdgesFromGdkState(gdk_window_get_state(gw), maximized, false);
}

SessionCaps DetectCurrentSessionCaps(bool system_frame) {
  ButtonLayout layout;
  // With the system frame the setting is not read and both button lists stay as ButtonLayout's
  // defaults.
  if (!system_frame) {
    if (GtkSettings* settings = gtk_settings_get_default()) {
      gchar* value = nullptr;
      g_object_get(settings, "gtk-decoration-layout", &value, nullptr);
      if (value) layout = SplitDecorationLayout(value);
      // g_object_get hands over a copy of the string that the caller must free; g_free accepts
      // null.
      g_free(value);
    }
  }
  std::string display = DetectDisplay("linux");
  bool ssd = LinuxCompositorPrefersSSD();
  bool composited = LinuxX11Composited();
  bool xshape = LinuxXShapeSupported();
  return ResolveSessionCapsWithProbe("linux", display, system_frame, ssd, composited, xshape, layout.Start, layout.End);
}

SessionCaps LinuxWindowSurfaceCaps(bool floating) { return SurfaceCapsFor(DetectCurrentSessionCaps(false), floating); }

float WindowCornerRadius(GtkWindow* /*window*/, bool system_frame) {
  // The host reports no radius of its own for a window.
  if (system_frame) return WindowCornerRadiusFrom(0, true, {});
  return WindowCornerRadiusFrom(0, false, LinuxWindowSurfaceCaps(false));
}

std::unique_ptr<uigtk::Window> NewFramelessWindow(std::string title, int width, int height, uigtk::Window::View view) {
  auto window = std::make_unique<uigtk::Window>(std::move(title), width, height, std::move(view));
  GtkWindow* gw = window->gtk_window();
  if (!gw) return window;
  // Decoration and visual are set before the window is shown, because a GdkWindow's visual is
  // fixed when it is created.
  gtk_window_set_decorated(gw, FALSE);
  GtkWidget* w = GTK_WIDGET(gw);
  bool transparent = LinuxTransparentSurface(false);
  if (transparent && DetectLinuxDisplayRuntime() == "x11") {
    GdkScreen* screen = gtk_widget_get_screen(w);
    GdkVisual* rgba = screen ? gdk_screen_get_rgba_visual(screen) : nullptr;
    if (rgba) gtk_widget_set_visual(w, rgba);
    // Checked again after the attempt: if the screen offered no RGBA visual, the window goes on as
    // opaque, without the clear background and without the class.
    transparent = LinuxWindowHasRGBA(gw);
  }
  if (transparent) {
    ApplyLinuxCss();
    // Behind the rounded corners the window shows nothing.
    window->SetClear(ui::Color{});
  }
  SetStyleClass(gtk_widget_get_style_context(w), kClassCsd, transparent);
  // Corners follow maximizing and tiling: the state change alone may
  // bring no new size, so ask for the frame that decorates the root again.
  // The host destroys the widget with itself, so the pointer never dangles.
  g_signal_connect(w, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState*, gpointer data) -> gboolean {
                     static_cast<uigtk::Window*>(data)->RequestRedraw();
                     return FALSE;
                   }),
                   window.get());
  // Dropping the entry keeps the cache from holding a dead window's shape under an address that a
  // later window may be given.
  g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer) { ForgetShape(GTK_WINDOW(widget)); }),
                   nullptr);
  return window;
}

std::unique_ptr<uigtk::Window> NewWindow(bool system_frame, std::string title, int width, int height,
                                         uigtk::Window::View view) {
  if (system_frame) return std::make_unique<uigtk::Window>(std::move(title), width, height, std::move(view));
  return NewFramelessWindow(std::move(title), width, height, std::move(view));
}

std::unique_ptr<uigtk::Window> NewFlyout(std::string title, int width, int height, uigtk::Window::View view) {
  return NewFramelessWindow(std::move(title), width, height, std::move(view));
}

// The window's area is half-open: in one 200 wide, x = 199 is on the east border (199 >= 194) and
// x = 200 is outside. An empty window has no border at all.
int ResizeEdgeAt(float x, float y, float w, float h) {
  if (w <= 0 || h <= 0 || x < 0 || y < 0 || x >= w || y >= h) return -1;
  // A corner takes a larger square, as the corners are what a user aims at.
  const float corner = kResizeBorder * 2;
  const bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  const bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  const bool near_left = x < corner, near_right = x >= w - corner;
  const bool near_top = y < corner, near_bottom = y >= h - corner;
  // Corners are tested before edges, since a press in a corner also satisfies an edge test. With a
  // border of 6 and corners of 12, (11, 2) is north-west, while (12, 2) is plain north. In a
  // window too narrow to keep the corners apart, the west and north ones win by order.
  if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return -1;
}

void EnableEdgeResize(uigtk::Window& window) {
  GtkWidget* w = window.widget();
  if (!w) return;
  // Connected before EnableCaptionDrag's handler, the border wins over a
  // caption strip that reaches the window's top edge.
  g_signal_connect(w, "event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent* ev, gpointer) -> gboolean {
                     // "event" delivers every kind of event. Only a primary-button press is of
                     // interest, and FALSE lets everything else carry on to the view.
                     if (ev->type != GDK_BUTTON_PRESS || ev->button.button != 1) return FALSE;
                     GtkWindow* gw = GTK_WINDOW(widget);
                     WindowEdges e = LinuxWindowEdges(gw);
                     if (e.Maximized || e.Fullscreen) return FALSE;
                     const int edge = ResizeEdgeAt(static_cast<float>(ev->button.x), static_cast<float>(ev->button.y),
                                                   static_cast<float>(gtk_widget_get_allocated_width(widget)),
                                                   static_cast<float>(gtk_widget_get_allocated_height(widget)));
                     if (edge < 0) return FALSE;
                     // The window manager takes over the pointer from here, so it is given screen
                     // coordinates and the time of the press, not positions inside the window.
                     gtk_window_begin_resize_drag(gw, static_cast<GdkWindowEdge>(edge), 1,
                                                  static_cast<int>(ev->button.x_root),
                                                  static_cast<int>(ev->button.y_root), ev->button.time);
                     // TRUE ends the handling of this press: neither a caption handler connected
                     // later nor the view gets it.
                     return TRUE;
                   }),
                   nullptr);
}

void EnableCaptionDrag(uigtk::Window& window) {
  GtkWidget* w = window.widget();
  if (!w) return;
  // "event" comes before "button-press-event", which the host takes whole.
  // The host destroys the widget with itself, so the pointer never dangles.
  g_signal_connect(
      w, "event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent* ev, gpointer data) -> gboolean {
        if (ev->type != GDK_BUTTON_PRESS || ev->button.button != 1) return FALSE;
        auto* host = static_cast<uigtk::Window*>(data);
        // A press outside the strip or on one of its buttons is passed on, so the buttons still
        // receive their clicks.
        if (!CaptionDragAt(host->ui(), static_cast<float>(ev->button.x), static_cast<float>(ev->button.y))) {
          return FALSE;
        }
        gtk_window_begin_move_drag(GTK_WINDOW(widget), 1, static_cast<int>(ev->button.x_root),
                                   static_cast<int>(ev->button.y_root), ev->button.time);
        return TRUE;
      }),
      &window);
}

// The actions hold the bare pointer and no reference, so they must not be called after the window
// is destroyed. A null window yields actions with nothing set.
Actions GtkWindowActions(GtkWindow* window) {
  Actions a;
  if (!window) return a;
  a.Minimize = [window] { gtk_window_iconify(window); };
  a.ToggleMaximize = [window] {
    // The state is read at the moment of the click, so one set of actions stays right when the
    // window is maximized by other means.
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  };
  a.Close = [window] { gtk_window_close(window); };
  a.IsMaximized = [window] { return gtk_window_is_maximized(window) != 0; };
  return a;
}

void SyncLinuxWindowRadii(GtkWindow* window, bool system_frame, bool tiled, const CornerRadii& radii) {
  if (!window || system_frame) return;
  GtkStyleContext* ctx = gtk_widget_get_style_context(GTK_WIDGET(window));
  if (!ctx) return;
  // Classes that are off are visited too, which is how one left from an earlier state goes away
  // when, say, a tiled window is freed.
  for (const CornerClass& c : CornerClasses(tiled, radii)) SetStyleClass(ctx, c.Name, c.On);
}

void SyncLinuxWindowShape(GtkWindow* window, bool system_frame, const CornerRadii& radii) {
  if (!window || system_frame) return;
  if (LinuxX11Composited() && LinuxWindowHasRGBA(window)) return;  // transparency shows the corners
  GdkDisplay* d = gdk_display_get_default();
  if (!IsX11(d) || !XextFns().ok()) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gw) return;
  int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
  if (w < 1 || h < 1) return;
  // GDK reports logical pixels and the X server counts device pixels. At scale 2 a 200 x 100
  // window becomes 400 x 200, and a radius of 12 becomes 24 below.
  int s = gdk_window_get_scale_factor(gw);
  if (s < 2) s = 1;
  w *= s;
  h *= s;
  // XRectangle holds 16-bit coordinates: a larger window keeps its shape.
  if (w < 1 || h < 1 || w > 32767 || h > 32767) return;
  Display* x = gdk_x11_display_get_xdisplay(d);
  ::Window xid = gdk_x11_window_get_xid(gw);
  if (!x || !xid) return;
  CornerRadii device = radii.Scaled(static_cast<float>(s));
  // A withdrawn window bypasses the cache: its shape is sent on each call and not recorded, so a
  // window with no entry yet is shaped once more by the first call after it is shown.
  if ((gdk_window_get_state(gw) & GDK_WINDOW_STATE_WITHDRAWN) == 0) {
    ShapeKey key{xid, w, h, device};
    ShapeCache& c = Shapes();
    base::MutexLock lock(c.mu);
    auto it = c.keys.find(window);
    if (it != c.keys.end() && it->second == key) return;
    if (c.keys.size() > kShapeCacheLimit) c.keys.clear();
    c.keys[window] = key;
  }
  // All radii zero, as for a maximized window: a mask of None removes the bounding shape and the
  // window is its full rectangle again.
  if (device.AllZero()) {
    XextFns().mask(x, xid, kShapeBounding, 0, 0, None, kShapeSet);
    // Xlib buffers requests; the flush sends the shape now instead of with some later traffic.
    XFlush(x);
    return;
  }
  std::vector<ShapeRect> rows = ShapeRectangles(w, h, device);
  if (rows.empty()) return;
  std::vector<XRectangle> xr;
  xr.reserve(rows.size());
  for (const ShapeRect& r : rows) xr.push_back({r.X, r.Y, r.Width, r.Height});
  // Replaces the whole previous shape. For a 200 x 100 window with radii of 12 the top row starts
  // at x = 9 and is 182 wide, 9 pixels being cut from each end. Declaring the rows unsorted means
  // their order does not matter to the server.
  XextFns().rects(x, xid, kShapeBounding, 0, 0, xr.data(), static_cast<int>(xr.size()), kShapeSet, kUnsorted);
  XFlush(x);
}

void DecorateLinuxWindowRoot(GtkWindow* window, ui::Element* context_root, ui::Element& root, bool dark, bool floating,
                             float scale) {
  SessionCaps caps = LinuxWindowSurfaceCaps(floating);
  bool has_rgba = LinuxWindowHasRGBA(window);
  // No drawing widget to clip (see the header), so the box clip never applies.
  RootPlan plan = PlanRootDecoration(caps.DisplayKind, caps.TransparentSurface, caps.RoundedCorners, has_rgba,
                                     LinuxXShapeSupported(), /*uses_gl=*/true);
  // Zero radii and untiled are the outcome for a plan that is not rounded; the calls below still
  // run then, so earlier rounding is taken back.
  CornerRadii radii;
  bool tiled = false;
  if (plan.Rounded) {
    // The state is read anew each frame. A free window gets the session's radius on all corners;
    // one tiled on the right keeps it only on the left, as {12, 0, 0, 12}.
    WindowEdges e = LinuxWindowEdges(window);
    radii = ResolveCornerRadii(e.Maximized, e.Fullscreen, e.Top, e.Right, e.Bottom, e.Left, caps.CornerRadius);
    tiled = e.AnyTiled();
  }
  SyncLinuxWindowRadii(window, false, tiled, radii);
  SyncLinuxWindowShape(window, false, radii);
  ApplyRootFrame(context_root, root, caps.DrawFrame, plan.Transparent, dark, /*clip_active=*/false, scale, radii);
}

void DecorateFloatingRoot(GtkWindow* window, ui::Element* context_root, ui::Element& root, bool dark, bool framed,
                          ui::Color border) {
  // `border` matters only on this path; with a window, the border set below is transparent.
  if (!window) {
    DecorateFloatingRootUnopened(context_root, root, framed, border);
    return;
  }
  if (framed) {
    root.style.border_width = 1;
    root.style.border_color = ui::Color{};
  }
  DecorateLinuxWindowRoot(window, context_root, root, dark, true, 1);
}

}  // namespace kivo::windowchrome

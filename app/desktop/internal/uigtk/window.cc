#include "app/desktop/internal/uigtk/window.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <cairo-xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "app/desktop/internal/ui/pointer_shape.h"
#include "app/desktop/internal/ui/render.h"

// G_CALLBACK is a one-argument macro; lambdas with braces need more.
#define KIVO_CB(...) reinterpret_cast<GCallback>(__VA_ARGS__)

namespace kivo::uigtk {

namespace {

// Whether the desktop asks for less motion (GTK's animations off). Every
// frame asks, so the answer is kept and follows the setting's changes
// instead of a property lookup on the settings object each time. UI thread.
bool reduced_motion_setting = false;
bool ReducedMotion() {
  static bool watching = false;
  if (!watching) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    watching = true;
    auto read = +[](GObject* o, GParamSpec*, gpointer) {
      gboolean on = TRUE;
      g_object_get(o, "gtk-enable-animations", &on, nullptr);
      reduced_motion_setting = !on;
    };
    read(G_OBJECT(settings), nullptr, nullptr);
    g_signal_connect(settings, "notify::gtk-enable-animations", G_CALLBACK(read), nullptr);
  }
  return reduced_motion_setting;
}

// The text on the clipboard with the mark password managers set, so that
// clipboard histories (the service's own among them) leave it out.
void SetSecretClipboard(GtkClipboard* board, std::string text) {
  enum : guint { kText = 0, kHint = 1 };
  static const GtkTargetEntry targets[] = {
      {const_cast<gchar*>("UTF8_STRING"), 0, kText},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kText},
      {const_cast<gchar*>("text/plain"), 0, kText},
      {const_cast<gchar*>("STRING"), 0, kText},
      {const_cast<gchar*>("TEXT"), 0, kText},
      {const_cast<gchar*>("x-kde-passwordManagerHint"), 0, kHint},
  };
  auto* held = new std::string(std::move(text));
  const gboolean set = gtk_clipboard_set_with_data(
      board, targets, G_N_ELEMENTS(targets),
      +[](GtkClipboard*, GtkSelectionData* sel, guint info, gpointer p) {
        if (info == kHint) {
          static const guchar kSecret[] = "secret";
          gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8, kSecret, 6);
          return;
        }
        const auto* s = static_cast<const std::string*>(p);
        gtk_selection_data_set_text(sel, s->data(), static_cast<gint>(s->size()));
      },
      +[](GtkClipboard*, gpointer p) { delete static_cast<std::string*>(p); }, held);
  if (!set) delete held;
}

// Whether a frame buffer of `width` x `height` device pixels is a
// shared-memory image of the display (over 1 MiB) or a plain one whose
// damaged pixels are copied up at each frame.
bool SharedBuffer(int width, int height) { return static_cast<int64_t>(width) * height * 4 > (int64_t{1} << 20); }

}  // namespace

bool Init(int* argc, char*** argv) {
  setenv("GDK_GL", "disable", 0);
  return gtk_init_check(argc, argv);
}

struct Window::Impl {
  Window* self = nullptr;
  GtkWidget* window = nullptr;
  GtkIMContext* im = nullptr;
  cairo_surface_t* buffer = nullptr;
  int buf_w = 0, buf_h = 0, scale = 1;
  // X11: the surface DrawNow copies frames onto, for the window `target_xid`
  // of `target_w` x `target_h` device pixels.
  cairo_surface_t* target = nullptr;
  XID target_xid = 0;
  int target_w = 0, target_h = 0;
  bool full = true;
  // The pointer shape on the window now (empty: the default).
  std::string pointer_shape;
  guint timer = 0;
  guint idle = 0;
  std::vector<ui::InputEvent> events;
  // Hardware key codes pressed and not yet released: a press of one of
  // them is the system's automatic repeat. Emptied when the window loses
  // the focus, whose releases go elsewhere.
  std::vector<guint16> held;
  // The press the input method is filtering is a repeat (its committed
  // text carries the flag).
  bool filtering_repeat = false;
  gint64 start_us = 0;
  bool presented = false;
  bool layer_surface = false;
  gulong quit_handler = 0;
  // Outlives the window for answers that arrive after it closed.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  static uint32_t Mods(guint state) {
    uint32_t m = 0;
    if (state & GDK_CONTROL_MASK) m |= ui::kCtrl;
    if (state & GDK_SHIFT_MASK) m |= ui::kShift;
    if (state & GDK_MOD1_MASK) m |= ui::kAlt;
    if (state & GDK_SUPER_MASK) m |= ui::kSuper;
    return m;
  }

  static std::string KeyName(guint keyval) {
    switch (keyval) {
      case GDK_KEY_Tab:
      case GDK_KEY_ISO_Left_Tab: return "Tab";
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter: return "Enter";
      case GDK_KEY_Escape: return "Escape";
      case GDK_KEY_space: return "Space";
      case GDK_KEY_BackSpace: return "Backspace";
      case GDK_KEY_Delete: return "Delete";
      case GDK_KEY_Up: return "ArrowUp";
      case GDK_KEY_Down: return "ArrowDown";
      case GDK_KEY_Left: return "ArrowLeft";
      case GDK_KEY_Right: return "ArrowRight";
      case GDK_KEY_Home: return "Home";
      case GDK_KEY_End: return "End";
      case GDK_KEY_Page_Up: return "PageUp";
      case GDK_KEY_Page_Down: return "PageDown";
      default: break;
    }
    guint32 uc = gdk_keyval_to_unicode(gdk_keyval_to_lower(keyval));
    if (uc == 0) return gdk_keyval_name(keyval) ? gdk_keyval_name(keyval) : "";
    char buf[8];
    int n = g_unichar_to_utf8(uc, buf);
    return std::string(buf, n);
  }

  void Push(ui::InputEvent e) {
    events.push_back(std::move(e));
    QueueFrame();
  }

  void QueueFrame() {
    if (idle) return;
    idle = g_idle_add_full(G_PRIORITY_HIGH_IDLE + 10, [](gpointer p) -> gboolean {
      auto* impl = static_cast<Impl*>(p);
      impl->idle = 0;
      impl->self->Frame();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  }

  // On X11 a finished frame goes to the window at once: GTK's own paint
  // waits for its frame clock, a refresh after the last one or later under
  // load, so a result that arrived just after a frame was seen up to 15 ms
  // late. Exposes and the first showing still go through OnDraw; Wayland
  // keeps the frame clock, which paces its buffer commits.
  //
  // The damaged boxes are copied straight onto the X window through a
  // surface kept for it: GDK's begin/end of a drawing frame makes an
  // object, a server pixmap and a picture for each frame only to copy the
  // same pixels once more, which costs a small window animated sixty times
  // a second (the cue's transfer bar) more than its painting.
  bool DrawNow(const std::vector<ui::Rect>& areas) {
    if (!presented || !buffer || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) return false;
    GdkWindow* gw = gtk_widget_get_window(window);
    if (!gw || !gdk_window_is_viewable(gw)) return false;
    cairo_surface_t* target = WindowSurface(gw);
    if (!target) return false;
    cairo_t* cr = cairo_create(target);
    bool any = false;
    for (const ui::Rect& a : areas) {
      if (a.Empty()) continue;
      // The same whole pixels the frame repainted, in device pixels.
      const double x0 = std::floor(a.x) * scale, y0 = std::floor(a.y) * scale;
      const double x1 = (std::ceil(a.right()) + 1) * scale, y1 = (std::ceil(a.bottom()) + 1) * scale;
      cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
      any = true;
    }
    if (any) {
      cairo_clip(cr);
      cairo_set_source_surface(cr, buffer, 0, 0);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_paint(cr);
    }
    cairo_destroy(cr);
    if (any) {
      cairo_surface_flush(target);
      gdk_display_flush(gdk_window_get_display(gw));
    }
    return true;
  }

  // The surface on the X window, made again when the window or its size
  // in device pixels changed; null when the window has none.
  cairo_surface_t* WindowSurface(GdkWindow* gw) {
    const XID xid = gdk_x11_window_get_xid(gw);
    const int w = gdk_window_get_width(gw) * scale, h = gdk_window_get_height(gw) * scale;
    if (target && target_xid == xid) {
      if (w != target_w || h != target_h) {
        cairo_xlib_surface_set_size(target, w, h);
        target_w = w;
        target_h = h;
      }
      return target;
    }
    DropWindowSurface();
    Visual* visual = gdk_x11_visual_get_xvisual(gdk_window_get_visual(gw));
    if (!visual || w <= 0 || h <= 0) return nullptr;
    target = cairo_xlib_surface_create(gdk_x11_display_get_xdisplay(gdk_window_get_display(gw)), xid, visual, w, h);
    if (cairo_surface_status(target) != CAIRO_STATUS_SUCCESS) {
      DropWindowSurface();
      return nullptr;
    }
    target_xid = xid;
    target_w = w;
    target_h = h;
    return target;
  }

  void DropWindowSurface() {
    if (target) cairo_surface_destroy(target);
    target = nullptr;
    target_xid = 0;
  }

  // The handlers of drops from other programs, and of keys and the input
  // method's committed text (the constructor's share, by kind of input).
  void ConnectDrops();
  void ConnectKeys();

  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer p) {
    auto* impl = static_cast<Impl*>(p);
    if (!impl->buffer) return TRUE;
    cairo_save(cr);
    cairo_scale(cr, 1.0 / impl->scale, 1.0 / impl->scale);
    cairo_set_source_surface(cr, impl->buffer, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    if (!impl->presented) {
      impl->presented = true;
      // The window may be closed before the idle call runs (a session that
      // ends at its first frame): the call then has no window to report.
      struct Present {
        Window* window;
        std::shared_ptr<bool> alive;
      };
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer q) -> gboolean {
            auto* p = static_cast<Present*>(q);
            if (!*p->alive) return G_SOURCE_REMOVE;
            gdk_display_sync(gdk_display_get_default());
            if (p->window->first_present_) p->window->first_present_(*p->window);
            return G_SOURCE_REMOVE;
          },
          new Present{impl->self, impl->alive}, [](gpointer q) { delete static_cast<Present*>(q); });
    }
    return TRUE;
  }
};

Window::Window(std::string title, int width, int height, View view)
    : title_(std::move(title)), width_(width), height_(height), view_(std::move(view)), ui_(text_),
      impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.self = this;
  m.start_us = g_get_monotonic_time();
  m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(m.window), title_.c_str());
  gtk_window_set_default_size(GTK_WINDOW(m.window), width, height);
  gtk_widget_set_app_paintable(m.window, TRUE);
  gtk_widget_add_events(m.window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                      GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_SCROLL_MASK |
                                      GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
  g_signal_connect(m.window, "draw", KIVO_CB(Impl::OnDraw), &m);
  // Closing the window by the system ends the program's loop; a Window
  // destroyed by its owner does not (its destructor takes this away first).
  m.quit_handler = g_signal_connect(m.window, "destroy", KIVO_CB(+[](GtkWidget*, gpointer p) {
                                      static_cast<Impl*>(p)->window = nullptr;
                                      gtk_main_quit();
                                    }),
                                    &m);
  // The X window the kept surface draws on goes with the GDK window.
  g_signal_connect(m.window, "unrealize",
                   KIVO_CB(+[](GtkWidget*, gpointer p) { static_cast<Impl*>(p)->DropWindowSurface(); }), &m);
  g_signal_connect(m.window, "configure-event", KIVO_CB(+[](GtkWidget*, GdkEventConfigure* ev, gpointer p) -> gboolean {
    auto* impl = static_cast<Impl*>(p);
    if (ev->width != impl->self->width_ || ev->height != impl->self->height_) {
      impl->self->width_ = ev->width;
      impl->self->height_ = ev->height;
      impl->QueueFrame();
    }
    return FALSE;
  }), &m);
  g_signal_connect(m.window, "motion-notify-event", KIVO_CB(+[](GtkWidget*, GdkEventMotion* ev, gpointer p) -> gboolean {
    static_cast<Impl*>(p)->Push({ui::InputEvent::Type::Move, static_cast<float>(ev->x), static_cast<float>(ev->y)});
    return TRUE;
  }), &m);
  // The pointer can come in with no motion at all: the window mapped under
  // a resting pointer, or its input region set again under it (an overlay
  // does at each map and layout, after a leave). The crossing says where.
  g_signal_connect(m.window, "enter-notify-event", KIVO_CB(+[](GtkWidget*, GdkEventCrossing* ev, gpointer p) -> gboolean {
    static_cast<Impl*>(p)->Push({ui::InputEvent::Type::Move, static_cast<float>(ev->x), static_cast<float>(ev->y)});
    return TRUE;
  }), &m);
  g_signal_connect(m.window, "leave-notify-event", KIVO_CB(+[](GtkWidget*, GdkEventCrossing*, gpointer p) -> gboolean {
    static_cast<Impl*>(p)->Push({ui::InputEvent::Type::Leave});
    return TRUE;
  }), &m);
  g_signal_connect(m.window, "button-press-event", KIVO_CB(+[](GtkWidget*, GdkEventButton* ev, gpointer p) -> gboolean {
    if (ev->type != GDK_BUTTON_PRESS) return TRUE;
    ui::InputEvent e{ui::InputEvent::Type::Down, static_cast<float>(ev->x), static_cast<float>(ev->y)};
    e.button = static_cast<int>(ev->button);
    e.mods = Impl::Mods(ev->state);
    static_cast<Impl*>(p)->Push(e);
    return TRUE;
  }), &m);
  g_signal_connect(m.window, "button-release-event", KIVO_CB(+[](GtkWidget*, GdkEventButton* ev, gpointer p) -> gboolean {
    ui::InputEvent e{ui::InputEvent::Type::Up, static_cast<float>(ev->x), static_cast<float>(ev->y)};
    e.button = static_cast<int>(ev->button);
    static_cast<Impl*>(p)->Push(e);
    return TRUE;
  }), &m);
  g_signal_connect(m.window, "scroll-event", KIVO_CB(+[](GtkWidget*, GdkEventScroll* ev, gpointer p) -> gboolean {
    ui::InputEvent e{ui::InputEvent::Type::Wheel, static_cast<float>(ev->x), static_cast<float>(ev->y)};
    double dx = 0, dy = 0;
    if (ev->direction == GDK_SCROLL_SMOOTH) {
      gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(ev), &dx, &dy);
    } else {
      dy = ev->direction == GDK_SCROLL_UP ? -1 : ev->direction == GDK_SCROLL_DOWN ? 1 : 0;
    }
    // One wheel notch scrolls three lines of about 16 pixels.
    e.dx = static_cast<float>(dx * 48);
    e.dy = static_cast<float>(dy * 48);
    static_cast<Impl*>(p)->Push(e);
    return TRUE;
  }), &m);
  m.ConnectDrops();
  m.ConnectKeys();
}

void Window::Impl::ConnectDrops() {
  // Drops from other programs: files and links first, then text.
  static const GtkTargetEntry kDropTargets[] = {
      {const_cast<gchar*>("text/uri-list"), 0, 0},
      {const_cast<gchar*>("UTF8_STRING"), 0, 1},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 1},
      {const_cast<gchar*>("text/plain"), 0, 1},
  };
  gtk_drag_dest_set(window, static_cast<GtkDestDefaults>(0), kDropTargets, G_N_ELEMENTS(kDropTargets),
                    GDK_ACTION_COPY);
  g_signal_connect(window, "drag-motion",
                   KIVO_CB(+[](GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer p) -> gboolean {
                     gdk_drag_status(ctx, GDK_ACTION_COPY, time);
                     static_cast<Impl*>(p)->Push({ui::InputEvent::Type::DragOver, static_cast<float>(x),
                                                  static_cast<float>(y)});
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window, "drag-leave", KIVO_CB(+[](GtkWidget*, GdkDragContext*, guint, gpointer p) {
                     static_cast<Impl*>(p)->Push({ui::InputEvent::Type::DragLeave});
                   }),
                   this);
  g_signal_connect(window, "drag-drop",
                   KIVO_CB(+[](GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer) -> gboolean {
                     GdkAtom target = gtk_drag_dest_find_target(w, ctx, nullptr);
                     if (target == GDK_NONE) {
                       gtk_drag_finish(ctx, FALSE, FALSE, time);
                       return TRUE;
                     }
                     gtk_drag_get_data(w, ctx, target, time);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(window, "drag-data-received",
                   KIVO_CB(+[](GtkWidget*, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint info,
                               guint time, gpointer p) {
                     ui::InputEvent e{ui::InputEvent::Type::Drop, static_cast<float>(x), static_cast<float>(y)};
                     bool ok = false;
                     if (info == 0) {
                       if (gchar** uris = gtk_selection_data_get_uris(data)) {
                         for (gchar** u = uris; *u; ++u) e.uris.emplace_back(*u);
                         g_strfreev(uris);
                         ok = !e.uris.empty();
                       }
                     } else if (guchar* text = gtk_selection_data_get_text(data)) {
                       e.text = reinterpret_cast<const char*>(text);
                       g_free(text);
                       ok = true;
                     }
                     gtk_drag_finish(ctx, ok, FALSE, time);
                     if (ok) static_cast<Impl*>(p)->Push(std::move(e));
                   }),
                   this);
}

void Window::Impl::ConnectKeys() {
  im = gtk_im_multicontext_new();
  g_signal_connect(im, "commit", KIVO_CB(+[](GtkIMContext*, gchar* str, gpointer p) {
    auto* impl = static_cast<Impl*>(p);
    ui::InputEvent e{ui::InputEvent::Type::Text};
    e.text = str;
    e.repeat = impl->filtering_repeat;
    impl->Push(std::move(e));
  }), this);
  auto key = +[](GtkWidget*, GdkEventKey* ev, gpointer p) -> gboolean {
    auto* impl = static_cast<Impl*>(p);
    bool press = ev->type == GDK_KEY_PRESS;
    ui::InputEvent e{press ? ui::InputEvent::Type::Key : ui::InputEvent::Type::KeyUp};
    e.key = Impl::KeyName(ev->keyval);
    e.mods = Impl::Mods(ev->state);
    auto at = std::find(impl->held.begin(), impl->held.end(), ev->hardware_keycode);
    if (press) {
      e.repeat = at != impl->held.end();
      if (!e.repeat) impl->held.push_back(ev->hardware_keycode);
    } else if (at != impl->held.end()) {
      impl->held.erase(at);
    }
    // Keys the input method takes (composition) do not reach the view;
    // its committed text arrives through "commit".
    bool shortcut = e.mods & (ui::kCtrl | ui::kAlt | ui::kSuper);
    impl->filtering_repeat = e.repeat;
    const bool filtered = !shortcut && gtk_im_context_filter_keypress(impl->im, ev);
    impl->filtering_repeat = false;
    if (filtered) return TRUE;
    impl->Push(std::move(e));
    return TRUE;
  };
  g_signal_connect(window, "key-press-event", KIVO_CB(key), this);
  g_signal_connect(window, "key-release-event", KIVO_CB(key), this);
  g_signal_connect(window, "focus-in-event", KIVO_CB(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
    gtk_im_context_focus_in(static_cast<Impl*>(p)->im);
    return FALSE;
  }), this);
  g_signal_connect(window, "focus-out-event", KIVO_CB(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
    static_cast<Impl*>(p)->held.clear();
    gtk_im_context_focus_out(static_cast<Impl*>(p)->im);
    return FALSE;
  }), this);
}

Window::~Window() {
  Impl& m = *impl_;
  *m.alive = false;
  // GTK keeps the top-level and its signal handlers after this object is
  // gone unless they are taken away: every handler points at m.
  m.DropWindowSurface();
  if (m.window) {
    g_signal_handler_disconnect(m.window, m.quit_handler);
    g_signal_handlers_disconnect_by_data(m.window, &m);
    gtk_widget_destroy(m.window);
    m.window = nullptr;
  }
  if (m.im) g_signal_handlers_disconnect_by_data(m.im, &m);
  if (m.timer) g_source_remove(m.timer);
  if (m.idle) g_source_remove(m.idle);
  if (m.im) g_object_unref(m.im);
  if (m.buffer) cairo_surface_destroy(m.buffer);
}

void Window::SetLayer(const LayerOptions& options) { layer_ = options; }

void Window::Realize() {
  if (gtk_widget_get_realized(impl_->window)) return;
  // A layer surface is made of a window that is not realised yet.
  if (layer_) {
    impl_->layer_surface = MakeLayerSurface(GTK_WINDOW(impl_->window), *layer_);
    if (impl_->layer_surface) {
      // A layer surface takes its size from the window's request, not the
      // default size of a top-level (it has no child to ask).
      gtk_widget_set_size_request(impl_->window, width_, height_);
    } else {
      GtkWindow* w = GTK_WINDOW(impl_->window);
      gtk_window_set_decorated(w, FALSE);
      gtk_window_set_keep_above(w, TRUE);
      gtk_window_set_skip_taskbar_hint(w, TRUE);
      gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    }
  }
  gtk_widget_realize(impl_->window);
  gtk_im_context_set_client_window(impl_->im, gtk_widget_get_window(impl_->window));
}

void Window::Show() {
  Realize();
  gtk_widget_show(impl_->window);
  impl_->QueueFrame();
}

void Window::Present() {
  Show();
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void Window::RequestRedraw() { impl_->QueueFrame(); }

GtkWidget* Window::widget() const { return impl_->window; }
GtkWindow* Window::gtk_window() const { return GTK_WINDOW(impl_->window); }

bool Window::is_layer_surface() const { return impl_->layer_surface && IsLayerSurface(GTK_WINDOW(impl_->window)); }

std::string Window::DisplayKind() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return "unknown";
  if (GDK_IS_WAYLAND_DISPLAY(d)) return "wayland";
  if (GDK_IS_X11_DISPLAY(d)) return "x11";
  return "unknown";
}

void Window::Inject(ui::InputEvent event) { impl_->Push(std::move(event)); }

void Window::Frame() {
  Impl& m = *impl_;
  int scale = gtk_widget_get_scale_factor(m.window);
  int bw = width_ * scale, bh = height_ * scale;
  if (!m.buffer || bw != m.buf_w || bh != m.buf_h) {
    if (m.buffer) cairo_surface_destroy(m.buffer);
    // A large window's frame buffer is an image the display can take as it
    // is: on X11 a shared-memory image, so showing it costs no upload copy
    // and no second window-sized buffer in the X library's upload pool.
    // But the server reads that image after the frame went out, and the
    // next frame's first stroke into it waits for a round trip to learn it
    // is done: sixty of those a second cost a small animated window (the
    // cue's transfer bar) more than copying its few damaged pixels up.
    GdkWindow* gw = gtk_widget_get_window(m.window);
    m.buffer = gw && SharedBuffer(bw, bh) ? gdk_window_create_similar_image_surface(gw, CAIRO_FORMAT_ARGB32, bw, bh, 1)
                                          : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bw, bh);
    m.buf_w = bw;
    m.buf_h = bh;
    m.scale = scale;
    m.full = true;
  }
  ui::FrameInfo info;
  info.time_ms = static_cast<double>(g_get_monotonic_time() - m.start_us) / 1000.0;
  info.width = static_cast<float>(width_);
  info.height = static_cast<float>(height_);
  info.scale = scale;
  info.reduced_motion = ReducedMotion();
  frame().BeginFrame(info, std::move(m.events));
  m.events.clear();
  view_(ui_);
  frame().EndFrame();
  std::string shape = ui::TakePointerShape(ui_);
  if (GdkWindow* gw = gtk_widget_get_window(m.window); gw && shape != m.pointer_shape) {
    GdkCursor* c = shape.empty() ? nullptr : gdk_cursor_new_from_name(gdk_window_get_display(gw), shape.c_str());
    gdk_window_set_cursor(gw, c);
    if (c) g_object_unref(c);
    m.pointer_shape = std::move(shape);
  }
  GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const bool secret = frame().clipboard_write_secret();
  if (auto text = frame().TakeClipboardWrite()) {
    if (secret) {
      SetSecretClipboard(board, std::move(*text));
    } else {
      gtk_clipboard_set_text(board, text->data(), static_cast<gint>(text->size()));
    }
  }
  if (uint64_t target = frame().TakePasteRequest()) {
    struct Ask {
      Impl* impl;
      std::shared_ptr<bool> alive;
      uint64_t target;
    };
    gtk_clipboard_request_text(
        board,
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
          // No text on the clipboard (or an image): nothing to paste.
          if (!*ask->alive || !text) return;
          ui::InputEvent e{ui::InputEvent::Type::Paste};
          e.text = text;
          e.target = ask->target;
          ask->impl->Push(std::move(e));
        },
        new Ask{&m, m.alive, target});
  }
  bool full = m.full;
  ui::Rect d = ui::RenderInto(frame(), m.buffer, scale, cache_, m.full, clear_);
  m.full = false;
  ++frames_;
  std::vector<ui::Rect> areas = full ? std::vector<ui::Rect>{d} : frame().damage_areas();
  if (frame().scroll_move()) areas.push_back(frame().scroll_move()->area);
  if (!m.DrawNow(areas)) {
    for (const ui::Rect& a : areas) {
      if (a.Empty()) continue;
      gtk_widget_queue_draw_area(m.window, static_cast<int>(std::floor(a.x)), static_cast<int>(std::floor(a.y)),
                                 static_cast<int>(std::ceil(a.w)) + 1, static_cast<int>(std::ceil(a.h)) + 1);
    }
  }
  Schedule();
}

void Window::Schedule() {
  Impl& m = *impl_;
  if (m.timer) {
    g_source_remove(m.timer);
    m.timer = 0;
  }
  auto at = frame().NextFrameAt();
  if (!at) return;
  double now = static_cast<double>(g_get_monotonic_time() - m.start_us) / 1000.0;
  guint delay = static_cast<guint>(std::max(0.0, std::ceil(*at - now)));
  m.timer = g_timeout_add(delay, [](gpointer p) -> gboolean {
    auto* impl = static_cast<Impl*>(p);
    impl->timer = 0;
    impl->self->Frame();
    return G_SOURCE_REMOVE;
  }, &m);
}

bool Window::SaveScreenPng(const std::string& path) {
  GdkWindow* w = gtk_widget_get_window(impl_->window);
  if (!w) return false;
  if (DisplayKind() == "wayland") {
    if (!impl_->buffer) return false;
    return cairo_surface_write_to_png(impl_->buffer, path.c_str()) == CAIRO_STATUS_SUCCESS;
  }
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
  if (!pb) return false;
  gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok;
}

}  // namespace kivo::uigtk

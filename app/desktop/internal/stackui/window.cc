#include "app/desktop/internal/stackui/window.h"

#include <gtk/gtk.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <thread>

#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/uigtk/layer_shell.h"
#include "app/desktop/internal/uigtk/main_loop.h"
#include "app/desktop/internal/uigtk/monitor_area.h"
#include "app/desktop/internal/uigtk/overlay.h"

namespace kivo::stackui {

using namespace std::chrono_literals;
using runtime::Context;

StackWindow::StackWindow(Actions actions, localconfig::Desktop desktop, stackhelper::Snapshot initial,
                         quickpanel::Platform* platform, std::function<void()> on_quit, runtime::Clock& clock)
    : actions_(std::move(actions)),
      desktop_(std::move(desktop)),
      platform_(platform),
      on_quit_(std::move(on_quit)),
      clock_(clock),
      model_(*this, clock, std::move(initial)) {}

StackWindow::~StackWindow() {
  *alive_ = nullptr;
  if (GdkScreen* screen = gdk_screen_get_default(); screen && monitors_handler_) {
    g_signal_handler_disconnect(screen, monitors_handler_);
  }
  win_.reset();
}

void StackWindow::Open() {
  if (win_ || closed_) return;
  std::vector<std::string> preferred;
  for (const char* const* l = g_get_language_names(); l && *l; ++l) preferred.emplace_back(*l);
  lang_ = i18n::ResolveLanguage(desktop_.language, preferred);
  if (GdkScreen* screen = gdk_screen_get_default()) {
    monitors_handler_ = g_signal_connect_data(
        screen, "monitors-changed", G_CALLBACK(+[](GdkScreen*, gpointer p) {
          **static_cast<std::shared_ptr<bool>*>(p) = true;
        }),
        new std::shared_ptr<bool>(monitors_changed_),
        +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<bool>*>(p); }, GConnectFlags(0));
  }
  const WindowModel::Geometry g = model_.Start();
  win_ = std::make_unique<uigtk::Window>("Kivo Floating Stack", g.W, g.H, [this](ui::Ui& ui) { view(ui); });
  GtkWindow* w = win_->gtk_window();
  gtk_window_set_resizable(w, FALSE);
  // Undecorated, above the others, outside the taskbar and pager.
  uigtk::MakeOverlay(w);
  // On a Wayland compositor with layer surfaces the overlay sits on the
  // overlay layer and never gets the keyboard, which stays with the
  // program it pastes into; as a top-level it would be tiled and focused
  // there like any window. It is placed by its margins from the corner of
  // the monitor it shows on.
  win_->SetLayer(uigtk::LayerOptions{.layer = uigtk::LayerOptions::Layer::Overlay,
                                     .left = true,
                                     .top = true,
                                     .keyboard = uigtk::LayerOptions::Keyboard::None,
                                     .name_space = "kivo-stack"});
  win_->Realize();
  // Only the cards (or the pill) are painted; the rest is see-through (by
  // its alpha under a compositor, by the window's shape without one, which
  // shows nothing until the first layout).
  win_->SetClear(ui::Color::Rgba(0, 0, 0, 0));
  uigtk::SetVisibleShape(w, std::vector<uigtk::InputRect>{});
  gtk_widget_set_size_request(GTK_WIDGET(w), g.W, g.H);
  size_w_ = g.W;
  size_h_ = g.H;
  if (!uigtk::PlaceLayerSurface(w, g.X, g.Y)) gtk_window_move(w, g.X, g.Y);
  // The cursor stack never takes the pointer; the bar takes it everywhere
  // until its pill is first laid out.
  if (g.Mode == DisplayMode::CursorStack) uigtk::SetInputRegion(w, {});
  // The system closing the window ends the role as the session's end does.
  g_signal_connect_data(
      GTK_WIDGET(w), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
        auto alive = *static_cast<std::shared_ptr<StackWindow*>*>(p);
        uigtk::PostToMainLoop([alive] {
          if (*alive) (*alive)->Close();
        });
        return TRUE;
      }),
      new std::shared_ptr<StackWindow*>(alive_),
      +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<StackWindow*>*>(p); }, GConnectFlags(0));
  uigtk::ShowWithoutActivation(w);
  win_->RequestRedraw();
  every_tick_ = model_.WantsEveryTick();
}

void StackWindow::Close() {
  if (closed_) return;
  closed_ = true;
  if (win_) {
    GtkWindow* w = win_->gtk_window();
    if (w) {
      uigtk::SetInputRegion(w, {});
      gtk_widget_hide(GTK_WIDGET(w));
    }
    win_.reset();
  }
  if (on_quit_) on_quit_();
}

void StackWindow::view(ui::Ui& ui) {
  const WindowModel::Frame f = model_.ForFrame(clock_.Now(), ui.reduced_motion());
  std::vector<ui::Rect> painted;
  Render(ui, f.Mode == DisplayMode::ControlBar ? kModeBar : std::string_view("cursor"), f.Cat, lang_, f.Snapshot,
         actions_, [this](const ui::Rect& r) { model_.OnBarLayout(r); }, &painted);
  shapeTo(painted);
}

// Without a compositor only the painted boxes show (the rest of the window
// would be black); they are known from the last frame's layout, so a box
// not laid out yet asks for the next frame and leaves the shape as it was.
void StackWindow::shapeTo(const std::vector<ui::Rect>& painted) {
  std::vector<uigtk::InputRect> shape;
  shape.reserve(painted.size());
  for (const ui::Rect& r : painted) {
    if (!(r.w > 0) || !(r.h > 0)) {
      if (win_) win_->RequestRedraw();
      return;
    }
    const int x = static_cast<int>(std::floor(r.x)), y = static_cast<int>(std::floor(r.y));
    shape.push_back({x, y, static_cast<int>(std::ceil(r.x + r.w)) - x, static_cast<int>(std::ceil(r.y + r.h)) - y});
  }
  if (!win_ || !win_->gtk_window()) return;
  auto same = [](const uigtk::InputRect& a, const uigtk::InputRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  };
  if (shaped_ && std::equal(shape.begin(), shape.end(), shape_.begin(), shape_.end(), same)) return;
  shaped_ = true;
  shape_ = shape;
  uigtk::SetVisibleShape(win_->gtk_window(), shape_);
}

std::vector<quickpanel::Display> StackWindow::Displays() {
  const auto now = std::chrono::steady_clock::now();
  if (!displays_read_ || *monitors_changed_ || now - *displays_read_ >= 1s) {
    *monitors_changed_ = false;
    displays_ = readDisplays();
    displays_read_ = now;
  }
  return displays_;
}

std::vector<quickpanel::Display> StackWindow::readDisplays() {
  auto display = [](int id, const uigtk::MonitorArea& m) {
    const auto rect = [](const uigtk::ScreenRect& r) { return quickpanel::Rect{r.x, r.y, r.width, r.height}; };
    return quickpanel::Display{id, rect(m.bounds), rect(m.work_area), static_cast<double>(m.scale), m.primary};
  };
  std::vector<quickpanel::Display> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    out.push_back(display(i + 1, uigtk::AreaOfMonitor(gdk_display_get_monitor(d, i))));
  }
  if (out.empty()) {
    // No monitor list: the primary one alone, when it has a size.
    if (auto m = uigtk::PrimaryMonitorArea(); m && (m->bounds.width > 0 || m->work_area.width > 0)) {
      m->primary = true;
      out.push_back(display(1, *m));
    }
  }
  return out;
}

PointerSample StackWindow::Sample() {
  PointerSample s;
  auto* pr = platform_ ? quickpanel::As<quickpanel::PositionResolver>(platform_) : nullptr;
  if (!pr) return s;
  auto [a, found] = pr->CapturePlacement("cursor", quickpanel::Target{});
  if (!found) return s;
  if (a.Logical) {
    s.HasPointer = a.HasCursor;
    s.X = a.Cursor.X;
    s.Y = a.Cursor.Y;
    if (a.HasWindow && a.Window.Width > 0 && a.Window.Height > 0) s.Target = a.Window;
    return s;
  }
  const auto displays = Displays();
  if (a.HasCursor) {
    if (auto p = quickpanel::PhysicalPointToDIP(a.Cursor.X, a.Cursor.Y, a.Monitors, displays)) {
      s.HasPointer = true;
      s.X = p->x;
      s.Y = p->y;
    }
  }
  if (a.HasWindow) {
    auto r = quickpanel::PhysicalRectToDIP(a.Window.X, a.Window.Y, a.Window.Width, a.Window.Height, a.Monitors,
                                           displays);
    if (r && r->width > 0 && r->height > 0) s.Target = quickpanel::Rect{r->x, r->y, r->width, r->height};
  }
  return s;
}

void StackWindow::SetBounds(int x, int y, int w, int h) {
  if (!win_) return;
  GtkWindow* gw = win_->gtk_window();
  if (!gw) return;
  // Not resizable: the window takes its size from its request. A resize,
  // even to the same size, sends GTK through a size negotiation and the
  // window manager a configure request; a pointer move needs only a move.
  if (w != size_w_ || h != size_h_) {
    gtk_widget_set_size_request(GTK_WIDGET(gw), w, h);
    gtk_window_resize(gw, w, h);
    size_w_ = w;
    size_h_ = h;
  }
  if (!uigtk::PlaceLayerSurface(gw, x, y)) gtk_window_move(gw, x, y);
}

void StackWindow::SetInputRegion(std::optional<quickpanel::Rect> r) {
  if (!win_) return;
  GtkWindow* gw = win_->gtk_window();
  if (!gw) return;
  ++region_updates_;
  if (r) {
    uigtk::SetInputRegion(gw, {{r->X, r->Y, r->Width, r->Height}});
  } else {
    uigtk::SetInputRegion(gw, {});
  }
}

void StackWindow::Redraw() {
  if (win_) win_->RequestRedraw();
}

void StackWindow::After(runtime::Duration d, std::function<void()> fn) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  auto* task = new std::pair<std::shared_ptr<StackWindow*>, std::function<void()>>(alive_, std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(ms, 0)),
      +[](gpointer p) -> gboolean {
        auto* t = static_cast<std::pair<std::shared_ptr<StackWindow*>, std::function<void()>>*>(p);
        if (*t->first) t->second();
        return G_SOURCE_REMOVE;
      },
      task, +[](gpointer p) { delete static_cast<std::pair<std::shared_ptr<StackWindow*>, std::function<void()>>*>(p); });
}

Status RunWindow(WindowOptions o) {
  if (!o.signals) return Fail(Error::New("stack window needs a signal queue"));
  auto [ctx, cancel] = Context::WithCancel(o.context);
  // A colour mode of its own; "system" (or none) follows the desktop.
  if (!o.desktop.color_mode.empty() && o.desktop.color_mode != "system") {
    if (GtkSettings* s = gtk_settings_get_default()) {
      g_object_set(s, "gtk-application-prefer-dark-theme", o.desktop.color_mode == "dark" ? TRUE : FALSE, nullptr);
    }
  }
  std::unique_ptr<quickpanel::Platform> native = quickpanel::NewNative();
  bool looping = false;
  StackWindow win(o.actions, o.desktop, o.initial, native.get(), [&looping, cancel = cancel] {
    cancel();
    if (looping) gtk_main_quit();
    looping = false;
  });
  auto alive = std::make_shared<std::atomic<bool>>(true);
  // Steps of the run loop reach the window only while it is there.
  auto onUi = [alive, &win](std::function<void(StackWindow&)> fn) {
    uigtk::PostToMainLoop([alive, &win, fn = std::move(fn)] {
      if (alive->load()) fn(win);
    });
  };
  // The end of the context wakes the loop from a long wait at once.
  auto wake = ctx.OnDone([q = o.signals] { q->Close(); });
  std::thread loop([&, ctx = ctx] {
    using Steady = std::chrono::steady_clock;
    uint64_t tick = 0;
    auto next = Steady::now() + 33ms;
    bool signalled = false;  // the window has not yet said what it needs since
    while (!ctx.Done()) {
      const auto now = Steady::now();
      if (now >= next) {
        next += 33ms;
        if (next <= now) next = now + 33ms;  // a stall does not fire a burst of ticks
        const uint64_t n = ++tick;
        if (n % 18 == 0 || win.every_tick()) onUi([n](StackWindow& w) { w.OnTick(n); });
        continue;
      }
      // Ticks nobody needs are slept through, up to the next 18th; a
      // signal wakes the loop and brings the next tick close again.
      if (!signalled && !win.every_tick() && (tick + 1) % 18 != 0) {
        const uint64_t skip = 18 - (tick + 1) % 18;
        tick += skip;
        next += skip * 33ms;
      }
      signalled = false;
      const auto wait = std::chrono::duration_cast<runtime::Duration>(next - now);
      if (auto sig = o.signals->Pop(wait)) {
        onUi([s = std::move(*sig)](StackWindow& w) { w.ApplySignal(s); });
        signalled = true;
        next = std::min(next, Steady::now() + 33ms);
      } else if (o.signals->closed()) {
        break;
      }
    }
    onUi([](StackWindow& w) { w.Close(); });
  });
  win.Open();
  if (o.on_window && win.window() != nullptr) o.on_window(win.window()->gtk_window());
  if (!ctx.Done()) {
    looping = true;
    gtk_main();
  }
  looping = false;
  alive->store(false);
  cancel();
  o.signals->Close();
  loop.join();
  win.Close();
  if (auto* c = quickpanel::As<quickpanel::Closer>(native.get())) c->Close();
  return Ok();
}

}  // namespace kivo::stackui

#include "app/desktop/cmd/kivo-desktop/panel_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_flyout.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"
#include "app/desktop/internal/quickpanel/placement.h"
#include "app/desktop/internal/uigtk/layer_shell.h"
#include "app/desktop/internal/uigtk/overlay.h"
#include "app/desktop/internal/windowchrome/backdrop.h"
#include "app/desktop/internal/windowchrome/gtk_chrome.h"
#include "app/desktop/internal/windowchrome/root_frame.h"
#include "internal/runtime/clock.h"

namespace kivo::desktop {
namespace {

namespace dui = desktopui;

// A flyout beside the panel (the preview, the suggestions): an overlay
// that is only ever shown without activation, so it never takes the focus.
std::unique_ptr<uigtk::Window> NewPanelFlyout(GtkWindow* panel, int width, int height, uigtk::Window::View view) {
  auto w = windowchrome::NewFlyout("Kivo", width, height, std::move(view));
  GtkWindow* g = w->gtk_window();
  uigtk::MakeOverlay(g);
  gtk_window_set_resizable(g, FALSE);
  gtk_window_set_accept_focus(g, FALSE);
  if (uigtk::Window::DisplayKind() == "wayland") {
    // A Wayland compositor gives the keyboard to every new top-level it
    // maps, whatever the window asks (sway does): a flyout would take it
    // from the panel, which then dismisses itself as if the user had gone
    // elsewhere. As a popup of the panel without a grab it is drawn beside
    // the panel and never focused.
    gtk_window_set_type_hint(g, GDK_WINDOW_TYPE_HINT_POPUP_MENU);
    gtk_window_set_transient_for(g, panel);
  }
  w->Realize();
  return w;
}

// The panel is a card: the frame's root (its first element) gets the
// rounded corners and the frame line the session allows a floating window.
void Decorate(ui::Ui& ui, uigtk::Window* w) {
  if (w == nullptr || ui.elements().empty()) return;
  const bool dark = ui.theme().dark;
  windowchrome::DecorateFloatingRoot(w->gtk_window(), nullptr, ui.ElementAt(0), dark, /*framed=*/true,
                                     windowchrome::FrameColor(dark));
}

// The suggestion flyout's GTK window for one session: placed against the
// search row's band of the panel, above it where the screen has room and
// else below, 8 pixels away; it tells the session's host where it landed.
class SuggestionWindow final : public dui::qpFlyoutHandle {
 public:
  SuggestionWindow(uigtk::Window& flyout, uigtk::Window& panel, bool wayland, std::function<void()> moved)
      : win_(flyout), panel_(panel), wayland_(wayland), moved_(std::move(moved)) {
    GtkWindow* g = win_.gtk_window();
    if (wayland_) {
      // A popup's place is the compositor's: GDK says where the popup went
      // (the layer-shell library, for a popup of the layer panel, does not).
      if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(g))) {
        gdk_ = gw;
        placed_ = g_signal_connect(gw, "moved-to-rect",
                                   G_CALLBACK(+[](GdkWindow*, gpointer, gpointer final_rect, gboolean, gboolean,
                                                  gpointer self) {
                                     // Where it went, against the panel; a popup of a
                                     // layer surface is told nothing: where it was put.
                                     auto* s = static_cast<SuggestionWindow*>(self);
                                     const auto* r = static_cast<const GdkRectangle*>(final_rect);
                                     s->top_ = r ? static_cast<float>(r->y) : s->planned_;
                                     s->moved_();
                                   }),
                                   this);
      }
    } else {
      placed_ = g_signal_connect(g, "configure-event",
                                 G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer self) -> gboolean {
                                   auto* s = static_cast<SuggestionWindow*>(self);
                                   s->top_ = static_cast<float>(e->y);
                                   s->moved_();
                                   return FALSE;
                                 }),
                                 this);
    }
  }
  ~SuggestionWindow() override {
    if (!placed_) return;
    if (gdk_) g_signal_handler_disconnect(gdk_, placed_);
    else g_signal_handler_disconnect(win_.gtk_window(), placed_);
  }
  // The window stays for the next session: only hidden.
  void Destroy() override { Hide(); }
  void Hide() override { gtk_widget_hide(GTK_WIDGET(win_.gtk_window())); }
  void Invalidate() override { win_.RequestRedraw(); }
  void SetAnchor(const ui::Rect& a) override {
    anchor_ = {static_cast<int>(std::lround(a.x)), static_cast<int>(std::lround(a.y)),
               static_cast<int>(std::lround(a.w)), static_cast<int>(std::lround(a.h))};
    Place();
  }
  void SetSize(int width, int height) override {
    width_ = width;
    height_ = height;
    // A window that is not resizable takes the size it asks for, and one
    // with no widget inside asks for none of its own.
    gtk_widget_set_size_request(GTK_WIDGET(win_.gtk_window()), width, height);
    gtk_window_resize(win_.gtk_window(), width, height);
    Place();
  }
  void ShowInactive() override {
    GtkWindow* g = win_.gtk_window();
    if (gtk_widget_get_visible(GTK_WIDGET(g))) return;
    Place();
    uigtk::ShowWithoutActivation(g);
    // Below the search row it lies over the panel, which the window
    // manager raised when it gave it the keyboard: the flyout goes on top.
    if (!wayland_) {
      if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(g))) gdk_window_raise(gw);
    }
  }
  std::optional<float> Top() const override {
    if (wayland_ || !top_) return top_;
    // On X11 the flyout's own top on the screen, against the panel's as it
    // is now: the panel may have moved since the flyout's last move.
    int py = 0;
    gtk_window_get_position(panel_.gtk_window(), nullptr, &py);
    return *top_ - static_cast<float>(py);
  }

 private:
  static constexpr int kGap = 8;
  void Place() {
    GtkWindow* g = win_.gtk_window();
    GtkWindow* panel = panel_.gtk_window();
    // The work area of the panel's monitor.
    GdkRectangle area{0, 0, 1 << 15, 1 << 15};
    GdkDisplay* d = gdk_display_get_default();
    if (GdkWindow* pw = gtk_widget_get_window(GTK_WIDGET(panel)); pw && d) {
      if (GdkMonitor* m = gdk_display_get_monitor_at_window(d, pw)) gdk_monitor_get_workarea(m, &area);
    }
    // Above the search row where the work area has room, else below.
    auto below = [&](int panelTop) { return panelTop + anchor_.y - kGap - height_ < area.y; };
    if (wayland_) {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(g));
      if (!gw) return;
      // The compositor tells a popup of a layer surface nothing of where
      // it went (the layer-shell library reports no place and no flip), so
      // the side is chosen here from where the panel lies; a panel that is
      // not a layer surface leaves it to the compositor's flip, which GDK
      // reports.
      const std::optional<uigtk::ScreenRect> at = uigtk::LayerSurfaceBounds(panel);
      const bool under = at && below(at->y);
      planned_ = static_cast<float>(under ? anchor_.y + anchor_.height + kGap : anchor_.y - kGap - height_);
      // The anchor widened by the gap on both sides: above it, or below it,
      // the flyout keeps its distance from the search row.
      const GdkRectangle r{anchor_.x, anchor_.y - kGap, std::max(1, anchor_.width), anchor_.height + 2 * kGap};
      gdk_window_move_to_rect(gw, &r, under ? GDK_GRAVITY_SOUTH_WEST : GDK_GRAVITY_NORTH_WEST,
                              under ? GDK_GRAVITY_NORTH_WEST : GDK_GRAVITY_SOUTH_WEST,
                              static_cast<GdkAnchorHints>(GDK_ANCHOR_FLIP_Y | GDK_ANCHOR_SLIDE_X), 0, 0);
      return;
    }
    int px = 0, py = 0;
    gtk_window_get_position(panel, &px, &py);
    const int top = py + anchor_.y;
    const int y = below(py) ? top + anchor_.height + kGap : top - kGap - height_;
    const int x = std::clamp(px + anchor_.x, area.x, std::max(area.x, area.x + area.width - width_));
    gtk_window_move(g, x, y);
  }

  uigtk::Window& win_;
  uigtk::Window& panel_;
  const bool wayland_;
  std::function<void()> moved_;
  GdkRectangle anchor_{0, 0, 0, 0};
  int width_ = 0, height_ = 0;
  // Where the flyout's top landed: on Wayland against the panel (the
  // compositor's answer), on X11 on the screen.
  std::optional<float> top_;
  // On Wayland, the top the flyout was last put at against the panel.
  float planned_ = 0;
  GdkWindow* gdk_ = nullptr;
  gulong placed_ = 0;
};

// One session's hold on the panel window: draws the panel's frame and
// turns a loss of focus into the model's delayed dismissal.
class RoleWindow final : public dui::PanelWindow {
 public:
  RoleWindow(PanelSurface& surface, dui::quickPanelState& p, std::optional<std::pair<int, int>> at,
             std::function<void()> closed, std::function<std::string()> targetName, dui::qpFrameDeps deps)
      : surface_(surface),
        win_(surface.window()),
        p_(p),
        closed_(std::move(closed)),
        deps_(std::move(deps)),
        size_(dui::qpPanelSize(p.windowZoom)) {
    gtk_window_set_title(win_.gtk_window(), p.tr("kivo · 快捷面板").c_str());
    Resize(size_.first, size_.second);
    if (at && !uigtk::PlaceLayerSurface(win_.gtk_window(), at->first, at->second)) {
      gtk_window_move(win_.gtk_window(), at->first, at->second);
    }
    created_ = runtime::SystemClock().Now();
    focus_out_ = g_signal_connect(win_.gtk_window(), "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                                    static_cast<RoleWindow*>(self)->FocusLost();
                                    return FALSE;
                                  }),
                                  this);
    // The flyouts are placed against the panel: they go where it goes, when
    // the window manager or the user moves it, when it grows or shrinks,
    // and when its output changes (a compositor centres it anew).
    configure_ = g_signal_connect(win_.gtk_window(), "configure-event",
                                  G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer self) -> gboolean {
                                    static_cast<RoleWindow*>(self)->Configured(e->width, e->height);
                                    return FALSE;
                                  }),
                                  this);
    if (GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(win_.gtk_window()))) {
      screen_ = screen;
      monitors_ = g_signal_connect(screen, "monitors-changed", G_CALLBACK(+[](GdkScreen*, gpointer self) {
                                     static_cast<RoleWindow*>(self)->OutputsChanged();
                                   }),
                                   this);
    }
    delete_ = g_signal_connect(win_.gtk_window(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                                 // The release deletes this hold: after the signal.
                                 auto fn = static_cast<RoleWindow*>(self)->closed_;
                                 PostToUi([fn] { fn(); });
                                 return TRUE;
                               }),
                               this);
    p_.stableSatellite = stableSatellite_;
    // Measured for other windows, if ever: measured again for these.
    p_.satelliteMeasuredOK = false;
    surface_.Bind([this](ui::Ui& ui) { View(ui); }, [this](ui::Ui& ui) { dui::renderSatellite(ui, p_, deps_); },
                  [this](ui::Ui& ui) { dui::renderSuggestions(ui, p_, deps_); });
    suggest_ = std::make_unique<dui::qpSuggestionFlyout>(
        p_, stableSatellite_, [](std::function<void()> fn) { PostToUi(std::move(fn)); },
        [this](std::function<void()> moved) {
          return std::make_unique<SuggestionWindow>(surface_.suggestions(), win_, stableSatellite_, std::move(moved));
        });
    p_.syncSuggestions = [this](const ui::Rect& anchor, int height) { suggest_->sync(anchor, height); };
    p_.suggestInvalidate = [this] { surface_.suggestions().RequestRedraw(); };
    p_.onUpdate = [this] { Sync(); };
    p_.panelInvalidate = [this] { win_.RequestRedraw(); };
    p_.nativeFocused = [this] { return HasFocus(); };
    p_.targetName = std::move(targetName);
    // A layer surface hears of no click elsewhere: the backdrop below it
    // dismisses it as a loss of focus would.
    detachBackdrop_ = windowchrome::AttachWaylandLayerDismissBackdrop(win_.gtk_window(), [this] { p_.dismissBlur(); });
  }
  ~RoleWindow() override {
    detachBackdrop_();
    g_signal_handler_disconnect(win_.gtk_window(), focus_out_);
    g_signal_handler_disconnect(win_.gtk_window(), delete_);
    g_signal_handler_disconnect(win_.gtk_window(), configure_);
    if (screen_) g_signal_handler_disconnect(screen_, monitors_);
    p_.syncSuggestions = nullptr;
    p_.suggestInvalidate = nullptr;
    suggest_.reset();
    surface_.Bind(nullptr, nullptr, nullptr);
    gtk_widget_hide(GTK_WIDGET(surface_.satellite().gtk_window()));
    p_.onUpdate = nullptr;
    p_.panelInvalidate = nullptr;
    p_.nativeFocused = nullptr;
    p_.targetName = nullptr;
    p_.satelliteMeasuredOK = false;
  }

  void Show() override {
    // A layer surface asks for the keyboard before its map, when the
    // compositor hands it over; a window is activated once shown.
    const bool layer = win_.is_layer_surface();
    if (layer) uigtk::SetTakesKeyboard(win_.gtk_window(), true);
    win_.Show();
    if (!layer) uigtk::SetTakesKeyboard(win_.gtk_window(), true);
  }
  void Hide() override {
    // The keyboard goes back before the paste: never taken on a map again.
    uigtk::SetTakesKeyboard(win_.gtk_window(), false);
    suggest_->hide();
    gtk_widget_hide(GTK_WIDGET(surface_.suggestions().gtk_window()));
    gtk_widget_hide(GTK_WIDGET(surface_.satellite().gtk_window()));
    gtk_widget_hide(GTK_WIDGET(win_.gtk_window()));
  }
  // The window outlives the session: it is only hidden.
  void Destroy() override { Hide(); }
  bool IsVisible() const override { return gtk_widget_get_visible(GTK_WIDGET(win_.gtk_window())); }
  bool HasFocus() const override { return gtk_window_is_active(win_.gtk_window()); }
  void Redraw() override { win_.RequestRedraw(); }
  void Resize(int width, int height) override {
    // A layer surface is as large as its size request.
    if (win_.is_layer_surface()) gtk_widget_set_size_request(GTK_WIDGET(win_.gtk_window()), width, height);
    gtk_window_resize(win_.gtk_window(), width, height);
  }

 private:
  // The panel's place or size on the screen changed (or may have).
  void Configured(int width, int height) {
    int x = 0, y = 0;
    gtk_window_get_position(win_.gtk_window(), &x, &y);
    const std::array<int, 4> at{x, y, width, height};
    if (at == configured_) return;  // restacked, not moved
    configured_ = at;
    PanelMoved();
  }
  // An output changed (told once for each of its properties): once they
  // are all in, the panel may stand elsewhere.
  void OutputsChanged() {
    if (outputsPending_) return;
    outputsPending_ = true;
    PostToUi([alive = std::weak_ptr<int>(alive_), this] {
      if (!alive.lock()) return;
      outputsPending_ = false;
      PanelMoved();
    });
  }
  void PanelMoved() {
    if (!IsVisible()) return;
    suggest_->panelMoved();
    Sync(/*moved=*/true);
  }
  // `moved`: the panel moved, so a shown satellite is placed anew beside it.
  void Sync(bool moved = false) {
    if (!p_.visible || !p_.suggestOpen || !p_.menu.empty()) suggest_->hide();
    if (!p_.visible) {
      PostToUi([alive = std::weak_ptr<int>(alive_), this] {
        if (alive.lock() && IsVisible()) Hide();
      });
      return;
    }
    auto size = dui::qpPanelSize(p_.windowZoom);
    if (size != size_) {
      size_ = size;
      Resize(size.first, size.second);
    }
    win_.RequestRedraw();
    // The satellite follows the preview, the multi-selection or the action
    // menu; shown, moved and hidden on the main loop, never inside a frame.
    const bool want = !p_.menu.empty() || p_.inMultiSelect() || p_.previewEntry() != nullptr;
    const std::pair<int, int> satSize = want ? dui::satelliteSize(p_) : std::pair{0, 0};
    // Beside the active row's band, centred on it ("right"); level with
    // the panel's top ("right-start") for the queue view and where the
    // satellite is a popup, whose band is the whole panel. The menu is
    // beside its row.
    const ui::Rect band = want ? dui::satelliteAnchorBounds(p_, size_.first, size_.second) : ui::Rect{};
    const bool start = stableSatellite_ || (p_.menu.empty() && p_.inMultiSelect());
    p_.satelliteWidth = satSize.first;
    p_.satelliteHeight = satSize.second;
    p_.satelliteAnchor = band;
    PostToUi([alive = std::weak_ptr<int>(alive_), this, want, satSize, band, start, moved] {
      if (!alive.lock()) return;
      GtkWindow* sat = surface_.satellite().gtk_window();
      if (!want || !IsVisible()) {
        gtk_widget_hide(GTK_WIDGET(sat));
        return;
      }
      int x = 0, y = 0;
      gtk_window_get_position(win_.gtk_window(), &x, &y);
      // The band on the screen is the satellite's anchor.
      const std::array<int, 4> anchor{x, y + static_cast<int>(band.y), size_.first, static_cast<int>(band.h)};
      // A Wayland popup stays where it was mapped: one whose anchor and
      // size both change is mapped anew at its new place, and so is one
      // whose panel moved (it went with the panel, but the side the
      // compositor chose for it may no longer fit).
      if (stableSatellite_ && gtk_widget_get_visible(GTK_WIDGET(sat)) &&
          (moved || (anchor != satAnchor_ && satSize != satSize_))) {
        gtk_widget_hide(GTK_WIDGET(sat));
      }
      satAnchor_ = anchor;
      satSize_ = satSize;
      // Not resizable, it takes the size it asks for: never less than the
      // one it was made with unless that request changes too.
      gtk_widget_set_size_request(GTK_WIDGET(sat), satSize.first, satSize.second);
      gtk_window_resize(sat, satSize.first, satSize.second);
      if (stableSatellite_) {
        // A Wayland client knows no place on the screen: the popup is put
        // beside its parent's rectangle, which the compositor keeps on the
        // output.
        if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(sat))) {
          const GdkRectangle panel{0, 0, size_.first, size_.second};
          gdk_window_move_to_rect(g, &panel, GDK_GRAVITY_NORTH_EAST, GDK_GRAVITY_NORTH_WEST,
                                  static_cast<GdkAnchorHints>(GDK_ANCHOR_FLIP_X | GDK_ANCHOR_SLIDE_Y), 8, 0);
        }
      } else {
        int top = anchor[1];
        if (!start) top += (anchor[3] - satSize.second) / 2;
        int left = x + size_.first + 8;
        // Beside the panel on the work area of its monitor, on its left
        // where the right has no room: a window manager would otherwise
        // push it back onto the screen, over the panel.
        GdkDisplay* d = gdk_display_get_default();
        if (GdkWindow* pw = gtk_widget_get_window(GTK_WIDGET(win_.gtk_window())); pw && d) {
          if (GdkMonitor* m = gdk_display_get_monitor_at_window(d, pw)) {
            GdkRectangle area;
            gdk_monitor_get_workarea(m, &area);
            top = std::clamp(top, area.y, std::max(area.y, area.y + area.height - satSize.second));
            left = quickpanel::PlaceBeside(x, size_.first, satSize.first, 8,
                                           {area.x, area.y, area.width, area.height});
          }
        }
        gtk_window_move(sat, left, top);
      }
      if (!gtk_widget_get_visible(GTK_WIDGET(sat))) uigtk::ShowWithoutActivation(sat);
      surface_.satellite().RequestRedraw();
    });
  }
  void FocusLost() {
    p_.blurDue = dui::qpBlurDeadline(created_, runtime::SystemClock().Now());
    win_.RequestRedraw();
  }
  void View(ui::Ui& ui) {
    deps_.focused = HasFocus();
    dui::renderPanel(ui, p_, deps_);
  }

  PanelSurface& surface_;
  uigtk::Window& win_;
  dui::quickPanelState& p_;
  std::function<void()> closed_;
  dui::qpFrameDeps deps_;
  std::pair<int, int> size_;
  const bool stableSatellite_ = uigtk::Window::DisplayKind() == "wayland";
  // The suggestion flyout of this session.
  std::unique_ptr<dui::qpSuggestionFlyout> suggest_;
  // Where the satellite was last put and how large.
  std::array<int, 4> satAnchor_{};
  std::pair<int, int> satSize_;
  runtime::TimePoint created_{};
  gulong focus_out_ = 0, delete_ = 0, configure_ = 0, monitors_ = 0;
  GdkScreen* screen_ = nullptr;
  // The panel's place and size as last configured.
  std::array<int, 4> configured_{};
  bool outputsPending_ = false;
  std::function<void()> detachBackdrop_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace

PanelSurface::PanelSurface()
    : win_(windowchrome::NewFramelessWindow("Kivo", 380, 366, [this](ui::Ui& ui) { Draw(ui); })) {
  uigtk::MakeOverlay(win_->gtk_window());
  gtk_window_set_resizable(win_->gtk_window(), FALSE);
  if (uigtk::Window::DisplayKind() == "wayland" && uigtk::LayerShellAvailable()) {
    // Where the compositor has layer surfaces the panel is one, over
    // every window; it asks for the keyboard only while it is shown.
    win_->SetLayer(uigtk::LayerOptions{.layer = uigtk::LayerOptions::Layer::Overlay,
                                       .keyboard = uigtk::LayerOptions::Keyboard::None,
                                       .name_space = "kivo-quick-panel"});
  }
  win_->Realize();
  sat_ = NewPanelFlyout(win_->gtk_window(), 300, 366, [this](ui::Ui& ui) { DrawSatellite(ui); });
  sug_ = NewPanelFlyout(win_->gtk_window(), 248, 191, [this](ui::Ui& ui) { DrawSuggestions(ui); });
}

void PanelSurface::Draw(ui::Ui& ui) {
  if (!view_) return;
  view_(ui);
  Decorate(ui, win_.get());
}

// The preview keeps its own square look for now: with the card's
// decoration (its X11 bounding shape) on the preview, the paste under
// openbox no longer found the focus back on its target.
void PanelSurface::DrawSatellite(ui::Ui& ui) {
  if (satView_) satView_(ui);
}

// The suggestions are a card as the panel is.
void PanelSurface::DrawSuggestions(ui::Ui& ui) {
  if (!sugView_) return;
  sugView_(ui);
  Decorate(ui, sug_.get());
}

std::unique_ptr<dui::PanelWindow> NewPanelWindow(PanelSurface& surface, dui::quickPanelState& p,
                                                 std::optional<std::pair<int, int>> at, std::function<void()> closed,
                                                 std::function<std::string()> targetName, dui::qpFrameDeps deps) {
  return std::make_unique<RoleWindow>(surface, p, at, std::move(closed), std::move(targetName), std::move(deps));
}

}  // namespace kivo::desktop

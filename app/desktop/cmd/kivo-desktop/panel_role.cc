#include "app/desktop/cmd/kivo-desktop/panel_role.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/gui.h"
#include "app/desktop/cmd/kivo-desktop/helper_role.h"
#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/cmd/kivo-desktop/panel_activation.h"
#include "app/desktop/cmd/kivo-desktop/resident_trim.h"
#include "app/desktop/cmd/kivo-desktop/role_record.h"
#include "app/desktop/internal/cue/open_effect.h"
#include "app/desktop/internal/desktopprocess/directory.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/desktopui/quick_panel_flyout.h"
#include "app/desktop/internal/desktopui/quick_panel_host.h"
#include "app/desktop/internal/desktopui/quick_panel_model.h"
#include "app/desktop/internal/desktopui/quick_panel_view.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/quickpanel/controller.h"
#include "app/desktop/internal/quickpanel/service_clipboard.h"
#include "app/desktop/internal/quickpanel/wayland_platform.h"
#include "app/desktop/internal/quickpanelreport/reporter.h"
#include "app/desktop/internal/resourcereport/resourcereport.h"
#include "app/desktop/internal/uigtk/layer_shell.h"
#include "app/desktop/internal/uigtk/overlay.h"
#include "app/desktop/internal/uigtk/window.h"
#include "app/desktop/internal/windowchrome/backdrop.h"
#include "app/desktop/internal/windowchrome/gtk_chrome.h"
#include "app/desktop/internal/windowchrome/root_frame.h"
#include "internal/base/mutex.h"
#include "internal/desktopkeys/desktopkeys.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/manager.h"

namespace kivo::desktop {
namespace {

namespace dp = desktopprocess;
namespace qp = quickpanel;
using namespace std::chrono_literals;
using nlohmann::json;


// The role's platform with the capture taken over: the target is the one
// the triggering process captured and handed over with the activation.
class HandedTarget : public qp::Platform, public qp::HeldKeys {
 public:
  // A platform that prepares its pastes (it may ask for permission) keeps
  // that ability, and with it the controller's longer budget.
  static std::unique_ptr<HandedTarget> Wrap(std::unique_ptr<qp::Platform> inner);
  void Hand(const PanelActivation& a) { handed_ = a; }
  const PanelActivation& handed() const { return handed_; }
  Status Activate(const qp::Target& t) override { return inner_->Activate(t); }
  Result<qp::Target> Capture() override {
    if (!handed_.error.empty()) return Fail(*qp::ErrorOfFailure(handed_.error));
    return handed_.target;
  }
  Status Check(const qp::Target& t) override { return inner_->Check(t); }
  bool OwnsForeground() override { return inner_->OwnsForeground(); }
  Status Paste(const qp::Target& t) override { return inner_->Paste(t); }
  Result<bool> Ready(const qp::Target& t) override { return inner_->Ready(t); }
  // A platform that cannot tell a held key from a focus on its way says
  // no key is held: the controller then waits as for the focus.
  bool KeyHeldIn(const qp::Target& t) override {
    auto* h = qp::As<qp::HeldKeys>(inner_.get());
    return h && h->KeyHeldIn(t);
  }
  qp::Platform* inner() { return inner_.get(); }

 protected:
  explicit HandedTarget(std::unique_ptr<qp::Platform> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<qp::Platform> inner_;

 private:
  PanelActivation handed_;
};

class HandedPreparingTarget final : public HandedTarget, public qp::PastePreparer {
 public:
  explicit HandedPreparingTarget(std::unique_ptr<qp::Platform> inner) : HandedTarget(std::move(inner)) {}
  Status PreparePaste(const runtime::Context& ctx) override {
    return qp::As<qp::PastePreparer>(inner_.get())->PreparePaste(ctx);
  }
};

std::unique_ptr<HandedTarget> HandedTarget::Wrap(std::unique_ptr<qp::Platform> inner) {
  if (qp::As<qp::PastePreparer>(inner.get())) return std::make_unique<HandedPreparingTarget>(std::move(inner));
  return std::unique_ptr<HandedTarget>(new HandedTarget(std::move(inner)));
}

// Short background work (sends to the helper, history reads); each
// errand's thread is joined once it has finished, at the next errand, and
// all of them when the role ends.
class Errands {
 public:
  ~Errands() { Join(); }
  void Run(std::function<void()> fn) {
    base::MutexLock l(mu_);
    std::erase_if(running_, [](Errand& e) {
      if (!e.done->load()) return false;
      e.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    running_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }
  void Join() {
    std::vector<Errand> all;
    {
      base::MutexLock l(mu_);
      all.swap(running_);
    }
    for (auto& e : all) e.thread.join();
  }

 private:
  struct Errand {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex mu_;
  std::vector<Errand> running_ GUARDED_BY(mu_);
};

namespace dui = desktopui;

// The engine of one session: the paste controller, with the role's
// platform and clipboard.
class RoleEngine final : public dui::PanelEngine {
 public:
  explicit RoleEngine(qp::Options o) : c_(std::move(o)) {}
  bool Busy() const override { return c_.Busy(); }
  bool CanPaste() const override { return c_.CanPaste(); }
  bool Sent() const override { return c_.Sent(); }
  std::string Message() const override { return c_.Message(); }
  Status start(const std::string& id, bool plain, bool paste, bool keepOpen, bool merged,
               std::function<void(bool)> done) override {
    // A merged item stays on this device, like the merge that made it.
    return c_.Start(id, plain, paste, keepOpen, merged, std::move(done));
  }
  void Open() override { c_.Open(); }
  void Dismiss(bool restoreFocus) override { c_.Dismiss(restoreFocus); }
  const std::string& TargetName() const { return c_.TargetName(); }

 private:
  qp::Controller c_;
};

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

// The panel's GTK windows, made once when the role starts (an open then
// only binds them to the new session and shows them): the panel, an
// overlay that takes the keyboard only while it is shown, and its two
// flyouts.
class PanelSurface {
 public:
  PanelSurface() : win_(windowchrome::NewFramelessWindow("Kivo", 380, 366, [this](ui::Ui& ui) { Draw(ui); })) {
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
  uigtk::Window& window() { return *win_; }
  uigtk::Window& satellite() { return *sat_; }
  uigtk::Window& suggestions() { return *sug_; }
  void Bind(std::function<void(ui::Ui&)> view, std::function<void(ui::Ui&)> satellite,
            std::function<void(ui::Ui&)> suggestions) {
    view_ = std::move(view);
    satView_ = std::move(satellite);
    sugView_ = std::move(suggestions);
  }

 private:
  // The panel is a card: the frame's root (its first element) gets the
  // rounded corners and the frame line the session allows a floating window.
  static void Decorate(ui::Ui& ui, uigtk::Window* w) {
    if (w == nullptr || ui.elements().empty()) return;
    const bool dark = ui.theme().dark;
    windowchrome::DecorateFloatingRoot(w->gtk_window(), nullptr, ui.ElementAt(0), dark, /*framed=*/true,
                                       windowchrome::FrameColor(dark));
  }
  void Draw(ui::Ui& ui) {
    if (!view_) return;
    view_(ui);
    Decorate(ui, win_.get());
  }
  // The preview keeps its own square look for now: with the card's
  // decoration (its X11 bounding shape) on the preview, the paste under
  // openbox no longer found the focus back on its target.
  void DrawSatellite(ui::Ui& ui) {
    if (satView_) satView_(ui);
  }
  // The suggestions are a card as the panel is.
  void DrawSuggestions(ui::Ui& ui) {
    if (!sugView_) return;
    sugView_(ui);
    Decorate(ui, sug_.get());
  }
  std::function<void(ui::Ui&)> view_, satView_, sugView_;
  std::unique_ptr<uigtk::Window> win_;
  // The preview beside the panel and the suggestions over its search row.
  std::unique_ptr<uigtk::Window> sat_, sug_;
};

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
        // Kept on the work area of the panel's monitor, as a window
        // manager keeps a window on the screen.
        GdkDisplay* d = gdk_display_get_default();
        if (GdkWindow* pw = gtk_widget_get_window(GTK_WIDGET(win_.gtk_window())); pw && d) {
          if (GdkMonitor* m = gdk_display_get_monitor_at_window(d, pw)) {
            GdkRectangle area;
            gdk_monitor_get_workarea(m, &area);
            top = std::clamp(top, area.y, std::max(area.y, area.y + area.height - satSize.second));
          }
        }
        gtk_window_move(sat, x + size_.first + 8, top);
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

// The panel: the role's ProcessPanel with its platform, engine and window.
// UI thread only.
class Panel {
 public:
  Panel(const RoleContext& rc, api::Client* client, qp::ClipboardApplier* applier, localconfig::Manager* config,
        std::function<void(const observability::QuickPanelSample&)> telemetry, Errands* errands)
      : rc_(rc),
        applier_(applier),
        config_(config),
        telemetry_(std::move(telemetry)),
        errands_(errands),
        platform_(HandedTarget::Wrap(qp::NewNative())) {
    // On Wayland the platform cannot see the window that had the focus: it
    // waits until the panel has let go of the keyboard, and the portal's
    // permission outlives the role in the profile.
    if (auto* wl = qp::As<qp::WaylandPlatform>(platform_->inner())) {
      wl->SetFocusChecker([this] { return panel_ && panel_->Focused(); });
      wl->SetProfileDir(rc_.profile);
    }
    dui::ProcessPanelDeps d;
    d.client = client;
    d.settings = [this] { return config_ ? localconfig::ToJson(config_->Current()) : nlohmann::json::object(); };
    d.root = [this](const std::string& target) { OpenMain(target); };
    d.post = [](std::function<void()> fn) { PostToUi(std::move(fn)); };
    d.newEngine = [this, client](const runtime::Context& ctx, dui::PanelEngineEvents ev) {
      qp::Options o;
      o.Context = ctx;
      o.Client = client;
      o.Clipboard = applier_;
      o.Platform = platform_.get();
      o.Dispatch = [](std::function<void()> fn) { PostToUi(std::move(fn)); };
      o.Visible = ev.visible;
      o.Changed = ev.changed;
      o.Telemetry = [this, result = ev.actionResult](const observability::QuickPanelSample& s) {
        if (s.event == "action_result" && result) result(s.result, s.kind);
        // What a paste that never arrived ran into, for the role's log.
        if (s.event == "action_result" && s.result == "failed") {
          std::fprintf(stderr, "quick-panel: %s failed: %s\n", s.kind.c_str(), s.reason.c_str());
        }
        if (telemetry_) telemetry_(s);
      };
      auto e = std::make_unique<RoleEngine>(std::move(o));
      engine_ = e.get();
      return std::unique_ptr<dui::PanelEngine>(std::move(e));
    };
    d.newWindow = [this](dui::quickPanelState& p, std::optional<std::pair<int, int>> at, std::function<void()> closed) {
      dui::qpFrameDeps fd;
      if (config_) {
        auto c = config_->Current();
        for (const auto& [id, list] : c.desktop.shortcuts) fd.shortcuts[id] = list;
        fd.summonChord = desktopkeys::formatShortcutBindings({c.desktop.quick_panel_shortcut});
        if (c.desktop.quick_panel_shortcut.empty()) fd.summonChord = "Ctrl+Alt+V";
      }
      RoleEngine* engine = engine_;
      return std::unique_ptr<dui::PanelWindow>(std::make_unique<RoleWindow>(
          surface_, p, at, std::move(closed), [engine] { return engine ? engine->TargetName() : std::string(); }, fd));
    };
    d.place = [this](const std::string& mode, int w, int h) { return Place(mode, w, h); };
    d.onVisibility = [this](bool v) { SetVisible(v); };
    d.reveal = [](const std::string& path) { return cue::RevealInFileManager(path); };
    d.telemetry = telemetry_;
    panel_ = std::make_unique<dui::ProcessPanel>(std::move(d));
    // The panel speaks the user's language, as the main window does,
    // while the configuration names none.
    panel_->SetPreferredLanguages(PreferredLocales());
  }
  ~Panel() {
    if (trim_) g_source_remove(trim_);
    panel_.reset();
    if (auto* c = qp::As<qp::Closer>(platform_->inner())) c->Close();
  }

  bool visible() const { return panel_->Visible(); }
  bool focused() const { return panel_->Focused(); }
  // `arrived`: when the activation reached this process.
  void Open(const PanelActivation& a, std::chrono::steady_clock::time_point arrived) {
    ScheduleTrim(false);
    if (!panel_->Visible()) platform_->Hand(a);
    panel_->OpenWithTelemetry(a.favorites, dui::qpOpenInfo{.trigger = a.trigger,
                                                           .warmth = a.warmth,
                                                           .action = a.action,
                                                           .preIPC = std::chrono::nanoseconds(a.pre_ipc_ns),
                                                           .targetCapture = std::chrono::nanoseconds(a.target_capture_ns),
                                                           .processLaunch = std::chrono::nanoseconds(a.process_launch_ns),
                                                           .receivedAt = arrived});
    // The view tells the engine's hiding and showing and a session's end,
    // not its own opening: the helper learns of it here, so it holds the
    // Action Cue back while the panel shows.
    // (Its window shows a turn of the loop later.)
    if (const dui::quickPanelState* st = panel_->state(); st && st->visible) SetVisible(true);
  }
  void Focus() { panel_->Focus(); }
  void Favorites() {
    panel_->FilterFavorites();
    panel_->Focus();
  }
  void Hide() { panel_->Hide(); }
  void Close() { panel_->Close(); }

 private:
  void SetVisible(bool v) {
    // Told on a paste's hiding and again at the session's release, from
    // the engine's thread too: the timer is the UI thread's.
    PostToUi([alive = alive_, v] {
      if (Panel* p = *alive) p->ScheduleTrim(!v);
    });
    if (v == shown_) return;
    shown_ = v;
    std::string profile = rc_.profile;
    errands_->Run([profile, v] {
      auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 1s);
      (void)dp::Call(ctx, profile, dp::kRoleHelper, "panel-visibility",
                     json(dp::RecordToJson(OwnRecord(dp::kRoleQuickPanel, v))));
      cancel();
    });
  }
  // A second after the panel hid (never while it is shown, and after the
  // paste and the session's release), the role gives back the pages it
  // holds only for drawing: once a hiding, no timer while hidden.
  void ScheduleTrim(bool hidden) {
    if (trim_) g_source_remove(trim_);
    trim_ = 0;
    if (!hidden) return;
    trim_ = g_timeout_add(1000, +[](gpointer self) -> gboolean {
      auto* p = static_cast<Panel*>(self);
      p->trim_ = 0;
      if (!p->panel_->Visible()) (void)TrimResidentPages();
      return G_SOURCE_REMOVE;
    }, this);
  }
  // The main window opens at a place; the gui role takes it from there.
  void OpenMain(const std::string& target) {
    std::string profile = rc_.profile;
    errands_->Run([profile, target] {
      auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 2s);
      (void)dp::Call(ctx, profile, dp::kRoleGui, "activate", json{{"action", target}});
      cancel();
    });
  }
  std::optional<std::pair<int, int>> Place(const std::string& mode, int w, int h) {
    auto* pr = qp::As<qp::PositionResolver>(platform_->inner());
    if (!pr) return std::nullopt;
    auto [anchor, found] = pr->CapturePlacement(mode, platform_->handed().target);
    if (!found) return std::nullopt;
    GdkDisplay* d = gdk_display_get_default();
    std::vector<qp::Display> displays;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle g, wa;
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &wa);
      displays.push_back({i, {g.x, g.y, g.width, g.height}, {wa.x, wa.y, wa.width, wa.height},
                          static_cast<double>(gdk_monitor_get_scale_factor(m)), gdk_monitor_is_primary(m) != 0});
    }
    if (auto at = qp::ResolvePlacement(mode, w, h, displays, anchor)) return std::make_pair(at->x, at->y);
    return std::nullopt;
  }

  const RoleContext& rc_;
  qp::ClipboardApplier* applier_;
  localconfig::Manager* config_;
  std::function<void(const observability::QuickPanelSample&)> telemetry_;
  Errands* errands_;
  std::unique_ptr<HandedTarget> platform_;
  PanelSurface surface_;
  RoleEngine* engine_ = nullptr;  // the last session's, for its window's target name
  bool shown_ = false;
  guint trim_ = 0;
  std::unique_ptr<dui::ProcessPanel> panel_;

 public:
  // Cleared when the panel goes, for answers that arrive later.
  std::shared_ptr<Panel*> alive_ = std::make_shared<Panel*>(this);
};

// Commands wait here until the panel exists.
class Gate {
 public:
  void Open() {
    base::MutexLock l(mu_);
    open_ = true;
    cv_.SignalAll();
  }
  Status Wait(const runtime::Context& ctx) {
    base::MutexLock l(mu_);
    while (!open_) {
      if (auto e = ctx.Err()) return Fail(*e);
      cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + 20ms);
    }
    return Ok();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

}  // namespace

Status RunPanel(const RoleContext& rc, int* argc, char*** argv) {
  if (!uigtk::Init(argc, argv)) return Fail(Error::New("cannot open a display"));
  Gate gate;
  // The panel, for the UI thread's work posted by the handler; null until
  // it exists and again once the loop has ended.
  auto panel = std::make_shared<Panel*>(nullptr);
  dp::Handler handler = [&gate, panel](const runtime::Context& ctx, const std::string& command,
                                       const json& payload) -> Result<dp::HandlerReply> {
    if (Status s = gate.Wait(ctx); !s) return Fail(s.error());
    if (command == "activate") {
      const auto arrived = std::chrono::steady_clock::now();
      auto a = DecodeActivation(payload);
      if (!a) return Fail(a.error());
      PostToUi([panel, a = *a, arrived] {
        Panel* p = *panel;
        if (!p) return;
        if (p->visible()) {
          if (a.action == "toggle") p->Hide();
          else if (a.action == "favorites") p->Favorites();
          else p->Focus();
          return;
        }
        p->Open(a, arrived);
      });
      return dp::HandlerReply{};
    }
    if (command == "close" || command == "focus" || command == "favorites") {
      PostToUi([panel, command] {
        Panel* p = *panel;
        if (!p) return;
        if (command == "close") p->Hide();
        else if (command == "focus") p->Focus();
        else p->Favorites();
      });
      return dp::HandlerReply{};
    }
    if (command == "status") {
      auto st = std::make_shared<std::array<std::atomic<bool>, 3>>();
      bool ran = RunOnUi(ctx, [panel, st] {
        Panel* p = *panel;
        (*st)[0] = p != nullptr;
        (*st)[1] = p && p->visible();
        (*st)[2] = p && p->focused();
      });
      if (!ran) return Fail(ctx.Err().value_or(Error::New("quick panel: no answer")));
      nlohmann::ordered_json j;
      j["ready"] = (*st)[0].load();
      j["visible"] = (*st)[1].load();
      j["focused"] = (*st)[2].load();
      return dp::HandlerReply{j, nullptr};
    }
    if (command == "quit") {
      return dp::ReplyAfter(std::nullopt, [] {
        g_idle_add(+[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }, nullptr);
      });
    }
    return Fail(Error::New("unknown panel command"));
  };
  auto owner = dp::Acquire(runtime::Context::Background(), rc.profile, dp::kRoleQuickPanel, handler);
  if (!owner) {
    // Another quick-panel process serves already.
    if (owner.error().Is(dp::kErrAlreadyRunning)) return Ok();
    return Fail(owner.error());
  }
  std::optional<localconfig::Config> cfg;
  std::unique_ptr<localconfig::Manager> config;
  if (auto m = localconfig::Manager::Open(rc.config_path, localconfig::ManagerOptions{}); m) {
    config = std::move(*m);
    cfg = config->Current();
  }
  ConfigureNativeRole(rc.profile, cfg ? cfg->desktop.color_mode : "system");
  auto resources = NewRoleReporter(runtime::Context::Background(), rc, "quick_panel", resourcereport::kBackground, cfg);
  api::Client client(rc.socket);
  bool telemetry = cfg && cfg->telemetry.enabled && cfg->telemetry.metrics.enabled;
  quickpanelreport::Reporter reporter(runtime::Context::Background(), quickpanelreport::ClientSend(client), telemetry);
  // The in-process fallback writer is not here yet: a session where the
  // service cannot hold the clipboard reports the clipboard changed.
  qp::ServiceClipboard applier(&client, nullptr, [](const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); });
  Errands errands;
  {
    Panel p(rc, &client, &applier, config.get(),
            [&reporter](const observability::QuickPanelSample& s) { reporter.Submit(s); }, &errands);
    *panel = &p;
    // The helper's directory learns of the panel before its first command
    // can show it, so no later word of the panel is overtaken.
    {
      auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 1s);
      (void)dp::TellHelper(ctx, rc.profile, OwnRecord(dp::kRoleQuickPanel, false));
      cancel();
    }
    gate.Open();
    gtk_main();
    *panel = nullptr;
    *p.alive_ = nullptr;
    p.Close();
    if (p.visible()) {
      auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 300ms);
      (void)dp::Call(ctx, rc.profile, dp::kRoleHelper, "panel-visibility",
                     json(dp::RecordToJson(OwnRecord(dp::kRoleQuickPanel, false))));
      cancel();
    }
  }
  errands.Join();
  reporter.Close();
  resourcereport::Close(resources.get());
  return (*owner)->Close();
}

}  // namespace kivo::desktop

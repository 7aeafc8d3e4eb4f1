#include "app/desktop/cmd/kivo-desktop/panel_role.h"

#include <gtk/gtk.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/gui.h"
#include "app/desktop/cmd/kivo-desktop/helper_role.h"
#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/cmd/kivo-desktop/panel_activation.h"
#include "app/desktop/cmd/kivo-desktop/panel_window.h"
#include "app/desktop/cmd/kivo-desktop/resident_trim.h"
#include "app/desktop/cmd/kivo-desktop/role_record.h"
#include "app/desktop/internal/cue/open_effect.h"
#include "app/desktop/internal/desktopprocess/directory.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_host.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_view.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/quickpanel/controller.h"
#include "app/desktop/internal/quickpanel/service_clipboard.h"
#include "app/desktop/internal/quickpanel/wayland_platform.h"
#include "app/desktop/internal/quickpanelreport/reporter.h"
#include "app/desktop/internal/resourcereport/resourcereport.h"
#include "app/desktop/internal/uigtk/window.h"
#include "internal/base/mutex.h"
#include "internal/desktopkeys/desktopkeys.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/manager.h"
#include "internal/runtime/errands.h"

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
  bool Started() const override { return c_.Started(); }
  const std::string& TargetName() const { return c_.TargetName(); }

 private:
  qp::Controller c_;
};


// The panel: the role's ProcessPanel with its platform, engine and window.
// UI thread only.
class Panel {
 public:
  Panel(const RoleContext& rc, api::Client* client, qp::ClipboardApplier* applier, localconfig::Manager* config,
        std::function<void(const observability::QuickPanelSample&)> telemetry, runtime::Errands* errands,
        resourcereport::Reporter* resources)
      : rc_(rc),
        applier_(applier),
        config_(config),
        telemetry_(std::move(telemetry)),
        errands_(errands),
        resources_(resources),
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
      return NewPanelWindow(surface_, p, at, std::move(closed),
                            [engine] { return engine ? engine->TargetName() : std::string(); }, fd);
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
    // The reporter keeps the latest state itself: a repeated one is no
    // change.
    resourcereport::SetAppState(resources_, std::string(v ? resourcereport::kForeground : resourcereport::kBackground));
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
  // Every mode is placed here, not by the window manager: "center" (and a
  // mode whose anchor could not be captured) centres on the work area,
  // where a window manager would put the panel wherever its own policy
  // finds room. On Wayland the centre is the compositor's: a layer surface
  // without anchors is centred on its output, in the room other surfaces
  // leave (which GDK does not report), and again when the output changes.
  std::optional<std::pair<int, int>> Place(const std::string& mode, int w, int h) {
    qp::PlacementAnchor anchor;
    bool found = false;
    if (auto* pr = qp::As<qp::PositionResolver>(platform_->inner())) {
      auto [captured, ok] = pr->CapturePlacement(mode, platform_->handed().target);
      if (ok) anchor = std::move(captured);
      found = ok;
    }
    if (!found && uigtk::Window::DisplayKind() == "wayland") return std::nullopt;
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
  runtime::Errands* errands_;
  resourcereport::Reporter* resources_;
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
  // Hidden, the panel does nothing of its own: its reporter does not wake
  // to say so, and reports the hidden span when it shows or ends.
  auto resources =
      NewRoleReporter(runtime::Context::Background(), rc, "quick_panel", resourcereport::kBackground, cfg, true);
  api::Client client(rc.socket);
  bool telemetry = cfg && cfg->telemetry.enabled && cfg->telemetry.metrics.enabled;
  quickpanelreport::Reporter reporter(runtime::Context::Background(), quickpanelreport::ClientSend(client), telemetry);
  // The in-process fallback writer is not here yet: a session where the
  // service cannot hold the clipboard reports the clipboard changed.
  qp::ServiceClipboard applier(&client, nullptr, [](const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); });
  // Short background work (sends to the helper, history reads), all joined
  // when the role ends.
  runtime::Errands errands;
  {
    Panel p(rc, &client, &applier, config.get(),
            [&reporter](const observability::QuickPanelSample& s) { reporter.Submit(s); }, &errands,
            resources.get());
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

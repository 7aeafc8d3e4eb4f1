#include "app/desktop/cmd/kivo-desktop/helper_role.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/config_reaction.h"
#include "app/desktop/cmd/kivo-desktop/helper_config.h"
#include "app/desktop/cmd/kivo-desktop/helper_followers.h"
#include "app/desktop/cmd/kivo-desktop/helper_shortcuts.h"
#include "app/desktop/cmd/kivo-desktop/helper_startups.h"
#include "app/desktop/cmd/kivo-desktop/helper_ui.h"
#include "app/desktop/cmd/kivo-desktop/helper_updates.h"
#include "app/desktop/cmd/kivo-desktop/helper_views.h"
#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/cmd/kivo-desktop/panel_activation.h"
#include "app/desktop/cmd/kivo-desktop/resident_trim.h"
#include "app/desktop/cmd/kivo-desktop/runtime.h"
#include "app/desktop/cmd/kivo-desktop/startup_telemetry.h"
#include "app/desktop/cmd/kivo-desktop/termination_signals.h"
#include "app/desktop/internal/appupdates/registration.h"
#include "app/desktop/internal/desktopprocess/directory.h"
#include "app/desktop/internal/desktopprocess/executable.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/desktopprocess/launch.h"
#include "app/desktop/internal/lifecycle/login.h"
#include "app/desktop/internal/quickpanel/platform.h"
#include "app/desktop/internal/setupflow/flow.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/dir_watch.h"
#include "internal/localconfig/manager.h"
#include "internal/runtime/wake.h"
#include "internal/base/thread_name.h"

namespace kivo::desktop {
namespace {

namespace dp = desktopprocess;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::Context;

// A thread that carries the name of its job (`name`: a literal).
template <class F>
std::thread Named(const char* name, F fn) {
  return std::thread([name, fn = std::move(fn)]() mutable {
    base::NameThread(name);
    fn();
  });
}

// Every command of the helper's table; those not listed in the handler's
// switch belong to parts that are not built yet.
constexpr const char* kHelperCommands[] = {
    "quit",           "status",           "restart",          "restart-gui",
    "startup",        "background",       "open-gui",         "gui-closed",
    "retry-login",    "update-owner",     "check-updates",    "resolve-update-owner",
    "pause-runtime",  "start-runtime",    "prepare-update",   "retry-shortcut",
    "startup-update", "open-quick-panel", "set-update-prefs", "test-notification",
};

bool InTable(const std::string& command) {
  for (const char* c : kHelperCommands) {
    if (command == c) return true;
  }
  return false;
}

// A start is over (the window started and answered, the Quick Panel
// started ahead) within this long of the service serving.
constexpr auto kStartSettles = 3s;

// Ends `cancel`'s context when a termination signal arrives; programs the
// helper starts get the default disposition back at exec.
void WatchTerminationSignals(runtime::CancelFunc cancel, std::atomic<bool>* by_signal) {
  const bool watched = OnTerminationSignal({SIGTERM, SIGINT, SIGHUP}, [cancel, by_signal] {
    by_signal->store(true);
    cancel();
  });
  if (!watched) std::fprintf(stderr, "helper: signal pipe: %s\n", std::strerror(errno));
}

Status CloseViewsWithin(const RoleContext& rc, const std::vector<std::string>& roles, std::chrono::seconds limit) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  Status st = CloseViews(ctx, rc.profile, roles);
  cancel();
  return st;
}

// The start-runtime payload: an object with its `mode`, or the mode as a
// bare JSON string, or nothing.
Result<std::string> StartRuntimeMode(const json& payload) {
  if (payload.is_null()) return std::string();
  if (payload.is_object()) {
    auto mode = payload.find("mode");
    if (mode == payload.end() || mode->is_null()) return std::string();
    if (mode->is_string()) return mode->get<std::string>();
  }
  if (payload.is_string()) return payload.get<std::string>();
  return Fail(Error::New("start-runtime payload: want an object with a string mode, or a string"));
}

// The text a failed login registration shows the user; the cause goes to
// the helper's log.
constexpr const char* kLoginFailedText = "登录启动设置未生效。请检查系统登录项权限。";

// The helper: the composition of its duties (views_: the view roles and
// their supervision; startups_: start-up measurement; updates_: in-app
// updates; followers_: notifications, the Action Cue and the Floating
// Stack; the UI side: tray and shortcuts; rt_: the service it holds) and
// its command table. Run holds the order: the configuration and the
// runtime first, then the role's socket and the tasks beside it, then the
// UI loop until the end, then the shutdown.
class Helper {
 public:
  explicit Helper(const RoleContext& rc)
      : rc_(rc),
        root_(Context::WithCancel(Context::Background())),
        views_(rc.profile, rc.socket, directory_),
        startups_(rc.profile),
        followers_(rc.profile, rc.socket, FollowerHooks()),
        updates_(rc.profile, rc.socket, UpdateHooks()) {}
  ~Helper() { Cancel(); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  Status Run();

 private:
  const Context& ctx() const { return root_.first; }
  void Cancel() const { root_.second(); }

  std::optional<localconfig::Config> CurrentConfig() { return config_.Current(); }
  TrayRuntime::Hooks RuntimeHooks();
  HelperFollowers::Hooks FollowerHooks();
  HelperUpdates::Hooks UpdateHooks();
  void SetUpLogin();
  void ApplyLogin(bool force);
  bool TelemetryOn();
  // Re-applies the global shortcuts on the UI thread, from the file as it
  // is now (`force`: the user's retry); the wait ends with the helper.
  void ReapplyShortcuts(const Context& c, bool force);
  // With `rec`, the window is started with the attempt's token and the
  // attempt follows its answer (see HelperStartups::HandOver).
  Status OpenGui(const Context& c, const std::string& action, const std::shared_ptr<DesktopStartup>& rec = nullptr);
  Status RestartLocked(bool full, const std::string& action);

  Result<dp::HandlerReply> Handle(const Context& c, const std::string& command, const json& payload);
  Result<dp::HandlerReply> Status_(const Context& c);
  Result<dp::HandlerReply> Followers(const Context& c, const std::string& command, const json& payload);
  Result<dp::HandlerReply> Open(const Context& c, const std::string& command, const json& payload);
  Result<dp::HandlerReply> StartRuntime(const Context& c, const json& payload);
  Result<dp::HandlerReply> PauseRuntime(const Context& c);
  Result<dp::HandlerReply> GuiClosed(const Context& c);

  void FollowConfigChanges();
  void ReactToChanges();
  // Tells the main window when what it shows of the helper's status has
  // changed, so it reads the status then rather than every few seconds.
  void PushStatus();
  void StatusChanged() { (void)status_push_->Post("status"); }
  Status Shutdown();

  const RoleContext& rc_;
  std::pair<Context, runtime::CancelFunc> root_;
  std::atomic<bool> by_signal_{false};
  // What each running role told of itself; shared with the openings of
  // the Quick Panel, which may outlive the helper.
  const std::shared_ptr<dp::RoleDirectory> directory_ =
      std::make_shared<dp::RoleDirectory>([](pid_t pid) { return quickpanel::ProcessStartTime(pid); });
  HelperConfig config_{rc_.config_path};
  ViewSupervisor views_;
  // Posted where the status the main window follows may have changed.
  std::shared_ptr<runtime::Wake> status_push_ = std::make_shared<runtime::Wake>();
  std::optional<TrayRuntime> rt_;
  std::unique_ptr<resourcereport::Reporter> reporter_;
  // "status"'s setup answer, read again only when its files change.
  setupflow::RequiredWatch setup_required_{rc_.profile};
  std::optional<lifecycle::XdgAutostart> autostart_;
  std::optional<lifecycle::LoginRegistration> login_;
  base::Mutex login_mu_;
  HelperStartups startups_;
  std::shared_ptr<HelperUiSide> ui_side_ = std::make_shared<HelperUiSide>();
  HelperFollowers followers_;
  HelperUpdates updates_;
  // Its status answers "status" on any thread; its grabs live on the UI
  // thread while the loop runs.
  HelperShortcuts shortcuts_;
};

TrayRuntime::Hooks Helper::RuntimeHooks() {
  TrayRuntime::Hooks hooks;
  hooks.desktop_mode = [this]() -> std::string {
    auto cfg = CurrentConfig();
    return cfg ? cfg->desktop.mode : rc_.mode;
  };
  // The Quick Panel is started ahead, so the first shortcut press finds it.
  hooks.prewarm_panel = [this](const Context& c) {
    auto [lctx, lcancel] = Context::WithTimeout(c, 45s);
    if (Status s = views_.Launch(lctx, dp::kRoleQuickPanel); !s) {
      std::fprintf(stderr, "helper: pre-start quick-panel role: %s\n", s.error().Text().c_str());
    }
    lcancel();
  };
  // No service starts while first-run setup or a v1 import holds the
  // profile, whoever asks for the start.
  hooks.admit = [profile = rc_.profile] { return setupflow::CheckAdmission(profile); };
  hooks.supervise_soon = views_.Poker("runtime");
  hooks.status_changed = [w = status_push_] { (void)w->Post("status"); };
  hooks.rebuild_changed = [ui_side = ui_side_](std::optional<int> percent) {
    PostToUi([ui_side, percent] {
      if (ui_side->up.load() && ui_side->tray != nullptr) ui_side->tray->controller().UpdateRebuild(percent);
    });
  };
  return hooks;
}

HelperFollowers::Hooks Helper::FollowerHooks() {
  HelperFollowers::Hooks hooks;
  hooks.config = [this] { return CurrentConfig(); };
  hooks.grab = [ui_side = ui_side_](const std::string& chord, std::function<void()> press) {
    return GrabChord(ui_side, chord, std::move(press));
  };
  hooks.release = [ui_side = ui_side_](const std::string& chord) { ReleaseChord(ui_side, chord); };
  return hooks;
}

HelperUpdates::Hooks Helper::UpdateHooks() {
  HelperUpdates::Hooks hooks;
  hooks.status_changed = [this] { StatusChanged(); };
  // The tray's update entry shows once in-app updates are possible.
  hooks.updates_possible = [ui_side = ui_side_] {
    PostToUi([ui_side] {
      if (ui_side->up.load() && ui_side->tray != nullptr) ui_side->tray->controller().UpdateUpdateCheck(true);
    });
  };
  hooks.shortcuts = [this] { ReapplyShortcuts(ctx(), false); };
  hooks.leave = [this] { Cancel(); };
  return hooks;
}

// Launch at login: the session's XDG autostart entry of this program.
void Helper::SetUpLogin() {
  auto config_home = lifecycle::XdgAutostart::ConfigHome();
  auto exe = dp::SelfExecutableLink();
  if (config_home && exe) autostart_.emplace(*config_home, *exe);
  login_.emplace(
      rc_.profile, [this] { return autostart_ && autostart_->Enabled(); },
      [this, config_home, exe](bool on) -> Status {
        const char* kind = std::getenv("KIVO_DESKTOP_PROFILE_KIND");
        if (on && (kind == nullptr || std::string(kind) != "default")) {
          return Fail(Error::New("login startup requires the default profile"));
        }
        if (!autostart_) return Fail(config_home ? exe.error() : config_home.error());
        return autostart_->SetEnabled(on);
      });
}

void Helper::ApplyLogin(bool force) {
  auto cfg = CurrentConfig();
  base::MutexLock l(login_mu_);
  auto [on, st] = login_->Apply(cfg && cfg->desktop.launch_at_login, force);
  if (!st) std::fprintf(stderr, "helper: launch at login: %s\n", st.error().Text().c_str());
  rt_->SetLogin(on, st ? "" : kLoginFailedText);
}

bool Helper::TelemetryOn() {
  auto cfg = CurrentConfig();
  return cfg && cfg->telemetry.enabled && cfg->telemetry.metrics.enabled;
}

// Opens or raises the main window; a window opened at an action (a page
// such as "devices") is handed it.
Status Helper::OpenGui(const Context& c, const std::string& action, const std::shared_ptr<DesktopStartup>& rec) {
  if (rt_->IsRetiring()) return Fail(Error::Of(dp::kErrUnavailable));
  if (!rec) {
    if (Status s = views_.Launch(c, dp::kRoleGui); !s) return s;
    if (action.empty() || action == "main") return Ok();
    return dp::Call(c, rc_.profile, dp::kRoleGui, "activate", json(action));
  }
  rec->attempt->Phase("window");
  std::shared_ptr<dp::ExitSignal> exited;
  if (Status s = views_.Launch(c, dp::kRoleGui, {"KIVO_DESKTOP_STARTUP_TOKEN=" + rec->token}, &exited); !s) return s;
  nlohmann::ordered_json reply;
  if (Status s = dp::Call(c, rc_.profile, dp::kRoleGui, "activate", json{{"action", action}, {"token", rec->token}},
                          &reply);
      !s) {
    return s;
  }
  startups_.HandOver(ctx(), rec, reply, std::move(exited));
  return Ok();
}

// Reopens the main window; a full restart also closes the other views and
// starts the runtime again. The caller holds `opening`.
Status Helper::RestartLocked(bool full, const std::string& action) {
  if (rt_->IsRetiring()) return Fail(Error::Of(dp::kErrUnavailable));
  {
    auto [cctx, ccancel] = Context::WithTimeout(ctx(), 8s);
    Status closed = full ? CloseViews(cctx, rc_.profile, {dp::kRoleQuickPanel, dp::kRoleCue, dp::kRoleStack}) : Ok();
    if (closed) closed = CloseViews(cctx, rc_.profile, {dp::kRoleGui});
    ccancel();
    if (!closed) return closed;
  }
  if (rt_->IsRetiring()) return Fail(Error::Of(dp::kErrUnavailable));
  auto [sctx, scancel] = Context::WithTimeout(ctx(), 45s);
  Status started = Ok();
  if (full) {
    // A failed stop is logged and shown in the status by the runtime.
    (void)rt_->StopRuntime(false, [](OwnedService& s) { return s.Stop(); });
    if (rt_->IsRetiring()) {
      scancel();
      return Fail(Error::Of(dp::kErrUnavailable));
    }
    started = rt_->Start(sctx);
  }
  Status opened = OpenGui(sctx, action);
  scancel();
  return started ? opened : started;
}

Result<dp::HandlerReply> Helper::Handle(const Context& c, const std::string& command, const json& payload) {
  if (command == "quit") {
    base::MutexLock l(rt_->opening);
    rt_->SetRetiring(true);
    return dp::ReplyAfter(std::nullopt, [cancel = root_.second] { cancel(); });
  }
  if (command == "status") return Status_(c);
  if (command == "pause-runtime") return PauseRuntime(c);
  if (command == "startup" || command == "open-gui") return Open(c, command, payload);
  if (command == "background") {
    if (rt_->IsRetiring()) return Fail(Error::Of(dp::kErrUnavailable));
    rt_->BeginAsyncStartup();
    return dp::HandlerReply{};
  }
  if (command == "restart" || command == "restart-gui") {
    // A restart never waits behind another window operation.
    if (!rt_->opening.TryLock()) return Fail(Error::New("another desktop operation is in progress"));
    Status st = RestartLocked(command == "restart", payload.is_string() ? payload.get<std::string>() : "");
    rt_->opening.Unlock();
    if (!st) return Fail(st.error());
    return dp::HandlerReply{};
  }
  if (command == "start-runtime") return StartRuntime(c, payload);
  if (command == "gui-closed") return GuiClosed(c);
  if (command == "retry-login") {
    ApplyLogin(true);
    return dp::HandlerReply{};
  }
  // The owner as known now: empty until the first probe has finished (and
  // for good where no update support is installed).
  if (command == "update-owner") return dp::HandlerReply{nlohmann::ordered_json(updates_.Current().owner), nullptr};
  if (command == "resolve-update-owner" || command == "check-updates") return updates_.Resolve(c, command);
  if (command == "prepare-update") return updates_.Prepare(c);
  if (command == "set-update-prefs") return updates_.SetPrefs(c, payload);
  if (command == "startup-update") {
    startups_.tracker().Update(payload);
    return dp::HandlerReply{};
  }
  if (command == "retry-shortcut") {
    ReapplyShortcuts(c, true);
    return dp::HandlerReply{};
  }
  if (command == dp::kTellRecord) {
    auto r = dp::RecordFromJson(payload);
    if (!r) return Fail(r.error());
    if (Status st = directory_->Tell(*r); !st) return Fail(st.error());
    return dp::HandlerReply{};
  }
  if (command == "open-quick-panel") {
    // The main window's "open quick panel": the same opening as a
    // shortcut's, with its own trigger.
    OpenQuickPanelFromHelper(directory_, rc_.profile, rc_.socket, "open", "main_window");
    return dp::HandlerReply{};
  }
  return Followers(c, command, payload);
}

Result<dp::HandlerReply> Helper::Status_(const Context& c) {
  auto st = rt_->Status();
  // An unreadable setup state asks for setup: setup is what reads it.
  st["setup_required"] = setup_required_.Required();
  st["shortcut"] = shortcuts_.Current().Json();
  // The preferences as the service keeps them, read while its service
  // answers (the runtime's status found its pid).
  st["updates"] = appupdates::UpdateStatusJson(updates_.Refreshed(c, st.value("service_pid", int64_t{0}) != 0));
  return dp::HandlerReply{st, nullptr};
}

// The commands of the event followers: the test notification, the Action
// Cue's and the Quick Panel's visibility, and the Floating Stack's session.
Result<dp::HandlerReply> Helper::Followers(const Context& c, const std::string& command, const json& payload) {
  if (command == "test-notification") {
    if (Status st = followers_.notifier().SendTest(c); !st) return Fail(st.error());
    return dp::HandlerReply{};
  }
  cuehelper::Coordinator& cue = *followers_.cue();
  if (command == "cue-visible" || command == "cue-hidden" || command == "cue-hover") {
    auto v = cuehelper::VisibilityFromPayload(payload);
    if (!v) return Fail(v.error());
    if (command == "cue-visible") {
      cue.Wake();
    } else if (command == "cue-hidden") {
      cue.Hidden(v->CueID);
    } else {
      const auto over = payload.find("over");
      cue.SetPointerOver(v->CueID, over != payload.end() && over->is_boolean() && over->get<bool>());
    }
    return dp::HandlerReply{};
  }
  if (command.starts_with("stack-")) {
    stackhelper::Coordinator& stack = *followers_.stack();
    stackhelper::Snapshot snap;
    if (command == "stack-status") {
      snap = stack.Status();
    } else if (command == "stack-start") {
      auto req = stackhelper::StartRequestFromPayload(payload);
      if (!req) return Fail(req.error());
      snap = stack.Start(c, req->Mode, req->HistoryIDs);
    } else if (command == "stack-toggle") {
      snap = stack.ToggleEmpty(c);
    } else if (command == "stack-next" || command == "stack-prev") {
      snap = stack.Step(command == "stack-next" ? 1 : -1);
    } else if (command == "stack-skip") {
      snap = stack.Skip();
    } else if (command == "stack-exit") {
      snap = stack.Exit();
    } else if (command == "stack-paste") {
      if (auto st = stack.PasteCurrent(c, false); !st) return Fail(st.error());
      snap = stack.Status();
    } else {
      return Fail(Error::New("unknown tray command"));
    }
    return dp::HandlerReply{stackhelper::ToJson(snap), nullptr};
  }
  if (command == "panel-visibility") {
    const auto visible = payload.is_object() ? payload.find("visible") : payload.end();
    if (!payload.is_object() || visible == payload.end() || !visible->is_boolean()) {
      return Fail(Error::New("invalid panel-visibility payload"));
    }
    // The panel's record rides along: the directory answers "does the
    // panel show?" from it. A word without one still holds the cue.
    if (auto r = dp::RecordFromJson(payload); r && r->role == dp::kRoleQuickPanel) (void)directory_->Tell(*r);
    cue.SetSuppressed(cuehelper::kSuppressQuickPanel, visible->get<bool>());
    return dp::HandlerReply{};
  }
  if (InTable(command)) return Fail(Error::New("unsupported operation"));
  return Fail(Error::New("unknown tray command"));
}

// "startup" and "open-gui": the main window, with a start-up attempt
// measured for "startup".
Result<dp::HandlerReply> Helper::Open(const Context& c, const std::string& command, const json& payload) {
  base::MutexLock l(rt_->opening);
  // A payload that is not a string is the default page.
  const std::string action = command == "open-gui" && payload.is_string() ? payload.get<std::string>() : "";
  // The launcher says how long ago it started; opening the default page
  // from the tray or "open-gui" is measured from the request.
  std::shared_ptr<DesktopStartup> rec;
  if (command == "startup") {
    rec = startups_.tracker().Begin(StartupElapsed(payload), TelemetryOn());
  } else if (action.empty() || action == "main") {
    rec = startups_.tracker().Begin(std::chrono::nanoseconds(1), TelemetryOn());
  }
  if (rec) rec->attempt->Phase("service");
  if (auto s = OpenGui(c, action, rec); !s) {
    startups_.tracker().End(rec, [&s](StartupAttempt& a) { a.Finish(s.error()); });
    return Fail(s.error());
  }
  // The runtime starts beside the window, not before the reply; the
  // attempt learns whether that start found a service running.
  if (command == "startup") rt_->BeginAsyncStartup("", ServiceReadyOf(rec));
  return dp::HandlerReply{};
}

Result<dp::HandlerReply> Helper::StartRuntime(const Context& c, const json& payload) {
  auto mode = StartRuntimeMode(payload);
  if (!mode) return Fail(mode.error());
  if (!mode->empty() && *mode != "finish-setup" && *mode != "skip-migration") {
    return Fail(Error::New("invalid Desktop startup mode"));
  }
  // The window's measured start, when it names the current one.
  std::shared_ptr<DesktopStartup> rec;
  if (payload.is_object() && payload.value("token", json()).is_string()) {
    rec = startups_.tracker().Current(payload["token"].get<std::string>());
  }
  if (rec && !mode->empty() && payload.value("kind", json()) == "migration") rec->attempt->Kind("migration");
  // A runtime that already runs, or that a start not made for this attempt
  // brought up, counts as a reused service.
  auto already_running = [&rec] {
    if (!rec || rec->service_seen.load()) return;
    rec->attempt->Phase("service");
    rec->ServiceReady(true);
  };
  if (mode->empty() && rt_->IsReadyFast()) {
    already_running();
    return dp::HandlerReply{};
  }
  base::MutexLock l(rt_->opening);
  // Setup just ended: the profile is marked set up (a skipped import
  // dropped) before the service may start on it.
  if (!mode->empty()) {
    auto flow = setupflow::Flow::Open(rc_.profile);
    if (!flow) return Fail(flow.error());
    if (Status st = (*flow)->Complete(c, *mode == "skip-migration"); !st) return Fail(st.error());
    if (rt_->IsReadyFast()) {
      already_running();
      return dp::HandlerReply{};
    }
  }
  // A background start under way is this request's start too.
  if (auto [pending, st] = rt_->AwaitAsyncStartup(c); pending && st) {
    already_running();
    return dp::HandlerReply{};
  }
  if (Status st = rt_->Start(c, "", ServiceReadyOf(rec)); !st) return Fail(st.error());
  return dp::HandlerReply{};
}

// Before a v1 import into the running profile: the other views close, the
// service this helper holds stops, and the import is marked begun, so no
// start takes the profile until the import ends. Any failure starts the
// runtime again and is returned.
Result<dp::HandlerReply> Helper::PauseRuntime(const Context& c) {
  base::MutexLock l(rt_->opening);
  if (rt_->IsRetiring()) return Fail(Error::Of(dp::kErrUnavailable));
  auto [cctx, ccancel] = Context::WithTimeout(ctx(), 8s);
  Status st = CloseViews(cctx, rc_.profile, {dp::kRoleQuickPanel, dp::kRoleCue, dp::kRoleStack});
  ccancel();
  if (st) st = rt_->StopRuntime(true, [](OwnedService& s) { return s.Stop(); });
  if (st) {
    auto flow = setupflow::Flow::Open(rc_.profile);
    st = flow ? (*flow)->BeginMigration(c) : Fail(flow.error());
  }
  if (!st) {
    if (Status again = rt_->Start(c); !again) {
      std::fprintf(stderr, "helper: restart after a failed pause: %s\n", again.error().Text().c_str());
    }
    return Fail(st.error());
  }
  return dp::HandlerReply{};
}

Result<dp::HandlerReply> Helper::GuiClosed(const Context& c) {
  auto end = rt_->GuiClosed(c, [&]() -> Result<bool> {
    auto p = dp::Probe(c, rc_.profile, dp::kRoleGui);
    if (p) return false;
    if (!p.error().Is(dp::kErrUnavailable)) return Fail(p.error());
    return true;
  });
  if (!end) return Fail(end.error());
  if (*end) return dp::ReplyAfter(std::nullopt, [cancel = root_.second] { cancel(); });
  return dp::HandlerReply{};
}

// A retry while the loop is down has nothing to register again; the
// update preparation's step waits for the loop (it runs while it does).
void Helper::ReapplyShortcuts(const Context& c, bool force) {
  if (force && !ui_side_->up.load()) return;
  auto cfg = CurrentConfig();
  (void)RunOnUi(c, [ui_side = ui_side_, force, desktop = cfg ? cfg->desktop : localconfig::Desktop{}] {
    if (ui_side->up.load() && ui_side->shortcuts) ui_side->shortcuts(desktop, force);
  });
}

// Configuration changes: the file is watched, and each change the manager
// accepts is applied at once. The reporter follows telemetry on the
// watch's own thread; bringing login in step and starting the Quick Panel
// ahead wait on the service or a role, so they run on the reaction task,
// which takes the latest change (a burst is applied once, with its panel
// pre-start kept).
void Helper::FollowConfigChanges() {
  config_.SetOnChange([this](const localconfig::Config& was, const localconfig::Config& now,
                               const std::optional<Error>& err) {
    if (err || was == now) return;  // a file that was not accepted changes nothing
    ConfigReaction r = ReactTo(was, now);
    resourcereport::SetEnabled(reporter_.get(), r.reporter_enabled);
    if (followers_.cue() != nullptr &&
        (was.desktop.cue.enabled != now.desktop.cue.enabled || was.desktop.cue.shortcut != now.desktop.cue.shortcut)) {
      followers_.cue()->Wake();
    }
    if (ui_side_->up.load()) {
      PostToUi([ui_side = ui_side_, desktop = now.desktop, theme = was.desktop.color_mode != now.desktop.color_mode] {
        if (!ui_side->up.load()) return;
        SetNativeTheme(desktop.color_mode);
        if (ui_side->tray != nullptr) {
          ui_side->tray->controller().UpdateConfig(desktop);
          if (theme) ui_side->tray->ThemeChanged();
        }
        if (ui_side->shortcuts) ui_side->shortcuts(desktop, false);
      });
    }
    // Off this callback: the coordinator reads the configuration, whose
    // lock the reload that called here may hold.
    if (followers_.stack() != nullptr &&
        (was.desktop.stack != now.desktop.stack || was.desktop.shortcuts != now.desktop.shortcuts)) {
      PostToUi([this] { followers_.stack()->RefreshConfig(); });
    }
    config_.PostChange(r);
  });
}

void Helper::ReactToChanges() {
  while (auto c = config_.TakeChange(ctx())) {
    ApplyLogin(false);
    if (c->prewarm_panel) rt_->PrewarmPanel();
  }
}

// The main window shows a part of the helper's status (launch at login,
// the shortcut, the clipboard's availability, updates). Each time that
// part may have changed it is compared with what was told last, and a
// change is told to the main window ("host-status"), which then reads the
// status. A main window that is not running reads the status when it
// starts; a word that does not arrive is sent again twice, 2 s apart, and
// the window's own rare reading catches what is still missed.
void Helper::PushStatus() {
  std::string told;
  int failures = 0;
  for (;;) {
    std::optional<runtime::Duration> retry;
    if (failures > 0 && failures < 3) retry = 2s;
    if (status_push_->Wait(ctx(), runtime::SystemClock(), retry).by == runtime::Wake::Ended::kDone) return;
    nlohmann::ordered_json now = rt_->FollowedState();
    now["shortcut"] = shortcuts_.Current().Json();
    now["updates"] = appupdates::UpdateStatusJson(updates_.Current());
    const std::string text = now.dump();
    if (text == told) {
      failures = 0;
      continue;
    }
    auto [c, cancel] = Context::WithTimeout(ctx(), 1s);
    Status st = dp::Call(c, rc_.profile, dp::kRoleGui, "host-status", std::nullopt);
    cancel();
    if (st || st.error().Is(dp::kErrUnavailable)) {
      told = text;
      failures = 0;
    } else {
      ++failures;
    }
  }
}

Status Helper::Run() {
  // Its launch skipped GnuTLS's set-up at load for the helper alone: the
  // roles it starts set it up as usual.
  ::unsetenv("GNUTLS_NO_IMPLICIT_INIT");
  WatchTerminationSignals(root_.second, &by_signal_);
  config_.Open();
  rt_.emplace(ctx(), root_.second, rc_.profile, NewServicePort(rc_.profile, rc_.socket), RuntimeHooks());
  reporter_ = NewRoleReporter(ctx(), rc_, "tray", resourcereport::kBackground, CurrentConfig());
  // The helper drives no toolkit of its own yet: nothing to wait for.
  rt_->NativeReady();
  SetUpLogin();
  FollowConfigChanges();
  followers_.SetUp();
  updates_.Start(ctx(), *rt_, followers_.client());
  dp::Handler handler = [this](const Context& c, const std::string& command, const json& payload) {
    return Handle(c, command, payload);
  };
  auto owner = dp::Acquire(ctx(), rc_.profile, dp::kRoleHelper, handler);
  if (!owner) return Fail(owner.error());
  // Registered once the helper holds its role, off the command path.
  std::thread login_task = Named("login-item", [this] { ApplyLogin(false); });
  // A helper that the launcher started waits for its command; one started
  // on its own starts itself as the launcher would have, off this thread
  // (a failure is dropped: the user opens the window again).
  const char* from_launcher = std::getenv("KIVO_DESKTOP_LAUNCHER_STARTUP");
  std::thread self_start;
  if (from_launcher == nullptr || std::string(from_launcher) != "1") {
    self_start = Named("self-start", [this] { (void)Handle(ctx(), rc_.background ? "background" : "startup", json()); });
  }
  std::thread reactions = Named("config-react", [this] { ReactToChanges(); });
  std::thread notices = Named("notice-watch", [this] {
    followers_.WatchNotices(
        ctx(),
        [ui_side = ui_side_](const notifications::PendingSummary& s) {
          PostToUi([ui_side, s] {
            if (ui_side->up.load() && ui_side->tray != nullptr) ui_side->tray->controller().UpdatePending(s);
          });
        },
        [this](const Context& c) { return rt_->WaitServing(c); });
  });
  std::thread watcher = Named("config-watch", [this] { config_.Watch(ctx()); });
  std::thread supervisor = Named("supervise", [this] {
    views_.Run(ctx(), *rt_, {[this] { return config_.Unwatched(); }, [this] { (void)CurrentConfig(); }});
  });
  std::thread status_push = Named("status-push", [this] { PushStatus(); });
  std::thread cue_loop = Named("cue-loop", [this] { followers_.cue()->Run(ctx()); });
  std::thread stack_loop = Named("stack-loop", [this] { followers_.stack()->Run(ctx()); });
  // Start-up ran much code the idle helper never runs again (its set-up,
  // the libraries' constructors, the runtime's start): once the start has
  // settled, the clean pages of that code go back, as a hidden panel's do.
  // What the idle life runs (its answers, the supervisor) maps again from
  // the page cache, a minor fault each. On the UI thread, the one that
  // loads and lets go of the toolkit's files.
  std::thread settle = Named("settle", [this] {
    if (!rt_->WaitServing(ctx()) || ctx().WaitFor(kStartSettles)) return;
    PostToUi([ui_side = ui_side_] {
      if (ui_side->up.load()) (void)TrimResidentPages();
    });
  });
  // The Action Cue yields to a session only while its overlay shows it: a
  // session nobody sees must not hide the cue too.
  std::thread stack_sync = Named("stack-sync", [this] { followers_.SyncStack(ctx()); });
  HelperUiDeps ui;
  ui.profile = rc_.profile;
  ui.socket = rc_.socket;
  ui.ctx = ctx();
  ui.quit = root_.second;
  ui.config = [this] { return CurrentConfig(); };
  ui.paused = [this] { return rt_->IsPaused(); };
  ui.status_changed = [this] { StatusChanged(); };
  ui.shortcuts = &shortcuts_;
  ui.tap_platform = followers_.stack_platform();
  ui.directory = directory_;
  ui.before_keys_go = [this] { followers_.cue()->Stop(); };
  RunHelperUiLoop(ui_side_, ui);
  followers_.stack()->Stop();
  stack_sync.join();
  followers_.CloseStackOverlay();
  stack_loop.join();
  settle.join();
  cue_loop.join();
  if (self_start.joinable()) self_start.join();
  notices.join();
  supervisor.join();
  status_push.join();
  watcher.join();
  reactions.join();
  login_task.join();
  Status closed = Shutdown();
  Status owner_closed = (*owner)->Close();
  if (!closed) return closed;
  return owner_closed;
}

// After every task of the helper has ended: the reporter, the service and
// the views this helper started go, in that order.
Status Helper::Shutdown() {
  config_.SetOnChange(nullptr);
  resourcereport::Close(reporter_.get());
  Status stopped = rt_->Shutdown(by_signal_.load(),
                                 [this](const std::vector<std::string>& roles, std::chrono::seconds limit) {
                                   // Leaving for an update: the update role is what waits for this exit.
                                   if (updates_.LeavingForUpdate() && roles == std::vector<std::string>{dp::kRoleUpdate})
                                     return Ok();
                                   return CloseViewsWithin(rc_, roles, limit);
                                 });
  // A service that did not stop is the user's to know about.
  if (!stopped) return Fail(stopped.error().Wrap("stop service"));
  return Ok();
}

}  // namespace

std::unique_ptr<resourcereport::Reporter> NewRoleReporter(const runtime::Context& ctx, const RoleContext& rc,
                                                          const std::string& role, std::string_view state,
                                                          const std::optional<localconfig::Config>& cfg,
                                                          bool hold_background) {
  resourcereport::Options o;
  o.hold_background = hold_background;
  o.role = role;
  o.sink = resourcereport::ServiceSink(rc.socket);
  o.service_socket = rc.socket;
  o.enabled = cfg && resourcereport::TelemetryEnabled(*cfg);
  o.initial_state = std::string(state);
  return resourcereport::Reporter::New(ctx, std::move(o));
}

Status CloseViewRoles(const runtime::Context& ctx, const std::string& profile, const std::vector<std::string>& roles) {
  return CloseViews(ctx, profile, roles);
}

// The helper takes no toolkit arguments: it opens no toolkit.
Status RunHelper(const RoleContext& rc) { return Helper(rc).Run(); }

}  // namespace kivo::desktop

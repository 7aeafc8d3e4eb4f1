#include "app/desktop/cmd/kivo-desktop/helper_role.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/config_reaction.h"
#include "app/desktop/cmd/kivo-desktop/helper_shortcuts.h"
#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/cmd/kivo-desktop/panel_activation.h"
#include "app/desktop/cmd/kivo-desktop/resident_trim.h"
#include "app/desktop/cmd/kivo-desktop/runtime.h"
#include "app/desktop/cmd/kivo-desktop/stack_role.h"
#include "app/desktop/cmd/kivo-desktop/startup_telemetry.h"
#include "app/desktop/cmd/kivo-desktop/tray_menu.h"
#include "app/desktop/cmd/kivo-desktop/tray_setup.h"
#include "app/desktop/cmd/kivo-desktop/update_preparation.h"
#include "app/desktop/internal/appupdates/appupdates.h"
#include "app/desktop/internal/appupdates/owner_probe.h"
#include "app/desktop/internal/appupdates/registration.h"
#include "app/desktop/internal/cuehelper/coordinator.h"
#include "app/desktop/internal/desktopprocess/executable.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/desktopprocess/launch.h"
#include "app/desktop/internal/lifecycle/login.h"
#include "app/desktop/internal/notifications/bus_deliverer.h"
#include "app/desktop/internal/notifications/notifications.h"
#include "app/desktop/internal/quickpanel/service_clipboard.h"
#include "app/desktop/internal/setupflow/flow.h"
#include "app/desktop/internal/stackhelper/coordinator.h"
#include "app/desktop/internal/uigtk/bus_tray.h"
#include "app/desktop/internal/uigtk/window.h"
#include "app/desktop/internal/waylandbinds/binds.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/dir_watch.h"
#include "internal/localconfig/manager.h"
#include "internal/runtime/wait_group.h"
#include "internal/runtime/wake.h"

namespace kivo::desktop {
namespace {

namespace dp = desktopprocess;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::Context;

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

// How often the helper starts again a view role that keeps crashing; past
// it the role stays down until it is opened again.
constexpr int kMaxCrashRestarts = 5;

// Quiet time after the last write of the configuration file before it is
// read again: an editor's save is a burst of events.
constexpr auto kConfigDebounce = 150ms;
// A start is over (the window started and answered, the Quick Panel
// started ahead) within this long of the service serving.
constexpr auto kStartSettles = 3s;

// The view roles this helper started, each with the signal that fires when
// its process ends. A view that ended by a crash (killed by a signal, or a
// failure status) is handed to the supervisor to be started again; one that
// ended normally (after "quit", or its window closed) is forgotten.
class ViewWatch {
 public:
  // `exited` is called (it must not wait) when a view's process ends.
  explicit ViewWatch(std::function<void()> exited) : exited_(std::move(exited)) {}

  void Add(const std::string& role, std::shared_ptr<dp::ExitSignal> exited) {
    exited->OnFire(exited_);
    base::MutexLock l(mu_);
    views_[role] = std::move(exited);
  }

  // The roles whose process crashed since the last call.
  std::vector<std::string> TakeCrashed() {
    base::MutexLock l(mu_);
    std::vector<std::string> crashed;
    for (auto it = views_.begin(); it != views_.end();) {
      if (!it->second->Fired()) {
        ++it;
        continue;
      }
      int st = it->second->Status();
      if (WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) != 0)) crashed.push_back(it->first);
      it = views_.erase(it);
    }
    return crashed;
  }

 private:
  const std::function<void()> exited_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<dp::ExitSignal>> views_ GUARDED_BY(mu_);
};

// The write end of the pipe the termination signals are reported on.
int g_signal_pipe = -1;

// Ends `cancel`'s context when a termination signal arrives. A handler
// (not a blocked mask) catches the signal whichever thread it lands on,
// including threads started before this, and programs the helper starts
// get the default disposition back at exec.
void WatchTerminationSignals(runtime::CancelFunc cancel, std::atomic<bool>* by_signal) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "helper: signal pipe: %s\n", std::strerror(errno));
    return;
  }
  g_signal_pipe = fds[1];
  struct sigaction sa {};
  sa.sa_handler = +[](int sig) {
    int saved = errno;
    char b = static_cast<char>(sig);
    (void)!::write(g_signal_pipe, &b, 1);
    errno = saved;
  };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  std::thread([read_fd = fds[0], cancel, by_signal] {
    char b;
    while (::read(read_fd, &b, 1) < 0 && errno == EINTR) {
    }
    by_signal->store(true);
    cancel();
  }).detach();  // the process ends with it
}

// Asks each view role to quit, then waits until none of them answers; a
// role of a previous build is retired instead. Bounded only by `ctx`.
Status CloseViews(const Context& ctx, const RoleContext& rc, const std::vector<std::string>& roles) {
  for (const std::string& role : roles) {
    auto st = dp::Call(ctx, rc.profile, role, "quit", std::nullopt);
    if (st || st.error().Is(dp::kErrUnavailable)) continue;
    if (!st.error().Is(dp::kErrPreviousBuild)) return st;
    if (auto r = dp::RetireStale(ctx, rc.profile, role); !r) return Fail(r.error());
  }
  for (const std::string& role : roles) {
    for (;;) {
      auto p = dp::Probe(ctx, rc.profile, role);
      if (!p && p.error().Is(dp::kErrUnavailable)) break;
      if (!p && p.error().Is(dp::kErrPreviousBuild)) {
        if (auto r = dp::RetireStale(ctx, rc.profile, role); !r) return Fail(r.error());
        continue;
      }
      if (!p) return Fail(p.error());
      if (ctx.WaitFor(50ms)) return Fail(*ctx.Err());
    }
  }
  return Ok();
}

Status CloseViewsWithin(const RoleContext& rc, const std::vector<std::string>& roles, std::chrono::seconds limit) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  Status st = CloseViews(ctx, rc, roles);
  cancel();
  return st;
}

// The runtime's service-ready callback for a measured start: records
// whether the start used a running service or started one; none without
// an attempt.
std::function<void(bool)> ServiceReadyOf(const std::shared_ptr<DesktopStartup>& rec) {
  if (!rec) return nullptr;
  return [rec](bool reused) { rec->ServiceReady(reused); };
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

// The helper's state and its duties, one method each. Run holds the order:
// the configuration and the runtime first, then the role's socket and the
// tasks beside it, then the UI loop until the end, then the shutdown.
class Helper {
 public:
  explicit Helper(const RoleContext& rc)
      : rc_(rc), root_(Context::WithCancel(Context::Background())), startup_(rc.profile, BeginStartupJournal) {}
  ~Helper() {
    Cancel();
    startup_watches_.Wait();
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  Status Run();

 private:
  // The theme and the tray belong to the UI thread: other threads post
  // them to its loop and never wait for it. `up` is set while the loop
  // runs; `tray` is touched on the UI thread only.
  struct UiSide {
    std::atomic<bool> up{false};
    HelperTray* tray = nullptr;
    // The shortcut step: registers the global shortcuts of a `desktop`
    // section (`force`: the user's retry, which restarts the double-tap
    // watcher too). `keys` grabs them and the Action Cue's chord.
    std::function<void(const localconfig::Desktop&, bool force)> shortcuts;
    HelperShortcuts* keys = nullptr;
  };

  const Context& ctx() const { return root_.first; }
  void Cancel() const { root_.second(); }

  void OpenConfiguration();
  std::optional<localconfig::Config> CurrentConfig();
  TrayRuntime::Hooks RuntimeHooks();
  // `env` is added to the role's environment when it is started.
  Status LaunchView(const Context& c, const std::string& role, const std::vector<std::string>& env = {},
                    std::shared_ptr<dp::ExitSignal>* exited = nullptr);
  void SetUpLogin();
  void ApplyLogin(bool force);
  bool TelemetryOn();
  // With `rec`, the window is started with the attempt's token and the
  // attempt follows its answer (see HandOverStartup).
  Status OpenGui(const Context& c, const std::string& action, const std::shared_ptr<DesktopStartup>& rec = nullptr);
  void HandOverStartup(const std::shared_ptr<DesktopStartup>& rec, const nlohmann::ordered_json& reply,
                       std::shared_ptr<dp::ExitSignal> exited);
  Status RestartLocked(bool full, const std::string& action);

  Result<dp::HandlerReply> Handle(const Context& c, const std::string& command, const json& payload);
  Result<dp::HandlerReply> Open(const Context& c, const std::string& command, const json& payload);
  Result<dp::HandlerReply> StartRuntime(const Context& c, const json& payload);
  Result<dp::HandlerReply> PauseRuntime(const Context& c);
  Result<dp::HandlerReply> GuiClosed(const Context& c);
  Result<dp::HandlerReply> RetryShortcut(const Context& c);
  void SetUpNotifications();
  void SetUpUpdateOwner();
  Result<dp::HandlerReply> ResolveUpdates(const Context& c, const std::string& command);
  Result<dp::HandlerReply> PrepareUpdate(const Context& c);
  Result<dp::HandlerReply> SetUpdatePrefs(const Context& c, const json& payload);
  void WatchNotices();

  void FollowConfigChanges();
  void ReactToChanges();
  void WatchConfigFile();
  void SuperviseViews();
  // Tells the main window when what it shows of the helper's status has
  // changed, so it reads the status then rather than every few seconds.
  void PushStatus();
  void StatusChanged() { (void)status_push_->Post("status"); }
  void RunUiLoop();

  const RoleContext& rc_;
  std::pair<Context, runtime::CancelFunc> root_;
  std::atomic<bool> by_signal_{false};
  std::unique_ptr<localconfig::Manager> manager_;
  // The configuration as it is on disk now: nothing else refreshes it.
  base::Mutex config_mu_;
  // Posted when the supervisor has something to look at.
  std::shared_ptr<runtime::Wake> supervision_ = std::make_shared<runtime::Wake>();
  ViewWatch views_{[w = supervision_] { (void)w->Post("exited"); }};
  // Posted where the status the main window follows may have changed.
  std::shared_ptr<runtime::Wake> status_push_ = std::make_shared<runtime::Wake>();
  std::optional<TrayRuntime> rt_;
  std::unique_ptr<resourcereport::Reporter> reporter_;
  // The desktop's notifications and the one follower of the service's
  // events; the watch runs on its own thread for the helper's life.
  std::unique_ptr<api::Client> client_;
  std::unique_ptr<notifications::Service> notifier_;
  // When the cue role shows what, and the cue's shortcut; fed by the
  // notification watcher's events.
  std::unique_ptr<cuehelper::Coordinator> cue_;
  // The Floating Stack's session; its overlay and session keys are not
  // here yet, so no global key starts it: only the role commands do. It
  // pastes through the service's clipboard and this session's platform.
  std::unique_ptr<quickpanel::Platform> stack_platform_;
  std::unique_ptr<quickpanel::ServiceClipboard> stack_clipboard_;
  std::unique_ptr<stackhelper::HistoryReader> stack_history_;
  std::unique_ptr<StackShortcutRegistrar> stack_keys_;
  // The session's changes for the overlay's synchroniser, newest first.
  StackSnapshotQueue stack_snaps_;
  std::unique_ptr<stackhelper::Coordinator> stack_;
  // Who updates this installation, probed once at start.
  std::unique_ptr<appupdates::OwnerProbe> updates_;
  // "status"'s setup answer, read again only when its files change.
  setupflow::RequiredWatch setup_required_{rc_.profile};
  std::unique_ptr<UpdatePreparation> preparation_;
  std::atomic<bool> leaving_for_update_{false};
  std::optional<lifecycle::XdgAutostart> autostart_;
  std::optional<lifecycle::LoginRegistration> login_;
  base::Mutex login_mu_;
  // Start-up measurement: each attempt goes to the profile's start-up
  // journal, where the service's metrics export collects it.
  StartupTracker startup_;
  // The watches of attempts a window claimed; each ends with the helper's
  // context at the latest, and the helper waits for them as it goes.
  runtime::WaitGroup startup_watches_;
  std::shared_ptr<UiSide> ui_side_ = std::make_shared<UiSide>();
  // Its status answers "status" on any thread; its grabs live on the UI
  // thread while the loop runs.
  HelperShortcuts shortcuts_;
  // The latest configuration change for the reaction task.
  base::Mutex change_mu_;
  base::CondVar change_cv_;
  std::optional<ConfigReaction> change_ GUARDED_BY(change_mu_);
  // A directory that cannot be watched leaves the file to be read again on
  // each supervision tick instead.
  std::atomic<bool> watch_failed_{false};
};

void Helper::OpenConfiguration() {
  if (auto m = localconfig::Manager::Open(rc_.config_path, localconfig::ManagerOptions{}); m) {
    manager_ = std::move(*m);
  } else {
    std::fprintf(stderr, "helper: configuration: %s\n", m.error().Text().c_str());
  }
  watch_failed_.store(!manager_);
}

std::optional<localconfig::Config> Helper::CurrentConfig() {
  if (!manager_) return std::nullopt;
  base::MutexLock l(config_mu_);
  (void)manager_->Reload();  // a file that does not load keeps the last good one
  return manager_->Current();
}

Status Helper::LaunchView(const Context& c, const std::string& role, const std::vector<std::string>& extra_env,
                          std::shared_ptr<dp::ExitSignal>* exited) {
  auto env = dp::CurrentEnvironment();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("KIVO_DESKTOP_STARTUP_TOKEN="); });
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto l = dp::LaunchEnvWithExit(c, rc_.profile, rc_.socket, role, env, {});
  if (!l && l.error().Is(dp::kErrPreviousBuild)) {
    // A window of the build an update replaced: retire it and start ours.
    auto retired = dp::RetireStale(c, rc_.profile, role);
    if (!retired) return Fail(retired.error());
    l = dp::LaunchEnvWithExit(c, rc_.profile, rc_.socket, role, env, {});
  }
  if (!l) return Fail(l.error());
  if (l->exited) views_.Add(role, l->exited);
  if (exited != nullptr) *exited = l->exited;
  return Ok();
}

TrayRuntime::Hooks Helper::RuntimeHooks() {
  TrayRuntime::Hooks hooks;
  hooks.desktop_mode = [this]() -> std::string {
    auto cfg = CurrentConfig();
    return cfg ? cfg->desktop.mode : rc_.mode;
  };
  // The Quick Panel is started ahead, so the first shortcut press finds it.
  hooks.prewarm_panel = [this](const Context& c) {
    auto [lctx, lcancel] = Context::WithTimeout(c, 45s);
    if (Status s = LaunchView(lctx, dp::kRoleQuickPanel); !s) {
      std::fprintf(stderr, "helper: pre-start quick-panel role: %s\n", s.error().Text().c_str());
    }
    lcancel();
  };
  // No service starts while first-run setup or a v1 import holds the
  // profile, whoever asks for the start.
  hooks.admit = [profile = rc_.profile] { return setupflow::CheckAdmission(profile); };
  hooks.supervise_soon = [w = supervision_] { (void)w->Post("runtime"); };
  hooks.status_changed = [w = status_push_] { (void)w->Post("status"); };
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
    if (Status s = LaunchView(c, dp::kRoleGui); !s) return s;
    if (action.empty() || action == "main") return Ok();
    return dp::Call(c, rc_.profile, dp::kRoleGui, "activate", json(action));
  }
  rec->attempt->Phase("window");
  std::shared_ptr<dp::ExitSignal> exited;
  if (Status s = LaunchView(c, dp::kRoleGui, {"KIVO_DESKTOP_STARTUP_TOKEN=" + rec->token}, &exited); !s) return s;
  nlohmann::ordered_json reply;
  if (Status s = dp::Call(c, rc_.profile, dp::kRoleGui, "activate", json{{"action", action}, {"token", rec->token}},
                          &reply);
      !s) {
    return s;
  }
  HandOverStartup(rec, reply, std::move(exited));
  return Ok();
}

// The window's answer to an activation under the attempt's token decides
// who ends the attempt: a window that claimed it reports (or dies, which
// interrupts it); one that was already up and showing its history makes
// this a resumed start; anything else is not measured.
void Helper::HandOverStartup(const std::shared_ptr<DesktopStartup>& rec, const nlohmann::ordered_json& reply,
                             std::shared_ptr<dp::ExitSignal> exited) {
  const bool claimed = reply.is_object() && reply.value("claimed", false);
  const bool ready = reply.is_object() && reply.value("ready", false);
  if (claimed && exited) {
    startup_watches_.Add();
    // The window's exit ends the watch's context, so the watch sleeps
    // until something happens.
    auto [wctx, wcancel] = Context::WithCancel(ctx());
    exited->OnFire(wcancel);
    std::thread([this, rec, exited = std::move(exited), wctx = std::move(wctx), wcancel = std::move(wcancel)] {
      startup_.Watch(wctx, rec, [&exited] { return exited->Fired(); });
      wcancel();
      startup_watches_.Done();
    }).detach();
    return;
  }
  if (!claimed && ready) {
    rec->ServiceReady(true);
    startup_.End(rec, [](StartupAttempt& a) {
      a.Kind("resume");
      a.Finish(std::nullopt);
    });
    return;
  }
  startup_.End(rec, [](StartupAttempt& a) { a.Discard(); });
}

// Reopens the main window; a full restart also closes the other views and
// starts the runtime again. The caller holds `opening`.
Status Helper::RestartLocked(bool full, const std::string& action) {
  if (rt_->IsRetiring()) return Fail(Error::Of(dp::kErrUnavailable));
  {
    auto [cctx, ccancel] = Context::WithTimeout(ctx(), 8s);
    Status closed = full ? CloseViews(cctx, rc_, {dp::kRoleQuickPanel, dp::kRoleCue, dp::kRoleStack}) : Ok();
    if (closed) closed = CloseViews(cctx, rc_, {dp::kRoleGui});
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
  if (command == "status") {
    auto st = rt_->Status();
    // An unreadable setup state asks for setup: setup is what reads it.
    st["setup_required"] = setup_required_.Required();
    st["shortcut"] = shortcuts_.Current().Json();
    // The preferences as the service keeps them, read while its service
    // answers (the runtime's status found its pid): another window (the
    // update window) may have changed them.
    appupdates::UpdateStatus updates = updates_->Current();
    if (updates.supported && st.value("service_pid", int64_t{0}) != 0) {
      auto [sctx, scancel] = Context::WithTimeout(c, 1s);
      updates = appupdates::DesktopUpdateStatusOf(sctx, *client_, updates);
      scancel();
      updates_->Store(updates);
      StatusChanged();
    }
    st["updates"] = appupdates::UpdateStatusJson(updates);
    return dp::HandlerReply{st, nullptr};
  }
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
  // No update support is installed: the cached owner stays empty.
  // The owner as known now: empty until the first probe has finished.
  if (command == "update-owner") return dp::HandlerReply{nlohmann::ordered_json(updates_->Current().owner), nullptr};
  if (command == "resolve-update-owner" || command == "check-updates") return ResolveUpdates(c, command);
  if (command == "prepare-update") return PrepareUpdate(c);
  if (command == "set-update-prefs") return SetUpdatePrefs(c, payload);
  if (command == "startup-update") {
    startup_.Update(payload);
    return dp::HandlerReply{};
  }
  if (command == "retry-shortcut") return RetryShortcut(c);
  if (command == "open-quick-panel") {
    // The main window's "open quick panel": the same opening as a
    // shortcut's, with its own trigger.
    OpenQuickPanelFromHelper(rc_.profile, rc_.socket, "open", "main_window");
    return dp::HandlerReply{};
  }
  if (command == "test-notification") {
    if (Status st = notifier_->SendTest(c); !st) return Fail(st.error());
    return dp::HandlerReply{};
  }
  if (command == "cue-visible" || command == "cue-hidden" || command == "cue-hover") {
    auto v = cuehelper::VisibilityFromPayload(payload);
    if (!v) return Fail(v.error());
    if (command == "cue-visible") {
      cue_->Wake();
    } else if (command == "cue-hidden") {
      cue_->Hidden(v->CueID);
    } else {
      const auto over = payload.find("over");
      cue_->SetPointerOver(v->CueID, over != payload.end() && over->is_boolean() && over->get<bool>());
    }
    return dp::HandlerReply{};
  }
  if (command.starts_with("stack-")) {
    stackhelper::Snapshot snap;
    if (command == "stack-status") {
      snap = stack_->Status();
    } else if (command == "stack-start") {
      auto req = stackhelper::StartRequestFromPayload(payload);
      if (!req) return Fail(req.error());
      snap = stack_->Start(c, req->Mode, req->HistoryIDs);
    } else if (command == "stack-toggle") {
      snap = stack_->ToggleEmpty(c);
    } else if (command == "stack-next" || command == "stack-prev") {
      snap = stack_->Step(command == "stack-next" ? 1 : -1);
    } else if (command == "stack-skip") {
      snap = stack_->Skip();
    } else if (command == "stack-exit") {
      snap = stack_->Exit();
    } else if (command == "stack-paste") {
      if (auto st = stack_->PasteCurrent(c, false); !st) return Fail(st.error());
      snap = stack_->Status();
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
    cue_->SetSuppressed(cuehelper::kSuppressQuickPanel, visible->get<bool>());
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
    rec = startup_.Begin(StartupElapsed(payload), TelemetryOn());
  } else if (action.empty() || action == "main") {
    rec = startup_.Begin(std::chrono::nanoseconds(1), TelemetryOn());
  }
  if (rec) rec->attempt->Phase("service");
  if (auto s = OpenGui(c, action, rec); !s) {
    startup_.End(rec, [&s](StartupAttempt& a) { a.Finish(s.error()); });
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
    rec = startup_.Current(payload["token"].get<std::string>());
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
  Status st = CloseViews(cctx, rc_, {dp::kRoleQuickPanel, dp::kRoleCue, dp::kRoleStack});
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

// The shortcuts are registered again on the UI thread, from the file as it
// is now; the wait ends with the helper.
Result<dp::HandlerReply> Helper::RetryShortcut(const Context& c) {
  if (ui_side_->up.load()) {
    auto cfg = CurrentConfig();
    (void)RunOnUi(c, [ui_side = ui_side_, desktop = cfg ? cfg->desktop : localconfig::Desktop{}] {
      if (ui_side->up.load() && ui_side->shortcuts) ui_side->shortcuts(desktop, true);
    });
  }
  return dp::HandlerReply{};
}

// Made on the thread that runs the UI loop, where the notification
// server's click signals are then delivered.
void Helper::SetUpNotifications() {
  client_ = std::make_unique<api::Client>(rc_.socket);
  notifications::Service::Options o;
  o.deliverer = notifications::BusDeliverer::Create([this](const std::string& id) { notifier_->HandleClick(id); });
  o.config = [this] {
    auto cfg = CurrentConfig();
    return cfg ? cfg->desktop : localconfig::Desktop{};
  };
  o.on_navigate = [profile = rc_.profile](const std::string& route) {
    NativeAsync([profile, route](const Context& c) -> Status {
      return dp::Call(c, profile, dp::kRoleHelper, "open-gui", json(route));
    });
  };
  o.on_error = [](const Error& e) { std::fprintf(stderr, "helper: notification: %s\n", e.Text().c_str()); };
  // The Action Cue coordinator follows the events from here: the helper
  // follows the stream once. (The Floating Stack's joins it when built.)
  cuehelper::Deps cue = cuehelper::ServiceDeps(client_.get(), rc_.profile, rc_.socket, [this] {
    auto cfg = CurrentConfig();
    return cfg ? cfg->desktop.cue : localconfig::DesktopCue{};
  });
  cue.post = [](std::function<void()> fn) { PostToUi(std::move(fn)); };
  cue.register_key = [ui_side = ui_side_](const std::string& chord, std::function<void()> action) -> Status {
    if (!ui_side->up.load() || ui_side->keys == nullptr) return Fail(Error::New("global shortcuts unavailable"));
    return ui_side->keys->Grab(chord, std::move(action));
  };
  cue.unregister_key = [ui_side = ui_side_](const std::string& chord) {
    if (ui_side->keys != nullptr) ui_side->keys->Release(chord);
  };
  cue_ = std::make_unique<cuehelper::Coordinator>(std::move(cue));
  stack_history_ = stackhelper::ClientHistory(client_.get());
  stack_platform_ = quickpanel::NewNative();
  stack_clipboard_ = std::make_unique<quickpanel::ServiceClipboard>(
      client_.get(), nullptr, [](const std::string& m) { std::fprintf(stderr, "helper: %s\n", m.c_str()); });
  stackhelper::Options so;
  so.history = stack_history_.get();
  so.client = client_.get();
  so.clipboard = stack_clipboard_.get();
  so.platform = stack_platform_.get();
  so.run_on_main = [](std::function<void()> fn) { PostToUi(std::move(fn)); };
  so.display_mode = [this] {
    auto cfg = CurrentConfig();
    return cfg ? cfg->desktop.stack.display_mode : std::string();
  };
  // The session keys are grabbed beside the helper's other chords.
  stack_keys_ = std::make_unique<StackShortcutRegistrar>(
      [ui_side = ui_side_](const std::string& chord, std::function<void()> press) -> Status {
        if (!ui_side->up.load() || ui_side->keys == nullptr) return Fail(Error::New("global shortcuts unavailable"));
        return ui_side->keys->Grab(chord, std::move(press));
      },
      [ui_side = ui_side_](const std::string& chord) {
        if (ui_side->keys != nullptr) ui_side->keys->Release(chord);
      });
  so.registrar = stack_keys_.get();
  so.shortcuts = [this] {
    auto cfg = CurrentConfig();
    return stackhelper::SessionShortcutsFromOverrides(
        StackShortcutOverrides(cfg ? cfg->desktop : localconfig::Desktop{}), stackhelper::IsWaylandSession());
  };
  so.intercept_paste = [this] {
    auto cfg = CurrentConfig();
    return !cfg || cfg->desktop.stack.InterceptPasteOrDefault();
  };
  // The overlay follows the session (and a session it shows keeps the
  // Action Cue away: the synchroniser's task decides both).
  so.on_state_change = [this](const stackhelper::Snapshot& snap) { stack_snaps_.Put(snap); };
  stack_ = std::make_unique<stackhelper::Coordinator>(std::move(so));
  // Every event to the cue first, then to the stack.
  o.on_event = [this](const api::Event& e) {
    cue_->Observe(e);
    stack_->Observe(e);
  };
  // What happened while the stream was down reaches both still: the cue
  // looks for a slot that lives, a running session for the copies.
  o.on_stream_open = [this] {
    cue_->Wake();
    stack_->CatchUp();
  };
  notifier_ = std::make_unique<notifications::Service>(std::move(o));
}

void Helper::SetUpUpdateOwner() {
  updates_ = std::make_unique<appupdates::OwnerProbe>(
      [] {
        auto self = dp::SelfExecutableLink();
        if (!self) return appupdates::OwnerProbe::Found{};
        std::string owner = appupdates::Owner(*self);
        bool supported = appupdates::DesktopUpdateIdentity(owner, appupdates::BuildVersion(),
                                                           appupdates::BuildPublicKey())
                             .has_value();
        return appupdates::OwnerProbe::Found{owner, supported};
      },
      [this, ui_side = ui_side_] {
        StatusChanged();
        // The tray's update entry shows once in-app updates are possible.
        PostToUi([ui_side] {
          if (ui_side->up.load() && ui_side->tray != nullptr) ui_side->tray->controller().UpdateUpdateCheck(true);
        });
      });
  updates_->StartBackground();
  UpdatePreparationHooks h = RuntimePreparationHooks(*rt_);
  // Pausing for an update lets every chord go; its recovery takes them
  // back. The shortcut step reads the pause itself.
  h.shortcuts = [this] {
    auto cfg = CurrentConfig();
    const localconfig::Desktop desktop = cfg ? cfg->desktop : localconfig::Desktop{};
    (void)RunOnUi(ctx(), [ui_side = ui_side_, desktop] {
      if (ui_side->up.load() && ui_side->shortcuts) ui_side->shortcuts(desktop, false);
    });
  };
  h.close_views = [this](const Context& c) { return CloseViews(c, rc_, {dp::kRoleQuickPanel, dp::kRoleGui}); };
  preparation_ = std::make_unique<UpdatePreparation>(rt_->opening, ctx(), std::move(h));
}

// "resolve-update-owner" answers the status once the owner is known;
// "check-updates" then opens the update role where in-app updates are
// possible and hands it "check".
Result<dp::HandlerReply> Helper::ResolveUpdates(const Context& c, const std::string& command) {
  auto [rctx, cancel] = Context::WithTimeout(c, 30s);
  auto st = updates_->Resolve(rctx);
  cancel();
  StatusChanged();
  if (!st) return Fail(st.error());
  // A direct installation registers again with each resolve.
  if (auto id = appupdates::DesktopUpdateIdentity(st->owner, appupdates::BuildVersion(),
                                                  appupdates::BuildPublicKey())) {
    appupdates::RegisterDesktopUpdate(c, *client_, *id);
  }
  if (command == "check-updates" && st->supported) {
    Status opened = OpenDesktopUpdateRole(c, rc_.profile, rc_.socket);
    if (!opened) return Fail(opened.error());
  }
  return dp::HandlerReply{appupdates::UpdateStatusJson(*st), nullptr};
}

// "set-update-prefs": the About page's switches, kept by the service's
// update broker where this installation updates itself. The reply is the
// status the page shows; it is kept as the helper's own only while the
// owner it speaks of is still the one known.
Result<dp::HandlerReply> Helper::SetUpdatePrefs(const Context& c, const nlohmann::json& payload) {
  auto req = appupdates::DecodeUpdatePrefsRequest(payload);
  if (!req) return Fail(req.error());
  appupdates::UpdateStatus got = appupdates::SetDesktopUpdatePrefs(c, *client_, updates_->Current(), *req);
  updates_->Store(got);
  StatusChanged();
  return dp::HandlerReply{appupdates::UpdateStatusJson(got), nullptr};
}

// "prepare-update": the helper lets go of everything before the update
// role replaces the program's files, and exits once the reply reached it;
// an undelivered reply brings the runtime back.
Result<dp::HandlerReply> Helper::PrepareUpdate(const Context& c) {
  if (!updates_->Current().supported) return Fail(kUnsupportedOperation);
  auto [pctx, pcancel] = Context::WithTimeout(c, 8s);
  Status st = preparation_->Prepare(pctx);
  pcancel();
  if (!st) return Fail(st.error());
  return dp::ReplyWithCompletion(std::nullopt, [this](bool delivered) {
    if (delivered) {
      leaving_for_update_.store(true);
      Cancel();
    } else {
      preparation_->Recover();
    }
  });
}

void Helper::WatchNotices() {
  notifier_->Watch(
      ctx(), client_.get(),
      [ui_side = ui_side_](const notifications::PendingSummary& s) {
        PostToUi([ui_side, s] {
          if (ui_side->up.load() && ui_side->tray != nullptr) ui_side->tray->controller().UpdatePending(s);
        });
      },
      [this](const Context& c) { return rt_->WaitServing(c); });
}

// Configuration changes: the file is watched, and each change the manager
// accepts is applied at once. The reporter follows telemetry on the
// watch's own thread; bringing login in step and starting the Quick Panel
// ahead wait on the service or a role, so they run on the reaction task,
// which takes the latest change (a burst is applied once, with its panel
// pre-start kept).
void Helper::FollowConfigChanges() {
  if (!manager_) return;
  manager_->SetOnChange([this](const localconfig::Config& was, const localconfig::Config& now,
                               const std::optional<Error>& err) {
    if (err || was == now) return;  // a file that was not accepted changes nothing
    ConfigReaction r = ReactTo(was, now);
    resourcereport::SetEnabled(reporter_.get(), r.reporter_enabled);
    if (cue_ &&
        (was.desktop.cue.enabled != now.desktop.cue.enabled || was.desktop.cue.shortcut != now.desktop.cue.shortcut)) {
      cue_->Wake();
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
    if (stack_ && (was.desktop.stack != now.desktop.stack || was.desktop.shortcuts != now.desktop.shortcuts)) {
      PostToUi([this] { stack_->RefreshConfig(); });
    }
    base::MutexLock l(change_mu_);
    if (change_ && change_->prewarm_panel) r.prewarm_panel = true;
    change_ = r;
    change_cv_.Signal();
  });
}

void Helper::ReactToChanges() {
  auto woken = ctx().OnDone([this] {
    base::MutexLock l(change_mu_);
    change_cv_.SignalAll();
  });
  for (;;) {
    std::optional<ConfigReaction> c;
    {
      base::MutexLock l(change_mu_);
      while (!change_ && !ctx().Done()) change_cv_.Wait(change_mu_);
      if (ctx().Done()) return;
      c = std::exchange(change_, std::nullopt);
    }
    ApplyLogin(false);
    if (c->prewarm_panel) rt_->PrewarmPanel();
  }
}

void Helper::WatchConfigFile() {
  if (!manager_) return;
  Status st = fsutil::RunDirWatch(ctx(),
                                  fsutil::DirWatch{rc_.config_path, kConfigDebounce, [this] { (void)CurrentConfig(); }},
                                  runtime::SystemClock(), "configuration watch");
  if (!st) {
    std::fprintf(stderr, "helper: %s\n", st.error().Text().c_str());
    watch_failed_.store(true);
  }
}

// Supervision: a tick at most every 2 s, and nothing in between. Ticks
// come every 2 s only while something can change unseen (a service down or
// reused, a configuration file that cannot be watched); otherwise the
// supervisor sleeps until a view's or the owned service's process ends or
// a start leaves the runtime needing its ticks. A crashed view role is
// started again under `opening`, so no quit or window opening interleaves.
void Helper::SuperviseViews() {
  std::map<std::string, int> restarts;
  while (!ctx().WaitFor(2s)) {
    if (!watch_failed_.load() && !rt_->NeedsTicks() &&
        supervision_->Wait(ctx(), runtime::SystemClock(), std::nullopt).by == runtime::Wake::Ended::kDone) {
      return;
    }
    (void)supervision_->Take();  // this tick looks at whatever it was
    if (watch_failed_.load()) (void)CurrentConfig();
    rt_->Supervise();
    for (const std::string& role : views_.TakeCrashed()) {
      if (++restarts[role] > kMaxCrashRestarts) {
        std::fprintf(stderr, "helper: %s role keeps crashing; not started again\n", role.c_str());
        continue;
      }
      base::MutexLock l(rt_->opening);
      if (rt_->IsRetiring()) break;
      auto [lctx, lcancel] = Context::WithTimeout(ctx(), 45s);
      if (auto s = LaunchView(lctx, role); !s) {
        std::fprintf(stderr, "helper: restart %s role: %s\n", role.c_str(), s.error().Text().c_str());
      }
      lcancel();
    }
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
    now["updates"] = appupdates::UpdateStatusJson(updates_->Current());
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

// The helper draws nothing: its UI thread runs a plain GLib loop with the
// tray spoken over the session bus and the global shortcuts on an Xlib
// connection of their own. The toolkit stays out of this process (its
// set-up alone costs more memory than the rest of the helper); the role
// processes draw the windows. Without a display there is neither tray nor
// shortcuts, and the loop only carries posted work.
void Helper::RunUiLoop() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Changes from here on are posted; the loop applies them in turn after
  // the configuration read below.
  ui_side_->up.store(true);
  auto cfg = CurrentConfig();
  ConfigureNativeRole(rc_.profile, cfg ? cfg->desktop.color_mode : "system");
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool has_display = (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
  const char* lang = std::getenv("LANG");
  std::vector<std::string> preferred;
  if (lang != nullptr && *lang != '\0')
    preferred.emplace_back(std::string(lang).substr(0, std::string(lang).find('.')));
  // Tray picks and shortcut presses run on the UI thread: the work goes to
  // the helper's own command handler through its socket, so a task that
  // outlives the helper finds it gone instead of its freed state.
  auto send = [profile = rc_.profile](const TrayCommand& c) {
    std::optional<json> payload;
    if (!c.action.empty()) payload = json(c.action);
    NativeAsync([profile, c, payload](const Context& ctx) -> Status {
      return dp::Call(ctx, profile, dp::kRoleHelper, c.command, payload);
    });
  };
  TrayActions tray_actions;
  tray_actions.open_main_window = [send] { send(TrayCommand{"open-gui", ""}); };
  tray_actions.open_route = [send](const std::string& route) { send(TrayCommand{"open-gui", route}); };
  tray_actions.open_quick_panel = [this] { OpenQuickPanelFromHelper(rc_.profile, rc_.socket, "open", "tray_menu"); };
  // Shown once the owner probe finds in-app updates possible.
  tray_actions.check_for_updates = [send] { send(TrayCommand{"check-updates", ""}); };
  tray_actions.quit = [cancel = root_.second] { cancel(); };
  auto tray = HelperTray::Start(ctx(), cfg ? cfg->desktop : localconfig::Desktop{}, has_display, preferred,
                                std::move(tray_actions));
  ui_side_->tray = tray.get();
  // Global shortcuts: each action hands its work to a task, as the tray's
  // picks do.
  shortcuts_.Start(has_display);
  // The double tap opens the panel as the toggle chord does; the capture
  // runs here on the UI thread, not on the watcher's.
  shortcuts_.SetDoubleTap(stack_platform_.get(), ctx(), [this] {
    PostToUi([this] { OpenQuickPanelFromHelper(rc_.profile, rc_.socket, "toggle", "double_tap"); });
  });
  ui_side_->keys = &shortcuts_;
  const GlobalShortcuts::Handlers actions{
      {"global.showMainWindow",
       [send] {
         send(TrayCommand{"open-gui", ""});
       }},
      {"global.toggleQuickPanel", [this] { OpenQuickPanelFromHelper(rc_.profile, rc_.socket, "toggle", "hotkey"); }},
      {"global.showFavoritePanel",
       [this] { OpenQuickPanelFromHelper(rc_.profile, rc_.socket, "favorites", "hotkey"); }},
      {"global.toggleFloatingStack",
       [send] {
         send(TrayCommand{"stack-toggle", ""});
       }},
  };
  ui_side_->shortcuts = [this, &actions](const localconfig::Desktop& desktop, bool force) {
    const bool paused = rt_->IsPaused();
    (void)shortcuts_.Apply(paused, actions, desktop, force);
    StatusChanged();
    // On Wayland the compositor holds the chords: the key-binding file of
    // a compositor that reads one follows the settings (rewritten only when
    // its text changes).
    if (paused || !waylandbinds::IsWaylandSession("linux", uigtk::Window::DisplayKind() == "wayland")) return;
    const waylandbinds::Compositor c = waylandbinds::DetectCompositor();
    if (c != "niri" && c != "hyprland" && c != "sway") return;
    NativeAsync([c, desktop](const Context&) -> Status {
      const waylandbinds::CommandSpec spec = waylandbinds::DefaultCommandSpec();
      const waylandbinds::SyncOutcome out =
          waylandbinds::SyncForDesktop(c, spec.Executable, spec.KivoHome, waylandbinds::DefaultConfigDir(), desktop);
      if (!out.error) return Ok();
      std::fprintf(stderr, "helper: compositor key bindings: %s\n", out.error->Text().c_str());
      return Fail(*out.error);
    });
  };
  ui_side_->shortcuts(cfg ? cfg->desktop : localconfig::Desktop{}, false);
  // What start-up allocated and let go goes back to the system before the
  // helper settles into its idle life.
  ::malloc_trim(0);
  // The end of the helper's context quits the loop, whoever ended it.
  auto quit = ctx().OnDone([loop] {
    g_idle_add(
        +[](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
  });
  g_main_loop_run(loop);
  // No cue shortcut after this, before the keys go.
  if (cue_) cue_->Stop();
  ui_side_->up.store(false);
  ui_side_->tray = nullptr;
  ui_side_->shortcuts = nullptr;
  ui_side_->keys = nullptr;
  // Every chord let go before the helper ends; the status says so.
  (void)shortcuts_.Apply(true, {}, localconfig::Desktop{});
  shortcuts_.Stop();
  tray->Quit();
  g_main_loop_unref(loop);
}

Status Helper::Run() {
  // Its launch skipped GnuTLS's set-up at load for the helper alone: the
  // roles it starts set it up as usual.
  ::unsetenv("GNUTLS_NO_IMPLICIT_INIT");
  WatchTerminationSignals(root_.second, &by_signal_);
  OpenConfiguration();
  rt_.emplace(ctx(), root_.second, rc_.profile, NewServicePort(rc_.profile, rc_.socket), RuntimeHooks());
  reporter_ = NewRoleReporter(ctx(), rc_, "tray", resourcereport::kBackground, CurrentConfig());
  // The helper drives no toolkit of its own yet: nothing to wait for.
  rt_->NativeReady();
  SetUpLogin();
  FollowConfigChanges();
  SetUpNotifications();
  SetUpUpdateOwner();
  dp::Handler handler = [this](const Context& c, const std::string& command, const json& payload) {
    return Handle(c, command, payload);
  };
  auto owner = dp::Acquire(ctx(), rc_.profile, dp::kRoleHelper, handler);
  if (!owner) return Fail(owner.error());
  // Registered once the helper holds its role, off the command path.
  std::thread login_task([this] { ApplyLogin(false); });
  // A helper that the launcher started waits for its command; one started
  // on its own starts itself as the launcher would have, off this thread
  // (a failure is dropped: the user opens the window again).
  const char* from_launcher = std::getenv("KIVO_DESKTOP_LAUNCHER_STARTUP");
  std::thread self_start;
  if (from_launcher == nullptr || std::string(from_launcher) != "1") {
    self_start = std::thread([this] { (void)Handle(ctx(), rc_.background ? "background" : "startup", json()); });
  }
  std::thread reactions([this] { ReactToChanges(); });
  std::thread notices([this] { WatchNotices(); });
  std::thread watcher([this] { WatchConfigFile(); });
  std::thread supervisor([this] { SuperviseViews(); });
  std::thread status_push([this] { PushStatus(); });
  std::thread cue_loop([this] { cue_->Run(ctx()); });
  std::thread stack_loop([this] { stack_->Run(ctx()); });
  // Start-up ran much code the idle helper never runs again (its set-up,
  // the libraries' constructors, the runtime's start): once the start has
  // settled, the clean pages of that code go back, as a hidden panel's do.
  // What the idle life runs (its answers, the supervisor) maps again from
  // the page cache, a minor fault each. On the UI thread, the one that
  // loads and lets go of the toolkit's files.
  std::thread settle([this] {
    if (!rt_->WaitServing(ctx()) || ctx().WaitFor(kStartSettles)) return;
    PostToUi([ui_side = ui_side_] {
      if (ui_side->up.load()) (void)TrimResidentPages();
    });
  });
  // The overlay's synchroniser: one snapshot at a time, so launches and
  // updates of the stack role never overlap. The Action Cue yields to a
  // session only while its overlay shows it: a session nobody sees must
  // not hide the cue too.
  std::thread stack_sync([this] {
    while (auto snap = stack_snaps_.Take(ctx())) {
      const bool shown = SyncStackOverlay(ctx(), rc_.profile, rc_.socket, *snap);
      cue_->SetSuppressed(cuehelper::kSuppressFloatingStack, snap->Active && shown);
    }
  });
  RunUiLoop();
  stack_->Stop();
  stack_sync.join();
  {
    auto [c, cancel] = Context::WithTimeout(Context::Background(), 500ms);
    (void)SyncStackOverlay(c, rc_.profile, rc_.socket, stackhelper::Snapshot{});
    cancel();
  }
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
  if (manager_) manager_->SetOnChange(nullptr);
  resourcereport::Close(reporter_.get());
  Status stopped = rt_->Shutdown(by_signal_.load(),
                                 [this](const std::vector<std::string>& roles, std::chrono::seconds limit) {
                                   // Leaving for an update: the update role is what waits for this exit.
                                   if (leaving_for_update_.load() && roles == std::vector<std::string>{dp::kRoleUpdate})
                                     return Ok();
                                   return CloseViewsWithin(rc_, roles, limit);
                                 });
  Status closed = (*owner)->Close();
  // A service that did not stop is the user's to know about.
  if (!stopped) return Fail(stopped.error().Wrap("stop service"));
  return closed;
}

}  // namespace

std::unique_ptr<resourcereport::Reporter> NewRoleReporter(const runtime::Context& ctx, const RoleContext& rc,
                                                          const std::string& role, std::string_view state,
                                                          const std::optional<localconfig::Config>& cfg) {
  resourcereport::Options o;
  o.role = role;
  o.sink = resourcereport::ServiceSink(rc.socket);
  o.service_socket = rc.socket;
  o.enabled = cfg && resourcereport::TelemetryEnabled(*cfg);
  o.initial_state = std::string(state);
  return resourcereport::Reporter::New(ctx, std::move(o));
}

Status CloseViewRoles(const runtime::Context& ctx, const std::string& profile, const std::vector<std::string>& roles) {
  RoleContext rc;
  rc.profile = profile;
  return CloseViews(ctx, rc, roles);
}

// The helper takes no toolkit arguments: it opens no toolkit.
Status RunHelper(const RoleContext& rc) { return Helper(rc).Run(); }

}  // namespace kivo::desktop

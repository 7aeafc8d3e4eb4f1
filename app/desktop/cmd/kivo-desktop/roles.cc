#include "app/desktop/cmd/kivo-desktop/roles.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/desktopprocess/launch.h"
#include "app/desktop/internal/desktopprocess/executable.h"
#include "app/desktop/internal/lifecycle/login.h"
#include "app/desktop/internal/resourcereport/resourcereport.h"
#include "app/desktop/cmd/kivo-desktop/config_reaction.h"
#include "app/desktop/cmd/kivo-desktop/global_binds.h"
#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/cmd/kivo-desktop/runtime.h"
#include "app/desktop/cmd/kivo-desktop/tray_menu.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/cmd/kivo-desktop/startup_telemetry.h"
#include "internal/localconfig/manager.h"
#include "internal/observability/crash_files.h"
#include "internal/localapi/client.h"
#include "internal/servicelaunch/servicelaunch.h"
#include "app/desktop/internal/uigtk/bus_tray.h"
#include "app/desktop/internal/uigtk/global_keys.h"
#include "app/desktop/internal/uigtk/tray.h"
#include "app/desktop/internal/uigtk/window.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/dir_watch.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {
namespace {

namespace dp = desktopprocess;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::Context;

// Every command of the helper's table; those not listed in the handler's
// switch belong to parts that are not built yet.
constexpr const char* kHelperCommands[] = {
    "quit",          "status",         "restart",        "restart-gui",      "startup",
    "background",    "open-gui",       "gui-closed",     "retry-login",      "update-owner",
    "check-updates", "resolve-update-owner", "pause-runtime", "start-runtime", "prepare-update",
    "retry-shortcut", "startup-update", "open-quick-panel", "set-update-prefs", "test-notification",
};

bool InTable(const std::string& command) {
  for (const char* c : kHelperCommands) {
    if (command == c) return true;
  }
  return false;
}

nlohmann::ordered_json RoleStatus(bool ready, bool visible, int64_t service_pid) {
  nlohmann::ordered_json j;
  j["ready"] = ready;
  j["setup_required"] = false;
  j["visible"] = visible;
  j["service_pid"] = service_pid;
  return j;
}

// How often the helper starts again a view role that keeps crashing; past
// it the role stays down until it is opened again.
constexpr int kMaxCrashRestarts = 5;

// Quiet time after the last write of the configuration file before it is
// read again: an editor's save is a burst of events.
constexpr auto kConfigDebounce = 150ms;

// The view roles this helper started, each with the signal that fires when
// its process ends. A view that ended by a crash (killed by a signal, or a
// failure status) is handed to the supervisor to be started again; one that
// ended normally (after "quit", or its window closed) is forgotten.
class ViewWatch {
 public:
  void Add(const std::string& role, std::shared_ptr<dp::ExitSignal> exited) {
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
  struct sigaction sa{};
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

// The role's resource reporter, on while the configuration has telemetry
// and its metrics on.
std::unique_ptr<resourcereport::Reporter> NewRoleReporter(const Context& ctx, const RoleContext& rc,
                                                          const std::string& role, std::string_view state,
                                                          const std::optional<localconfig::Config>& cfg) {
  resourcereport::Options o;
  o.role = role;
  o.sink = resourcereport::ServiceSink(rc.socket);
  o.enabled = cfg && resourcereport::TelemetryEnabled(*cfg);
  o.initial_state = std::string(state);
  return resourcereport::Reporter::New(ctx, std::move(o));
}

// The helper takes no toolkit arguments: it opens no toolkit.
Status RunHelper(const RoleContext& rc, int* /*argc*/, char*** /*argv*/) {
  // Its launch skipped GnuTLS's set-up at load for the helper alone: the
  // roles it starts set it up as usual.
  ::unsetenv("GNUTLS_NO_IMPLICIT_INIT");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> by_signal{false};
  WatchTerminationSignals(cancel, &by_signal);
  std::unique_ptr<localconfig::Manager> manager;
  if (auto m = localconfig::Manager::Open(rc.config_path, localconfig::ManagerOptions{}); m) {
    manager = std::move(*m);
  } else {
    std::fprintf(stderr, "helper: configuration: %s\n", m.error().Text().c_str());
  }
  // The configuration as it is on disk now: nothing else refreshes it.
  base::Mutex config_mu;
  auto current_config = [&manager, &config_mu]() -> std::optional<localconfig::Config> {
    if (!manager) return std::nullopt;
    base::MutexLock l(config_mu);
    (void)manager->Reload();  // a file that does not load keeps the last good one
    return manager->Current();
  };

  ViewWatch views;
  auto launch_view = [&rc, &views](const Context& c, const std::string& role) -> Status {
    auto env = dp::CurrentEnvironment();
    auto l = dp::LaunchEnvWithExit(c, rc.profile, rc.socket, role, env, {});
    if (!l && l.error().Is(dp::kErrPreviousBuild)) {
      // A window of the build an update replaced: retire it and start ours.
      auto retired = dp::RetireStale(c, rc.profile, role);
      if (!retired) return Fail(retired.error());
      l = dp::LaunchEnvWithExit(c, rc.profile, rc.socket, role, env, {});
    }
    if (!l) return Fail(l.error());
    if (l->exited) views.Add(role, l->exited);
    return Ok();
  };

  TrayRuntime::Hooks hooks;
  hooks.desktop_mode = [&]() -> std::string {
    auto cfg = current_config();
    return cfg ? cfg->desktop.mode : rc.mode;
  };
  // The Quick Panel is started ahead, so the first shortcut press finds it.
  hooks.prewarm_panel = [&launch_view](const Context& c) {
    auto [lctx, lcancel] = Context::WithTimeout(c, 45s);
    if (Status s = launch_view(lctx, dp::kRoleQuickPanel); !s) {
      std::fprintf(stderr, "helper: pre-start quick-panel role: %s\n", s.error().Text().c_str());
    }
    lcancel();
  };
  TrayRuntime rt(ctx, cancel, rc.profile, NewServicePort(rc.profile, rc.socket), hooks);
  auto reporter = NewRoleReporter(ctx, rc, "tray", resourcereport::kBackground, current_config());
  // The helper drives no toolkit of its own yet: nothing to wait for.
  rt.NativeReady();

  // Launch at login: the session's XDG autostart entry of this program.
  auto config_home = lifecycle::XdgAutostart::ConfigHome();
  auto exe = dp::SelfExecutableLink();
  std::optional<lifecycle::XdgAutostart> autostart;
  if (config_home && exe) autostart.emplace(*config_home, *exe);
  lifecycle::LoginRegistration login(
      rc.profile, [&autostart] { return autostart && autostart->Enabled(); },
      [&](bool on) -> Status {
        const char* kind = std::getenv("KIVO_DESKTOP_PROFILE_KIND");
        if (on && (kind == nullptr || std::string(kind) != "default")) {
          return Fail(Error::New("login startup requires the default profile"));
        }
        if (!autostart) return Fail(config_home ? exe.error() : config_home.error());
        return autostart->SetEnabled(on);
      });
  base::Mutex login_mu;
  auto apply_login = [&](bool force) {
    auto cfg = current_config();
    base::MutexLock l(login_mu);
    auto [on, st] = login.Apply(cfg && cfg->desktop.launch_at_login, force);
    if (!st) std::fprintf(stderr, "helper: launch at login: %s\n", st.error().Text().c_str());
    rt.SetLogin(on, st ? "" : kLoginFailedText);
  };

  // Opens or raises the main window; a window opened at an action (a page
  // such as "devices") is handed it.
  auto open_gui = [&launch_view, &rt, &rc](const Context& c, const std::string& action) -> Status {
    if (rt.IsRetiring()) return Fail(Error::Of(dp::kErrUnavailable));
    if (Status s = launch_view(c, dp::kRoleGui); !s) return s;
    if (action.empty() || action == "main") return Ok();
    return dp::Call(c, rc.profile, dp::kRoleGui, "activate", json(action));
  };
  // Start-up measurement: each attempt goes to the profile's start-up
  // journal, where the service's metrics export collects it.
  StartupTracker startup(rc.profile, BeginStartupJournal);
  auto telemetry_on = [&] {
    auto cfg = current_config();
    return cfg && cfg->telemetry.enabled && cfg->telemetry.metrics.enabled;
  };

  // Reopens the main window; a full restart also closes the other views
  // and starts the runtime again. The caller holds `opening`.
  auto restart_locked = [&](bool full, const std::string& action) -> Status {
    if (rt.IsRetiring()) return Fail(Error::Of(dp::kErrUnavailable));
    {
      auto [cctx, ccancel] = Context::WithTimeout(ctx, 8s);
      Status closed = full ? CloseViews(cctx, rc, {dp::kRoleQuickPanel, dp::kRoleCue, dp::kRoleStack}) : Ok();
      if (closed) closed = CloseViews(cctx, rc, {dp::kRoleGui});
      ccancel();
      if (!closed) return closed;
    }
    if (rt.IsRetiring()) return Fail(Error::Of(dp::kErrUnavailable));
    auto [sctx, scancel] = Context::WithTimeout(ctx, 45s);
    Status started = Ok();
    if (full) {
      // A failed stop is logged and shown in the status by the runtime.
      (void)rt.StopRuntime(false, [](OwnedService& s) { return s.Stop(); });
      if (rt.IsRetiring()) {
        scancel();
        return Fail(Error::Of(dp::kErrUnavailable));
      }
      started = rt.Start(sctx);
    }
    Status opened = open_gui(sctx, action);
    scancel();
    return started ? opened : started;
  };

  // The theme and the tray belong to the UI thread: the watch's thread
  // posts them to the toolkit's loop and never waits for it. `up` is set
  // while the loop runs; `tray` is touched on the UI thread only.
  struct UiSide {
    std::atomic<bool> up{false};
    TrayController* tray = nullptr;
    // Registers the global shortcuts of a `desktop` section; empty without
    // an X11 display.
    std::function<void(const localconfig::Desktop&)> shortcuts;
  };
  auto ui_side = std::make_shared<UiSide>();
  dp::Handler handler = [&](const Context& c, const std::string& command,
                            const json& payload) -> Result<dp::HandlerReply> {
    if (command == "quit") {
      base::MutexLock l(rt.opening);
      rt.SetRetiring(true);
      return dp::ReplyAfter(std::nullopt, [cancel] { cancel(); });
    }
    if (command == "status") return dp::HandlerReply{rt.Status(), nullptr};
    if (command == "startup" || command == "open-gui") {
      base::MutexLock l(rt.opening);
      auto rec = command == "startup" ? startup.Begin(StartupElapsed(payload), telemetry_on()) : nullptr;
      if (rec) {
        rec->attempt->Phase("service");
        rec->attempt->Phase("window");
      }
      // A payload that is not a string is the default page.
      const std::string action = command == "open-gui" && payload.is_string() ? payload.get<std::string>() : "";
      if (auto s = open_gui(c, action); !s) {
        startup.End(rec, [&s](StartupAttempt& a) { a.Finish(s.error()); });
        return Fail(s.error());
      }
      // The main window cannot take a start-up token yet: an attempt it
      // neither claimed nor answered as ready is discarded.
      startup.End(rec, [](StartupAttempt& a) { a.Discard(); });
      // The runtime starts beside the window, not before the reply.
      if (command == "startup") rt.BeginAsyncStartup();
      return dp::HandlerReply{};
    }
    if (command == "background") {
      if (rt.IsRetiring()) return Fail(Error::Of(dp::kErrUnavailable));
      rt.BeginAsyncStartup();
      return dp::HandlerReply{};
    }
    if (command == "restart" || command == "restart-gui") {
      // A restart never waits behind another window operation.
      if (!rt.opening.TryLock()) return Fail(Error::New("another desktop operation is in progress"));
      Status st = restart_locked(command == "restart", payload.is_string() ? payload.get<std::string>() : "");
      rt.opening.Unlock();
      if (!st) return Fail(st.error());
      return dp::HandlerReply{};
    }
    if (command == "start-runtime") {
      auto mode = StartRuntimeMode(payload);
      if (!mode) return Fail(mode.error());
      if (rt.IsReadyFast()) return dp::HandlerReply{};
      base::MutexLock l(rt.opening);
      if (!mode->empty() && *mode != "finish-setup" && *mode != "skip-migration") {
        return Fail(Error::New("invalid Desktop startup mode"));
      }
      // Finishing first-run setup belongs to the setup flow, not built yet.
      if (!mode->empty()) return Fail(Error::New("unsupported operation"));
      // A background start under way is this request's start too.
      if (auto [pending, st] = rt.AwaitAsyncStartup(c); pending && st) return dp::HandlerReply{};
      if (Status st = rt.Start(c); !st) return Fail(st.error());
      return dp::HandlerReply{};
    }
    if (command == "gui-closed") {
      auto end = rt.GuiClosed(c, [&]() -> Result<bool> {
        auto p = dp::Probe(c, rc.profile, dp::kRoleGui);
        if (p) return false;
        if (!p.error().Is(dp::kErrUnavailable)) return Fail(p.error());
        return true;
      });
      if (!end) return Fail(end.error());
      if (*end) return dp::ReplyAfter(std::nullopt, [cancel] { cancel(); });
      return dp::HandlerReply{};
    }
    if (command == "retry-login") {
      apply_login(true);
      return dp::HandlerReply{};
    }
    // No update support is installed: the cached owner stays empty.
    if (command == "update-owner") return dp::HandlerReply{nlohmann::ordered_json(""), nullptr};
    // Without global shortcuts there is nothing to retry.
    if (command == "startup-update") {
      startup.Update(payload);
      return dp::HandlerReply{};
    }
    if (command == "retry-shortcut") {
      // Registered again on the UI thread, from the file as it is now;
      // the wait ends with the helper.
      if (ui_side->up.load()) {
        auto cfg = current_config();
        (void)RunOnUi(c, [ui_side, desktop = cfg ? cfg->desktop : localconfig::Desktop{}] {
          if (ui_side->up.load() && ui_side->shortcuts) ui_side->shortcuts(desktop);
        });
      }
      return dp::HandlerReply{};
    }
    if (InTable(command)) return Fail(Error::New("unsupported operation"));
    return Fail(Error::New("unknown tray command"));
  };
  // Configuration changes: the file is watched, and each change the
  // manager accepts is applied at once. The reporter follows telemetry on
  // the watch's own thread; bringing login in step and starting the Quick
  // Panel ahead wait on the service or a role, so they run on the reaction
  // task, which takes the latest change (a burst is applied once, with its
  // panel pre-start kept).
  base::Mutex change_mu;
  base::CondVar change_cv;
  std::optional<ConfigReaction> change;  // guarded by change_mu
  if (manager) {
    manager->SetOnChange([&](const localconfig::Config& was, const localconfig::Config& now,
                             const std::optional<Error>& err) {
      if (err || was == now) return;  // a file that was not accepted changes nothing
      ConfigReaction r = ReactTo(was, now);
      resourcereport::SetEnabled(reporter.get(), r.reporter_enabled);
      if (ui_side->up.load()) {
        PostToUi([ui_side, desktop = now.desktop] {
          if (!ui_side->up.load()) return;
          SetNativeTheme(desktop.color_mode);
          if (ui_side->tray != nullptr) ui_side->tray->UpdateConfig(desktop);
          if (ui_side->shortcuts) ui_side->shortcuts(desktop);
        });
      }
      // The Action Cue and the Floating Stack are not part of this build:
      // their wake and refresh have no coordinator to reach.
      base::MutexLock l(change_mu);
      if (change && change->prewarm_panel) r.prewarm_panel = true;
      change = r;
      change_cv.Signal();
    });
  }
  auto react_to_changes = [&] {
    auto woken = ctx.OnDone([&] {
      base::MutexLock l(change_mu);
      change_cv.SignalAll();
    });
    for (;;) {
      std::optional<ConfigReaction> c;
      {
        base::MutexLock l(change_mu);
        while (!change && !ctx.Done()) change_cv.Wait(change_mu);
        if (ctx.Done()) return;
        c = std::exchange(change, std::nullopt);
      }
      apply_login(false);
      if (c->prewarm_panel) rt.PrewarmPanel();
    }
  };
  auto owner = dp::Acquire(ctx, rc.profile, dp::kRoleHelper, handler);
  if (!owner) return Fail(owner.error());
  // Registered once the helper holds its role, off the command path.
  std::thread login_task([&apply_login] { apply_login(false); });
  // A helper that the launcher started waits for its command; one started
  // on its own starts itself as the launcher would have.
  const char* from_launcher = std::getenv("KIVO_DESKTOP_LAUNCHER_STARTUP");
  // Its own start takes the command path a launcher's would, off this
  // thread; a failure is dropped (the user opens the window again).
  std::thread self_start;
  if (from_launcher == nullptr || std::string(from_launcher) != "1") {
    self_start = std::thread([&handler, &rc, ctx = ctx] {
      (void)handler(ctx, rc.background ? "background" : "startup", json());
    });
  }
  std::thread reactions(react_to_changes);
  // A directory that cannot be watched leaves the file to be read again on
  // each supervision tick instead.
  std::atomic<bool> watch_failed{!manager};
  std::thread watcher([&] {
    if (!manager) return;
    Status st = fsutil::RunDirWatch(
        ctx, fsutil::DirWatch{rc.config_path, kConfigDebounce, [&current_config] { (void)current_config(); }},
        runtime::SystemClock(), "configuration watch");
    if (!st) {
      std::fprintf(stderr, "helper: %s\n", st.error().Text().c_str());
      watch_failed.store(true);
    }
  });
  // Supervision: every 2 s, and nothing in between. A crashed view role is
  // started again under `opening`, so no quit or window opening interleaves.
  std::thread supervisor([&rt, &views, &launch_view, &current_config, &watch_failed, ctx = ctx] {
    std::map<std::string, int> restarts;
    while (!ctx.WaitFor(2s)) {
      if (watch_failed.load()) (void)current_config();
      rt.Supervise();
      for (const std::string& role : views.TakeCrashed()) {
        if (++restarts[role] > kMaxCrashRestarts) {
          std::fprintf(stderr, "helper: %s role keeps crashing; not started again\n", role.c_str());
          continue;
        }
        base::MutexLock l(rt.opening);
        if (rt.IsRetiring()) break;
        auto [lctx, lcancel] = Context::WithTimeout(ctx, 45s);
        if (auto s = launch_view(lctx, role); !s) {
          std::fprintf(stderr, "helper: restart %s role: %s\n", role.c_str(), s.error().Text().c_str());
        }
        lcancel();
      }
    }
  });
  // The helper draws nothing: its UI thread runs a plain GLib loop with
  // the tray spoken over the session bus and the global shortcuts on an
  // Xlib connection of their own. The toolkit stays out of this process
  // (its set-up alone costs more memory than the rest of the helper); the
  // role processes draw the windows. Without a display there is neither
  // tray nor shortcuts, and the loop only carries posted work.
  {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Changes from here on are posted; the loop applies them in turn after
    // the configuration read below.
    ui_side->up.store(true);
    auto cfg = current_config();
    ConfigureNativeRole(rc.profile, cfg ? cfg->desktop.color_mode : "system");
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool has_display = (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
    std::unique_ptr<uigtk::BusTray> tray;
    const char* lang = std::getenv("LANG");
    std::vector<std::string> preferred;
    if (lang != nullptr && *lang != '\0') preferred.emplace_back(std::string(lang).substr(0, std::string(lang).find('.')));
    // Tray picks and shortcut presses run on the UI thread: the work goes
    // to the helper's own command handler through its socket, so a task
    // that outlives the helper finds it gone instead of its freed state.
    auto send = [profile = rc.profile](const TrayCommand& c) {
      std::optional<json> payload;
      if (!c.action.empty()) payload = json(c.action);
      NativeAsync([profile, c, payload](const Context& ctx) -> Status {
        return dp::Call(ctx, profile, dp::kRoleHelper, c.command, payload);
      });
    };
    TrayController::Show show;
    if (has_display) {
      auto t = uigtk::BusTray::Create("kivo-desktop", "edit-paste", "Kivo", [ui_side, cancel, send](const std::string& id) {
        if (id == kTrayQuit) return cancel();
        if (ui_side->tray == nullptr) return;
        if (auto c = TrayPickCommand(id, ui_side->tray->State())) send(*c);
      });
      if (t) {
        tray = std::move(*t);
        show = [&tray](const std::vector<uigtk::TrayEntry>& entries, const std::string& tooltip) {
          tray->SetMenu(entries);
          tray->SetTitle(tooltip);
        };
      } else {
        std::fprintf(stderr, "helper: %s\n", t.error().Text().c_str());
      }
    } else {
      std::fprintf(stderr, "helper: no display: running without a tray\n");
    }
    TrayController controller(show, preferred, cfg ? cfg->desktop : localconfig::Desktop{});
    ui_side->tray = &controller;
    // Global shortcuts: only the actions whose parts are here are bound (a
    // chord that would do nothing must not take the user's keys); the
    // Quick Panel's and the Floating Stack's come with those roles' views.
    std::unique_ptr<uigtk::GlobalKeys> keys;
    if (has_display) {
      if (auto k = uigtk::GlobalKeys::Open(); k) {
        keys = std::move(*k);
      } else {
        std::fprintf(stderr, "helper: %s\n", k.error().Text().c_str());
      }
    }
    const std::map<std::string, std::function<void()>> actions{
        {"global.showMainWindow", [send] { send(TrayCommand{"open-gui", ""}); }},
    };
    if (keys) {
      ui_side->shortcuts = [&keys, &actions](const localconfig::Desktop& desktop) {
        std::set<std::string> ids;
        for (const auto& [id, _] : actions) ids.insert(id);
        std::vector<uigtk::GlobalKey> chords;
        for (const GlobalBind& b : CollectGlobalBinds(desktop, ids).binds) {
          chords.push_back({b.chord, actions.at(b.action)});
        }
        for (const std::string& f : keys->Apply(chords)) std::fprintf(stderr, "helper: global shortcut %s\n", f.c_str());
      };
      ui_side->shortcuts(cfg ? cfg->desktop : localconfig::Desktop{});
    }
    // What start-up allocated and let go goes back to the system before
    // the helper settles into its idle life.
    ::malloc_trim(0);
    // The end of the helper's context quits the loop, whoever ended it.
    auto quit = ctx.OnDone([loop] {
      g_idle_add(+[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      }, loop);
    });
    g_main_loop_run(loop);
    ui_side->up.store(false);
    ui_side->tray = nullptr;
    ui_side->shortcuts = nullptr;
    keys.reset();  // every chord let go before the helper ends
    tray.reset();
    g_main_loop_unref(loop);
  }
  if (self_start.joinable()) self_start.join();
  supervisor.join();
  watcher.join();
  reactions.join();
  login_task.join();
  if (manager) manager->SetOnChange(nullptr);
  resourcereport::Close(reporter.get());
  Status stopped = rt.Shutdown(by_signal.load(), [&rc](const std::vector<std::string>& roles, std::chrono::seconds limit) {
    return CloseViewsWithin(rc, roles, limit);
  });
  Status closed = (*owner)->Close();
  // A service that did not stop is the user's to know about.
  if (!stopped) return Fail(stopped.error().Wrap("stop service"));
  return closed;
}

Status RunView(const std::string& role, const RoleContext& rc, int* argc, char*** argv) {
  if (!uigtk::Init(argc, argv)) return Fail(Error::New("cannot open a display"));
  // Set once the window has presented its first frame.
  std::atomic<bool> presented{false};
  // The main window's page asked for last ("" for the default one): its
  // view is not built yet, so the window is raised and the page kept.
  base::Mutex route_mu;
  std::string route;  // guarded by route_mu
  // The window, for the UI thread's work posted by the handler; cleared
  // once the loop has ended.
  auto window = std::make_shared<uigtk::Window*>(nullptr);
  dp::Handler handler = [&presented, &route_mu, &route, window, role](const Context&, const std::string& command,
                                                                      const json& payload) -> Result<dp::HandlerReply> {
    if (command == "quit") {
      return dp::ReplyAfter(std::nullopt, [] {
        g_idle_add(+[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }, nullptr);
      });
    }
    if (command == "status") {
      auto st = RoleStatus(false, presented.load(), 0);
      if (role == dp::kRoleGui) {
        base::MutexLock l(route_mu);
        st["route"] = route;
      }
      return dp::HandlerReply{st, nullptr};
    }
    if (command == "activate" && role == dp::kRoleGui) {
      if (!payload.is_string()) return Fail(Error::New("unsupported operation"));
      {
        base::MutexLock l(route_mu);
        route = payload.get<std::string>();
      }
      PostToUi([window] {
        if (*window != nullptr) (*window)->Present();
      });
      return dp::HandlerReply{};
    }
    return Fail(Error::New("unsupported operation"));
  };
  auto owner = dp::Acquire(Context::Background(), rc.profile, role, handler);
  if (!owner) return Fail(owner.error());
  std::optional<localconfig::Config> cfg;
  if (auto m = localconfig::Manager::Open(rc.config_path, localconfig::ManagerOptions{}); m) cfg = (*m)->Current();
  // The Action Cue and the Floating Stack are overlays without an
  // application identity of their own.
  if (role != dp::kRoleCue && role != dp::kRoleStack) {
    ConfigureNativeRole(rc.profile, cfg ? cfg->desktop.color_mode : "system");
  }
  // The main window and the Quick Panel live long enough to report what
  // they cost; the short-lived views do not.
  std::unique_ptr<resourcereport::Reporter> reporter;
  if (role == dp::kRoleGui || role == dp::kRoleQuickPanel) {
    reporter = NewRoleReporter(Context::Background(), rc, role == dp::kRoleGui ? "gui" : "quick_panel",
                               role == dp::kRoleGui ? resourcereport::kForeground : resourcereport::kBackground, cfg);
  }
  // The role's view is not built yet: an empty element-layer window.
  uigtk::Window win("Kivo", 960, 640, [](ui::Ui&) {});
  win.OnFirstPresent([&presented](uigtk::Window&) { presented.store(true); });
  if (ShowsWindowAtStart(role)) {
    win.Show();
  } else {
    win.Realize();
  }
  *window = &win;
  gtk_main();
  *window = nullptr;
  resourcereport::Close(reporter.get());
  // The role is let go first: the helper checks that the window is gone.
  Status closed = (*owner)->Close();
  if (role == dp::kRoleGui) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 35s);
    auto st = dp::Call(ctx, rc.profile, dp::kRoleHelper, "gui-closed", std::nullopt);
    // A helper that is gone has nothing to learn (it closed this window).
    if (!st && !st.error().Is(dp::kErrUnavailable)) {
      std::fprintf(stderr, "gui: gui-closed: %s\n", st.error().Text().c_str());
    }
    cancel();
  }
  return closed;
}

}  // namespace

namespace {

// The role a crash file names, in the words the crash scan reads as the
// desktop's.
std::string CrashRole(const std::string& role) {
  if (role == dp::kRoleHelper) return "tray";  // the helper holds the tray
  if (role == dp::kRoleQuickPanel) return "quick_panel";
  return role;
}

}  // namespace

bool ShowsWindowAtStart(const std::string& role) { return role != dp::kRoleQuickPanel; }

Status RunNativeRole(const std::string& role, const RoleContext& rc, int* argc, char*** argv) {
  if (role != dp::kRoleHelper && !dp::ValidRole(role)) return Fail(Error::New("unknown desktop role"));
  // A fatal crash of the role leaves its text in a crash file of its own,
  // which the service reports as the desktop's when analytics next starts;
  // the empty file goes at a normal end. Without one the role still runs.
  auto crash = observability::InstallCrashOutput(rc.profile, CrashRole(role));
  Status st = Ok();
  try {
    st = role == dp::kRoleHelper ? RunHelper(rc, argc, argv) : RunView(role, rc, argc, argv);
  } catch (...) {
    // A fault the role did not handle ends the role, not unreported.
    auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), std::chrono::seconds(2));
    ReportCaughtFault(ctx, rc.socket, rc.profile, CrashRole(role));
    cancel();
    st = Fail(Error::New("desktop role failed"));
  }
  if (crash) (*crash)();
  return st;
}

}  // namespace kivo::desktop

#include "app/desktop/cmd/kivo-desktop/roles.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/desktopprocess/launch.h"
#include "app/desktop/internal/desktopprocess/executable.h"
#include "app/desktop/internal/lifecycle/login.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "internal/localconfig/manager.h"
#include "internal/localapi/client.h"
#include "internal/servicelaunch/servicelaunch.h"
#include "app/desktop/internal/uigtk/window.h"
#include "internal/base/mutex.h"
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

// The pid of the service that answers on the socket within 1 s and serves
// this profile; 0 otherwise.
int64_t ServicePid(const RoleContext& rc) {
  api::Client client(rc.socket);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  auto j = client.Service(ctx);
  cancel();
  if (!j || !j->is_object() || j->value("directory", "") != rc.profile) return 0;
  return j->value("pid", int64_t{0});
}

// The helper's hold on the service: acquired (or started desktop-owned)
// once, with the service's clipboard adapter turned on.
class Runtime {
 public:
  explicit Runtime(const RoleContext& rc) : rc_(rc) {}

  // Starts the runtime once; later calls return the first outcome.
  Status Start(const Context& ctx) {
    base::MutexLock l(mu_);
    wanted_ = true;
    if (started_) return Ok();
    auto kivod = servicelaunch::Sibling();
    if (!kivod) return Fail(kivod.error());
    auto acquired = lifecycle::AcquireService(ctx, rc_.profile, rc_.socket, *kivod);
    if (!acquired) return Fail(acquired.error());
    process_ = std::move(*acquired);
    api::Client client(rc_.socket);
    auto [ectx, cancel] = Context::WithTimeout(ctx, 30s);
    auto enabled = client.EnableDesktopClipboard(ectx);
    cancel();
    if (!enabled) {
      if (process_) (void)process_->Stop();
      process_.reset();
      return Fail(enabled.error());
    }
    started_ = true;
    return Ok();
  }

  bool started() {
    base::MutexLock l(mu_);
    return started_;
  }

  // One tick of the supervision: a wanted runtime that is not running is
  // started; a service that was lost (an owned one exited, a reused one no
  // longer answers within 1 s) is let go and the runtime started again.
  void Supervise(const Context& ctx) {
    bool lost = false;
    {
      base::MutexLock l(mu_);
      if (!wanted_) return;
      if (started_) {
        if (process_) {
          lost = process_->Done().Fired();
        } else {
          api::Client client(rc_.socket);
          auto [pctx, cancel] = Context::WithTimeout(ctx, 1s);
          lost = !client.Service(pctx).has_value();
          cancel();
        }
        if (!lost) return;
        if (process_) (void)process_->Stop();
        process_.reset();
        started_ = false;
      }
    }
    auto [sctx, cancel] = Context::WithTimeout(ctx, 35s);
    if (auto s = Start(sctx); !s) std::fprintf(stderr, "helper: runtime restart failed: %s\n", s.error().Text().c_str());
    cancel();
  }

  // Lets the service go; a reused one is left alone. An owned one is
  // stopped, or at exit handed its own life where the profile wants that.
  Status Stop(const Context& ctx, bool at_exit) {
    base::MutexLock l(mu_);
    started_ = false;
    wanted_ = false;
    if (!process_) return Ok();
    Status st = at_exit ? process_->StopOnExit(ctx) : process_->Stop();
    process_.reset();
    return st;
  }

  // Hands an owned service over to a standalone life; on a failure the
  // helper keeps it.
  Status Detach(const Context& ctx) {
    base::MutexLock l(mu_);
    if (!process_) return Ok();
    if (Status st = process_->Detach(ctx); !st) return st;
    process_.reset();
    return Ok();
  }

 private:
  const RoleContext& rc_;
  base::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool wanted_ GUARDED_BY(mu_) = false;
  std::unique_ptr<lifecycle::Process> process_ GUARDED_BY(mu_);
};

// How often the helper starts again a view role that keeps crashing; past
// it the role stays down until it is opened again.
constexpr int kMaxCrashRestarts = 5;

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

// Blocks the termination signals in every thread started after it, and
// ends `cancel`'s context when one arrives.
void WatchTerminationSignals(runtime::CancelFunc cancel, std::atomic<bool>* by_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, cancel, by_signal] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    by_signal->store(true);
    cancel();
  }).detach();  // the process ends with it
}

// Asks each view role to quit, then waits until none of them answers; a
// role of a previous build is retired instead. Bounded only by `ctx`.
Status CloseViews(const Context& ctx, const RoleContext& rc, std::initializer_list<const char*> roles) {
  for (const char* role : roles) {
    auto st = dp::Call(ctx, rc.profile, role, "quit", std::nullopt);
    if (st || st.error().Is(dp::kErrUnavailable)) continue;
    if (!st.error().Is(dp::kErrPreviousBuild)) return st;
    if (auto r = dp::RetireStale(ctx, rc.profile, role); !r) return Fail(r.error());
  }
  for (const char* role : roles) {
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

Status CloseViewsWithin(const RoleContext& rc, std::initializer_list<const char*> roles,
                        std::chrono::seconds limit) {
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

// What the helper's status reports beside the runtime: the last outcome
// of the login registration and of the last "gui-closed" that failed.
struct HelperState {
  base::Mutex mu;
  bool login_enabled GUARDED_BY(mu) = false;
  std::string login_error GUARDED_BY(mu);
  std::string gui_closed_error GUARDED_BY(mu);
};

Status RunHelper(const RoleContext& rc) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> by_signal{false};
  WatchTerminationSignals(cancel, &by_signal);
  base::Mutex opening;
  std::atomic<bool> retiring{false};
  HelperState state;
  Runtime runtime(rc);
  std::unique_ptr<localconfig::Manager> manager;
  if (auto m = localconfig::Manager::Open(rc.config_path, localconfig::ManagerOptions{}); m) {
    manager = std::move(*m);
  } else {
    std::fprintf(stderr, "helper: configuration: %s\n", m.error().Text().c_str());
  }
  // The configuration as it is on disk now: nothing else refreshes it.
  auto current_config = [&manager]() -> std::optional<localconfig::Config> {
    if (!manager) return std::nullopt;
    (void)manager->Reload();  // a file that does not load keeps the last good one
    return manager->Current();
  };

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
  auto apply_login = [&](bool force) {
    auto cfg = current_config();
    auto [on, st] = login.Apply(cfg && cfg->desktop.launch_at_login, force);
    if (!st) std::fprintf(stderr, "helper: launch at login: %s\n", st.error().Text().c_str());
    base::MutexLock l(state.mu);
    state.login_enabled = on;
    state.login_error = st ? "" : kLoginFailedText;
  };

  auto start_runtime = [&runtime, ctx = ctx] {
    // The runtime starts beside the window, not before the reply.
    std::thread([&runtime, ctx] {
      if (auto s = runtime.Start(ctx); !s) std::fprintf(stderr, "helper: runtime start failed: %s\n", s.error().Text().c_str());
    }).detach();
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
  auto open_gui = [&launch_view, &retiring](const Context& c) -> Status {
    if (retiring.load()) return Fail(Error::Of(dp::kErrUnavailable));
    return launch_view(c, dp::kRoleGui);
  };

  // Reopens the main window; a full restart also closes the other views
  // and starts the runtime again. The caller holds `opening`.
  auto restart_locked = [&](bool full) -> Status {
    if (retiring.load() || ctx.Done()) return Fail(Error::Of(dp::kErrUnavailable));
    {
      auto [cctx, ccancel] = Context::WithTimeout(ctx, 8s);
      Status closed = full ? CloseViews(cctx, rc, {dp::kRoleQuickPanel, dp::kRoleCue, dp::kRoleStack}) : Ok();
      if (closed) closed = CloseViews(cctx, rc, {dp::kRoleGui});
      ccancel();
      if (!closed) return closed;
    }
    if (retiring.load()) return Fail(Error::Of(dp::kErrUnavailable));
    auto [sctx, scancel] = Context::WithTimeout(ctx, 45s);
    Status started = Ok();
    if (full) {
      if (auto s = runtime.Stop(sctx, false); !s) {
        std::fprintf(stderr, "helper: restart: stop service: %s\n", s.error().Text().c_str());
      }
      if (retiring.load()) {
        scancel();
        return Fail(Error::Of(dp::kErrUnavailable));
      }
      started = runtime.Start(sctx);
    }
    Status opened = open_gui(sctx);
    scancel();
    return started ? opened : started;
  };

  // The main window closed: in lightweight mode, once the window is really
  // gone, the service is handed its own life and the helper ends.
  auto gui_closed = [&](const Context& c) -> Result<dp::HandlerReply> {
    base::MutexLock l(opening);
    auto cfg = current_config();
    std::string mode = cfg ? cfg->desktop.mode : rc.mode;
    if (mode != "lightweight") return dp::HandlerReply{};
    auto p = dp::Probe(c, rc.profile, dp::kRoleGui);
    if (p) return dp::HandlerReply{};
    if (!p.error().Is(dp::kErrUnavailable)) return Fail(p.error());
    if (Status st = runtime.Detach(c); !st) return Fail(st.error());
    retiring.store(true);
    return dp::ReplyAfter(std::nullopt, [cancel] { cancel(); });
  };

  dp::Handler handler = [&](const Context& c, const std::string& command,
                            const json& payload) -> Result<dp::HandlerReply> {
    if (command == "quit") {
      base::MutexLock l(opening);
      retiring.store(true);
      return dp::ReplyAfter(std::nullopt, [cancel] { cancel(); });
    }
    if (command == "status") {
      nlohmann::ordered_json j = RoleStatus(runtime.started(), false, ServicePid(rc));
      base::MutexLock l(state.mu);
      j["login_enabled"] = state.login_enabled;
      j["login_error"] = state.login_error;
      if (!state.gui_closed_error.empty()) j["gui_closed_error"] = state.gui_closed_error;
      return dp::HandlerReply{std::move(j), nullptr};
    }
    if (command == "startup" || command == "open-gui") {
      base::MutexLock l(opening);
      if (auto s = open_gui(c); !s) return Fail(s.error());
      if (command == "startup") start_runtime();
      return dp::HandlerReply{};
    }
    if (command == "background") {
      if (retiring.load()) return Fail(Error::Of(dp::kErrUnavailable));
      start_runtime();
      return dp::HandlerReply{};
    }
    if (command == "restart" || command == "restart-gui") {
      // A restart never waits behind another window operation.
      if (!opening.TryLock()) return Fail(Error::New("another desktop operation is in progress"));
      Status st = restart_locked(command == "restart");
      opening.Unlock();
      if (!st) return Fail(st.error());
      return dp::HandlerReply{};
    }
    if (command == "start-runtime") {
      auto mode = StartRuntimeMode(payload);
      if (!mode) return Fail(mode.error());
      if (!retiring.load() && runtime.started()) return dp::HandlerReply{};
      base::MutexLock l(opening);
      if (!mode->empty() && *mode != "finish-setup" && *mode != "skip-migration") {
        return Fail(Error::New("invalid Desktop startup mode"));
      }
      // Finishing first-run setup belongs to the setup flow, not built yet.
      if (!mode->empty()) return Fail(Error::New("unsupported operation"));
      if (retiring.load()) return Fail(Error::Of(dp::kErrUnavailable));
      if (Status st = runtime.Start(c); !st) return Fail(st.error());
      return dp::HandlerReply{};
    }
    if (command == "gui-closed") {
      auto r = gui_closed(c);
      base::MutexLock l(state.mu);
      if (!r) {
        // The window's process drops the reply: this is where it shows.
        std::fprintf(stderr, "helper: gui-closed: %s\n", r.error().Text().c_str());
        state.gui_closed_error = r.error().Text();
      } else {
        state.gui_closed_error.clear();
      }
      return r;
    }
    if (command == "retry-login") {
      apply_login(true);
      return dp::HandlerReply{};
    }
    // No update support is installed: the cached owner stays empty.
    if (command == "update-owner") return dp::HandlerReply{nlohmann::ordered_json(""), nullptr};
    // Without global shortcuts or start-up measurement there is nothing to
    // retry or record; both commands always succeed.
    if (command == "retry-shortcut" || command == "startup-update") return dp::HandlerReply{};
    if (InTable(command)) return Fail(Error::New("unsupported operation"));
    return Fail(Error::New("unknown tray command"));
  };
  auto owner = dp::Acquire(ctx, rc.profile, dp::kRoleHelper, handler);
  if (!owner) return Fail(owner.error());
  // Registered once the helper holds its role, off the command path.
  std::thread login_task([&apply_login] { apply_login(false); });
  // A helper that the launcher started waits for its command; one started
  // on its own opens the main window at once.
  const char* from_launcher = std::getenv("KIVO_DESKTOP_LAUNCHER_STARTUP");
  if ((from_launcher == nullptr || std::string(from_launcher) != "1") && !rc.background) {
    std::thread([&] {
      base::MutexLock l(opening);
      (void)open_gui(ctx);
    }).join();
  }
  // Supervision: every 2 s, and nothing in between. A crashed view role is
  // started again under `opening`, so no quit or window opening interleaves.
  std::thread supervisor([&runtime, &views, &opening, &launch_view, &retiring, ctx = ctx] {
    std::map<std::string, int> restarts;
    while (!ctx.WaitFor(2s)) {
      runtime.Supervise(ctx);
      for (const std::string& role : views.TakeCrashed()) {
        if (++restarts[role] > kMaxCrashRestarts) {
          std::fprintf(stderr, "helper: %s role keeps crashing; not started again\n", role.c_str());
          continue;
        }
        base::MutexLock l(opening);
        if (ctx.Done() || retiring.load()) break;
        auto [lctx, lcancel] = Context::WithTimeout(ctx, 45s);
        if (auto s = launch_view(lctx, role); !s) {
          std::fprintf(stderr, "helper: restart %s role: %s\n", role.c_str(), s.error().Text().c_str());
        }
        lcancel();
      }
    }
  });
  ctx.Wait();
  supervisor.join();
  login_task.join();
  // The update role first and briefly, then the other view roles.
  if (Status st = CloseViewsWithin(rc, {dp::kRoleUpdate}, 3s); !st) {
    std::fprintf(stderr, "helper: close update role: %s\n", st.error().Text().c_str());
  }
  if (Status st = CloseViewsWithin(rc, {dp::kRoleGui, dp::kRoleQuickPanel, dp::kRoleCue, dp::kRoleStack}, 8s);
      !st) {
    std::fprintf(stderr, "helper: close view roles: %s\n", st.error().Text().c_str());
  }
  auto [sctx, scancel] = Context::WithTimeout(Context::Background(), 30s);
  Status stopped = runtime.Stop(sctx, true);
  scancel();
  Status closed = (*owner)->Close();
  if (!stopped) {
    // A service that did not stop is the user's to know about.
    std::fprintf(stderr, "helper: stop service: %s\n", stopped.error().Text().c_str());
    return Fail(stopped.error().Wrap("stop service"));
  }
  return closed;
}

Status RunView(const std::string& role, const RoleContext& rc, int* argc, char*** argv) {
  if (!uigtk::Init(argc, argv)) return Fail(Error::New("cannot open a display"));
  dp::Handler handler = [](const Context&, const std::string& command, const json&) -> Result<dp::HandlerReply> {
    if (command == "quit") {
      return dp::ReplyAfter(std::nullopt, [] {
        g_idle_add(+[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }, nullptr);
      });
    }
    if (command == "status") return dp::HandlerReply{RoleStatus(false, true, 0), nullptr};
    return Fail(Error::New("unsupported operation"));
  };
  auto owner = dp::Acquire(Context::Background(), rc.profile, role, handler);
  if (!owner) return Fail(owner.error());
  // The role's view is not built yet: an empty element-layer window.
  uigtk::Window win("Kivo", 960, 640, [](ui::Ui&) {});
  win.Show();
  gtk_main();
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

Status RunNativeRole(const std::string& role, const RoleContext& rc, int* argc, char*** argv) {
  if (role == dp::kRoleHelper) return RunHelper(rc);
  if (dp::ValidRole(role)) return RunView(role, rc, argc, argv);
  return Fail(Error::New("unknown desktop role"));
}

}  // namespace kivo::desktop

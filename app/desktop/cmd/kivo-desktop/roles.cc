#include "app/desktop/cmd/kivo-desktop/roles.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/desktopprocess/launch.h"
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

nlohmann::ordered_json RoleStatus(bool visible) {
  // The runtime (service acquisition) is not built: the helper reports it
  // as not ready and no service it knows of.
  nlohmann::ordered_json j;
  j["ready"] = false;
  j["setup_required"] = false;
  j["visible"] = visible;
  j["service_pid"] = 0;
  return j;
}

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

// Sends "quit" to a view role and waits until it no longer answers.
void CloseView(const RoleContext& rc, const std::string& role, std::chrono::seconds limit) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  auto st = dp::Call(ctx, rc.profile, role, "quit", std::nullopt);
  if (!st && st.error().Is(dp::kErrUnavailable)) {
    cancel();
    return;
  }
  while (!ctx.Done()) {
    auto p = dp::Probe(ctx, rc.profile, role);
    if (!p && p.error().Is(dp::kErrUnavailable)) break;
    if (ctx.WaitFor(50ms)) break;
  }
  cancel();
}

Status RunHelper(const RoleContext& rc) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> by_signal{false};
  WatchTerminationSignals(cancel, &by_signal);
  base::Mutex opening;
  auto open_gui = [&rc](const Context& c) -> Status {
    auto l = dp::Launch(c, rc.profile, rc.socket, dp::kRoleGui, {});
    if (!l) return Fail(l.error());
    return Ok();
  };
  dp::Handler handler = [&](const Context& c, const std::string& command, const json&) -> Result<dp::HandlerReply> {
    if (command == "quit") return dp::ReplyAfter(std::nullopt, [cancel] { cancel(); });
    if (command == "status") return dp::HandlerReply{RoleStatus(false), nullptr};
    if (command == "startup" || command == "open-gui") {
      base::MutexLock l(opening);
      if (auto s = open_gui(c); !s) return Fail(s.error());
      return dp::HandlerReply{};
    }
    // Without the runtime a background start has nothing to start.
    if (command == "background" || command == "gui-closed") return dp::HandlerReply{};
    if (InTable(command)) return Fail(Error::New("unsupported operation"));
    return Fail(Error::New("unknown tray command"));
  };
  auto owner = dp::Acquire(ctx, rc.profile, dp::kRoleHelper, handler);
  if (!owner) return Fail(owner.error());
  // A helper that the launcher started waits for its command; one started
  // on its own opens the main window at once.
  const char* from_launcher = std::getenv("KIVO_DESKTOP_LAUNCHER_STARTUP");
  if ((from_launcher == nullptr || std::string(from_launcher) != "1") && !rc.background) {
    std::thread([&] {
      base::MutexLock l(opening);
      (void)open_gui(ctx);
    }).join();
  }
  ctx.Wait();
  // The update role first and briefly, then the other view roles.
  CloseView(rc, dp::kRoleUpdate, 3s);
  for (const char* role : {dp::kRoleGui, dp::kRoleQuickPanel, dp::kRoleCue, dp::kRoleStack}) {
    CloseView(rc, role, 8s);
  }
  return (*owner)->Close();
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
    if (command == "status") return dp::HandlerReply{RoleStatus(true), nullptr};
    return Fail(Error::New("unsupported operation"));
  };
  auto owner = dp::Acquire(Context::Background(), rc.profile, role, handler);
  if (!owner) return Fail(owner.error());
  // The role's view is not built yet: an empty element-layer window.
  uigtk::Window win("Kivo", 960, 640, [](ui::Ui&) {});
  win.Show();
  gtk_main();
  if (role == dp::kRoleGui) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
    (void)dp::Call(ctx, rc.profile, dp::kRoleHelper, "gui-closed", std::nullopt);
    cancel();
  }
  return (*owner)->Close();
}

}  // namespace

Status RunNativeRole(const std::string& role, const RoleContext& rc, int* argc, char*** argv) {
  if (role == dp::kRoleHelper) return RunHelper(rc);
  if (dp::ValidRole(role)) return RunView(role, rc, argc, argv);
  return Fail(Error::New("unknown desktop role"));
}

}  // namespace kivo::desktop

#include "app/desktop/cmd/kivo-desktop/roles.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/cue_role.h"
#include "app/desktop/cmd/kivo-desktop/stack_role.h"
#include "app/desktop/cmd/kivo-desktop/gui.h"
#include "app/desktop/cmd/kivo-desktop/helper_role.h"
#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/cmd/kivo-desktop/panel_role.h"
#include "app/desktop/cmd/kivo-desktop/runtime.h"
#include "app/desktop/cmd/kivo-desktop/update_role.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/desktopprocess/launch.h"
#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/resourcereport/resourcereport.h"
#include "app/desktop/internal/uigtk/window.h"
#include "internal/base/mutex.h"
#include "internal/localconfig/manager.h"
#include "internal/observability/crash_files.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {
namespace {

namespace dp = desktopprocess;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::Context;

// The window's redraw service for the live mirror: callable from any thread,
// it queues the request on GTK's loop; the window slot is empty once the
// loop has ended, and then nothing is asked.
class GtkRedraw : public desktopui::RedrawService {
 public:
  explicit GtkRedraw(std::shared_ptr<uigtk::Window*> window) : window_(std::move(window)) {}
  void Invalidate() override {
    PostToUi([w = window_] {
      if (*w != nullptr) (*w)->RequestRedraw();
    });
  }

 private:
  std::shared_ptr<uigtk::Window*> window_;
};

nlohmann::ordered_json RoleStatus(bool ready, bool visible, int64_t service_pid) {
  nlohmann::ordered_json j;
  j["ready"] = ready;
  j["setup_required"] = false;
  j["visible"] = visible;
  j["service_pid"] = service_pid;
  return j;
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
  // The main window mirrors the service; until its workspace is built it
  // shows a row per history entry and the read error. The other roles'
  // views are not built yet: an empty element-layer window.
  std::unique_ptr<api::Client> client;
  std::unique_ptr<desktopui::Desktop> desktop;
  std::shared_ptr<GtkRedraw> redraw;
  if (role == dp::kRoleGui) {
    client = std::make_unique<api::Client>(rc.socket);
    desktop = desktopui::NewDesktop(Context::Background(), client.get());
    if (cfg) desktop->d().language = cfg->desktop.language;
    redraw = std::make_shared<GtkRedraw>(window);
  }
  uigtk::Window win("Kivo", 960, 640, [&desktop, &redraw](ui::Ui& ui) {
    if (desktop) desktop->View(ui, redraw);
  });
  win.OnFirstPresent([&presented](uigtk::Window&) { presented.store(true); });
  if (ShowsWindowAtStart(role)) {
    win.Show();
  } else {
    win.Realize();
  }
  *window = &win;
  gtk_main();
  *window = nullptr;
  // The mirror's tasks end before the window and the client they use.
  if (desktop) desktop->Close();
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
    st = role == dp::kRoleHelper       ? RunHelper(rc)
         : role == dp::kRoleGui        ? RunGui(rc, argc, argv)
         : role == dp::kRoleQuickPanel ? RunPanel(rc, argc, argv)
         : role == dp::kRoleCue        ? RunCueRole(rc, argc, argv)
         : role == dp::kRoleUpdate     ? RunUpdate(rc, argc, argv)
         : role == dp::kRoleStack      ? RunStackRole(rc, argc, argv)
                                       : RunView(role, rc, argc, argv);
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

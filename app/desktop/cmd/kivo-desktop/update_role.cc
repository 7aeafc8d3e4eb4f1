#include "app/desktop/cmd/kivo-desktop/update_role.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/helper_role.h"
#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/cmd/kivo-desktop/role_record.h"
#include "app/desktop/cmd/kivo-desktop/termination_signals.h"
#include "app/desktop/cmd/kivo-desktop/update_preparation.h"
#include "app/desktop/internal/appupdates/appupdates.h"
#include "app/desktop/internal/appupdates/update_window.h"
#include "app/desktop/internal/appupdates/updater.h"
#include "app/desktop/internal/desktopprocess/errors.h"
#include "app/desktop/internal/desktopprocess/executable.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/desktopprocess/launch.h"
#include "app/desktop/internal/desktopui/updatewindow/updatewindow.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/setupflow/flow.h"
#include "app/desktop/internal/uigtk/window.h"
#include "internal/desktopupdate/daemon_client.h"
#include "internal/desktopupdate/daemon_source.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/manager.h"
#include "internal/runtime/signal.h"

namespace kivo::desktop {
namespace {

namespace dp = desktopprocess;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::Context;

// The platform target of this build's archives.
constexpr const char* kUpdateTarget = "linux-amd64";

// A start that no one asks anything of ends after this.
constexpr guint kIdleQuitSeconds = 30;

// Ends `cancel`'s context on SIGINT or SIGTERM, whichever thread they land on.
void EndOnSignals(runtime::CancelFunc cancel) { OnTerminationSignal({SIGTERM, SIGINT}, std::move(cancel)); }

void QuitLoop() {
  g_idle_add(
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Who updates this installation, asked of the helper (3 s). A background
// start (the service's broker) judges this executable itself when no
// helper answers; a foreground start needs the helper's word.
std::optional<appupdates::Identity> DecideIdentity(const Context& root, const RoleContext& rc) {
  auto [c, cancel] = Context::WithTimeout(root, 3s);
  nlohmann::ordered_json reply;
  Status asked = dp::Call(c, rc.profile, dp::kRoleHelper, "update-owner", std::nullopt, &reply);
  cancel();
  const std::string owner = asked && reply.is_string() ? reply.get<std::string>() : std::string();
  const bool helper_silent = (!asked && asked.error().Is(dp::kErrUnavailable)) || (asked && owner.empty());
  if (rc.background && helper_silent) {
    auto self = dp::SelfExecutableLink();
    if (!self) return std::nullopt;
    return appupdates::DesktopUpdateIdentity(appupdates::Owner(*self), appupdates::BuildVersion(),
                                             appupdates::BuildPublicKey());
  }
  if (!asked) return std::nullopt;
  return appupdates::DesktopUpdateIdentity(owner, appupdates::BuildVersion(), appupdates::BuildPublicKey());
}

bool PrefersDark(const std::string& color_mode) {
  if (color_mode == "dark") return true;
  if (color_mode == "light") return false;
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}

std::vector<std::string> PreferredLanguages() {
  std::vector<std::string> out;
  const char* lang = std::getenv("LANG");
  if (lang != nullptr && *lang != '\0') out.emplace_back(std::string(lang).substr(0, std::string(lang).find('.')));
  return out;
}

// What the role's window needs on the UI thread.
struct UiState {
  std::unique_ptr<uigtk::Window> win;
  std::vector<std::string> relaunch;  // set: exec these once the loop ends
  guint idle_timer = 0;
  // Told the window's changes for the helper's directory; set once the
  // role is held, and outlives the window.
  RecordSender* told = nullptr;
};

// The window, made the first time it shows; `focus` presents it, else it
// shows without taking the focus (a background offer).
void ShowUpdateWindow(UiState& ui_state, const std::unique_ptr<appupdates::DesktopUpdateWindow>& ctl,
                      const std::string& language, const std::string& color_mode, bool focus) {
  if (!ui_state.win) {
    auto view = updatewindow::View(
        [&ctl] {
          const appupdates::WindowModel m = ctl->Model();
          return updatewindow::Model{m.stage, m.version, m.notes, m.automatic_downloads};
        },
        language, [&ctl](const std::string& action) { ctl->Action(action); },
        [color_mode] { return PrefersDark(color_mode); });
    ui_state.win = std::make_unique<uigtk::Window>(updatewindow::Title(language), 600, 430, std::move(view));
    ui_state.win->Realize();
    if (GtkWidget* w = ui_state.win->widget()) {
      if (ui_state.told != nullptr) TellWindowChanges(GTK_WINDOW(w), ui_state.told, dp::kRoleUpdate);
      gtk_window_set_resizable(GTK_WINDOW(w), FALSE);  // no maximising, no full screen
      gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
      g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* c = static_cast<appupdates::DesktopUpdateWindow*>(data);
                         if (!c->MayClose()) return TRUE;  // not while installing
                         QuitLoop();                       // the last window closes
                         return TRUE;
                       }),
                       ctl.get());
    }
  }
  GtkWidget* w = ui_state.win->widget();
  if (focus) {
    if (w != nullptr) gtk_window_set_focus_on_map(GTK_WINDOW(w), TRUE);
    ui_state.win->Present();
  } else if (w != nullptr && !gtk_widget_get_visible(w)) {
    gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
    ui_state.win->Show();
  }
}

// The ports that reach the helper and the other roles.
void BindHelperPorts(appupdates::UpdateWindowPorts& ports, const RoleContext& rc) {
  ports.hold_installation = [&rc](const Context& c) { return dp::HoldUpdateInstallation(c, rc.profile); };
  ports.prepare_helper = [&rc](const Context& c) -> Result<bool> {
    Status st = dp::Call(c, rc.profile, dp::kRoleHelper, "prepare-update", std::nullopt);
    if (st) return true;
    if (st.error().Is(dp::kErrUnavailable)) return false;
    return Fail(st.error());
  };
  ports.close_views = [&rc](const Context& c) {
    return CloseViewRoles(c, rc.profile, {dp::kRoleQuickPanel, dp::kRoleGui});
  };
  ports.helper_gone = [&rc](const Context& c) -> Result<bool> {
    auto p = dp::Probe(c, rc.profile, dp::kRoleHelper);
    if (p) return false;
    if (p.error().Is(dp::kErrUnavailable)) return true;
    return Fail(p.error());
  };
  ports.resume_helper = [&rc](const Context& c) {
    if (auto l = dp::Launch(c, rc.profile, rc.socket, dp::kRoleHelper, {"--background"}); l) {
      (void)dp::Call(c, rc.profile, dp::kRoleHelper, "background", std::nullopt);
    }
  };
}

// The role's commands: they wait for the toolkit, and their effects run
// after the reply.
dp::Handler UpdateCommands(runtime::Signal& ready, appupdates::DesktopUpdateWindow* ctlp) {
  return [&ready, ctlp](const Context& c, const std::string& command, const json&) -> Result<dp::HandlerReply> {
    if (Status st = ready.Wait(c); !st) return Fail(st.error());
    if (command == "quit") return dp::ReplyAfter(std::nullopt, [] { QuitLoop(); });
    if (command == "check" || command == "offer") {
      const bool user = command == "check";
      return dp::ReplyAfter(std::nullopt, [ctlp, user] { PostToUi([ctlp, user] { ctlp->Check(user); }); });
    }
    if (command == "raise") return dp::ReplyAfter(std::nullopt, [] {});  // nothing to raise on Linux
    return Fail(appupdates::kUnknownUpdateCommand);
  };
}

// Replaces this process with `executable` and `args`; returns only when
// that failed.
Status Relaunch(const std::string& executable, const std::vector<std::string>& relaunch) {
  std::vector<std::string> args{executable};
  args.insert(args.end(), relaunch.begin(), relaunch.end());
  std::vector<char*> argv_exec;
  for (auto& a : args) argv_exec.push_back(a.data());
  argv_exec.push_back(nullptr);
  ::execv(executable.c_str(), argv_exec.data());
  return Fail(Error::New(std::string("relaunch: ") + std::strerror(errno)));
}

}  // namespace

Status RunUpdate(const RoleContext& rc, int* argc, char*** argv) {
  auto flow = setupflow::Flow::Open(rc.profile);
  if (!flow) return Fail(flow.error());
  if ((*flow)->Required()) return Fail(Error::New("desktop setup is required"));
  auto [root, cancel] = Context::WithCancel(Context::Background());
  EndOnSignals(cancel);
  const auto id = DecideIdentity(root, rc);
  if (!id) return Fail(kUnsupportedOperation);
  auto self = dp::SelfExecutableLink();
  if (!self) return Fail(self.error());
  const std::string executable = *self;

  std::unique_ptr<localconfig::Manager> manager;
  if (auto m = localconfig::Manager::Open(rc.config_path, localconfig::ManagerOptions{}); m) manager = std::move(*m);
  auto desktop = [&manager]() {
    if (!manager) return localconfig::Desktop{};
    (void)manager->Reload();
    return manager->Current().desktop;
  };
  const localconfig::Desktop at_start = desktop();
  const std::string language = i18n::ResolveLanguage(at_start.language, PreferredLanguages());

  api::Client client(rc.socket);
  appupdates::Updater updater(id->public_key, executable);
  UiState ui_state;
  std::unique_ptr<appupdates::DesktopUpdateWindow> ctl;

  appupdates::UpdateWindowPorts ports;
  ports.post = [](std::function<void()> fn) { PostToUi(std::move(fn)); };
  ports.show = [&ui_state, &ctl, &language, mode = at_start.color_mode](bool focus) {
    ShowUpdateWindow(ui_state, ctl, language, mode, focus);
  };
  ports.invalidate = [&ui_state] {
    if (ui_state.win) ui_state.win->RequestRedraw();
  };
  ports.quit = [] { QuitLoop(); };
  ports.relaunch = [&ui_state](const std::vector<std::string>& args) {
    ui_state.relaunch = args;
    QuitLoop();
  };
  ports.mode = [&desktop] { return desktop().mode; };
  ports.auto_download = [&client](const Context& c) {
    auto st = client.GetDesktopUpdateStatus(c);
    return st && st->auto_download_update;
  };
  ports.save_preferences = [&client](const Context& c, std::optional<bool> auto_download,
                                     const std::string& skip) -> Result<bool> {
    auto st = client.SetDesktopUpdatePreferences(c, std::nullopt, auto_download, skip);
    if (!st) return Fail(st.error());
    return st->auto_download_update;
  };
  ports.check = [&](const Context& c, bool cached) {
    // The service's broker chooses; the archive is verified here, with this
    // build's key, and only then may the install be confirmed.
    auto source = std::make_shared<desktopupdate::DaemonSource>();
    source->client = desktopupdate::BindClient(client);
    source->current_version = id->current_version;
    source->key = id->public_key;
    source->cached = cached;
    source->direct_target = kUpdateTarget;
    appupdates::UpdateSource s;
    s.manifest = [source](const Context& c2) { return source->Manifest(c2); };
    s.open = [source, &ctl](const Context& c2, const std::string& url)
        -> Result<std::unique_ptr<desktopupdate::TemporaryFile>> {
      auto archive = source->Open(c2, url);
      if (!archive) return Fail(archive.error());
      if (Status st = ctl->ConfirmInstall(c2); !st) return Fail(st.error());
      return archive;
    };
    updater.SetSource(std::move(s));
    return updater.Check(c);
  };
  ports.install = [&updater](const Context& c, const appupdates::Update& u) { return updater.Install(c, u); };
  BindHelperPorts(ports, rc);
  ctl = std::make_unique<appupdates::DesktopUpdateWindow>(root, cancel, std::move(ports));

  // Commands wait for the toolkit; their effects run after the reply.
  runtime::Signal ready;
  appupdates::DesktopUpdateWindow* ctlp = ctl.get();
  dp::Handler handler = UpdateCommands(ready, ctlp);
  auto owner = dp::Acquire(root, rc.profile, dp::kRoleUpdate, handler);
  if (!owner) {
    cancel();
    ctl->Close();
    if (!owner.error().Is(dp::kErrAlreadyRunning)) return Fail(owner.error());
    // One update window per profile: a background offer goes to it, and a
    // foreground start leaves the "check" to whoever started this process.
    if (!rc.background) return Ok();
    auto [c, ccancel] = Context::WithTimeout(Context::Background(), 30s);
    Status st = dp::Call(c, rc.profile, dp::kRoleUpdate, "offer", std::nullopt);
    ccancel();
    return st;
  }
  // The helper's directory learns of the role now, and of its window
  // from the window once there is one.
  RecordSender told(rc.profile);
  told.Post(OwnRecord(dp::kRoleUpdate, false));
  ui_state.told = &told;

  Status result = Ok();
  if (!uigtk::Init(argc, argv)) {
    result = Fail(Error::New("cannot open a display"));
  } else {
    ConfigureNativeRole(rc.profile, at_start.color_mode);
    auto ended = root.OnDone([] { QuitLoop(); });
    g_idle_add(
        +[](gpointer data) -> gboolean {
          static_cast<runtime::Signal*>(data)->Fire();
          return G_SOURCE_REMOVE;
        },
        &ready);
    if (rc.background) {
      PostToUi([ctlp] { ctlp->Check(false); });
    } else {
      struct Idle {
        appupdates::DesktopUpdateWindow* ctl;
        UiState* ui;
      } idle{ctlp, &ui_state};  // outlives the loop, and so the timer
      ui_state.idle_timer = g_timeout_add_seconds(
          kIdleQuitSeconds,
          +[](gpointer data) -> gboolean {
            auto* i = static_cast<Idle*>(data);
            i->ui->idle_timer = 0;
            if (!i->ctl->User() && !i->ui->win) QuitLoop();
            return G_SOURCE_REMOVE;
          },
          &idle);
    }
    gtk_main();
    if (ui_state.idle_timer != 0) g_source_remove(ui_state.idle_timer);
  }
  // Every way out: the root context ends, a running install is waited
  // for, the window goes, and the role is let go.
  cancel();
  ctl->Close();
  ui_state.win.reset();
  Status closed = (*owner)->Close();
  if (!result) return result;
  if (!ui_state.relaunch.empty()) {
    // The new files are in place: the program starts again as itself.
    return Relaunch(executable, ui_state.relaunch);
  }
  return closed;
}

}  // namespace kivo::desktop

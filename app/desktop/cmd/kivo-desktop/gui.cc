#include "app/desktop/cmd/kivo-desktop/gui.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/gui_chrome.h"
#include "app/desktop/cmd/kivo-desktop/helper_role.h"
#include "app/desktop/cmd/kivo-desktop/main_window_hooks.h"
#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/cmd/kivo-desktop/role_record.h"
#include "app/desktop/cmd/kivo-desktop/session_gui.h"
#include "app/desktop/cmd/kivo-desktop/window_sizing_gtk.h"
#include "app/desktop/internal/desktopprocess/executable.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/desktopprocess/launch.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_shortcuts.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/notifications/bus_deliverer.h"
#include "app/desktop/internal/resourcereport/resourcereport.h"
#include "app/desktop/internal/setupflow/flow.h"
#include "app/desktop/internal/trayicon/trayicon.h"
#include "app/desktop/internal/uigtk/window.h"
#include "app/desktop/internal/windowchrome/gtk_chrome.h"
#include "internal/fsutil/dir_watch.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/manager.h"
#include "internal/runtime/signal.h"
#include "internal/base/thread_name.h"

namespace kivo::desktop {
namespace {

namespace dp = desktopprocess;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::Context;

constexpr auto kHelperQuitLimit = 2s;
constexpr auto kGuiClosedLimit = 35s;
constexpr auto kHandOverLimit = 30s;
constexpr auto kHelperLaunchLimit = 45s;
// Quiet time after the last write of the configuration file: an editor's
// save is a burst of events.
constexpr auto kConfigDebounce = 150ms;

// The window slot that callbacks from other threads and timers go through:
// empty once the loop has ended.
using WindowSlot = std::shared_ptr<uigtk::Window*>;

class SlotRedraw : public desktopui::RedrawService {
 public:
  explicit SlotRedraw(WindowSlot w) : w_(std::move(w)) {}
  void Invalidate() override {
    PostToUi([w = w_] {
      if (*w != nullptr) (*w)->RequestRedraw();
    });
  }

 private:
  WindowSlot w_;
};

// A folder dialog that answers on the UI thread; the dialog is GTK's own
// native chooser (a portal where there is one).
void PickFolder(GtkWindow* parent, const std::string& title, const std::string& start,
                std::function<void(Result<std::optional<std::string>>)> done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent,
                                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (chooser == nullptr) return done(Fail(Error::New("folder dialog unavailable")));
  if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  auto* hold = new std::function<void(Result<std::optional<std::string>>)>(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     std::unique_ptr<std::function<void(Result<std::optional<std::string>>)>> fn(
                         static_cast<std::function<void(Result<std::optional<std::string>>)>*>(p));
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         path = f;
                         g_free(f);
                       }
                     }
                     g_object_unref(d);
                     (*fn)(path);
                   }),
                   hold);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The process's state between the UI thread and the command threads.
struct GuiState {
  // UI thread only.
  bool closed = false;         // the user or the session closed the window, or "quit"/"close" came
  bool quit_command = false;   // the command was "quit": the helper asked
  bool quit_accepted = false;  // the last before-quit was let through
  bool quitting = false;       // the loop was asked to end
  bool tell_helper_quit = false;
  uigtk::Window* window = nullptr;
  // While GTK's loop runs: work posted later would never run, so a command
  // arriving at the end does not wait for it.
  std::atomic<bool> loop_running{false};
  // Raised once the window exists and the session chose what to show.
  runtime::Signal ready;
};

nlohmann::ordered_json RoleStatusReply(bool required, bool visible, bool focused) {
  nlohmann::ordered_json j;
  j["ready"] = !required;
  j["setup_required"] = required;
  j["paused"] = false;
  j["visible"] = visible;
  j["focused"] = focused;
  j["service_pid"] = 0;
  j["shortcut"] = {{"requested", ""}, {"effective", ""}, {"error", ""}};
  j["login_enabled"] = false;
  j["login_error"] = "";
  j["updates"] = {{"supported", false}, {"owner", ""}, {"auto_check_update", false}, {"auto_download_update", false}};
  return j;
}

bool Visible(uigtk::Window* w) {
  if (w == nullptr || w->widget() == nullptr) return false;
  GtkWidget* g = w->widget();
  if (!gtk_widget_get_visible(g)) return false;
  GdkWindow* gw = gtk_widget_get_window(g);
  return gw == nullptr || (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) == 0;
}

bool Focused(uigtk::Window* w) {
  return w != nullptr && w->widget() != nullptr && gtk_window_is_active(GTK_WINDOW(w->widget()));
}

// The operating system's colour scheme as GTK reads it.
bool SystemPrefersDark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}

// The window's icon is the program's own picture, built in, not a stock
// icon of whichever theme happens to be installed (or none, without one).
void SetProgramIcon(GtkWindow* w) {
  auto px = trayicon::DecodePng(trayicon::BuiltInPicture(trayicon::kProgramPicture));
  if (!px) return;  // built into the program: cannot fail but for memory
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, px->width, px->height);
  if (pb == nullptr) return;
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* dst = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < px->height; ++y) {
    std::memcpy(dst + size_t(y) * stride, px->rgba.data() + size_t(y) * px->width * 4, size_t(px->width) * 4);
  }
  gtk_window_set_icon(w, pb);
  g_object_unref(pb);
}

// What the main window's platform hooks stand on in this process.
PlatformHookDeps MainWindowPlatform(const std::string& profile, api::Client* client,
                                    std::function<std::string()> language) {
  PlatformHookDeps deps;
  deps.exports.profile = profile;
  deps.exports.client = client;
  deps.exports.language = std::move(language);
  if (auto exe = dp::SelfExecutableLink()) deps.executable = *exe;
  // The helper shows the notifications; this asks the same bus whether a
  // server is there to show them. The connection is made the first time
  // the notifications page asks, on its worker, not during start-up.
  struct LazyBus {
    std::once_flag once;
    std::shared_ptr<notifications::BusDeliverer> bus;
  };
  auto lazy = std::make_shared<LazyBus>();
  deps.notifications_supported = [lazy] {
    std::call_once(lazy->once, [&] { lazy->bus = notifications::BusDeliverer::Create(nullptr); });
    return lazy->bus->Supported();
  };
  deps.system_dark = SystemPrefersDark;
  return deps;
}

// The session's reach into this process: the helper, the UI loop, the
// window, the service and the platform. `ask_quit` and `color_mode` are
// RunGui's, read when called.
SessionHost GuiSessionHost(const RoleContext& rc, api::Client& client, WindowSlot slot,
                           std::shared_ptr<SlotRedraw> redraw_service, std::function<void()>& ask_quit,
                           const std::string& color_mode, std::function<std::string()> language,
                           std::vector<std::string> preferred) {
  SessionHost host;
  host.helper = [profile = rc.profile](const Context& c, const std::string& command,
                                       const std::optional<json>& payload, nlohmann::ordered_json* result) {
    return dp::Call(c, profile, dp::kRoleHelper, command, payload, result);
  };
  host.post = [](std::function<void()> f) { PostToUi(std::move(f)); };
  host.service = [socket = rc.socket](const Context& c) -> Result<json> {
    auto r = api::Client(socket).Service(c);
    if (!r) return Fail(r.error());
    return json(*r);
  };
  host.stop_service = [socket = rc.socket](const Context& c, const std::string& id) {
    return api::Client(socket).StopService(c, id);
  };
  host.redraw_handle = redraw_service;
  host.redraw = [slot] {
    if (*slot != nullptr) (*slot)->RequestRedraw();
  };
  host.redraw_after = [slot](double ms) {
    auto* hold = new WindowSlot(slot);
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms < 0 ? 0 : ms + 1), +[](gpointer p) -> gboolean {
      auto* s = static_cast<WindowSlot*>(p);
      if (**s != nullptr) (**s)->RequestRedraw();
      return G_SOURCE_REMOVE;
    }, hold, +[](gpointer p) { delete static_cast<WindowSlot*>(p); });
  };
  host.quit = [&ask_quit] { ask_quit(); };
  host.resize = [slot](bool setup) {
    if (*slot == nullptr || (*slot)->widget() == nullptr) return;
    GtkWindow* w = GTK_WINDOW((*slot)->widget());
    ResizeGtkWindow(w, setup ? kSetupContentSize : kMainContentSize);
    if (setup) (*slot)->Present();
  };
  host.language = language;
  host.dark = [&color_mode] {
    if (color_mode == "dark") return true;
    if (color_mode == "light") return false;
    return SystemPrefersDark();
  };
  host.bind_platform = [platform = MainWindowPlatform(rc.profile, &client, language)](desktopui::Desktop& d) {
    BindPlatformHooks(d, platform);
  };
  host.save_diagnostics = [profile = rc.profile, &client, language](const Context& c) {
    return SaveDesktopDiagnosticLogs(c, profile, &client, language(), ExportDialogs::Toolkit());
  };
  host.new_desktop = [&client, language, preferred](const Context& c) {
    auto d = desktopui::NewDesktop(c, &client);
    d->d().language = language();
    d->d().preferredLanguages = preferred;
    desktopui::installMainWindow(*d);
    return d;
  };
  host.screen_deps = setupui::DefaultDeps();
  host.screen_deps.wake = [redraw_service] { redraw_service->Invalidate(); };
  // Below GTK's redraw and input: the loop runs it only once neither is due.
  host.screen_deps.idle = [](std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_LOW, +[](gpointer p) -> gboolean {
      (*static_cast<std::function<void()>*>(p))();
      return G_SOURCE_REMOVE;
    }, new std::function<void()>(std::move(fn)), +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  };
  host.screen_deps.pick_folder = [slot](const std::string& title, const std::string& start,
                                        std::function<void(Result<std::optional<std::string>>)> done) {
    GtkWindow* parent = *slot != nullptr && (*slot)->widget() != nullptr ? GTK_WINDOW((*slot)->widget()) : nullptr;
    PickFolder(parent, title, start, std::move(done));
  };
  return host;
}

// The gui role's commands; they run on the role's threads and reach the
// window through the UI loop.
dp::Handler GuiCommands(GuiState& g, DesktopSession& session, const std::string& token,
                        std::function<void()>& ask_quit, std::string profile, WindowSlot slot) {
  // "status" may be asked often (each Quick Panel opening asks it, scripts
  // poll it): the setup state is opened again only when one of its files
  // changed, and an open error stays the reply's error until then.
  auto setup_required = std::make_shared<setupflow::RequiredWatch>(std::move(profile));
  return [&g, &session, &token, &ask_quit, setup_required, slot](
             const Context& c, const std::string& command, const json& payload) -> Result<dp::HandlerReply> {
    // Answered at once, window or not: the helper's word only wakes the
    // session's status loop.
    if (command == "host-status") {
      session.HostChanged();
      return dp::HandlerReply{};
    }
    if (Status st = g.ready.Wait(c); !st) return Fail(st.error());
    if (command == "quit" || command == "close") {
      const bool quit = command == "quit";
      // The application quits; the window's own close (and its
      // lightweight-mode notice) is the user's, not the helper's.
      return dp::ReplyAfter(std::nullopt, [&g, &ask_quit, quit, slot] {
        PostToUi([&g, &ask_quit, quit, slot] {
          if (*slot == nullptr) return;
          g.closed = true;
          g.quit_command = quit;
          ask_quit();
        });
      });
    }
    if (command == "status") {
      const Result<bool> required_now = setup_required->Read();
      if (!required_now) return Fail(required_now.error());
      const bool required = *required_now;
      bool visible = false, focused = false;
      std::string route;
      if (g.loop_running.load()) (void)RunOnUi(c, [&visible, &focused, &route, &session, slot] {
        visible = Visible(*slot);
        focused = Focused(*slot);
        route = session.last_route();
      });
      auto reply = RoleStatusReply(required, visible, focused);
      reply["route"] = route;
      return dp::HandlerReply{reply, nullptr};
    }
    if (command == "activate") {
      std::string action, want;
      if (payload.is_string()) {
        action = payload.get<std::string>();
      } else if (payload.is_object()) {
        action = payload.value("action", "");
        want = payload.value("token", "");
      }
      const bool claimed = !token.empty() && token == want;
      bool ready = false;
      if (g.loop_running.load()) (void)RunOnUi(c, [&, slot] {
        if (*slot == nullptr) return;
        if (!action.empty()) session.OpenAction(action);
        (*slot)->Present();
        desktopui::Desktop* d = session.desktop();
        ready = Visible(*slot) && d != nullptr && d->live().history.loaded;
      });
      if (want.empty()) return dp::HandlerReply{};
      return dp::HandlerReply{nlohmann::ordered_json{{"claimed", claimed}, {"ready", ready}}, nullptr};
    }
    if (command == "raise-update-window") return Fail(Error::New("unsupported operation"));
    return Fail(Error::New("unknown GUI command"));
  };
}

// SIGTERM and SIGINT end the start-up context through `end`, which must
// outlive the two sources.
std::array<guint, 2> EndOnSignals(runtime::CancelFunc* end) {
  auto fire = +[](gpointer p) -> gboolean {
    (*static_cast<runtime::CancelFunc*>(p))();
    return G_SOURCE_CONTINUE;
  };
  return {g_unix_signal_add(SIGTERM, fire, end), g_unix_signal_add(SIGINT, fire, end)};
}

// One command to the helper, bounded by `limit`; its failure is the
// caller's to ignore.
Status TellHelper(const std::string& profile, const char* command, std::chrono::seconds limit) {
  auto [c, cancel] = Context::WithTimeout(Context::Background(), limit);
  Status st = dp::Call(c, profile, dp::kRoleHelper, command, std::nullopt);
  cancel();
  return st;
}

// What the window's delete-event decides with; it lives as long as the
// window's loop.
struct CloseCtx {
  GuiState* g;
  std::function<void()>* ask_quit;
  std::function<bool()> keep_open;
};

// The window's size floor, icon, close and the reporter's foreground and
// background, and its changes told to the helper; `cc`, `reporter` and
// `told` outlive the window.
void DressGuiWindow(GtkWindow* gw, CloseCtx* cc, resourcereport::Reporter* reporter, RecordSender* told) {
  TellWindowChanges(gw, told, dp::kRoleGui);
  GdkGeometry hints{};
  hints.min_width = kMinimumWindowSize.w;
  hints.min_height = kMinimumWindowSize.h;
  gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  SetProgramIcon(gw);
  g_signal_connect(gw, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* cc = static_cast<CloseCtx*>(p);
                     if (cc->g->quit_accepted) return FALSE;
                     if (cc->keep_open()) return TRUE;
                     cc->g->closed = true;
                     (*cc->ask_quit)();
                     return TRUE;
                   }),
                   cc);
  g_signal_connect(gw, "map", G_CALLBACK(+[](GtkWidget*, gpointer r) {
                     resourcereport::SetAppState(static_cast<resourcereport::Reporter*>(r),
                                                 std::string(resourcereport::kForeground));
                   }),
                   reporter);
  g_signal_connect(gw, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer r) {
                     resourcereport::SetAppState(static_cast<resourcereport::Reporter*>(r),
                                                 std::string(resourcereport::kBackground));
                   }),
                   reporter);
}

// The program's own frame follows the desktop's button layout and theme:
// `refresh` (which outlives the handlers) runs on each change. The
// handlers to disconnect; none with the system's frame.
std::vector<gulong> FollowChromeSettings(GtkSettings* settings, bool system_frame, std::function<void()>* refresh) {
  std::vector<gulong> handlers;
  if (settings == nullptr || system_frame) return handlers;
  for (const char* signal : {"notify::gtk-decoration-layout", "notify::gtk-theme-name"}) {
    handlers.push_back(g_signal_connect(settings, signal, G_CALLBACK(+[](GObject*, GParamSpec*, gpointer p) {
                                          (*static_cast<std::function<void()>*>(p))();
                                        }),
                                        refresh));
  }
  return handlers;
}

// In lightweight mode a close ends all but the service: the first times,
// the window explains that instead of closing.
bool KeepOpenForLightweightNotice(DesktopSession& session, const std::optional<localconfig::Config>& cfg,
                                  const WindowSlot& slot) {
  desktopui::Desktop* d = session.desktop();
  if (d == nullptr) return false;
  if (!cfg || cfg->desktop.mode != "lightweight") return false;
  if (desktopui::requestLightweightClose(d->d())) return false;
  if (*slot != nullptr) (*slot)->RequestRedraw();
  return true;
}

// The configuration watch's thread: `changed` after each settled change,
// until `ctx` ends.
std::thread WatchGuiConfig(const Context& ctx, const std::string& path, std::function<void()> changed) {
  return std::thread([ctx, path, changed = std::move(changed)] {
    base::NameThread("gui-config");
    Status st = fsutil::RunDirWatch(ctx, fsutil::DirWatch{path, kConfigDebounce, changed}, runtime::SystemClock(),
                                    "configuration watch");
    if (!st) std::fprintf(stderr, "gui: %s\n", st.error().Text().c_str());
  });
}

// The start's reports, which go to the helper that measures it.
std::shared_ptr<StartupClient> ReportStartupToHelper(const Context& ctx, const std::string& token,
                                                     const setupflow::Flow& flow, const std::string& profile) {
  return StartupClient::Start(ctx, token, DesktopStartupKind(flow.MigrationPending(), flow.Required(), flow.State().Source),
                              [profile](const Context& c, const json& report) {
                                (void)dp::Call(c, profile, dp::kRoleHelper, "startup-update", report);
                              });
}

// The window: the system's frame when the user asked for it, else the
// program's own, moved by its caption strips and resized at its edges.
std::unique_ptr<uigtk::Window> NewGuiWindow(bool system_frame, ContentSize size, DesktopSession& session) {
  std::unique_ptr<uigtk::Window> win =
      windowchrome::NewWindow(system_frame, "Kivo", size.w, size.h, [&session](ui::Ui& ui) { session.View(ui); });
  if (!system_frame) {
    windowchrome::EnableEdgeResize(*win);
    windowchrome::EnableCaptionDrag(*win);
  }
  return win;
}

// The helper runs before the window asks anything of it.
Status EnsureHelper(const RoleContext& rc) {
  auto [c, cancel] = Context::WithTimeout(Context::Background(), kHelperLaunchLimit);
  auto launched = dp::Launch(c, rc.profile, rc.socket, dp::kRoleHelper, {"--background"});
  cancel();
  if (!launched) return Fail(launched.error());
  return Ok();
}

// The configuration as the window reads it, again at each ask (a file
// that does not load keeps the last good one); none when the file could
// not be opened at all.
class GuiConfig {
 public:
  explicit GuiConfig(const std::string& path) {
    if (auto m = localconfig::Manager::Open(path, localconfig::ManagerOptions{}); m) manager_ = std::move(*m);
  }
  bool opened() const { return manager_ != nullptr; }
  std::optional<localconfig::Config> operator()() const {
    if (!manager_) return std::nullopt;
    (void)manager_->Reload();
    return manager_->Current();
  }

 private:
  std::unique_ptr<localconfig::Manager> manager_;
};

}  // namespace

std::vector<std::string> PreferredLocales() {
  std::vector<std::string> out;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    std::string s(v);
    for (size_t start = 0; start <= s.size();) {
      size_t end = s.find(':', start);
      if (end == std::string::npos) end = s.size();
      std::string tag = s.substr(start, end - start);
      tag = tag.substr(0, tag.find('.'));
      for (char& c : tag) {
        if (c == '_') c = '-';
      }
      if (!tag.empty() && tag != "C" && tag != "POSIX") out.push_back(tag);
      start = end + 1;
    }
  }
  return out;
}

namespace {

// The window's language, from the configuration as it is when asked.
std::function<std::string()> LanguageOf(const GuiConfig& config, std::vector<std::string> preferred) {
  return [&config, preferred = std::move(preferred)] {
    auto cfg = config();
    return i18n::ResolveLanguage(cfg ? cfg->desktop.language : "system", preferred);
  };
}

// The Quick Panel's chord as the setup screen shows it.
std::function<std::string()> PanelChordOf(const GuiConfig& config) {
  return [&config] {
    auto cfg = config();
    return desktopui::quickPanelChord(cfg ? *cfg : localconfig::Default());
  };
}

}  // namespace

Status RunGui(const RoleContext& rc, int* argc, char*** argv) {
  // The display is opened only once the role is ours: a second start that
  // hands over to the first never sets up the toolkit (its display
  // connection, settings, theme and accessibility bus).
  // 1. The client, the profile and its setup state.
  api::Client client(rc.socket);
  auto opened = setupflow::Flow::Open(rc.profile);
  if (!opened) return Fail(opened.error());
  std::shared_ptr<setupflow::Flow> flow = std::move(*opened);
  const GuiConfig config(rc.config_path);

  // 2. The start-up context ends on SIGINT or SIGTERM.
  auto [startup_ctx, end_startup] = Context::WithCancel(Context::Background());
  const std::array<guint, 2> sig_sources = EndOnSignals(&end_startup);

  // 3. The start-up token is read once and leaves the environment.
  const std::string token = TakeStartupToken();
  std::shared_ptr<StartupClient> startup = ReportStartupToHelper(startup_ctx, token, *flow, rc.profile);

  // 4. The session.
  GuiState g;
  WindowSlot slot = std::make_shared<uigtk::Window*>(nullptr);
  auto redraw_service = std::make_shared<SlotRedraw>(slot);
  const std::vector<std::string> preferred = PreferredLocales();
  std::function<void()> ask_quit;
  const std::optional<localconfig::Config> initial = config();
  std::string color_mode = initial ? initial->desktop.color_mode : "system";
  std::function<std::string()> language = LanguageOf(config, preferred);
  SessionHost host = GuiSessionHost(rc, client, slot, redraw_service, ask_quit, color_mode, language, preferred);
  host.panel_chord = PanelChordOf(config);
  host.startup = startup;
  DesktopSession session(std::move(host), startup_ctx, flow, rc.profile, token);

  // The application's quit: the session may hold it while a start or an
  // import must end first; then "will quit" ends the start-up context.
  ask_quit = [&] {
    if (g.quitting) return;
    if (!session.RequestQuit()) return;
    g.quit_accepted = true;
    if (!g.closed && !startup_ctx.Done()) g.tell_helper_quit = true;
    g.quitting = true;
    end_startup();
    gtk_main_quit();
  };
  session.SetCloseWindow([&] {
    g.closed = true;
    ask_quit();
  });

  // 5. The role; a second gui hands over to the first.
  dp::Handler handler = GuiCommands(g, session, token, ask_quit, rc.profile, slot);
  auto owner = dp::Acquire(Context::Background(), rc.profile, dp::kRoleGui, handler);
  auto unsignal = [&] {
    for (guint s : sig_sources) g_source_remove(s);
  };
  if (!owner) {
    unsignal();
    if (!owner.error().Is(dp::kErrAlreadyRunning)) return Fail(owner.error());
    auto [c, cancel] = Context::WithTimeout(Context::Background(), kHandOverLimit);
    Status st = dp::Call(c, rc.profile, dp::kRoleGui, "activate", json(nullptr));
    cancel();
    return st;
  }
  // 6. From here on the role is let go at the end, and a window closed
  // without the helper's "quit" is reported to it.
  auto finish = [&](Status st) -> Status {
    unsignal();
    Status closed = (*owner)->Close();
    if (g.closed && !g.quit_command) (void)TellHelper(rc.profile, "gui-closed", kGuiClosedLimit);
    end_startup();
    return st ? closed : st;
  };

  if (!uigtk::Init(argc, argv)) return finish(Fail(Error::New("cannot open a display")));

  // 7. The helper runs before the window asks anything of it.
  if (Status st = EnsureHelper(rc); !st) return finish(st);
  // 8, 9. The reporter and the toolkit's settings.
  auto reporter = NewRoleReporter(Context::Background(), rc, "gui", resourcereport::kForeground, config());
  RecordSender told(rc.profile);  // before the window, which tells it its changes
  ConfigureNativeRole(rc.profile, color_mode);

  const bool required = flow->Required();
  const std::optional<localconfig::Config> at_window = config();
  const bool system_frame = at_window && at_window->desktop.system_window_frame;
  std::unique_ptr<uigtk::Window> win_owner = NewGuiWindow(system_frame, InitialContentSize(required), session);
  uigtk::Window& win = *win_owner;
  *slot = &win;
  // The caption buttons follow the desktop's button layout and theme, and
  // their labels the desktop language.
  std::function<void()> refresh_chrome = [&] {
    session.SetWindowChrome(GuiWindowChrome(win, system_frame, language()));
  };
  refresh_chrome();
  GtkSettings* settings = gtk_settings_get_default();
  const std::vector<gulong> settings_handlers = FollowChromeSettings(settings, system_frame, &refresh_chrome);
  g.window = &win;
  CloseCtx close_ctx{&g, &ask_quit, [&session, &config, slot] {
                       return KeepOpenForLightweightNotice(session, config(), slot);
                     }};
  DressGuiWindow(GTK_WINDOW(win.widget()), &close_ctx, reporter.get(), &told);
  win.Show();
  required ? session.ShowSetup(false) : session.Start();
  g.loop_running.store(true);  // what is posted from here on runs once the loop turns
  g.ready.Fire();
  // The end of the start-up context (a signal) quits the application.
  auto on_end = startup_ctx.OnDone([&ask_quit, slot] {
    PostToUi([&ask_quit, slot] {
      if (*slot != nullptr) ask_quit();
    });
  });
  // Configuration changes reach the window: the theme, the setup screen's
  // language and Quick Panel chord, and the reporter's switch. The watch
  // ends with the start-up context; what it posts runs only while the
  // loop does.
  std::thread watcher;
  if (config.opened()) {
    watcher = WatchGuiConfig(startup_ctx, rc.config_path, [&, slot] {
      PostToUi([&, slot] {
        if (*slot == nullptr) return;
        auto cfg = config();
        if (!cfg) return;
        resourcereport::SetEnabled(reporter.get(), resourcereport::TelemetryEnabled(*cfg));
        color_mode = cfg->desktop.color_mode;
        SetNativeTheme(color_mode);
        session.SetLanguage(language());
        session.PanelChordChanged();
        refresh_chrome();
        (*slot)->RequestRedraw();
      });
    });
  }
  gtk_main();
  g.loop_running.store(false);
  for (gulong h : settings_handlers) g_signal_handler_disconnect(settings, h);
  end_startup();
  if (watcher.joinable()) watcher.join();
  // Quits of the application's own end the whole desktop.
  if (g.tell_helper_quit) (void)TellHelper(rc.profile, "quit", kHelperQuitLimit);
  *slot = nullptr;
  g.window = nullptr;
  // 10. The session's tasks end before the window and the client they use.
  session.Close();
  resourcereport::Close(reporter.get());
  return finish(Ok());
}

}  // namespace kivo::desktop

#include "app/desktop/cmd/kivo-desktop/helper_ui.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/cmd/kivo-desktop/panel_activation.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/uigtk/window.h"
#include "app/desktop/internal/waylandbinds/binds.h"

namespace kivo::desktop {
namespace {

namespace dp = desktopprocess;
using nlohmann::json;
using runtime::Context;

// On Wayland the compositor holds the chords: the key-binding file of a
// compositor that reads one follows the settings (rewritten only when its
// text changes).
void SyncCompositorBinds(const localconfig::Desktop& desktop) {
  if (!waylandbinds::IsWaylandSession("linux", uigtk::Window::DisplayKind() == "wayland")) return;
  const waylandbinds::Compositor c = waylandbinds::DetectCompositor();
  if (c != "niri" && c != "hyprland" && c != "sway") return;
  NativeAsync([c, desktop](const Context&) -> Status {
    const waylandbinds::CommandSpec spec = waylandbinds::DefaultCommandSpec();
    const waylandbinds::SyncOutcome out = waylandbinds::SyncForDesktop(c, spec.Executable, spec.KivoHome,
                                                                       waylandbinds::DefaultConfigDir(), desktop);
    if (!out.error) return Ok();
    std::fprintf(stderr, "helper: compositor key bindings: %s\n", out.error->Text().c_str());
    return Fail(*out.error);
  });
}

std::vector<std::string> PreferredFromLang() {
  const char* lang = std::getenv("LANG");
  std::vector<std::string> preferred;
  if (lang != nullptr && *lang != '\0')
    preferred.emplace_back(std::string(lang).substr(0, std::string(lang).find('.')));
  return preferred;
}

}  // namespace

Status GrabChord(const std::shared_ptr<HelperUiSide>& side, const std::string& chord, std::function<void()> press) {
  if (!side->up.load() || side->keys == nullptr) return Fail(Error::New("global shortcuts unavailable"));
  return side->keys->Grab(chord, std::move(press));
}

void ReleaseChord(const std::shared_ptr<HelperUiSide>& side, const std::string& chord) {
  if (side->keys != nullptr) side->keys->Release(chord);
}

void RunHelperUiLoop(const std::shared_ptr<HelperUiSide>& side, const HelperUiDeps& deps) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Changes from here on are posted; the loop applies them in turn after
  // the configuration read below.
  side->up.store(true);
  auto cfg = deps.config();
  ConfigureNativeRole(deps.profile, cfg ? cfg->desktop.color_mode : "system");
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool has_display = (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
  auto send = [profile = deps.profile](const TrayCommand& c) {
    std::optional<json> payload;
    if (!c.action.empty()) payload = json(c.action);
    NativeAsync([profile, c, payload](const Context& ctx) -> Status {
      return dp::Call(ctx, profile, dp::kRoleHelper, c.command, payload);
    });
  };
  const std::string profile = deps.profile, socket = deps.socket;
  const std::shared_ptr<dp::RoleDirectory> roles = deps.directory;
  TrayActions tray_actions;
  tray_actions.open_main_window = [send] { send(TrayCommand{"open-gui", ""}); };
  tray_actions.open_route = [send](const std::string& route) { send(TrayCommand{"open-gui", route}); };
  tray_actions.open_quick_panel = [roles, profile, socket] {
    OpenQuickPanelFromHelper(roles, profile, socket, "open", "tray_menu");
  };
  // Shown once the owner probe finds in-app updates possible.
  tray_actions.check_for_updates = [send] { send(TrayCommand{"check-updates", ""}); };
  tray_actions.quit = deps.quit;
  auto tray = HelperTray::Start(deps.ctx, cfg ? cfg->desktop : localconfig::Desktop{}, has_display, PreferredFromLang(),
                                std::move(tray_actions));
  side->tray = tray.get();
  // Global shortcuts: each action hands its work to a task, as the tray's
  // picks do.
  HelperShortcuts& shortcuts = *deps.shortcuts;
  shortcuts.Start(has_display);
  // The double tap opens the panel as the toggle chord does; the capture
  // runs here on the UI thread, not on the watcher's.
  shortcuts.SetDoubleTap(deps.tap_platform, deps.ctx, [roles, profile, socket] {
    PostToUi([roles, profile, socket] { OpenQuickPanelFromHelper(roles, profile, socket, "toggle", "double_tap"); });
  });
  side->keys = &shortcuts;
  const GlobalShortcuts::Handlers actions{
      {"global.showMainWindow",
       [send] {
         send(TrayCommand{"open-gui", ""});
       }},
      {"global.toggleQuickPanel",
       [roles, profile, socket] { OpenQuickPanelFromHelper(roles, profile, socket, "toggle", "hotkey"); }},
      {"global.showFavoritePanel",
       [roles, profile, socket] { OpenQuickPanelFromHelper(roles, profile, socket, "favorites", "hotkey"); }},
      {"global.toggleFloatingStack",
       [send] {
         send(TrayCommand{"stack-toggle", ""});
       }},
  };
  side->shortcuts = [&deps, &shortcuts, &actions](const localconfig::Desktop& desktop, bool force) {
    const bool paused = deps.paused();
    (void)shortcuts.Apply(paused, actions, desktop, force);
    deps.status_changed();
    if (!paused) SyncCompositorBinds(desktop);
  };
  side->shortcuts(cfg ? cfg->desktop : localconfig::Desktop{}, false);
  // What start-up allocated and let go goes back to the system before the
  // helper settles into its idle life.
  ::malloc_trim(0);
  // The end of the helper's context quits the loop, whoever ended it.
  auto quit = deps.ctx.OnDone([loop] {
    g_idle_add(
        +[](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
  });
  g_main_loop_run(loop);
  // No cue shortcut after this, before the keys go.
  if (deps.before_keys_go) deps.before_keys_go();
  side->up.store(false);
  side->tray = nullptr;
  side->shortcuts = nullptr;
  side->keys = nullptr;
  // Every chord let go before the helper ends; the status says so.
  (void)shortcuts.Apply(true, {}, localconfig::Desktop{});
  shortcuts.Stop();
  tray->Quit();
  g_main_loop_unref(loop);
}

}  // namespace kivo::desktop

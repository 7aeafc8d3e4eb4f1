// pluginsView: what the plug-in workspace's pages, lookups and operations
// are handed by the frame for one call instead of the whole window: the
// frame's context, the workspace's own state (its page state, the shell's
// open flags, the sidebar's navigation, the picture cache), the window's
// mirror, the channels of the last snapshot it shows, and a small port of
// the window's hooks it calls.
//
// The plug-in views read the mirror throughout (the installed plug-ins,
// the catalogue, the install tasks, the loaded configuration, the busy
// flags and the worker their tasks run on), so the record keeps the
// `liveState*` itself rather than a port of each piece, as the transfer
// centre's and the account's records do.
//
// The record borrows all of it; the frame makes one per call
// (room_contexts.h), and again for each continuation a plug-in task hands
// back (`port.resume`) and for each later toast action (`port.reenter`), so
// neither keeps the window.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/config.h"

namespace kivo::desktopui {

struct pluginsView;
// What a plug-in task hands back, run on the UI thread.
using pluginsContinuation = std::function<void(const pluginsView&)>;

// Plug-in pictures by their bytes (plugin_lookup.h); none: they did not decode.
using pluginImageCache = std::unordered_map<std::string, std::shared_ptr<ui::Bitmap>>;

// The window's hooks the plug-in views call.
struct pluginsPort {
  // Puts `config` into the mirror at once and queues its save; `followUp`
  // runs on the UI thread after a save the service took. Only with a mirror.
  std::function<void(api::Json config, std::function<void()> followUp)> saveConfig;
  // Takes a configuration state the service answered into the mirror and
  // the window's drafts. Only with a mirror.
  std::function<void(const api::Json& state)> applyConfigState;
  // Runs one mutation of the service through the mirror: busy while it
  // runs, `successText` as a toast when it succeeds, the failure's toast
  // otherwise; nothing while another runs. Only with a mirror.
  std::function<void(liveOperation op, std::string successText, runtime::Duration timeout)> mutate;
  // The mirror's continuation that runs `k` with the workspace's record of
  // this window as it is then. Safe to copy to and call on a task.
  std::function<Continuation(pluginsContinuation k)> resume;
  // Runs `k` with a fresh record of this window, for a toast's action
  // that fires after the frame; the window outlives its toasts.
  std::function<void(const pluginsContinuation& k)> reenter;
  // The sidebar pick's collapse of a compact window's sidebar.
  std::function<void()> collapseSidebar;

  // The workspace shell's pieces the window supplies (workspace_hooks.h);
  // each unset when the window has none, and the shell then draws nothing
  // in its place (the display name: the plug-in's name, else its id; the
  // icon: "plugins").
  std::function<void(ui::Ui&, bool dark, const revorir::ColorTheme*)> toolbarActions, marketplaceWorkspace,
      pagesContent;
  std::function<std::string(const api::PluginInfo&)> pluginDisplay, pluginPresentationIcon;
  // The classifier's rules editor, which the settings workspace draws with
  // the window's classification state; edits `copy` and saves each change.
  std::function<void(ui::Ui&, const desktopkit::Kit&, localconfig::Config& copy, localconfig::Instance& inst)>
      classificationRules;
  // The window's announcement at the foot of a workspace sidebar.
  std::function<desktopkit::NavAnnouncement(const desktopkit::Kit&, ui::Ui&)> sidebarAnnouncement;
};

struct pluginsView {
  const frameContext& frame;
  builtinPluginSettings& pluginSettings;  // the page state; `id`: the plug-in shown
  pluginWorkspaceState& pluginWorkspace;
  desktopkit::NavState& pluginsNav;
  pluginImageCache& pluginImages;
  liveState* live = nullptr;  // none: a window without a mirror, which starts nothing
  revorir::ToastStore* toasts = nullptr;
  // The window's own language, known before the configuration loads (the
  // schema texts' choice); the frame's is the one resolved now.
  const std::string& language;
  const std::string& page;  // the workspace the window shows
  int zoomStep = 0;         // the window's zoom step (-3 to 5)
  const std::vector<externalChannel>& channels;
  const std::vector<syncChannel>& syncChannels;
  pluginsPort port;

  const std::string& tr(std::string_view text) const { return frame.tr(text); }
  const std::string& currentLanguage() const { return frame.language; }
  runtime::TimePoint now() const { return frame.now(); }
};

}  // namespace kivo::desktopui

// The plug-in marketplace's catalogue in the window: loaded once from the
// service (which fetches and caches it), reloaded when the user checks for
// updates, and the labels of its categories.
//
// The load runs on a task of its own (10 s), never through the window's
// job queue, so a busy or full queue never holds it back and it takes no
// busy state. At most one runs. A failed load keeps the catalogue shown
// before it and is retried after 2 s, the pause doubling to 60 s, so a
// stopped service sees one request per step instead of one per frame; a
// forced load (the user's check for updates) goes at once.
//
// Thread-safety: the window's UI thread; the task only asks the service
// and posts its result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/localapi/client.h"

#include "internal/runtime/clock.h"

namespace kivo::desktopui {

struct pluginsView;
struct liveState;
struct pluginInstallTask;

inline constexpr std::string_view kMarketplaceLoadToast = "marketplace-load";
inline constexpr std::string_view kMarketplaceWarningToast = "marketplace-warning";
inline constexpr runtime::Duration kMarketplaceLoadLimit = std::chrono::seconds(10);

inline constexpr std::string_view kPluginInstallToastPrefix = "plugin-install:";
inline constexpr runtime::Duration kPluginInstallLimit = std::chrono::seconds(180);
// The reads that bring the mirror up to date after an install.
inline constexpr runtime::Duration kPluginInstallReadLimit = std::chrono::seconds(5);

// Installs and updates run as tasks of their own (180 s), keyed by the
// plug-in id or, for a manual install, the repository link; one per key,
// any number side by side, none taking the mutation busy state. Each shows
// a persistent progress toast with a cancel action (the cancel ends the
// request's context, which closes its connection) until its result toast
// replaces it.
//
// Starts an install or update unless one with the same key runs.
void installMarketplacePlugin(const pluginsView& v, const std::string& displayName, const std::string& id,
                              const api::PluginInstallRequest& req);
// The update of a catalogue entry (its repository, ref, path and build
// fallback, replacing the installed plug-in).
void updateMarketplacePlugin(const pluginsView& v, const api::MarketplaceEntry& e, const std::string& displayName);
// The running task under `key`; null for none.
const pluginInstallTask* runningPluginInstall(const pluginsView& v, std::string_view key);
void cancelPluginInstall(const pluginsView& v, const std::string& key);
// One progress toast per running task, in start order; once per frame.
void syncPluginInstallToasts(const pluginsView& v);
// Merges an install's result into the installed list: all instances of
// its implementation from the fresh list (then sorted by id), else the
// installed record alone, in place or appended.
void applyPluginInstall(liveState& s, const std::optional<std::vector<api::PluginInfo>>& list,
                        const api::PluginInfo& installed);

// Uninstalling and rolling back: 15 s mutations on the window's worker
// (nothing while another one runs; the confirmation then stays open),
// each followed by a list read; their continuation closes the confirmation
// and reports under "plugin-feedback".
void uninstallExternalPlugin(const pluginsView& v, const std::string& id, const std::string& name);
void rollbackExternalPlugin(const pluginsView& v, const std::string& id, const std::string& name);

// Starts a load unless one runs, or (without `force`) a catalogue is
// already here or the retry pause after a failure has not passed.
void ensureMarketplaceLoaded(const pluginsView& v, bool force);
// Asks `ui` for a frame when a failed load's retry falls due, so a page
// left alone tries again on time and sleeps until then; nothing while a
// load runs or a catalogue shows.
void wakeForMarketplaceRetry(const pluginsView& v, ui::Ui& ui);
// The workspace's toolbar controls, drawn by the window frame in its
// toolbar slot while the plug-in workspace shows: "检查更新" (a forced
// catalogue load; busy while one runs) and the "更多" menu with the manual
// install, the execution order and the advanced settings.
void pluginsToolbarActions(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit);
// The translated label of a marketplace category ("全部" for any other).
std::string categoryLabel(const pluginsView& v, std::string_view category);

}  // namespace kivo::desktopui

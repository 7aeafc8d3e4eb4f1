// The plug-in workspace's page state and what its pages derive from the
// window's configuration on every frame: the working copy they edit, the
// restart-pending flag and a plug-in's instance record.
//
// The page state lives in the window's view state for the window's whole
// life; the derived values are recomputed each frame and never stored, so a
// page can never show a configuration older than the mirror's.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/desktop/internal/desktopui/account/account_state.h"
#include "app/desktop/internal/desktopui/plugins/plugin_guard_page.h"
#include "app/desktop/internal/desktopui/plugins/plugin_preview_page.h"
#include "app/desktop/internal/desktopui/roomkit/feed_schedule.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

struct pluginsView;
struct liveState;
// The editable settings of one installed external plug-in.
struct pluginSettingsForm;

// The WeType pairing of the shown plug-in: the six-digit code being typed,
// the last failure (a catalogue key), a request in flight, and whether the
// connection options are open. Cleared by every sidebar pick.
struct weTypePairing {
  std::string code, message;
  bool busy = false, optionsOpen = false;
};

struct builtinPluginSettings {
  // A built-in id or an installed plug-in's instance id; empty: no plug-in page.
  std::string id;
  // The automatic file-transfer threshold field (MB), the configuration
  // revision it was filled from, and its validation message (a catalogue key).
  std::string revision, threshold, thresholdError;
  std::string instanceName;  // typed for a new plug-in instance
  // The page shown while `id` is empty: "marketplace", "order", "advanced";
  // empty is the marketplace.
  std::string view;
  std::string marketQuery, marketCategory, marketSelected;
  bool marketDetailOpen = false, marketTechOpen = false;
  bool detailTechOpen = false;
  bool createInstanceOpen = false;
  bool manualOpen = false;
  std::string manualRepo, manualRef, manualPath;
  bool manualBuild = false, manualEnable = false;
  bool uninstallOpen = false;
  std::string uninstallID, uninstallName;
  bool rollbackOpen = false;
  std::string rollbackID, rollbackName, rollbackVer;
  bool mirrorCustomOpen = false;
  std::string mirrorDraft, mirrorSynced, mirrorError;
  std::shared_ptr<pluginSettingsForm> form;
  weTypePairing channelPair;
  classificationSettings classification;  // the classifier page's rules editor
  securitySettingsState security;         // the guard page's drafts
  previewSettingsState preview;           // the smart preview page's draft
  // When the next catalogue load may start after a failure: the pause is
  // 2 s, doubling to 60 s. No moment set: at once.
  feedSchedule marketRetry{std::chrono::seconds(2), std::chrono::seconds(60)};
  // The switch shown before a configuration save that turns a plug-in on
  // or off (its id and `configured`), until the save reports; a failed save
  // puts it back with the configuration.
  std::optional<std::pair<std::string, bool>> switchBeforeSave;
  // The settings pages' opener of a plug-in's settings page; unset until
  // the window wires it (the workspace then shows the plug-in's page).
  std::function<void(const std::string& id)> openPluginSettings;

  // The frame draws the marketplace itself rather than the page dispatcher.
  bool showingMarketplace() const { return id.empty() && (view.empty() || view == "marketplace"); }
};

// What the frame keeps of the plug-in workspace beside its page state
// (pluginSettings): whether the settings form or channel pairing is open
// (both dropped when the workspace or the selection changes).
struct pluginWorkspaceState {
  bool formOpen = false, channelPairing = false;
};

// Each text translated where the catalogue has a translation, joined with
// " · "; no texts give an empty string.
std::string join(const pluginsView& v, std::span<const std::string_view> texts);
std::string join(const pluginsView& v, std::span<const std::string> texts);

// The configuration the window last loaded, as the pages edit it: a copy
// owning its own instance map. Absent or undecodable, the file's defaults.
localconfig::Config pluginWorkingConfig(const liveState& s);
// A saved plug-in key (the plug-ins' switches, their settings, the Lua list
// or the order) waits for the service to restart.
bool pluginRestartPending(const liveState& s);
// The plug-in's record in `plugins.instances`; an empty one when it has
// none (enabled, following the global failure policy).
localconfig::Instance pluginInstanceRecord(const localconfig::Config& cfg, std::string_view id);
// Saves a working configuration through the mirror: shown at once, put
// back when the save fails or cannot be queued.
void savePluginConfig(const pluginsView& v, const localconfig::Config& cfg);

// Enabling and disabling an installed external plug-in. A plug-in the
// service can start while it runs is started or stopped at once; anything
// else is a configuration change, saved whole through the mirror.

// The configuration edit of a switch: the id leaves `plugins.lua` and
// `plugins.order` (every occurrence), its instance record's `enabled` is
// cleared (on) or set false (off), and switching on appends it to the order.
void pluginEnabledEdit(localconfig::Config& cfg, std::string_view id, bool on);
// Does nothing while a mutation runs.
void setExternalPluginEnabled(const pluginsView& v, const std::string& id, bool on, localconfig::Config cfg);
// POST /v1/plugins/{id}/start or /stop as a 15 s mutation; a failure shows
// a "plugin-feedback" toast, a success takes the reply into the list.
void startExternalPlugin(const pluginsView& v, const std::string& id);
void stopExternalPlugin(const pluginsView& v, const std::string& id);
// Once per frame: after a failed switch save, the switch shows the
// configuration's state again.
void settlePluginSwitch(const pluginsView& v);

inline constexpr std::string_view kPluginFeedbackToast = "plugin-feedback";
inline constexpr std::string_view kPluginUnsavedToast = "plugin-unsaved";

// Whether the configuration runs the plug-in: its instance record's
// `enabled` when set, else on.
bool pluginEnabled(const localconfig::Config& cfg, std::string_view id);

// The page the workspace shows for its state, decided once per frame. An
// id that is neither built in nor installed (a plug-in just removed) sends
// the page back to the marketplace and drops the settings form.
enum class pluginPage { kMarketplace, kOrder, kAdvanced, kBuiltin, kExternal };
pluginPage resolvePluginPage(const pluginsView& v);

// The sidebar's selection as the frame shows it: the plug-in's id, else
// "order", "advanced" or "marketplace".
std::string pluginsNav(const builtinPluginSettings& s);
// The user picked a sidebar item: the page follows, the page-local state
// (form, instance name, technical and inspector sections) starts afresh
// and the unsaved-settings toast goes; the marketplace asks for its
// catalogue.
void selectPluginsNav(const pluginsView& v, const std::string& item);

// The built-in pages' switch and failure policy, saved whole with the
// working configuration; dropped while a mutation runs. `onError` is
// "inherit" (stored empty: the instance follows `plugins.on_error`),
// "continue" or "block_sync".
void setBuiltinPluginEnabled(const pluginsView& v, const std::string& id, bool on, localconfig::Config cfg);
void setPluginOnError(const pluginsView& v, const std::string& id, std::string_view onError, localconfig::Config cfg);

}  // namespace kivo::desktopui

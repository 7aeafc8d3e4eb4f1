// viewState: the main window's view state, and the records of the
// neighbouring screens that the live mirror reads or sets.
//
// The main window frame, the history workspace, the list views, the audit,
// account and settings pages own these records in full; here each holds
// only the fields the mirror touches, so the mirror can be built and tested
// before those screens exist.
// Thread-safety: the window's UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/desktop/internal/desktopkit/delivery.h"
#include "app/desktop/internal/desktopkit/list_common.h"
#include "app/desktop/internal/desktopkit/list_item.h"
#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/desktopui/account/account_state.h"
#include "app/desktop/internal/desktopui/account/cloud_usage.h"
#include "app/desktop/internal/desktopui/audit/audit.h"
#include "app/desktop/internal/desktopui/devices/devices.h"
#include "app/desktop/internal/desktopui/devices/pairing_qr.h"
#include "app/desktop/internal/desktopui/history/history_state.h"
#include "app/desktop/internal/desktopui/history/search_model.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_actions.h"
#include "app/desktop/internal/desktopui/mirror/live_devices.h"
#include "app/desktop/internal/desktopui/mirror/live_search.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_state.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/desktopui/settings/settings_about_state.h"
#include "app/desktop/internal/desktopui/settings/settings_state.h"
#include "app/desktop/internal/desktopui/sidebar_announcement.h"
#include "app/desktop/internal/desktopui/transfers/transfer_center.h"
#include "app/desktop/internal/desktopui/workspace_hooks.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"
#include "app/desktop/revorir/toast.h"
#include "internal/base/error.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

// The list view's state record is the widget kit's (ListState): the mirror
// reads its visible range and sets its scroll requests after a new result.
using ListState = desktopkit::ListState;

struct viewState {
  std::string language;                         // known before the live configuration loads
  std::vector<std::string> preferredLanguages;  // the system's, most preferred first
  liveState* live = nullptr;
  revorir::ToastStore* toasts = nullptr;
  // The window's copy hook; unset, copies go to the system clipboard.
  std::function<Status(const std::string&)> copyText;
  // The text this frame puts on the system clipboard: the window's frame
  // (Desktop::View) hands it to the toolkit after the root view.
  std::optional<std::string> clipboardWrite;
  bool clipboardWriteSecret = false;  // offered with the password managers' mark

  std::string page = "history";
  std::string theme = "system";
  std::string layout = "list";
  std::string nav = "all";          // navigation value; "pinned" for favourites
  std::string settings = "general";  // settings navigation value
  std::string deviceList = "local";
  double gridSize = 0.4;
  std::string kind;       // type key or label
  std::string source;     // "all", "local", "external", "migration" or a device id
  std::string tag;        // tag ids joined by U+001F, or "all"
  std::string timeRange;  // time key
  std::string query;      // search text
  std::vector<historyTag> tags;
  historySearchState search;
  std::optional<HistorySearchQuery> queryOverride;
  std::vector<entry> entries;
  std::string selected;
  bool quickLook = false, detailOpen = false, inspector = false;
  ListState list;
  std::string notice;
  std::string deviceTask;  // "invite", "wait", ...
  std::string inviteMode;  // "code" or "ticket"
  std::string deviceTaskForID;  // the device the open device task is about
  // What the devices and settings screens draw of the last snapshot.
  std::vector<device> devices;  // "local" first
  std::string deviceName;       // the device name draft
  std::vector<externalChannel> channels;
  std::vector<pendingDevice> pending;
  std::vector<deviceCandidate> candidates;
  std::vector<syncChannel> syncChannels;
  bool restartPending = false;
  std::string relayURL, relayURLSynced, relayURLError;  // the relay draft, what it last followed, its error
  auditWorkspaceState audit;  // the audit workspace's part the mirror reads and sets (audit.h)
  cloudAccountState cloud;
  diagnosticsState diagnostics;
  relaySettingsState relay;
  externalAPISettingsState extAPI;  // the external API page (account_state.h)
  aboutState about;                 // the About page (settings_about_state.h)
  // The action dock shows its copy button as done for this entry until then.
  std::string dockCopiedID;
  runtime::TimePoint dockCopiedUntil{};
  std::string inviteCode;  // the code the invitation shows
  // Plug-in actions: the result dialog and the frame's services they use.
  actionResultState actionResult;
  actionServices actionHost;
  // What the user closed of the state-driven toasts (toasts.h), each the
  // value the toast showed; empty when nothing is suppressed.
  std::string dismissedApply, dismissedCfgErr, dismissedRestart, dismissedPending, dismissedServiceDown;
  // Whether this window was built with the system's window frame; unset
  // when the host did not say.
  std::optional<bool> windowFrame;
  // The plug-in workspace's page state (its `id`: the plug-in shown, empty: none).
  builtinPluginSettings pluginSettings;
  // Plug-in pictures by their bytes (plugin_lookup.h); none: they did not decode.
  std::unordered_map<std::string, std::shared_ptr<ui::Bitmap>> pluginImages;

  // The main window frame (view.h, activity_rail.h): the workspace left
  // for settings, the zoom step (-3 to 5, scale 1 + step/10), the
  // breakpoints and the sidebar's collapsed flag, the overlays' open flags,
  // the one pending confirmation, and the resets of a workspace switch.
  std::string prevWorkspace;
  int zoomStep = 0;
  bool compact = false, ultraNarrow = false, sidebarHidden = false;
  bool tagsOpen = false, filterOpen = false, narrowSearchOpen = false;
  bool historySendMenu = false, historyActionsMenu = false, dockPickerOpen = false;
  // The confirmation: a non-empty title opens the dialog; confirmID says
  // what is confirmed (view.h), confirmEntries the history ids to delete.
  std::string confirm, confirmDesc, confirmLabel, confirmID;
  std::vector<std::string> confirmEntries;
  tagEditorState tagEditor;
  tagManagerState tagManager;
  pluginWorkspaceState pluginWorkspace;
  desktopkit::NavState pluginsNav;
  announcementState announcement;
  // Host hooks the session sets after construction; empty: the host has
  // none (no controls, no decoration, a light scheme for "system", no quit).
  std::function<void(ui::Ui&)> toolbarLeading, toolbarTrailing;
  float hostLeadingW = 0, hostTrailingW = 0;
  std::function<void(ui::Ui&, int root, bool dark, float scale)> decorateRoot;
  std::function<float()> windowCornerRadius;
  std::function<bool()> systemDark;  // the operating system's colour scheme
  std::function<void()> quit;        // the application's quit
  // The Quick Panel shortcut's status; a non-empty second text is a warning.
  std::function<std::pair<std::string, std::string>()> quickShortcutStatus;
  // Told the number of pending device requests whenever it changes.
  std::function<void(int64_t)> pendingCountChanged;
  int64_t lastPendingCount = 0;
  // The save dialog of exports (title, suggested name, MIME type → path,
  // "" when cancelled); called on the worker, set before the first frame.
  std::function<Result<std::string>(const std::string&, const std::string&, const std::string&)> saveExportFile;
  std::string appVersion;  // the program's version, asked for by the announcements feed
  // The workspaces and neighbouring screens the frame dispatches to.
  mainWindowHooks hooks;

  // The devices actions' state (live_devices.h); its renaming and
  // deviceDetailOpen are the devices workspace's rename and narrow detail.
  deviceActionsState deviceActions;
  // The transfer centre's popover and filter, and the retry it offers
  // (transfer_center.h).
  transferCenterState transfers;
  // The devices workspace's own fields and the frame's hooks (devices.h).
  devicesWorkspaceState devicesUI;

  historyWorkspaceState history;  // the history workspace's own (history_state.h)

  auditTrailState auditTrail;  // the audit workspace (audit.h); the mirror's part is `audit`

  std::string currentLanguage() const;
  // What this window hands a workspace's views for one call: the language
  // resolved now, the toasts and the mirror's clock (room_contexts.h).
  frameContext context() const;
  // Allocates nothing for a text seen before (the catalogue keeps it).
  const std::string& tr(std::string_view text) const;
  // Puts `cfg` into the mirror at once and queues its save; when the save
  // cannot be queued the previous configuration comes back at once.
  void saveLiveConfigTOMLThen(bool clearRelayAccessKey, std::function<void()> followUp, desktopui::Config cfg);
  // The interface-language row of the settings page.
  void languageRow(ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);
  // Selects the history entry `id` (empty: none) in the view and its list.
  void selectEntry(const std::string& id);
  // The copy action of the preview cards (and of the audit and API
  // settings): `text` through copyText, else to the system clipboard, then
  // the success toast `message` (already translated; none when empty). A
  // failing hook shows "复制失败" instead. An empty text does nothing.
  void copyPreviewText(const std::string& text, const std::string& message);
  // A secret (an access token): always through the window's own clipboard
  // write with the password managers' mark, never through `copyText`,
  // which cannot carry it, so the history does not keep it.
  void copySecretText(const std::string& text, const std::string& message);
  std::string tagLabel(const std::string& id) const;
  // The same for a tag already found (no search of the tag list).
  std::string tagLabel(const historyTag& t) const;
  // The display name of a history source: the origin label of "local" and
  // "migration", the catalogue's label, "外部来源" for "external", a known
  // device's name, else "已移除设备" (translated).
  std::string sourceName(std::string_view source) const;

  // The search model's operations on the view (history_contexts.cc).
  // The translated "本机" and "从旧版导入" for "local" and "migration", else
  // `fallback`.
  std::string historyOriginLabel(std::string_view source, std::string_view fallback) const;
  // The label a suggestion shows.
  std::string searchCandidateLabel(const searchCandidate& c) const;
  // The candidates of `field` (the tag field also offers the favourite)
  // matching `typed`, best first, equal ranks in catalogue order.
  std::vector<rankedCandidate> searchCandidates(std::string_view field, std::string_view typed) const;
  // Sets one condition; a tag or the favourite with a value toggles, an
  // empty value clears. A tag leaves a tag view of the sidebar, a source a
  // device view.
  void setSearchCondition(std::string_view field, std::string_view value);
  // One for each active condition, each tag counted.
  int activeFilterCount() const;
  // A copy of what the search is built from.
  searchConditions searchConditionsNow() const;
  settingsPagesState settingsPages;  // the settings workspace (settings_state.h)
};

// The filter query of the view (kind, source, tag, time range) as the
// history listing takes it; time ranges from `now` in local time.
api::HistoryQuery liveQuery(const viewState& v, runtime::TimePoint now);
// The window's search: the override when set, else built from the filters,
// the navigation and the search text.
HistorySearchQuery historySearchQuery(const viewState& v, runtime::TimePoint now);
// What the search field may suggest, in order: the five types, the
// favourite, the catalogue's tags, sources and extensions, the known tags
// the catalogue did not list, the nine time ranges.
std::vector<searchCandidate> liveSearchValues(const viewState& v);
// The same candidates as views, valid during the call, without copies.
void visitSearchValues(const viewState& v, const std::function<void(const searchCandidateView&)>& visit);
// The search field's words taken again at the selection `start`..`end`
// (historySearchState::change), as the mirror does when its catalogue
// changed.
void historySearchChange(viewState& v, int start, int end);
// Selects the entry when it is loaded, opens its detail and inspector and
// scrolls it into view; otherwise remembers it for the mirror's next load
// and makes that load come at once. Nothing for an empty id.
void focusHistoryItem(liveState& s, viewState& v, const std::string& id);

// The plug-in workspace's entries that other workspaces and the frame
// reach with the whole window; each hands the workspace only its own
// record (room_contexts.cc).
std::shared_ptr<ui::Bitmap> syncPluginImage(viewState& v, std::string_view id);
std::string syncPluginName(viewState& v, std::string_view id);
void syncPluginUnsavedToast(viewState& v);

// The cloud account's entries that the settings pages and the mirror reach
// with the whole window; each hands the account only its own parts
// (room_contexts.cc).
relayUsageFigures relayUsageMetrics(const viewState& v, runtime::TimePoint now);
void ensureCloudUsageLoaded(viewState& v, const localconfig::Config& cfg);
std::optional<runtime::TimePoint> cloudWakeDue(const viewState& v, runtime::TimePoint now);

// The earliest moment the window must draw again, from the mirror's
// deadlines and its workspaces' (the cloud account, the audit, the
// devices' invite code, the diagnostics and shortcut reads); none when
// nothing is due. wakeDueCause names the deadline that set it
// (room_contexts.cc).
std::optional<runtime::TimePoint> wakeDueMoment(const liveState& s, const viewState& v, runtime::TimePoint now);
std::optional<wakeDue> wakeDueCause(const liveState& s, const viewState& v, runtime::TimePoint now);

// The delivery section of a history item (devices/delivery_section.h) as
// the history detail reaches it with the whole window; each hands the
// section only the transfer centre's record and the selection
// (room_contexts.cc).
desktopkit::DeliveryCardProps deliveryCardProps(viewState& v, const entry& e, bool drawer,
                                                std::optional<api::Operation>* shown);
void renderDeliverySection(viewState& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, const entry& e,
                           bool drawer);

// The history workspace's entries the frame, the mirror and the
// neighbouring screens reach with the whole window; each hands the
// workspace its record of the window (room_contexts.h, history_contexts.cc).
// historyRowsOf is the record the history loaders write (history_window.h):
// the window's rows, selection and panes, its search and its page.
historyRows historyRowsOf(viewState& v);
void projectTags(viewState& v, const std::vector<std::string>& names);
void tagSheet(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);
void detailTags(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors, const entry& e);
void toggleFavorites(viewState& v, const std::vector<std::string>& ids);
void togglePin(viewState& v);
struct historyTotal;
struct historyRelaxation;
struct emptyConstraintChip;
bool hasActiveSearchOrFilter(const viewState& v);
bool isSearchUnavailableState(const viewState& v);
std::string historyHeadingTitle(const viewState& v);
historyTotal totalHistoryCount(const viewState& v);
std::vector<HistorySearchQuery> searchRelaxationQueries(const viewState& v);
std::vector<historyRelaxation> activeRelaxations(viewState& v);
std::vector<emptyConstraintChip> activeConstraintChips(viewState& v);
std::vector<HistorySearchQuery> filterPopoverProspectiveQueries(const viewState& v, runtime::TimePoint now);
void filterPopover(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors,
                   const std::vector<desktopkit::SearchFieldToken>& chips);
void trySampleCopy(viewState& v);
// The window's opening of a link (action_result.h) through its link hook.
Status openExternalURL(const viewState& v, std::string_view text);
void actionResultDialog(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);
// The workspace and its sidebar, the selected entry, the send of any item
// (the transfer centre's retry, the audit inspector's resend), the list,
// its all-items count and one row (history_workspace.h, history_actions.h,
// history.h).
void startHistorySend(viewState& v, const std::string& historyID, const std::string& target,
                      const std::string& retryItem, const api::Operation& prior);
void historyList(ui::Ui& ui, const desktopkit::Kit& kit, viewState& v, const std::vector<entry>& rows);
std::string historyCountLabel(const viewState& v);
desktopkit::ItemListItem historyListItem(viewState& v, const entry& e);
struct historyWorkspaceResult;
historyWorkspaceResult historyWorkspace(ui::Ui& ui, viewState& v, bool dark, const desktopkit::ColorTheme* theme,
                                        const desktopkit::Builder& hostLeading,
                                        const desktopkit::Builder& hostTrailing);
void historySidebar(ui::Ui& ui, viewState& v, bool dark, const desktopkit::ColorTheme* theme);
const entry* selectedHistoryEntry(const viewState& v);
// The search field of the toolbar (history_search.h).
void historySearch(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors,
                   const desktopkit::ToolbarMetrics& metrics);

}  // namespace kivo::desktopui

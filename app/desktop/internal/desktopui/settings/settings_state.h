// settingsPagesState: what the settings workspace keeps between frames, one
// per main window (the window's `settingsPages`). The selected section itself
// is the window's `settings`, which other parts of the window write to open a
// section; the sidebar's NavState follows it each frame.
//
// The hooks are installed by the window frame and the GUI session; an
// unset hook leaves its feature out or its control disabled.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopui/settings/settings_wayland_state.h"
#include "internal/base/error.h"
#include "internal/desktopkeys/desktopkeys.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

struct stackModePreviewPair;  // settings_stack_preview.h

// The shortcut page's recording popover; the zero value is closed.
struct shortcutEditorState {
  std::string id;     // the action being recorded; empty: closed
  std::string value;  // "", one chord, or two chords joined by a space
  std::string error;  // shown in the popover
  int index = -1;     // the binding replaced; -1 adds one
  bool confirm = false;
};

// The one error by which a desktop hook says the platform cannot do an
// action; pages tell it from other failures by identity.
inline constexpr ErrorKind kUnsupportedOperation{"operation unsupported on this platform"};

// The notifications page: the session's hooks and the permission status
// they last reported. The session replaces the whole record when it
// installs hooks (with `generation` one higher); an outcome computed for
// another generation is dropped.
struct notificationSettingsState {
  std::function<Result<std::string>(const runtime::Context&)> read;
  std::function<Status(const runtime::Context&)> open;
  std::function<Status(const runtime::Context&)> sendTest;
  std::string status;  // "granted", "denied", "unknown", "supported", "unsupported", "not_determined", ""
  bool loaded = false, loading = false, opening = false, testing = false;
  uint64_t generation = 0;
  bool scheduleNextRead = false;
  runtime::TimePoint nextRead{};      // zero: at once
  runtime::TimePoint firstReadAt{};   // set once
  runtime::TimePoint manualReadAt{};  // the refresh click the running read serves
  runtime::TimePoint openingAt{}, testingAt{};
};

// The quick panel page's system permission group (settings_permissions.h).
struct shortcutSettingsState {
  // The session's hooks: the status read and the opening of the system
  // settings; unset read: "unsupported", unset open: the button is disabled. The session replaces the record with
  // `generation` one higher; an outcome of another generation is dropped.
  std::function<Result<std::string>(const runtime::Context&)> read;
  std::function<Status(const runtime::Context&)> open;
  std::string status;  // the shortcut permission status ("denied" warns)
  std::string err, actionErr, notice;  // source texts of the last toasts
  bool loaded = false, loading = false, opening = false;
  uint64_t generation = 0;
  runtime::TimePoint nextRead{};
};

// The storage page: the received-file cache figures, the data-folder hook
// and the clear-all run.
struct storageSettingsState {
  bool requested = false, loaded = false, loading = false;
  int64_t storedBytes = 0, reservedBytes = 0;
  int fileCount = 0, heldCount = 0;
  std::string message;  // the last usage-read failure (source text); empty after a success
  // Opens the data folder; the session installs it. Unset: the button is disabled.
  std::function<Status()> openDirectory;
  bool opening = false;
  std::string openMessage;
  bool clearing = false;  // a clear-all-history run is under way
  int64_t clearDeleted = 0, clearListed = 0;  // its progress
  runtime::CancelFunc clearCancel;            // ends it
};

// The diagnostics page's loaded, busy, next-read and expiry flags: the
// window keeps them as its `diagnostics`, which the mirror's wake
// scheduling reads.
struct diagnosticsState {
  bool loaded = false, busy = false;
  runtime::TimePoint nextRead{};
  int64_t localLevelExpiresMs = 0, remoteLevelExpiresMs = 0;
};

// The diagnostics page's records and hooks; its loaded, busy, next-read
// and expiry flags are the window's `diagnostics`, which the mirror's wake
// scheduling reads.
struct diagnosticsPageState {
  api::Json levels = api::Json::object();     // the service's log levels ("local", "remote")
  api::Json telemetry = api::Json::object();  // the service's telemetry state
  std::string err, notice;
  // The session's hooks: write the diagnostics archive (an empty path: the
  // user cancelled), open the logs folder. Unset: their buttons are disabled.
  std::function<Result<std::string>(const runtime::Context&)> exportLogs;
  std::function<Status(const runtime::Context&)> openLogs;
};

// The command-line install group: the session's installer hooks (read,
// install, remove) and what they last reported. A result names a status
// problem ("conflict" with the conflicting command's path, "restricted"
// with the package format, "missing-pair") when the installation cannot be
// made as things stand; `err` is then that problem, not a failure.
struct cliInstallStatus {
  std::string bin;  // the user bin directory
  bool installed = false, complete = false;
};
struct cliInstallResult {
  cliInstallStatus status;
  Status err;
  std::string problem, detail;
};
struct cliInstallState {
  using Hook = std::function<cliInstallResult(const runtime::Context&)>;
  Hook read, install, remove;
  cliInstallStatus status;
  Status err;
  std::string problem, detail;
  bool writeFailed = false, loaded = false, loading = false, mutating = false;
  bool known = false;  // a read or an operation has reported the installation
  std::string mutatingKind;
  bool copiedFallback = false;
  uint64_t generation = 0;
  runtime::TimePoint firstReadAt{}, manualReadAt{}, mutatingAt{};
  // The directory of the running program, where its kivo lives; the
  // session sets it with the hooks.
  std::string programDir;
};

// The lightweight-mode close notice (lightweight_close.h). The session sets
// `dismissed` from the setup state and installs `onConfirm`, which records
// the choice and closes the window.
struct lightweightCloseState {
  bool open = false;
  bool dontAskAgain = false;
  bool dismissed = false;
  std::function<void(bool dontAskAgain)> onConfirm;
};

// The backup group of the storage page (settings_backup.h): its file
// actions, the import preview on screen and the confirmation. The session
// installs the two hooks (they run on a task, never on the UI thread): the
// export writes the bytes to a new file the user picks and gives its path
// ("" when cancelled); the read gives the bytes of a file the user picks
// ("" when cancelled). Unset: the button is disabled.
struct backupChange {
  std::string key, before, after;  // the values as JSON text
};
struct backupPreview {
  localconfig::Config config;  // the configuration the import would save
  std::string revision;        // the revision it was computed against
  std::vector<backupChange> changes;  // sorted by key
};
struct backupSettingsState {
  bool busy = false, confirmOpen = false, scopeOpen = false;
  std::shared_ptr<const backupPreview> preview;
  std::string err, notice;  // source texts of the last toasts
  std::function<Result<std::string>(const runtime::Context&, std::string_view bytes)> exportBackup;
  std::function<Result<std::string>(const runtime::Context&)> read;
};

// The relay group of the sync page (settings_relay.h): the access-key
// editor (the key is write-only: the draft is emptied on every entry to
// and exit from edit mode) and the cloud account the official relay needs.
// The account settings install the account hooks; unset, the group offers
// no sign-in and never enables the official relay by itself.
struct relayAccountView {
  bool signedIn = false, reauthRequired = false, activeCredential = false;
  bool busy = false, showBusy = false;
  std::string user, busyLabel, err;  // user: the display label
};
struct relayGroupState {
  bool editingKey = false;
  std::string accessKeyDraft, accessKeyErr;  // the error already translated
  std::function<relayAccountView()> account;
  // Sign-in (provision: set up the relay after it), provisioning and
  // sign-out, with the page's configuration copy.
  std::function<void(const localconfig::Config&, bool provision)> startCloudLogin;
  std::function<void(const localconfig::Config&)> provisionCloudRelay, startCloudLogout;
  // A new relay address: the account's figures are read afresh.
  std::function<void()> resetCloudUsage;
};

// A confirmation the window's dialog asks for (source texts; the dialog
// translates them). Accepting it runs the action named by `id`.
struct settingsConfirmRequest {
  std::string id;
  std::string title, description, label;
};

struct settingsPagesState {
  desktopkit::NavState nav;

  // The open recording of the shortcut page; the main window binds no
  // keyboard commands while it is open on the settings page.
  shortcutEditorState shortcutEditor;
  void shortcutEditorClose() { shortcutEditor = {}; }
  // The pending first stroke of the main window's two-stroke bindings.
  desktopkeys::shortcutSequence keyboardSequence;
  // The page the settings toggle (the "nav.settings" command) goes back
  // to: the one it last opened settings from; empty: history.
  std::string shortcutReturnPage;
  // The compositor-shortcut sheet of the quick panel page.
  bool waylandSheetOpen = false;
  waylandShortcutUIState wayland;
  // The Floating Stack chooser's two players, made on its first drawing.
  std::shared_ptr<stackModePreviewPair> stackPreview;

  // The window's sidebar announcement card, drawn at the foot of the
  // settings sidebar; unset: none.
  std::function<desktopkit::NavAnnouncement()> sidebarAnnouncement;
  // Asks the helper to register the global shortcuts again, and to open
  // the Quick Panel; unset: the retry does nothing, the preview is disabled.
  std::function<void()> retryQuickShortcut;
  std::function<void()> openQuickPanel;

  // Folds the workspace sidebar away when the window is in its compact
  // layout; the frame installs it (it owns the layout flags). Called after
  // the user picks a section.
  std::function<void()> foldSidebarIfCompact;

  // Opens the main window's confirmation dialog; the frame installs it.
  // Unset: the actions that need a confirmation are disabled.
  std::function<void(const settingsConfirmRequest&)> requestConfirm;
  notificationSettingsState notifications;
  storageSettingsState storage;
  diagnosticsPageState diagnostics;
  cliInstallState cli;
  lightweightCloseState lightweightClose;
  backupSettingsState backup;
  relayGroupState relay;

  // The shortcut permission status of the quick panel page ("denied"
  // warns on its sidebar entry), and its group's hooks and last outcome.
  std::string shortcutPermissionStatus;
  shortcutSettingsState shortcutPermission;
  // The cloud account needs a new sign-in (warns on its section).
  bool cloudReauthRequired = false;
};

}  // namespace kivo::desktopui

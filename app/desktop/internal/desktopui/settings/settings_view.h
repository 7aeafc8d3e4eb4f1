// settingsView: what the settings workspace's views are handed by the frame
// for one call instead of the whole window: the frame's context (language,
// toasts, clock), the workspace's own state, and its port to the window's
// mirror (the configuration it shows and saves, the tasks its platform
// hooks run on), and the window's hooks it calls. The record borrows all
// four; the frame makes one per call into the workspace (room_contexts.h).
//
// It converts to the frame context, so a function that only translates
// takes a `const frameContext&` and is called with either.
// Thread-safety: the window's UI thread; a task's body runs on a task of
// the mirror and must touch only what it captured.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/desktopui/roomkit/host_hooks.h"
#include "app/desktop/internal/desktopui/settings/settings_state.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"
#include "app/desktop/revorir/toast.h"
#include "internal/localapi/client.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

struct settingsView;
struct settingsFrame;               // settings_page.h
struct externalAPISettingsState;  // account/account_state.h
struct classificationSettings;    // account/account_state.h
struct aboutState;                // settings_about_state.h
struct relaySettingsState;        // account/account_state.h
struct cloudAccountState;         // account/account_state.h
struct device;                    // mirror/live_snapshot.h
struct historyTag;                // history/history_state.h

// What a task hands back to the UI thread: applied at the start of a later
// frame to the settings view of the window the task was started from.
using settingsContinuation = std::function<void(settingsView&)>;
// A task's body: given the window's context (it ends when the window
// closes) and the mirror's clock.
using settingsTask = std::function<settingsContinuation(const runtime::Context& window, runtime::Clock& clock)>;
// A job of the mirror's queue: given the job's context, on the mirror's
// worker.
using settingsJob = std::function<settingsContinuation(const runtime::Context& ctx)>;

// The settings workspace's port to the window's mirror. Without a mirror
// it is empty; without a started one it has no tasks (it is false) but
// still holds and saves the configuration.
struct settingsMirror {
  // Runs `task` on a task of its own, not on the mirror's queue: a platform
  // hook may block for its whole deadline. Its continuation is dropped
  // when the window closed first.
  std::function<void(settingsTask task)> spawn;
  // Queues `job` on the mirror's worker under `limit`; false when the
  // queue refused it (the mirror ended, or too many jobs wait).
  std::function<bool(settingsJob job, runtime::Duration limit)> enqueueWithin;
  // Hands `k` to the UI thread at once unless the mirror's result queue is
  // full, and asks for a frame when it took it; any thread, never waits.
  std::function<void(settingsContinuation k)> tryPost;
  // A context of its own under the window's (it ends with the window at
  // the latest), and the function that ends it first.
  std::function<std::pair<runtime::Context, runtime::CancelFunc>()> cancellable;
  // True once the window is closing: nothing new should start.
  std::function<bool()> closing;
  // Asks the window for a frame soon.
  std::function<void()> wake;
  // The configuration state the mirror last read, as the service sent it
  // (a JSON null before the first read; no pointer without a mirror).
  const api::Json* configState = nullptr;
  // True once the mirror applied its first read of the service.
  bool loaded = false;
  // True while one of the mirror's mutations runs, and once it has run
  // long enough for the busy indicator to show.
  std::function<bool()> busy, showBusy;
  // Sets the window's message line (a source text).
  std::function<void(std::string text)> setMessage;
  // Has the history read again at the mirror's next refresh.
  std::function<void()> invalidateHistory;
  // The service's client; none without a started mirror.
  api::Client* client = nullptr;
  // Puts `config` (the configuration record) into the mirror at once and
  // saves it (saveLiveConfigTOMLThen of mirror/live_mutations.h).
  std::function<void(api::Json config)> saveConfig;
  // The same, then `then` on the UI thread once it is saved (never after
  // a failed or refused save).
  std::function<void(api::Json config, settingsContinuation then)> saveConfigThen;
  // The same, with the relay's stored access key removed from the file.
  std::function<void(api::Json config)> saveConfigClearingRelayKey;
  // The same with the relay's access key, which never enters the mirror
  // (saveLiveConfigWithRelayKey of mirror/live_mutations.h).
  std::function<void(std::string accessKey, api::Json config)> saveConfigWithRelayKey;

  explicit operator bool() const { return static_cast<bool>(spawn); }
};

// The window's hooks the settings views call; unset in a bare window.
struct settingsHost {
  // Puts `text` on the clipboard the window uses, with no toast.
  std::function<void(std::string text)> writeClipboard;
  // The window's copy of a text, and of a secret (offered with the
  // password managers' mark), each with its toast.
  copyToClipboard copy, copySecret;
  // The window's opening of a web link.
  openWebLink openLink;
  // The external API page's record, which the window keeps beside the
  // account's (account_state.h); the frame always sets it.
  externalAPISettingsState* externalAPI = nullptr;
  // The classifier rules editor's record, kept with the plug-in pages'
  // (account_state.h); the frame always sets it.
  classificationSettings* classification = nullptr;
  // The About page's record (the window keeps it as its `about`, where the
  // session installs its update hooks); the frame always sets it.
  aboutState* about = nullptr;
  // The diagnostics page's flags (settings_state.h) the window keeps; the
  // frame always sets it.
  diagnosticsState* diagnostics = nullptr;
  // The display name of a history tag by its id (the window's tag list).
  std::function<std::string(const std::string& id)> tagLabel;

  // The window's selected section (its `settings`; other parts of the
  // window open a section by writing it), and the general page's device
  // name draft; the frame always sets both.
  std::string* section = nullptr;
  std::string* deviceName = nullptr;
  // Whether this window was built with the system's window frame; unset
  // when the host did not say.
  std::optional<bool> windowFrame;
  // What the snapshot holds of the devices ("local" first) and the
  // history's tags; the frame always sets both.
  const std::vector<device>* devices = nullptr;
  const std::vector<historyTag>* tags = nullptr;
  // The relay page's record and the cloud account's (account_state.h),
  // and the start of the account's usage read the relay's quota rows show
  // (for the configuration `cfg`); the frame always sets them.
  relaySettingsState* relay = nullptr;
  const cloudAccountState* cloud = nullptr;
  std::function<void(const localconfig::Config& cfg)> ensureCloudUsage;
  // The interface-language row, which applies and saves the language itself.
  std::function<void(ui::Ui& ui, bool dark, const revorir::ColorTheme* colors)> languageRow;
  // The Quick Panel shortcut's status; a non-empty second text is a
  // warning. Unset: the page shows none.
  std::function<std::pair<std::string, std::string>()> quickShortcutStatus;
  // The cloud page, drawn by the account workspace into the page's frame
  // (its working copy included); unset: the page shows as unavailable.
  std::function<void(settingsFrame& f)> cloudPage;
  // The window's announcement card in the sidebar; unset: none.
  std::function<desktopkit::NavAnnouncement(const desktopkit::Kit& kit, ui::Ui& ui)> sidebarAnnouncement;

  // The GUI session's hooks the pages offer (liveState's); each unset when
  // the session did not bind it. Whether background clipboard watching is
  // unavailable here; the migration wizard's opening; the launch-at-login
  // registration as last heard (enabled, error text) and a new attempt.
  std::function<bool()> clipboardUnavailable;
  std::function<void()> openMigration;
  std::function<std::pair<bool, std::string>()> loginStatus;
  std::function<void()> retryLogin;
  // The window's request to stop the service and quit (single-flight;
  // unset without the session's hook), and whether one is under way.
  std::function<void()> stopServiceAndQuit;
  bool stoppingService = false;
};

struct settingsView {
  const frameContext& frame;
  settingsPagesState& state;
  const settingsMirror& mirror;
  const settingsHost& host;

  const std::string& tr(std::string_view text) const { return frame.tr(text); }
  runtime::TimePoint now() const { return frame.now(); }
  operator const frameContext&() const { return frame; }  // NOLINT(google-explicit-constructor)
};

// Shows a toast of `status` ("success", "warning", ...) titled `title`
// (already translated; none when empty) in the window's toasts.
inline void settingsToast(const frameContext& f, std::string_view status, std::string_view title,
                          revorir::ToastOptions o = {}) {
  if (!f.toasts || title.empty()) return;
  o.Status = std::string(status);
  f.toasts->Show(title, std::move(o));
}

}  // namespace kivo::desktopui

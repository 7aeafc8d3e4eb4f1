// Coordinator: the helper's one Floating Stack session. The user gathers
// clipboard history items into a queue (picked in the Quick Panel, or
// collected from new copies) and pastes them one after another. The
// coordinator holds the session's mode, its entries in order, the current
// position, the last event and the last paste error; every new history
// item the service announces while a session runs is appended (at most
// `capacity`, 50 by default; a repeat of the last entry is ignored). What
// the stack itself writes to the clipboard comes back as a history event:
// those are recognised for 5 s by id and by content fingerprint and never
// queued again.
//
// Every visible change is reported through `on_state_change` (the helper
// shows the overlay from it and keeps the Action Cue away while a session
// runs). Pasting and the session shortcuts hook in through
// `queue_shortcuts` and MarkSelfWrite.
//
// Threads: any thread may call; one mutex guards the session and is never
// held while loading an entry or calling back. Run is the single consumer
// of the history ids, so items are appended in the order of their events.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/quickpanel/controller.h"
#include "app/desktop/internal/quickpanel/platform.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/localapi/records_history.h"
#include "internal/localapi/records_service.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::api {
class Client;
}

namespace kivo::stackhelper {

inline constexpr std::string_view kModeMultiSelect = "multi_select";
inline constexpr std::string_view kModeEmptyCollect = "empty_collect";

struct Entry {
  std::string HistoryID, Kind, Title;
  int64_t TotalBytes = 0;
  std::string Fingerprint;  // never serialised
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct StartRequest {
  std::string Mode;
  std::vector<std::string> HistoryIDs;
};
// An absent payload starts an empty session; a payload of another shape is
// the decoder's error.
Result<StartRequest> StartRequestFromPayload(const nlohmann::json& payload);

struct Snapshot {
  bool Active = false;
  std::string Mode;
  std::string DisplayModePref;
  std::vector<Entry> Items;
  int Index = 0;
  int Capacity = 0;
  bool Full = false;
  bool ShortcutsActive = false;
  bool PasteInterceptActive = false;
  std::string LastEvent;
  std::string Error;
};
nlohmann::ordered_json ToJson(const Snapshot& s);
// Reads a snapshot written by ToJson into `out`, field by field in its
// order; an absent (null) payload is the empty snapshot. At the first field
// of the wrong type it stops with the decoder's error, leaving what it had
// read in `out` (a close still closes with what could be read).
Status SnapshotFromJson(const nlohmann::json& j, Snapshot* out);

// What the stack reads of a history item.
class HistoryReader {
 public:
  virtual ~HistoryReader() = default;
  virtual Result<api::HistoryItem> GetHistory(const runtime::Context& ctx, const std::string& id) = 0;
  virtual Result<std::string> HistoryPreview(const runtime::Context& ctx, const api::HistoryItem& item) = 0;
  // The items created at or after `from_ms` (milliseconds since the
  // epoch), at most `limit`, oldest first.
  virtual Result<std::vector<api::HistoryItem>> CreatedSince(const runtime::Context& ctx, int64_t from_ms,
                                                             int limit) = 0;
};

// The session's own global keys, in the UI toolkit's accelerator spelling.
struct SessionShortcuts {
  std::vector<std::string> Prev, Next, Paste, Exit;
  friend bool operator==(const SessionShortcuts&, const SessionShortcuts&) = default;
};

// The defaults of this session: none on Wayland, where global keys of a
// helper cannot be grabbed.
SessionShortcuts DefaultSessionShortcuts();
SessionShortcuts DefaultSessionShortcutsFor(std::string_view os, bool wayland);
bool IsWaylandSession();
// The `desktop.shortcuts` overrides applied to the session's four actions:
// an entry (even an empty one) replaces the defaults; sequences of two
// chords and chords that do not parse are dropped, and so is a repeat.
SessionShortcuts SessionShortcutsFromOverrides(const std::map<std::string, std::vector<std::string>>& overrides,
                                               bool wayland);

// Global keys of the UI toolkit; called on its main thread.
class ShortcutRegistrar {
 public:
  virtual ~ShortcutRegistrar() = default;
  virtual Status Register(const std::string& accelerator, std::function<void()> fn) = 0;
  virtual void Unregister(const std::string& accelerator) = 0;
};

// Installs a paste-keystroke interceptor calling back on each paste; on
// success returns its uninstall function.
using PasteInterceptor =
    std::function<std::pair<std::function<void()>, Status>(std::function<void()> on_paste)>;

struct Options {
  HistoryReader* history = nullptr;  // none: entries are their ids
  // The `desktop.stack` section's `display_mode`; called under the lock.
  std::function<std::string()> display_mode;
  std::function<void(const Snapshot&)> on_state_change;
  // A refresh of the session shortcuts is due (the paste road's part).
  std::function<void()> queue_shortcuts;
  int capacity = 50;  // below 1: 50
  runtime::Duration self_write_ttl = std::chrono::seconds(5);  // below 1 ns: 5 s
  runtime::Clock* clock = nullptr;  // the system clock when null

  // The paste road. Without an applier or a platform a paste fails.
  api::Client* client = nullptr;
  quickpanel::ClipboardApplier* clipboard = nullptr;
  quickpanel::Platform* platform = nullptr;
  // Posts to the UI toolkit's main thread: the platform's capture and
  // keystrokes run there, and so does every shortcut refresh. Without it
  // a paste fails and shortcuts stay unregistered.
  std::function<void(std::function<void()>)> run_on_main;
  ShortcutRegistrar* registrar = nullptr;  // none: no session shortcuts
  std::function<SessionShortcuts()> shortcuts;  // none: DefaultSessionShortcuts
  // `intercept_paste` of `desktop.stack` (unset counts as true).
  std::function<bool()> intercept_paste;
  PasteInterceptor paste_interceptor;  // none: no interception
  runtime::Duration paste_throttle = std::chrono::milliseconds(150);
  // Every paste ends within this budget, whoever asked for it, so a UI
  // thread that never answers cannot leave the stack busy for good.
  runtime::Duration paste_budget = std::chrono::seconds(10);
  runtime::Duration ready_tick = std::chrono::milliseconds(15);
  runtime::Duration ready_limit = std::chrono::seconds(1);
};

class Coordinator {
 public:
  explicit Coordinator(Options o);
  // Waits for the paste tasks the shortcuts started (each ends within the
  // paste budget).
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // The history task: appends the announced items until `ctx` ends.
  void Run(const runtime::Context& ctx);
  // A "history" event while a session runs queues its item (64 at most
  // waiting; more are dropped).
  void Observe(const api::Event& e);
  // The service's event stream has opened (at first or again). What was
  // copied while no stream was open was announced to nobody: the items
  // created since the session began are read once and queued in the order
  // they were made (those already queued are not queued twice).
  void CatchUp();

  Snapshot Status();
  bool Active();
  Snapshot Start(const runtime::Context& ctx, std::string mode, const std::vector<std::string>& ids);
  Snapshot ToggleEmpty(const runtime::Context& ctx);
  Snapshot Exit();
  Snapshot Step(int d);
  Snapshot Skip();
  void RefreshConfig();
  void Stop();

  // Before the stack writes `e` to the clipboard: its echo is not queued.
  void MarkSelfWrite(const Entry& e);

  // Pastes the current entry into the focused window; on success it leaves
  // the queue. Nothing happens (and no error) without a session, with an
  // empty queue or while another paste runs. Never on the UI thread.
  base::Status PasteCurrent(const runtime::Context& ctx, bool direct);
  // The shortcut refresh; UI thread only (and Stop's caller).
  void ApplyShortcuts();

 private:
  // `listed`, when the item was just listed whole, saves reading it again.
  std::optional<Entry> loadEntry(const runtime::Context& ctx, const std::string& id,
                                 const api::HistoryItem* listed = nullptr);
  void handleHistoryEvent(const runtime::Context& ctx, const std::string& id, const api::HistoryItem* listed = nullptr);
  void catchUp(const runtime::Context& ctx);
  bool removeIndexLocked(int pos, std::string_view event) REQUIRES(mu_);
  void pruneLocked(runtime::TimePoint now) REQUIRES(mu_);
  bool markedLocked(const Entry& e, runtime::TimePoint now) REQUIRES(mu_);
  Snapshot snapshotLocked() REQUIRES(mu_);
  void report(const Snapshot& s);
  void queueShortcuts();
  base::Status dispatchPaste(const runtime::Context& ctx, bool direct, const Entry& e);
  base::Status onMain(const runtime::Context& ctx, std::function<base::Status()> fn);
  base::Status waitReady(const runtime::Context& ctx, const quickpanel::Target& t);
  void syncPasteIntercept(bool wanted);
  void onInterceptedPaste();
  void startPasteTask(bool direct);
  void unregisterAll();
  void setShortcutsActive(bool on);
  void setPasteInterceptActive(bool on);
  bool interceptWantedLocked() REQUIRES(mu_);

  Options o_;
  runtime::Clock& clock_;
  const int capacity_;
  const runtime::Duration ttl_;

  base::Mutex q_mu_;
  base::CondVar q_cv_;
  std::deque<std::string> enqueue_ GUARDED_BY(q_mu_);

  base::Mutex mu_;
  bool active_ GUARDED_BY(mu_) = false;
  std::string mode_ GUARDED_BY(mu_);
  runtime::TimePoint started_at_ GUARDED_BY(mu_);
  std::vector<Entry> items_ GUARDED_BY(mu_);
  int index_ GUARDED_BY(mu_) = 0;
  std::string last_event_ GUARDED_BY(mu_);
  std::string last_error_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  bool shortcuts_active_ GUARDED_BY(mu_) = false;
  bool paste_intercept_active_ GUARDED_BY(mu_) = false;
  std::map<std::string, runtime::TimePoint> self_ids_ GUARDED_BY(mu_);
  std::map<std::string, runtime::TimePoint> self_fingerprints_ GUARDED_BY(mu_);
  std::set<std::string> seen_ GUARDED_BY(mu_);
  bool pasting_ GUARDED_BY(mu_) = false;
  std::optional<runtime::TimePoint> last_paste_at_ GUARDED_BY(mu_);

  base::Mutex task_mu_;
  base::CondVar task_cv_;
  int tasks_ GUARDED_BY(task_mu_) = 0;

  std::atomic<bool> shortcut_queued_{false};
  // UI thread only.
  std::vector<std::string> registered_keys_;
  std::function<void()> unregister_intercept_;
};

// The history reader over a service client.
std::unique_ptr<HistoryReader> ClientHistory(api::Client* client);

}  // namespace kivo::stackhelper

// liveState: a window's mirror of the service.
//
// Each window that shows service data keeps one. It is filled only through
// the local API and the window never waits on the service: a worker task
// runs the screens' jobs one at a time (16 may wait), an event follower
// turns the service's event stream into one-slot change signals, short
// request tasks load the history window, the catalogue and the counts, and
// all of them hand their results back as continuations (32 may wait) that
// `poll` runs on the UI thread at the start of each frame. A continuation
// first checks that what it was computed for (a generation, a query key, a
// revision) is still current.
//
// Ownership: liveState owns its tasks. Close (or destruction) ends the
// window's token, which ends every request and wait, and joins the tasks;
// continuations still queued are dropped. What the tasks share with the UI
// thread lives in LiveCore (the queues, the signals, the token, the client,
// the clock and the wake state), held by shared pointer so that a timer
// firing late never touches a freed window.
//
// Thread-safety: every field of liveState belongs to the UI thread; only
// LiveCore is touched by other threads, and it is safe for that.
//
// Where each feed's methods live: the history window in
// live_history_load.cc (its pages read by live_browsing.h), the details in
// live_detail_pass.cc (their content read by live_details.h), the
// operations in operations_feed.h (read by live_operations.cc), the catalogue and the counts in
// live_search.cc (their state in catalogue_feed.h), the snapshot in
// live_snapshot*.cc (its state in snapshot_feed.h), the invitations'
// upkeep in live_invitations.h (its requests in live_mutations.cc); the
// per-frame step and the event follower in live.cc, and when the window
// wakes in live_wake.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/catalogue_feed.h"
#include "app/desktop/internal/desktopui/mirror/live_invitations.h"
#include "app/desktop/internal/desktopui/mirror/live_operations.h"
#include "app/desktop/internal/desktopui/mirror/live_search.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/desktopui/mirror/live_tasks.h"
#include "app/desktop/internal/desktopui/mirror/live_wake.h"
#include "app/desktop/internal/desktopui/mirror/operations_feed.h"
#include "app/desktop/internal/desktopui/mirror/snapshot_feed.h"
#include "app/desktop/internal/desktopui/roomkit/feed_schedule.h"
#include "internal/base/mutex.h"
#include "internal/localapi/client.h"
#include "internal/localapi/records_plugins.h"
#include "internal/plugins/builtinpreview/text_previews.h"
#include "internal/runtime/bounded_queue.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wake.h"

namespace kivo::ui {
class Bitmap;
}
namespace kivo::builtinpreview {
struct VideoPreview;
struct ArchivePreview;
struct TablePreview;
}  // namespace kivo::builtinpreview

namespace kivo::desktopui {

struct viewState;
struct historyImage;
// A link card (live_previews.h).
struct linkPreviewInfo;

// The configuration as the window reads it; the settings pages own the rest
// of the document.
struct DesktopConfig {
  std::string Language;  // [desktop] language; empty when not set
};
struct Config {
  DesktopConfig Desktop;
};
struct ConfigState {
  desktopui::Config Config;
  int64_t Revision = 0;
};

// A one-slot signal: posting fills the slot (nothing when already full),
// taking empties it and says whether it was full. Any thread.
class OneSlot {
 public:
  // True when this post filled an empty slot.
  bool Post() { return !full_.exchange(true, std::memory_order_acq_rel); }
  bool Take() { return full_.exchange(false, std::memory_order_acq_rel); }
  bool Full() const { return full_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> full_{false};
};

// Runs on the UI thread inside poll, with the view state poll was given.
using Continuation = std::function<void(viewState&)>;
// Runs on the worker with a token bounded by its deadline.
using Job = std::function<Continuation(const runtime::Context&)>;

inline constexpr size_t kJobQueue = 16;
inline constexpr size_t kResultQueue = 32;

// The part of a mirror that its tasks share with the UI thread.
struct LiveCore {
  // `window`: the window's token and its cancel, a child of the caller's.
  LiveCore(std::pair<runtime::Context, runtime::CancelFunc> window, api::Client* client, runtime::Clock& clock);
  LiveCore(const LiveCore&) = delete;
  LiveCore& operator=(const LiveCore&) = delete;

  runtime::Context ctx;
  runtime::CancelFunc cancel;
  api::Client* const client;
  runtime::Clock& clock;
  runtime::BoundedQueue<Job> jobs{kJobQueue};
  runtime::BoundedQueue<Continuation> results{kResultQueue};
  OneSlot changed, opsChanged, auditChanged, recovery;
  // The service accepted an event stream: it is there now.
  OneSlot streamOpened;
  // The single permit of history loads: full while a load task runs.
  OneSlot searchSlots;
  // A load's hold on searchSlots: whoever ends it first (its task, or the
  // UI thread superseding it) gives the permit back, once.
  struct SearchPermit {
    explicit SearchPermit(std::shared_ptr<LiveCore> c) : core(std::move(c)) {}
    void GiveBack() {
      if (held.exchange(false, std::memory_order_acq_rel)) core->searchSlots.Take();
    }
    const std::shared_ptr<LiveCore> core;
    std::atomic<bool> held{true};
  };
  // The window's last history read reached the service (its `connected`,
  // copied by each poll for the follower).
  std::atomic<bool> reachable{true};
  std::shared_ptr<WakeState> wake;
  // A revalidation may end without a result. Its load offers its
  // generation g here as 2g when it starts; the load takes the offer
  // (2g + 1) when what it read shows nothing new, and then posts nothing;
  // the next frame withdraws the offer (0) and, when it was taken, ends the
  // load itself. A load that finds the offer withdrawn (a frame ran since
  // it started, so the window may have moved on) posts its result as any.
  std::atomic<uint64_t> quietLoad{0};
  // The follower's pause between two streams (on the clock, so tests move it).
  runtime::Wake followerPause;
  // The threads the window's request tasks run on (its mirror's, set by
  // start and stopped by close, after which no task runs).
  taskThreads* tasks = nullptr;

  // Posts a continuation, waiting while the queue is full; false when the
  // window's token ended first. Then asks for a redraw.
  bool Post(Continuation c);
};

// One row of a folder listing.
struct folderRow {
  int depth = 0;  // 0 for a top-level name
  std::string name;
  bool dir = false;
  int64_t size = 0;
};

// What a directory item holds: its top-level names, the counts of the whole
// tree and the first rows of it.
struct folderInfo {
  std::vector<std::string> names;
  bool reference = false;  // a source directory reference, not a snapshot
  int64_t files = 0, dirs = 0;
  int64_t bytes = 0;  // total size of the files
  std::vector<folderRow> rows;
  bool truncated = false;  // more rows exist than listed
  bool listError = false;  // the live listing of a reference failed
};

// The display record of one history item. Rows, the detail view and the
// Quick Panel are built from it; detail reads complete its content fields.
struct entry {
  std::string id;
  std::string kind;
  std::string title;
  // The title is the kind's label, not taken from the content.
  bool generatedTitle = true;
  std::string preview;
  std::vector<std::pair<int64_t, int64_t>> highlights;
  uint64_t revision = 0;
  int64_t createdAtMs = 0;
  std::string date;  // createdAtMs as text (formatDate)
  std::vector<std::string> tags;  // without "favorite"
  bool pinned = false;            // the item carries "favorite"
  // "external", "migration", a device id, or "local".
  std::string source;
  std::string sourceBackendID;  // the plug-in of an external item
  std::string sourceAppName, sourceAppID;
  std::shared_ptr<ui::Bitmap> sourceAppIcon;  // none when it fails the icon check
  std::string syncState;
  // What the service stored of the item's delivery: per target and per
  // sync backend.
  std::vector<api::HistoryTargetSync> syncTargets;
  std::vector<api::HistoryBackendSync> syncBackends;
  // Content, filled by the detail reads.
  std::string text;
  // `text` is only the start of a longer text: a row beside the selection
  // holds no more (live_details.h).
  bool textCut = false;
  std::shared_ptr<ui::Bitmap> image;  // what the views draw: the picture's bitmap
  std::string rich;                   // the HTML source of an HTML text item
  std::shared_ptr<historyImage> picture;
  std::string contentError;
  std::string previewError;
  std::optional<folderInfo> folder;
  // Byte range of a one-time code found in `text`.
  std::optional<std::pair<size_t, size_t>> verificationCandidate;
  // Rich previews, from the service's annotations that agree with the
  // content (live_previews.h); shared, so copies of entries stay cheap.
  std::shared_ptr<const linkPreviewInfo> linkPreview;
  std::string verificationCode;
  std::optional<builtinpreview::RGBColor> colorPreview;
  std::optional<builtinpreview::JSONSummary> jsonPreview;
  std::string qrPreview;
  std::shared_ptr<const builtinpreview::VideoPreview> videoPreview;
  std::shared_ptr<const builtinpreview::ArchivePreview> archivePreview;
  std::shared_ptr<const builtinpreview::TablePreview> tablePreview;
  uint64_t previewRevision = 0;
  // A failed annotation read leaves previewRevision as it was; the read is
  // asked again from this moment on (zero: no wait).
  runtime::TimePoint previewRetryAt{};
};
// The entry of a history record, before any content is read
// (live_details.cc).
entry projectHistory(const api::HistoryItem& item);
// Copies the content fields (what detail reads fill) from `from`.
void copyEntryContent(entry& to, const entry& from);
// Same kind, size and parts: a changed revision with the same content is a
// change of metadata only.
bool sameContent(const api::HistoryItem& a, const api::HistoryItem& b);

struct historyCheckpoint {
  int64_t offset = 0;
  std::string cursor;
  bool operator==(const historyCheckpoint&) const = default;
};

// A detail read in flight.
struct detailRead {
  runtime::CancelFunc cancel;
  bool obsolete = false;
  int edge = 0;
  uint64_t serial = 0;  // tells this read from a later one of the same id
  // Set by the read's task once it holds the image gate: its decode has
  // started (a picture read's; no other read takes the gate).
  std::shared_ptr<std::atomic<bool>> decoding;
};

// A plug-in install or update in progress, keyed by the plug-in id (or the
// repository link of a manual install).
struct pluginInstallTask {
  std::string trackID;
  std::string displayName;
  std::shared_ptr<ui::Bitmap> image;  // shown in its toasts; may be none
  bool replace = false;               // updates an installed plug-in
  runtime::CancelFunc cancel;
  bool cancelling = false, cancelled = false;
};

struct liveState {
  liveState() = default;
  ~liveState();
  liveState(const liveState&) = delete;
  liveState& operator=(const liveState&) = delete;

  // Starts the worker and the follower on `client` under a child of `parent`.
  // Contacts nothing: the first load starts at the first poll.
  void start(const runtime::Context& parent, api::Client* client, runtime::Clock& clock);
  // Ends the token and joins every task; queued jobs never run.
  void close();

  // --- hooks of the GUI session ---
  std::function<bool()> clipboardUnavailable;
  std::function<Status(const runtime::Context&, const std::string&)> copyFallback;
  std::function<void()> closeClipboardFallback;
  std::function<void()> openMigration;
  // The session's restart of the desktop program (`full`: the service too)
  // and its stop of the service followed by a quit. Each reports to `done`
  // from any thread, or at once; a stop that succeeds quits instead.
  // Unset (the session has not bound them): the settings offer neither, and
  // a request does nothing.
  using Completion = std::function<void(Status)>;
  std::function<void(bool full, Completion done)> restartApp;
  std::function<void(Completion done)> stopServiceAndQuit;
  // The launch-at-login registration as the session last heard it
  // (enabled, error text), and a new attempt at it; unset: the settings
  // show neither.
  std::function<std::pair<bool, std::string>()> loginStatus;
  std::function<void()> retryLogin;
  // Single-flight guards of the two requests (viewState::requestRestart,
  // requestStopServiceAndQuit): set when asked, cleared when the hook's
  // report reaches the UI thread.
  bool restarting = false;
  bool stoppingService = false;

  // --- translation, settings and mutations ---
  bool busy = false;     // a mutation or action is in flight
  double busySince = 0;  // frame time (ms) busy was set; 0 when unknown
  runtime::TimePoint busyAt{};  // the same moment on the clock; zero when unknown
  std::string busyText;
  std::string message;
  ConfigState config;
  nlohmann::json configState;  // the configuration state last read, as the service sent it
  // Busy for 120 ms or more (or busy since an unknown time). The clock's
  // moment `busyAt` decides when set; else the frame time.
  bool showBusy(double now_ms) const;
  bool showBusy() const;
  // The source of request ids; none: the system's (live_mutations.h).
  std::function<Status(std::span<uint8_t>)> randomBytes;
  // Cancels the plug-in action in progress; none when no action runs.
  runtime::CancelFunc actionCancel;

  // The time the current (or last) frame's poll started: the continuations
  // it runs hold their retries from it, so retries that failed together
  // come due together.
  runtime::TimePoint frameAt{};

  // --- serials ---
  uint64_t appliedSerial = 0;
  uint64_t contentSerial = 0;
  uint64_t resultEpoch = 0;
  uint64_t detailEpoch = 0;
  uint64_t loadGeneration = 0;
  uint64_t suggestionSourcesRevision = 0;

  // --- cancels of the request tasks ---
  runtime::CancelFunc searchCancel;
  // The last history load's permit (held while its task runs).
  std::shared_ptr<LiveCore::SearchPermit> searchPermit;

  // --- details (loaded by the detail reader) ---
  std::vector<std::string> detailWindow;
  size_t detailVisible = 0;  // the first ids of detailWindow, the rows in view
  int detailWindowRow = -1;  // the row detailWindow's first id had in the rows it was made from
  std::map<std::string, detailRead> detailReads;
  std::string detailKey;
  bool detailBusy = false;
  runtime::TimePoint detailLoadingSince{};
  std::map<std::string, entry> details;
  uint64_t detailSerial = 0;  // the last detailRead serial handed out
  // What the last whole detail pass read (detailPassInputs; 0: none since
  // its inputs last moved), in which frame, and until when none of the
  // previews it left for later was due for a retry.
  uint64_t detailPassMark = 0;
  runtime::TimePoint detailPassFrame{};
  runtime::TimePoint detailPassQuietUntil{};

  // --- the catalogue and the counts (catalogue_feed.h; read in live_search.cc) ---
  catalogueFeed catalogue;

  // --- history send: the send this window is submitting ---
  runtime::CancelFunc sendCancel;
  std::string sendRequest;  // its request id; empty when none
  std::string sendStage;
  std::string sendRetryItem;  // the history id offered for a retry
  bool sendCancelling = false;
  std::map<std::string, historyRetry> retryTargets;  // by retry request id

  // --- the operations feed (operations_feed.h; read in live_operations.cc) ---
  operationsFeed ops;

  // --- plug-ins ---
  std::map<std::string, pluginInstallTask> pluginInstalls;
  std::vector<std::string> pluginInstallOrder;  // the order the installs started
  api::PluginMarketplace marketplace;
  bool marketplaceLoaded = false, marketplaceLoading = false;
  std::string marketplaceError;

  // --- devices ---
  // Pending devices the open device task already knows, at their revision.
  std::map<std::string, int64_t> taskKnownPending;

  // --- history ---
  std::string pendingSelectID;
  bool connected = false;
  bool loaded = false;  // a history window was applied
  // The first window went up before the configuration read that follows
  // it landed (a load posts its page first): until a configuration is in,
  // the interface language is still the view's own, not the empty
  // setting of a configuration never read.
  bool configPending = false;
  bool loading = false;
  bool foregroundLoading = false;
  // The generation the running revalidation offered to end quietly
  // (LiveCore::quietLoad); 0 when none.
  uint64_t quietOffer = 0;
  runtime::TimePoint loadingSince{};
  std::string readError;
  // The window shown was read while some search indexes were unavailable:
  // a revalidation that keeps that window keeps its notice.
  bool windowIndexIncomplete = false;
  std::string cursor;
  // The search the last load was started for, and the one whose window is
  // shown; none before the first. Compared by value with the view's
  // search of the frame (historySearchQuery).
  std::optional<HistorySearchQuery> query;
  std::optional<HistorySearchQuery> displayedQuery;
  std::string displayedScope;
  std::string lastResultKind;
  runtime::TimePoint nextRefresh{};
  runtime::TimePoint pageRetry{};
  uint64_t historyRevision = 0;
  bool historyInvalid = false;
  std::string serviceID;
  int64_t windowOffset = 0;
  bool previousPage = false;
  std::vector<historyCheckpoint> checkpoints;
  std::optional<entry> retained;
  std::map<std::string, api::HistoryItem> items;

  // --- the snapshot's parts, what is on show, its epoch (snapshot_feed.h) ---
  snapshotFeed snapshot;

  // --- the invitation's code and ticket (live_invitations.h) ---
  invitationFeed invitation;

  // The shared part; null until start.
  std::shared_ptr<LiveCore> core;

  // --- operations of the mirror ---
  // The per-frame step: runs the posted continuations, turns the signals
  // into reload decisions, starts the loaders that are due and schedules
  // the next redraw. Never waits.
  void poll(viewState& v);
  // After the frame's view was built: a query it changed (a key typed into
  // the search field, a chip taken off) starts its load now, not a frame
  // later at the next poll.
  void afterView(viewState& v);
  // Queues a job for the worker with its own deadline; false when the window
  // has ended or (with `message` set) when 16 jobs already wait.
  bool enqueueWithin(Job job, runtime::Duration timeout);
  // The window the mirror wakes. Bound before start, it also gets the
  // wakes of the first reads, which the threads may make before any frame.
  void bindWake(RedrawHandle h);
  void wake();
  void scheduleWake(const viewState& v);
  runtime::TimePoint now() const;

  // History window (loading, browsing).
  void loadHistory(viewState& v, bool more);
  // Poll's history step: a changed query cancels what it supersedes and
  // loads; else a revalidation that is due. `changed`: the service said so.
  void followQuery(viewState& v, bool changed);
  void browseRange(viewState& v, int first, int last, int count);
  // Operations: starts the feed's list read when one is due (never waits);
  // merges a list read (newest first) into the feed with this window's
  // send and retries.
  void loadOperations(viewState& v);
  void applyOperations(const std::vector<api::Operation>& list);
  // Takes the install task under `key` out of the map and the order.
  std::optional<pluginInstallTask> finishPluginInstall(const std::string& key);
  // Search: catalogue, counts, invalidation.
  void loadCatalogue(viewState& v);
  void loadSidebarCounts(viewState& v);
  void requestCounts(const std::vector<HistorySearchQuery>& queries);
  // The read both counts share, once their slot made `asked` current.
  template <class Key>
  void readCounts(std::vector<HistorySearchQuery> queries, Key asked, countsSlot<Key>& slot);
  bool showForegroundLoading() const;
  void invalidateSearch();
  // Details (live_details.cc). The view-less drop is the loader's: it
  // rebuilds the rows itself.
  void dropDetail(const std::string& id);
  void dropDetail(viewState& v, const std::string& id);
  void loadDetail(viewState& v);
  // The pass again later in the same frame (the list's, once it knows its
  // rows, and once its clicks are taken): skipped when nothing the pass
  // reads has moved since the frame's last whole pass, which would do
  // nothing again; the next frame's pass is whole.
  void loadDetailAgain(viewState& v);
  uint64_t detailPassInputs(const viewState& v) const;
  void prefetchDetails(viewState& v, const std::vector<entry>& rows, int first, int last);
  void releaseSelectedOriginal(viewState& v);
  // The continuation of one detail read; `olderPreviews` is the detail a
  // previews-only read started from.
  void finishDetailRead(viewState& v, const std::string& id, uint64_t serial, uint64_t epoch,
                        const std::optional<HistorySearchQuery>& k, uint64_t revision, entry got,
                        const std::optional<entry>& olderPreviews);
  // The snapshot read with a history window, applied for the other screens
  // (live_snapshot_apply.cc). Kept as the shown one (snapshot.shown()).
  void applySnapshot(viewState& v, std::shared_ptr<const liveSnapshot> snap);
  // The shown snapshot still stands for what the window shows: no change
  // since it was applied, and the window's state it was projected against
  // is the same.
  bool shownSnapshotHolds(const viewState& v) const;

  // Starts a request task the mirror owns (joined by close).
  void spawn(std::function<void()> body);
  // Request tasks still running.
  size_t runningTasks() const;

 private:
  void work();
  void follow();

  std::thread worker_, follower_;
  taskThreads tasks_;
  runtime::Context::Registration stopWakeReg_;
  RedrawHandle wakeBeforeStart_;  // UI thread only
};

// Event kinds of the service's stream and the signals each posts, in order.
enum class LiveSignal { kChanged, kOps, kAudit };
std::vector<LiveSignal> signalsForEvent(std::string_view kind);

// Text shown when a job cannot be queued.
inline constexpr std::string_view kJobQueueFull = "操作正在处理中，请稍后重试。";

}  // namespace kivo::desktopui

// liveState: a window's mirror of the service.
//
// Each window that shows service data keeps one. It is filled only through
// the local API and the window never waits on the service: a worker task
// runs the screens' jobs one at a time (16 may wait), an event follower
// turns the service's event stream into one-slot change signals, short
// request tasks load the history window, the catalogue and the counts, and
// all of them hand their results back as continuations (32 may wait) that
// the window's frame runs on the UI thread at the start of each frame
// (runPosted). A continuation names its own targets: what it writes of the
// window was captured by the code that posted it, so the mirror never
// sees the window whole. It first checks that what it was computed for (a
// generation, a query key, a revision) is still current.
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
// Where each feed's methods live: the history window's loader in
// history_window.h (its loads in live_history_load.cc, its pages read by
// live_browsing.h), the details' loader in detail_loader.h (its pass in
// live_detail_pass.cc, their content read by live_details.h), the
// operations in operations_feed.h (read by live_operations.cc), the catalogue and the counts in
// live_search.cc (their state in catalogue_feed.h), the snapshot in
// live_snapshot*.cc (its state in snapshot_feed.h), the invitations'
// upkeep in live_invitations.h (its requests in live_mutations.cc); the
// worker and the event follower in live.cc, and when the window wakes in
// live_wake.h. The per-frame step that reads and writes the window's rooms
// (the signals' reload decisions, the loaders due, the snapshot's
// projection, the wake's next moment) is the frame's: mirror_frame.h.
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
#include "app/desktop/internal/desktopui/mirror/detail_loader.h"
#include "app/desktop/internal/desktopui/mirror/history_entry.h"
#include "app/desktop/internal/desktopui/mirror/history_window.h"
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
#include "internal/runtime/bounded_queue.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wake.h"

namespace kivo::ui {
class Bitmap;
}

namespace kivo::desktopui {

struct historyTag;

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

// Runs on the UI thread at the start of a frame (runPosted). It reaches
// only what it captured; a window it writes outlives the queue (the window
// closes its mirror, which drops what is still queued, before it goes).
using Continuation = std::function<void()>;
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
  // The single permit of history loads: full while a load task runs
  // (held through historyLoadPermit, history_window.h).
  OneSlot searchSlots;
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
  // Single-flight guards of the two requests (requestRestart,
  // requestStopServiceAndQuit, live_hooks.h): set when asked, cleared
  // when the hook's report reaches the UI thread.
  bool restarting = false;
  bool stoppingService = false;

  // --- translation, settings and mutations ---
  bool busy = false;            // a mutation or action is in flight
  runtime::TimePoint busyAt{};  // the moment busy was set, on the mirror's clock; zero when unknown
  std::string busyText;
  std::string message;
  ConfigState config;
  nlohmann::json configState;  // the configuration state last read, as the service sent it
  // Busy for busyDelay's time or more, or busy since an unknown moment.
  bool showBusy() const;
  // The source of request ids; none: the system's (live_mutations.h).
  std::function<Status(std::span<uint8_t>)> randomBytes;
  // Cancels the plug-in action in progress; none when no action runs.
  runtime::CancelFunc actionCancel;

  // The time the current (or last) frame's step started (runPosted): the
  // continuations it runs hold their retries from it, so retries that
  // failed together come due together.
  runtime::TimePoint frameAt{};

  // --- serials ---
  uint64_t suggestionSourcesRevision = 0;

  // --- the history window and the details (history_window.h, detail_loader.h) ---
  historyWindowLoader history;
  detailsLoader details;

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

  // --- the snapshot's parts, what is on show, its epoch (snapshot_feed.h) ---
  snapshotFeed snapshot;

  // --- the invitation's code and ticket (live_invitations.h) ---
  invitationFeed invitation;

  // The shared part; null until start.
  std::shared_ptr<LiveCore> core;

  // --- operations of the mirror ---
  // The frame's first step (the rest is the frame's, mirror_frame.h): takes
  // the frame time, settles a revalidation's quiet offer and runs every
  // continuation posted since the last frame, oldest first. Never waits.
  void runPosted();
  // Queues a job for the worker with its own deadline; false when the window
  // has ended or (with `message` set) when 16 jobs already wait.
  bool enqueueWithin(Job job, runtime::Duration timeout);
  // The window the mirror wakes. Bound before start, it also gets the
  // wakes of the first reads, which the threads may make before any frame.
  void bindWake(RedrawHandle h);
  void wake();
  // Arms the one wake for `due` (none: nothing is due), the frame's
  // earliest deadline (scheduleMirrorWake, mirror_frame.h).
  void wakeAt(std::optional<runtime::TimePoint> due);
  runtime::TimePoint now() const;

  // Operations: starts the feed's list read when one is due (never waits);
  // merges a list read (newest first) into the feed with this window's
  // send and retries.
  void loadOperations();
  void applyOperations(const std::vector<api::Operation>& list);
  // Takes the install task under `key` out of the map and the order.
  std::optional<pluginInstallTask> finishPluginInstall(const std::string& key);
  // Search: catalogue, counts, invalidation. The catalogue is read for the
  // word of the history room's `search` being typed (else its last
  // committed one); `sourcesChanged` runs on the UI thread when an answer
  // changed what the search may suggest. The sidebar's counts follow the
  // service, its history revision and the sidebar's `tags`.
  void loadCatalogue(const historySearchState& search, std::function<void()> sourcesChanged);
  void loadSidebarCounts(const std::vector<historyTag>& tags);
  void requestCounts(const std::vector<HistorySearchQuery>& queries);
  // The read both counts share, once their slot made `asked` current.
  template <class Key>
  void readCounts(std::vector<HistorySearchQuery> queries, Key asked, countsSlot<Key>& slot);
  void invalidateSearch();
  // The mirror's part of a snapshot read with a history window and
  // projected (`p`, of `snap`): the configuration, the connection, the
  // snapshot's parts (live_snapshot_apply.cc). The frame writes the rest
  // into the rooms (applySnapshot, mirror_frame.h).
  void takeSnapshot(snapshotProjection& p, const liveSnapshot& snap);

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

// Engine: the one object through which a process holds a data directory.
//
// The public Engine is a facade. Its behaviour lives in these file groups;
// find the owner of a behaviour here (engine/README.md has the same map):
//
//   construction      engine_new.cc, device_meta.{h,cc}, inbox.{h,cc}, new_seams.h
//                     New's ordered steps and the undo of each on failure
//   lifecycle         lifecycle.cc, call_gate.h
//                     enter (the call gate), Start, Stop, Close, startRun,
//                     stopRun, beginStop, teardown, finalize
//   runtime state     runtime_state.cc
//                     SetRuntimeState, NotifyNetworkChanged, RefreshConnections,
//                     the send context, the peer runtime generation
//   state snapshot    state.{h,cc} (record, clone, JSON), engine_state.cc
//                     (GetState, stateLocked, SubscribeEvents, the
//                     published snapshot that reads use without mu_)
//   capabilities      engine_capabilities.cc: UpdateHostCapabilities,
//                     GetCapabilities, capabilitiesLocked
//   settings updates  settings_update.cc: UpdateSettings, policyOf,
//                     typeAllowedLocked, backendIDs
//   history sweep     history_sweep.cc: the 30 s sweep timer and its tick,
//                     the audit records of expired items
//   neighbours        slots.h / slots_least.cc: content store, road, plug-ins,
//                     devices, peers, relay attach through narrow interfaces
//   already separate  settings, errors, events + event_hub, hooks,
//                     capabilities, backend_policy, data_dir_lock
//
// Lock order (every path takes them in this order, never the reverse):
//
//   plugin_start_mu_  -> use_ (call gate; shared per operation, exclusive in finalize)
//   use_              -> ctl_ (runtime-state slot)
//   ctl_              -> obsMu (the road's observation lock)
//   hist_mu_ (history lock, settings updates) -> mu_
//   obsMu             -> mu_ (main mutex)
//   mu_               -> event hub mutex -> a subscription's mutex
//   mu_               -> the content store's lock
//
// The annotations on the members below let the clang build check what can
// be checked of it. mu_ is never held while waiting for a task, a signal or
// the network; commits that must not outlive a run hold commit_gate_ shared.
//
// Ownership: New returns the engine as a unique_ptr; the host owns it.
// Dropping it closes it (as Close with a never-ending context) and joins its
// tasks. Thread-safety: every public method may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/backend_policy.h"
#include "engine/call_gate.h"
#include "engine/capabilities.h"
#include "engine/data_dir_lock.h"
#include "engine/device_host.h"
#include "engine/device_info.h"
#include "engine/errors.h"
#include "engine/event_hub.h"
#include "engine/hooks.h"
#include "engine/new_seams.h"
#include "engine/options.h"
#include "engine/peer_host.h"
#include "engine/resource_policy.h"
#include "engine/road_records.h"
#include "engine/settings.h"
#include "engine/slots.h"
#include "engine/state.h"
#include "internal/audit/recorder.h"
#include "internal/base/mutex.h"
#include "internal/identity/identity.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/signal.h"
#include "internal/runtime/wait_group.h"

namespace kivo::store {
class Store;
}

namespace kivo::engine {

inline constexpr std::string_view kLifecycleCreated = "created";
inline constexpr std::string_view kLifecycleStarting = "starting";
inline constexpr std::string_view kLifecycleRunning = "running";
inline constexpr std::string_view kLifecycleStopping = "stopping";
inline constexpr std::string_view kLifecycleStopped = "stopped";
inline constexpr std::string_view kLifecycleClosed = "closed";

inline constexpr std::string_view kRuntimeActive = "active";
inline constexpr std::string_view kRuntimeSuspended = "suspended";

// How often a running engine sweeps expired history items.
inline constexpr runtime::Duration kHistorySweepInterval = std::chrono::seconds(30);
// How long the destructor waits for closing before it logs that it still waits.
inline constexpr runtime::Duration kCloseWaitWarning = std::chrono::seconds(5);

inline constexpr std::string_view kMetaIdentityPublic = "identity.public";
inline constexpr std::string_view kMetaDefaultName = "device.default_name";
inline constexpr std::string_view kMetaRuntimeGeneration = "identity.runtime_generation";

struct UpdateSettingsRequest {
  uint64_t expected_revision = 0;
  // The complete new settings. The relay access key is never handed out, so
  // a value without one keeps the configured key; set `clear_access_key` to
  // remove it.
  Settings value;
  bool clear_access_key = false;
};

using StateSubscription = Subscription<State>;

class Engine {
 public:
  // Builds an engine over `opts.data_dir` in lifecycle "created". On failure
  // nothing is left held: no lock, no open database.
  static Result<std::unique_ptr<Engine>> New(const runtime::Context& ctx, Options opts, NewSeams seams = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- lifecycle (lifecycle.cc) ----
  Status Start(const runtime::Context& ctx);
  Status Stop(const runtime::Context& ctx);
  Status Close(const runtime::Context& ctx);

  // ---- runtime state (runtime_state.cc) ----
  Status SetRuntimeState(const runtime::Context& ctx, std::string_view state);
  Status NotifyNetworkChanged(const runtime::Context& ctx);
  Result<std::vector<Device>> RefreshConnections(const runtime::Context& ctx, std::string_view device_id);

  // ---- state (engine_state.cc) ----
  // Takes no engine lock while nothing changed since the last read: the
  // engine's own part comes from the published snapshot (see snap_), the
  // device roster and the history revision from their stores.
  Result<State> GetState(const runtime::Context& ctx);
  // The state and the events after it; only the kinds `filter` takes (null:
  // every kind), see EventFilter.
  Result<std::unique_ptr<StateSubscription>> SubscribeEvents(const runtime::Context& ctx,
                                                             std::shared_ptr<const EventFilter> filter = nullptr);

  // ---- capabilities (engine_capabilities.cc) ----
  // The host's declaration of what its clipboard can do: normalised
  // (NormalizeHost's "invalid_argument" refusals leave the previous one in
  // force) and published as one "capabilities" change, changed or not. A
  // declaration whose apply is not "available" kills the live apply ticket.
  Status UpdateHostCapabilities(const runtime::Context& ctx, const HostCapabilities& host);
  // The declaration with what clients may rely on now (as in the state).
  Result<Capabilities> GetCapabilities(const runtime::Context& ctx);

  // ---- settings (settings_update.cc) ----
  Result<SettingsState> UpdateSettings(const runtime::Context& ctx, const UpdateSettingsRequest& req);
  std::vector<std::string> backendIDs() EXCLUDES(mu_);
  EffectivePolicy policyOf(std::string_view backend_id);
  // A channel backend started (`policy` set) or stopped (nullopt) while the
  // engine runs: its sync policy joins or leaves the settings, the backend
  // joins or leaves the known backends (so later settings updates may name
  // it), and the settings revision rises by one. The caller publishes the
  // change events.
  void SetLiveBackendPolicy(const std::string& id, const std::optional<BackendSyncPolicy>& policy) EXCLUDES(mu_);
  bool typeAllowedLocked(std::string_view type) REQUIRES(mu_);

  // ---- for the components that plug in ----
  const std::string& instance_id() const { return instance_; }
  const Options& options() const { return opts_; }
  const ResourcePolicy& resources() const { return res_; }
  int64_t storage_limit() const { return storage_limit_.load(); }
  int64_t storage_floor() const { return storage_floor_; }
  uint64_t runtime_generation() const { return runtime_generation_.load(); }
  uint64_t network_generation();
  store::Store& db() { return *st_; }
  audit::Recorder& audit() { return audit_; }
  // Runs `write` against the audit recorder after every record the road has
  // queued for it so far: a record about an item the road committed then
  // finds the item's trace. No engine lock is held or needed.
  void AuditAfterRoad(std::function<void(audit::Recorder&)> write);
  const Hooks& hooks() const { return hooks_; }
  // The plug-in performance tracker (Options::perf_tracker, else the least one).
  PerfTracker& perf() { return *perf_; }
  runtime::Clock& clock() { return clock_; }
  // Background tasks that stopping waits for.
  runtime::WaitGroup& op_wg() { return op_wg_; }
  // Held shared by commits that must not outlive the run.
  base::SharedMutex& commit_gate() { return commit_gate_; }
  // The context of outgoing sends (cancelled while sync is off or no run).
  runtime::Context send_context();
  std::string lifecycle();
  // The engine's one way to publish change events (main mutex held).
  uint64_t commitLocked(std::span<const ObjectRef> objects, std::initializer_list<std::string_view> kinds)
      REQUIRES(mu_) {
    return commitKindsLocked(objects, std::span<const std::string_view>(kinds.begin(), kinds.size()));
  }
  uint64_t commitKindsLocked(std::span<const ObjectRef> objects, std::span<const std::string_view> kinds)
      REQUIRES(mu_);
  // Waits until closing has finished (for tests and the host's shutdown).
  bool closed() const { return closed_.Fired(); }

  // --- history --- (engine_history.cc; the work is the content slot's)
  Result<HistoryItem> GetItem(const runtime::Context& ctx, std::string_view id);
  Result<HistoryPage> ListHistory(const runtime::Context& ctx, const ListHistoryRequest& req);
  Result<HistoryItem> UpdateItem(const runtime::Context& ctx, const UpdateItemRequest& req);
  Status DeleteItem(const runtime::Context& ctx, const DeleteItemRequest& req);
  Result<ContentHandle> RetainHistoryContent(const runtime::Context& ctx, std::string_view id);
  Result<ContentHandle> RetainHistoryForSend(const runtime::Context& ctx, std::string_view id);
  // RetainHistoryContent that also fills `item` as GetItem would, from the
  // same read of the stored item (for a caller that checks both).
  Result<ContentHandle> RetainHistoryItemContent(const runtime::Context& ctx, std::string_view id, HistoryItem& item);
  Result<ApplyTicket> BeginApplyHistory(const runtime::Context& ctx, const ApplyHistoryRequest& req);
  // The commit of processed content that the clipboard road makes for a
  // kept clip (holds the commit gate for the call).
  Result<CommitResult> CommitHistory(const runtime::Context& ctx, const HistoryCommit& commit);
  void RollbackReceivedHistory(std::string_view id, const DedupRecord& key);
  // Import of earlier-version history: ImportHistory and ImportHistoryTags
  // only in an offline migration session.
  Result<HistoryImportResult> ImportHistory(const runtime::Context& ctx, const HistoryImportRequest& req);
  // An import in batches: StageHistoryImport reads and writes a record's
  // content and keeps its row waiting; StoreStagedHistoryImports stores
  // every waiting row in one transaction, one answer each in staging order,
  // while staging may go on from another thread. A record counts as
  // imported once it is stored.
  Result<HistoryImportResult> StageHistoryImport(const runtime::Context& ctx, const HistoryImportRequest& req);
  Result<std::vector<Status>> StoreStagedHistoryImports(const runtime::Context& ctx);
  // In an offline migration session: how the full-text index of imported
  // history is built (HistoryOps::ImportIndexing). An import whose next
  // session verifies what it stored leaves the index to that session,
  // which builds it in the background while it reads.
  Status SetHistoryImportIndexing(const runtime::Context& ctx, HistoryOps::ImportIndexing mode);
  // The id recorded for an imported record, or nullopt.
  Result<std::optional<std::string>> LookupHistoryImport(const runtime::Context& ctx, std::string_view source,
                                                         std::string_view record_id);
  Status ImportHistoryTags(const runtime::Context& ctx, const std::vector<std::string>& tags);
  Result<std::vector<std::string>> ListHistoryTags(const runtime::Context& ctx);
  // Directory snapshots and folder references (engine_directory.cc):
  // the root paths of a leased snapshot's read-only view (built on the
  // first call), the host references of its stored tree (empty when the
  // host never stored it), and one level of the folder a stored item
  // references (`limit` entries at most).
  Result<std::vector<std::string>> DirectoryPaths(const runtime::Context& ctx, std::string_view lease_id);
  Result<std::vector<std::string>> DirectoryReferences(const runtime::Context& ctx, std::string_view lease_id);
  // The file-cache paths the system clipboard shows now: those files are
  // kept through the reap that follows (and the start-up clean-up a host
  // deferred runs now, once). Refused only when the engine is not admitting
  // calls (closing).
  Status ReconcileClipboardFiles(const runtime::Context& ctx, const std::vector<std::string>& paths);
  Result<FolderPage> ListHistoryFolder(const runtime::Context& ctx, std::string_view id, int limit);
  // The entry check of history, device, channel and candidate calls: the
  // call hold, and with `created_or_running` the lifecycle must be
  // "created" or "running", with `refuse_transitions` it must not be
  // "starting" or "stopping".
  Result<CallHold> historyGate(const runtime::Context& ctx, bool created_or_running, bool refuse_transitions)
      EXCLUDES(mu_);
  // Publishes one "history" change with one reference per id.
  void historyChanged(const std::vector<std::string>& ids) EXCLUDES(mu_);
  friend class EngineHistoryHost;
  // --- audit trail --- (engine_audit.cc). Without a trail (switched off,
  // migration mode, or it could not be opened) the list is an empty page
  // whose availability says "unavailable", a trace is not found, a capture
  // block records nothing and answers an empty id, and clearing and
  // retention are "unavailable" "audit collection is unavailable".
  Result<audit::ListResult> ListAuditTraces(const runtime::Context& ctx, const audit::ListQuery& q);
  Result<std::optional<audit::TraceDetail>> GetAuditTrace(const runtime::Context& ctx, const std::string& id);
  // A copy the clipboard watcher refused to capture: one blocked trace
  // with its marker and reason, never its content. The bare trace id.
  Result<std::string> RecordCaptureBlock(const runtime::Context& ctx,
                                         const std::optional<sourceapp::Application>& app,
                                         std::string_view os_marker, std::string_view reason_code, int64_t at_ms);
  // Deletes the whole trail and answers the store's receipt trace; then
  // publishes one "audit" event at once (not through the throttle).
  Result<audit::TraceDetail> ClearAudit(const runtime::Context& ctx);
  // 7, 30 or 90 days; publishes one "audit" event at once.
  Status SetAuditRetention(const runtime::Context& ctx, int64_t days);

  // --- performance --- (engine_perf.cc). The desktop program's role
  // processes, for the tracker to sample; false for a word that is no role
  // or the service's own.
  bool RegisterHostProcess(std::string_view role, int pid);
  bool UnregisterHostProcess(std::string_view role, int expected_pid);
  struct AuditPluginPerfQuery {
    std::string Window, Runtime;
    int64_t SinceMs = 0, UntilMs = 0;  // Unix ms; both 0: the window ending now
  };
  struct AuditPluginPerfResult {
    procmetrics::PerfResult perf;
    std::optional<audit::Availability> availability;
  };
  // CPU and memory of the service, its host roles and its plug-ins over a
  // window: "invalid_argument" "invalid performance time range" for a
  // negative bound, a single bound or since after until.
  Result<AuditPluginPerfResult> GetAuditPluginPerf(const runtime::Context& ctx, const AuditPluginPerfQuery& q);
  struct AuditBackgroundPerfQuery {
    int64_t SinceMs = 0, UntilMs = 0;  // Unix ms, both inclusive; both 0: the last 90 days
    int Limit = 0;                     // 0…100; 0: 100
  };
  // What the system's own processes cost while the main window was gone:
  // one window per stored background session of the range, newest first,
  // and a summary. "invalid_argument" "invalid background performance
  // limit" (checked first) or "invalid performance time range"; without an
  // audit trail a range is "unavailable" "persistent performance history
  // is disabled" and no range answers from the tracker's memory.
  Result<procmetrics::BackgroundPerfHistory> GetAuditBackgroundPerf(const runtime::Context& ctx,
                                                                    const AuditBackgroundPerfQuery& q);
  // --- search --- (engine_search.cc)
  // Refused while the engine is starting or stopping; each call reads one
  // consistent snapshot of the history.
  Result<HistorySearchPage> SearchHistory(const runtime::Context& ctx, const HistorySearchRequest& req);
  Result<HistorySearchCounts> CountHistorySearches(const runtime::Context& ctx,
                                                   const std::vector<HistorySearchQuery>& queries);
  Result<HistorySearchCandidatesPage> ListHistorySearchCandidates(const runtime::Context& ctx,
                                                                  std::string_view field, std::string_view prefix,
                                                                  std::string_view cursor, int64_t limit);
  // --- annotations --- (engine_annotations.cc) What enrichers attached to
  // an item, in registry order; one asset's bytes; a new enrichment.
  Result<std::vector<HistoryAnnotation>> GetHistoryAnnotations(const runtime::Context& ctx,
                                                               std::string_view history_id);
  Result<OpenedAnnotationAsset> OpenHistoryAnnotationAsset(const runtime::Context& ctx, std::string_view history_id,
                                                           std::string_view plugin_id, std::string_view type,
                                                           std::string_view key);
  Status EnrichHistory(const runtime::Context& ctx, const std::string& history_id, const std::string& plugin_id,
                       bool force);
  // --- plug-in registry ---
  // Relaunches an external plug-in whose process host gave up on it.
  Status RestartPlugin(const runtime::Context& ctx, const std::string& id);
  // A running Lua plug-in's new source; its settings, committed first by `commit`.
  Status ReloadLuaPlugin(const runtime::Context& ctx, const std::string& id, const std::string& source);
  Status ConfigureLuaPlugin(const runtime::Context& ctx, const std::string& id, const nlohmann::json& config,
                            const std::function<Status()>& commit);
  // The registered actions whose Action Cue fits, best first.
  std::vector<CueAction> MatchCueActions(const CueMatchQuery& q);
  // The plug-ins the registry reported unavailable instead of starting
  // them (a Lua script that did not load, initialise or start, or whose
  // declaration was refused), by instance id, each with why.
  std::map<std::string, Error> UnavailablePlugins();
  // For the registry's load: a peer-session plug-in handed to the peer
  // sync backend (PeerSlot::StartPeerBackend).
  Status StartPeerBackend(const runtime::Context& ctx, const PeerSlot::PeerBackendStart& start);
  // --- plug-ins (live changes) ---
  // Starts, stops or replaces process plug-ins while the engine runs
  // (engine_plugins_live.cc). `commit` records the change in the host's
  // configuration at the step the registry chooses; it is required.
  Status StartExternalPlugin(const runtime::Context& ctx, const BackendSyncPolicy& policy,
                             const std::function<Status()>& commit, const PluginInstance& inst);
  Status StopExternalPlugin(const runtime::Context& ctx, const std::string& id, const std::function<Status()>& commit);
  Status ReplaceExternalPlugins(const runtime::Context& ctx, const std::vector<PluginInstance>& next,
                                const std::function<Status()>& commit);
  // --- road ---
  // Clipboard observations and apply tickets (engine_road.cc; the work is
  // the road component's, reached through its slot).
  Result<ObservationResult> ObserveClipboard(const runtime::Context& ctx, const Observation& obs);
  Result<ApplyTicket> BeginApply(const runtime::Context& ctx, const ApplyRequest& req);
  Status ReportApplyResult(const runtime::Context& ctx, const ApplyResult& res);
  Result<bool> WantsClipboardFileImage(const runtime::Context& ctx);
  // The road component itself, for the host's admission of temporary
  // transfers (null without one).
  RoadSlot* RoadComponent() { return slots_.road.get(); }
  // Submissions: explicit commits, history sends, the older explicit
  // submission, and reading and cancelling one by request id.
  Result<SubmissionResult> CommitContent(const runtime::Context& ctx, const CommitRequest& req);
  Result<SubmissionResult> SendHistory(const runtime::Context& ctx, const SendHistoryRequest& req);
  Result<std::string> SubmitContent(const runtime::Context& ctx, const SubmitContentRequest& req);
  Result<SubmissionResult> CommitAutomaticText(const runtime::Context& ctx, std::string_view request_id,
                                               std::string_view text);
  Result<SubmissionResult> GetSubmission(const runtime::Context& ctx, std::string_view request_id);
  Status CancelSubmission(const runtime::Context& ctx, std::string_view request_id);
  // Removes a received entry that no apply holds.
  Status DismissReceived(const runtime::Context& ctx, std::string_view receipt_id);
  // Stops an incoming transfer by its receive operation's id.
  Status DiscardReceive(const runtime::Context& ctx, std::string_view operation_id);
  // Sends a restored history item to the other devices when the settings
  // ask for it, once per successful history apply (`token`); `lease_id`
  // names the restored content.
  Result<RestoreSyncResult> SyncRestoredHistory(const runtime::Context& ctx, std::string_view token,
                                                std::string_view lease_id);
  // The sync backends, what each can do and whether it is working.
  Result<std::vector<SyncBackendInfo>> ListSyncBackends(const runtime::Context& ctx);
  // Runs a plug-in action as a submission keyed by `req.request_id` (a
  // repeat joins, another action under the same id is "conflict") and
  // waits for it: the new item's submission, or the action's effect.
  Result<RunActionResult> SubmitAction(const runtime::Context& ctx, const SubmitActionRequest& req);
  // --- devices --- (engine_devices.cc; the work is the device slot's)
  // Requests are checked here first (ids, revisions, codes, names, binding
  // directions); pairing calls also need a running engine whose networking
  // is not suspended. Operations: the live ones, newest first.
  Result<std::vector<Device>> ListDevices(const runtime::Context& ctx);
  Result<Device> GetDevice(const runtime::Context& ctx, std::string_view id);
  Result<std::string> JoinByTicket(const runtime::Context& ctx, std::string_view backend_id,
                                   std::string_view request_id, std::string_view ticket);
  Result<std::string> JoinByCode(const runtime::Context& ctx, std::string_view backend_id,
                                 std::string_view request_id, std::string_view code);
  Result<std::string> PairCandidate(const runtime::Context& ctx, std::string_view request_id,
                                    std::string_view device_id, std::string_view backend_id);
  Result<PairingCodeInfo> GetPairingCode(const runtime::Context& ctx);
  Result<PairingCodeInfo> CreatePairingCodeVia(const runtime::Context& ctx, std::string_view backend_id);
  // The same for the default pairing backend.
  Result<PairingCodeInfo> CreatePairingCode(const runtime::Context& ctx) { return CreatePairingCodeVia(ctx, ""); }
  Result<PairingTicket> ExportPairingTicket(const runtime::Context& ctx) { return ExportPairingTicketVia(ctx, ""); }
  Status CancelPairingCode(const runtime::Context& ctx);
  Result<PairingTicket> ExportPairingTicketVia(const runtime::Context& ctx, std::string_view backend_id);
  Result<Device> ApproveDevice(const runtime::Context& ctx, const ApproveDeviceRequest& req);
  Result<Device> RenameDevice(const runtime::Context& ctx, std::string_view id, int64_t expected_revision,
                              std::string_view name);
  Status UnpairDevice(const runtime::Context& ctx, std::string_view id, int64_t expected_revision);
  Result<std::vector<Candidate>> ListCandidates(const runtime::Context& ctx);
  Status IgnoreCandidate(const runtime::Context& ctx, std::string_view device_id, bool ignored);
  Result<Channel> PairChannel(const runtime::Context& ctx, std::string_view backend_id, std::string_view code);
  Result<Channel> AddChannel(const runtime::Context& ctx, std::string_view backend_id,
                             const std::vector<uint8_t>& remote_context, std::string_view reported_name);
  Result<Channel> GetChannel(const runtime::Context& ctx, std::string_view id);
  Result<std::vector<Channel>> ListChannels(const runtime::Context& ctx);
  Result<std::vector<Peer>> ListPeers(const runtime::Context& ctx);
  Result<Channel> RenameChannel(const runtime::Context& ctx, std::string_view id, int64_t expected_revision,
                                std::string_view name);
  Result<Channel> SetChannelEnabled(const runtime::Context& ctx, std::string_view id, int64_t expected_revision,
                                    bool enabled);
  Result<Channel> SetChannelAutoApply(const runtime::Context& ctx, std::string_view id, int64_t expected_revision,
                                      bool auto_apply);
  Status RemoveChannel(const runtime::Context& ctx, std::string_view id, int64_t expected_revision);
  Result<DeviceBinding> UpdateBinding(const runtime::Context& ctx, const UpdateBindingRequest& req);
  Status RemoveBinding(const runtime::Context& ctx, std::string_view id, int64_t expected_revision);
  // The roster's changes that no route uses, with the same rules.
  Result<Device> TrustDevice(const runtime::Context& ctx, std::string_view id, int64_t expected_revision,
                             std::string_view expected_fingerprint);
  Result<DeviceBinding> AuthorizeBinding(const runtime::Context& ctx, const BindingRequest& req);
  Result<DeviceBinding> SetBindingSync(const runtime::Context& ctx, std::string_view id, int64_t expected_revision,
                                       bool enabled);
  Result<DeviceBinding> SetBindingPolicy(const runtime::Context& ctx, std::string_view id,
                                         int64_t expected_revision, const BindingSyncPolicy& policy);
  Result<Operation> GetOperation(const runtime::Context& ctx, std::string_view id);
  Result<std::vector<Operation>> ListOperations(const runtime::Context& ctx);
  // --- relay --- (engine_relay.cc) Wakes the relay loops after the cloud
  // session's credentials changed, without waiting; does nothing without a
  // relay coordinator.
  void NotifyRelayAuthChanged();
  // A manual refresh: every relay mailbox is listed again at once and a
  // reconnect back-off ends. The engine's entry error, else none; an
  // engine or relay that is not running changes nothing.
  Status RefreshRelay(const runtime::Context& ctx);
  // --- received content --- (engine_received.cc) Content leases for a
  // client's read of received parts, the registered actions and their runs
  // for the host.
  Result<ContentHandle> RetainContent(const runtime::Context& ctx, std::string_view content_id);
  Result<std::unique_ptr<PartByteReader>> ReadContent(const runtime::Context& ctx, std::string_view lease_id,
                                                      size_t index);
  Status ReleaseContent(const runtime::Context& ctx, std::string_view lease_id);
  Result<std::vector<ActionSummary>> ListActions(const runtime::Context& ctx);
  // Refuses a request without request id or history id.
  Result<RunActionResult> RunAction(const runtime::Context& ctx, const RunActionRequest& req);
  Result<std::string> PreparePlainTextHistory(const runtime::Context& ctx, std::string_view request_id,
                                              std::string_view history_id);
  // For the road component: takes the main mutex and runs `fn` under it with the state
  // the road decides on. `fn` must not block and must not call the engine,
  // except to publish through the view.
  void WithRoad(const std::function<void(const RoadView&)>& fn) EXCLUDES(mu_);
  // Publishes change events of `kinds` for the road; the caller is inside a
  // ...Locked call of the road slot, so the main mutex is held, and has
  // released the road's own lock (the hub is never entered under it).
  void RoadPublishHeld(std::initializer_list<std::string_view> kinds) NO_THREAD_SAFETY_ANALYSIS;

 private:
  struct Built;
  explicit Engine(Built&& b);
  // New's steps once the engine record exists (engine_new.cc). The audit
  // trail never fails New; the others fail it with the engine closed.
  Status faultAt(std::string_view step);
  // The background history of [since, until] (from memory without a trail).
  Result<procmetrics::BackgroundPerfHistory> backgroundPerfHistory(const runtime::Context& ctx, int64_t since,
                                                                   int64_t until, int limit);
  void openAudit(const runtime::Context& ctx, const std::string& audit_dir, const std::vector<std::string>& swept);
  Status loadPlugins(const runtime::Context& ctx);
  Status openFileCache();
  void startupCleanup();

  // lifecycle.cc
  Result<CallHold> enter(const runtime::Context& ctx);
  Status startRun(const runtime::Context& ctx);
  Status stopRun(const runtime::Context& ctx);
  void beginStop();
  void teardown();
  void finalize();
  // history_sweep.cc
  void scheduleHistorySweepLocked() REQUIRES(mu_);
  void stopHistorySweepLocked() REQUIRES(mu_);
  void onHistorySweepTimer() EXCLUDES(mu_);
  void sweepTick(int64_t audit_generation) EXCLUDES(mu_, hist_mu_);
  // The engine runs and no stop or close was asked.
  bool sweepWanted() EXCLUDES(mu_);
  // Expired LAN direct resume state (at start-up and per tick).
  void sweepLANResume();
  // Waits for the audit writer between chunks of ids (see the definition);
  // `ctx` ends that wait.
  void auditExpiredHistory(const runtime::Context& ctx, int64_t generation, const std::vector<std::string>& ids);
  void auditRecordSystem(int64_t generation, std::string_view type, std::string_view subject,
                         std::string_view reason, audit::StepMeta meta);
  // runtime_state.cc
  void resetSendCtxLocked() REQUIRES(mu_);
  Status setRuntimeStateHeld(const runtime::Context& ctx, std::string_view state, bool& killed) REQUIRES(ctl_);
  Status networkChecksLocked() REQUIRES(mu_);
  // engine_devices.cc: running and not suspended (pairing codes, tickets).
  Status pairingChecksLocked() REQUIRES(mu_);
  // A join's start: the checks a new pairing operation needs (a repeated
  // request gets its earlier operation even when they fail), then `start`.
  Result<std::string> startJoin(std::string_view request_id, std::string_view request_text,
                                const std::function<Result<std::string>()>& start) EXCLUDES(mu_);
  // engine_state.cc
  // `revision`: the hub's revision when the hub itself calls back (its
  // lock is then held); otherwise read from the hub.
  Result<State> stateLocked(std::optional<uint64_t> revision = std::nullopt) REQUIRES(mu_);
  struct StateCore;
  // The engine's part of the state as of `now_ms`: the published snapshot
  // while it is current, else one built now under mu_ and published.
  std::shared_ptr<const StateCore> currentState(int64_t now_ms) EXCLUDES(mu_);
  // The state of `core` with the roster read just before it and the history
  // revision read now (both have locks of their own).
  Result<State> assembleState(Result<std::vector<Device>> devices, const StateCore& core);
  std::shared_ptr<const StateCore> stateCoreLocked(int64_t now_ms, std::optional<uint64_t> revision) REQUIRES(mu_);
  // Commits a change that moves nothing of the engine's part of the state
  // but the event revision (a history change: the items and the history
  // revision live in the store). When the published snapshot was current
  // just before, the next one is published here as its copy at the new
  // revision, so the reads that follow the change find a current snapshot
  // instead of each queueing for mu_ to build one.
  void commitRevisionOnlyLocked(std::span<const ObjectRef> objects, std::string_view kind) REQUIRES(mu_);
  // Something a state shows changed under mu_: the published snapshot is
  // no longer current. Every commit calls it, and so does every change
  // that publishes no event of its own (road progress, live backends).
  void stateChangedLocked() REQUIRES(mu_) { state_gen_.fetch_add(1, std::memory_order_release); }
  // Sets life_ and the copy of it that the call gates read without mu_.
  void setLifeLocked(std::string_view life) REQUIRES(mu_);
  std::string_view lifeNow() const;
  // engine_capabilities.cc
  Capabilities capabilitiesLocked() REQUIRES(mu_);
  SettingsState settingsOutLocked() const REQUIRES(mu_);

  // ---- fixed after New ----
  const std::string instance_;
  const Options opts_;
  const ResourcePolicy res_;
  std::atomic<int64_t> storage_limit_;
  const int64_t storage_floor_;
  runtime::Clock& clock_;
  const Hooks hooks_;
  const std::shared_ptr<PerfTracker> perf_;
  DirLock lock_;
  std::optional<identity::Identity> ident_;
  std::unique_ptr<store::Store> st_;
  audit::Recorder audit_;
  const std::string def_name_;
  const DeviceInfo local_device_info_;
  std::vector<PluginInstance> plugin_instances_;
  Slots slots_;
  std::unique_ptr<EventHub> hub_;
  // The construction seam, kept for the close steps ("storage_close",
  // "lock_release") so tests reach close failures too.
  const std::function<Status(std::string_view)> fault_;

  // ---- locks, in order ----
  base::Mutex plugin_start_mu_;
  base::SharedMutex use_ ACQUIRED_AFTER(plugin_start_mu_);
  CtlSlot ctl_ ACQUIRED_AFTER(use_);
  base::Mutex hist_mu_ ACQUIRED_AFTER(ctl_);
  base::Mutex mu_ ACQUIRED_AFTER(ctl_, hist_mu_);

  std::atomic<uint64_t> runtime_generation_{0};

  // The published state snapshot: immutable once published, replaced (not
  // changed) by stateCoreLocked. It is current while no change was made
  // since it was built (its generation equals state_gen_) and the clock has
  // not reached the first moment at which an operation, a received entry
  // or the pairing code it shows would expire. A reader takes snap_mu_ only
  // to copy the pointer; snap_mu_ is a leaf and never held while building.
  std::atomic<uint64_t> state_gen_{0};
  mutable base::Mutex snap_mu_;
  std::shared_ptr<const StateCore> snap_ GUARDED_BY(snap_mu_);

  std::string life_ GUARDED_BY(mu_);
  // life_ as an index into the lifecycle names (setLifeLocked), for the
  // gates that must not wait on mu_.
  std::atomic<uint8_t> life_index_{0};
  // Set under mu_ (Close); read by enter without it, so that entering never
  // queues behind a writer that holds mu_.
  std::atomic<bool> closing_{false};
  bool close_begun_ GUARDED_BY(mu_) = false;
  bool stop_req_ GUARDED_BY(mu_) = false;
  std::string runtime_ GUARDED_BY(mu_);
  uint64_t net_gen_ GUARDED_BY(mu_) = 0;
  bool net_up_ GUARDED_BY(mu_) = false;
  SettingsState settings_ GUARDED_BY(mu_);
  // The sync backends the settings' policies may name: those of the start,
  // and channel backends started or stopped live since.
  std::vector<std::string> backend_ids_ GUARDED_BY(mu_);
  HostCapabilities host_ GUARDED_BY(mu_);

  runtime::CancelFunc start_cancel_ GUARDED_BY(mu_);
  std::shared_ptr<runtime::Signal> start_done_ GUARDED_BY(mu_);
  std::optional<runtime::Context> run_ctx_ GUARDED_BY(mu_);
  runtime::CancelFunc run_cancel_ GUARDED_BY(mu_);
  std::shared_ptr<runtime::Signal> run_done_ GUARDED_BY(mu_);
  std::optional<runtime::Context> send_ctx_ GUARDED_BY(mu_);
  runtime::CancelFunc send_cancel_ GUARDED_BY(mu_);
  std::thread teardown_thread_ GUARDED_BY(mu_);
  std::thread finalize_thread_ GUARDED_BY(mu_);
  // The history sweep: at most one armed timer; each tick runs on a thread
  // of its own (never on the clock's timer thread, which other deadlines
  // share), and a tick's thread joins the one before it.
  std::shared_ptr<runtime::Timer> hist_timer_ GUARDED_BY(mu_);
  std::thread sweep_thread_ GUARDED_BY(mu_);

  runtime::WaitGroup op_wg_;
  base::SharedMutex commit_gate_;
  runtime::Signal stopped_;
  runtime::Signal closed_;
  // Written by finalize before closed_ fires; read only after it has.
  std::string close_failure_;

  // The audit trail's change notices reach the engine through this, which
  // finalize empties: the trail's writer may outlive the engine.
  struct AuditNotifier {
    base::Mutex mu;
    Engine* engine GUARDED_BY(mu) = nullptr;
    int64_t last_ms GUARDED_BY(mu) = 0;
  };
  std::shared_ptr<AuditNotifier> audit_notifier_ = std::make_shared<AuditNotifier>();

  // The sweep timer reaches the engine through this, which finalize
  // empties: a timer that fired just as it was stopped may still call in.
  struct SweepHook {
    base::Mutex mu;
    Engine* engine GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<SweepHook> sweep_hook_ = std::make_shared<SweepHook>();
  void notifyAuditChanged();
  // What the history component reaches of the engine (engine_history.cc).
  std::unique_ptr<HistoryHost> history_host_;
  // What the device component reaches of the engine (engine_devices.cc).
  friend class EngineDeviceHost;
  std::unique_ptr<DeviceHost> device_host_;
  // What the peer sync backends reach of the engine (engine_peers.cc).
  friend class EnginePeerHost;
  std::unique_ptr<PeerHost> peer_host_;
};

// The engine's side of the device component's host (engine_devices.cc).
std::unique_ptr<DeviceHost> NewEngineDeviceHost(Engine& e);

// The engine's side of the peer sync backends' host (engine_peers.cc).
std::unique_ptr<PeerHost> NewEnginePeerHost(Engine& e);

// The engine's side of the history component's host (engine_history.cc).
std::unique_ptr<HistoryHost> NewEngineHistoryHost(Engine& e);

}  // namespace kivo::engine

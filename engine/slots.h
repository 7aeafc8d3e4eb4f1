// Slots: the narrow interfaces through which the engine's neighbouring
// components plug into the engine object.
//
// The engine core (construction, lifecycle, runtime state, state snapshot,
// settings) calls these and nothing else of its neighbours. Each slot has a
// "least" implementation, used by an engine built without the component
// (engine/components fills every slot with its real one): it does what
// can honestly be done without the component (an empty device list, no peer
// backend, an "unavailable" error for anything that needs the component)
// and never reports a success it did not achieve. Calls whose contract has
// no result (housekeeping hints, pushes of state) do nothing in the least
// form, because there is nothing to tell.
//
//   Slot             owner (component)               least form
//   ContentSlot      history and content store       history dir + expiry sweep; no file cache
//                                                    work; history operations "unavailable"
//   RoadSlot         clipboard road                  no operations, received entries or apply ticket
//   PluginSlot       plug-in registry                no plug-ins; any instance: "unavailable"
//   DeviceSlot       devices, bindings and pairing   empty device list; a device id: "not_found"
//   PeerSlot         peer sync backend               no peer backend installed
//   RelaySlot        relay transport                 no relay work
//   SearchSlot       history search                  every call: "unavailable"
//
// Locks: the engine calls ...Locked methods with its main mutex held; they
// must not block and must not call back into the engine. Every other method
// is called with no engine lock held.
//
// Ownership: the engine owns its slots (unique_ptr in Slots). Thread-safety:
// implementations must accept calls from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/action_records.h"
#include "engine/annotation_records.h"
#include "engine/action_run.h"
#include "engine/device_records.h"
#include "engine/errors.h"
#include "engine/history_records.h"
#include "engine/plugin_instance.h"
#include "engine/search_records.h"
#include "engine/road_records.h"
#include "engine/settings.h"
#include "engine/state_records.h"
#include "internal/procmetrics/perf_tracker.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::audit {
class Recorder;
}  // namespace kivo::audit

namespace kivo::store {
class Store;
}

namespace kivo::plugin {
class PeerPairing;
}

namespace kivo::engine {

// What the history component asks of the engine core: its identity and
// limits, publication of history changes and the audit trail. The engine
// implements it (engine_history.cc) and binds it once it exists; every
// method may be called from any thread with no engine lock held.
class HistoryHost {
 public:
  virtual ~HistoryHost() = default;
  // The instance id sealed into cursors and content ids.
  virtual std::string InstanceID() = 0;
  // The settings' storage.max_bytes as it stands now.
  virtual int64_t StorageLimit() = 0;
  // The resource policy's MaxStoredBytes (raised by an import's floor).
  virtual int64_t MaxStoredBytes() = 0;
  virtual bool MigrationMode() = 0;
  // One "history" change with one reference per id (takes the main mutex).
  virtual void HistoryChanged(const std::vector<std::string>& ids) = 0;
  // Plug-in observers: "clipboard.updated", "clipboard.deleted",
  // "clipboard.expired", one notice per id.
  virtual void NotifyObservers(std::string_view event, const std::vector<std::string>& ids) = 0;
  // The audit trail: its generation (0 without one), a removal step on an
  // item's trace (empty reason: deleted by the user) and a clean-up record.
  virtual int64_t AuditGeneration() = 0;
  virtual void AuditRemoved(int64_t generation, std::string_view id, std::string_view reason) = 0;
  virtual void AuditCleanup(int64_t generation, std::string_view reason, int64_t count) = 0;
  // Commits failed because the disk is full (true), or one succeeded
  // (false); called after every commit, with no history lock held.
  virtual void StorageFull(bool /*full*/) {}
};
class Engine;

// The history operations, implemented by the history component; the engine
// has passed its gate. Calls without a result do nothing where the history
// is missing. Thread-safety: calls from any thread.
class HistoryOps {
 public:
  virtual ~HistoryOps() = default;
  virtual Result<HistoryItem> GetItem(std::string_view id) = 0;
  virtual Result<HistoryPage> List(const ListHistoryRequest& req) = 0;
  virtual Result<HistoryItem> Update(const UpdateItemRequest& req) = 0;
  virtual Status Delete(const DeleteItemRequest& req) = 0;
  // Leases content rebuilt from a stored item; `for_send` refuses items
  // whose sync is blocked.
  virtual Result<ContentHandle> Retain(std::string_view id, bool for_send) = 0;
  // Retain (not for sending) that also gives the item as GetItem does,
  // both from one read of its row.
  virtual Result<ContentHandle> RetainWithItem(std::string_view id, HistoryItem& item) {
    auto got = GetItem(id);
    if (!got) return Fail(got.error());
    item = std::move(*got);
    return Retain(id, false);
  }
  // Commits processed content as a new item (commit gate held by the caller).
  virtual Result<CommitResult> Commit(const runtime::Context& ctx, const HistoryCommit& c) = 0;
  // Takes a received commit back together with its de-duplication entry.
  virtual void RollbackReceived(std::string_view id, const DedupRecord& key) = 0;
  // Releases the blob holds an adopting commit handed out.
  virtual void ReleaseAdopted(const std::vector<std::string>& blobs) = 0;
  // Import of earlier-version history.
  virtual Result<HistoryImportResult> Import(const runtime::Context& ctx, const HistoryImportRequest& req) = 0;
  // An import whose content is read and written now and whose row waits
  // for StoreStagedImports, which stores every waiting row in one
  // transaction and answers for each, in staging order; staging may go on
  // from another thread while a batch is stored. Where a history cannot
  // wait, staging stores at once and there is nothing to store.
  virtual Result<HistoryImportResult> StageImport(const runtime::Context& ctx, const HistoryImportRequest& req) {
    return Import(ctx, req);
  }
  virtual std::vector<Status> StoreStagedImports() { return {}; }
  // The full-text indexing of imported rows: kLater leaves it to a later
  // session (their documents stay queued, and searchable, until then),
  // kBackground moves whatever is queued into the index on a thread of the
  // store's own while this session goes on, kWithImport (the default) is
  // the store's usual way. Only a hint where the history has no index.
  enum class ImportIndexing { kWithImport, kLater, kBackground };
  virtual void SetImportIndexing(ImportIndexing) {}
  // The history id recorded for (source, record id), or nullopt.
  virtual Result<std::optional<std::string>> LookupImport(std::string_view source, std::string_view record) = 0;
  virtual Status ImportTags(const std::vector<std::string>& tags) = 0;
  virtual Result<std::vector<std::string>> ListTags() = 0;
};

// History operations that all fail with one error (where the history is
// missing or not open yet). Immutable: safe from any thread.
class RefusedHistory final : public HistoryOps {
 public:
  explicit RefusedHistory(Error err) : err_(std::move(err)) {}
  Result<HistoryItem> GetItem(std::string_view) override { return Fail(err_); }
  Result<HistoryPage> List(const ListHistoryRequest&) override { return Fail(err_); }
  Result<HistoryItem> Update(const UpdateItemRequest&) override { return Fail(err_); }
  Status Delete(const DeleteItemRequest&) override { return Fail(err_); }
  Result<ContentHandle> Retain(std::string_view, bool) override { return Fail(err_); }
  Result<CommitResult> Commit(const runtime::Context&, const HistoryCommit&) override { return Fail(err_); }
  void RollbackReceived(std::string_view, const DedupRecord&) override {}
  void ReleaseAdopted(const std::vector<std::string>&) override {}
  Result<HistoryImportResult> Import(const runtime::Context&, const HistoryImportRequest&) override {
    return Fail(err_);
  }
  Result<std::optional<std::string>> LookupImport(std::string_view, std::string_view) override { return Fail(err_); }
  Status ImportTags(const std::vector<std::string>&) override { return Fail(err_); }
  Result<std::vector<std::string>> ListTags() override { return Fail(err_); }

 private:
  const Error err_;
};

// History, leased content and the file cache.
class ContentSlot {
 public:
  virtual ~ContentSlot() = default;
  // Called once by the engine right after it is built; `host` outlives the slot's use.
  virtual void BindHost(HistoryHost& host);
  // Opens the history over the data directory (creating `history`, 0700)
  // within `budget` bytes, takes the clean-up settings and removes the items
  // whose expiry has passed; returns their ids.
  virtual Result<std::vector<std::string>> OpenHistory(const std::string& data_dir, store::Store& db,
                                                       int64_t budget, const HistoryCleanupSettings& cleanup,
                                                       int64_t now_ms) = 0;
  // Removes the items whose expiry is at or before `now_ms` and their
  // unreferenced blobs; returns their ids (none on failure). Called with the
  // engine's history mutex held.
  virtual std::vector<std::string> SweepExpired(int64_t now_ms) = 0;
  // Opens the file cache directory over the database.
  virtual Status OpenFileCache(const std::string& dir, store::Store& db) = 0;
  virtual bool HasFileCache() const = 0;
  // Holds every cached file as a start-up file (nothing evicted yet).
  virtual void DeferStartupCleanup() = 0;
  // History clean-up, a zero-byte reservation and a cache reap.
  virtual void StartupCleanup() = 0;
  // New clean-up settings; called with the history mutex and the main mutex held.
  virtual void SetCleanupSettingsLocked(const HistoryCleanupSettings& cleanup) = 0;
  virtual void CleanupHistory() = 0;
  virtual void EnforceStorageBudget() = 0;
  virtual void ReapFileCache() = 0;
  // The cache files the system clipboard shows now (exact entry paths) are
  // held against the reap; the first call after a deferred start-up runs
  // the deferred clean-up; then the cache is reaped. Without a file cache
  // nothing is held and nothing reaped.
  virtual void ReconcileClipboardFiles(const std::vector<std::string>& paths);
  // Aborts readers and removes every content object's directory; closes the
  // file cache's directory handle.
  virtual void DropAll() = 0;

  // ---- history operations ---- The history component itself, so that
  // an engine call reaches it in one step. The least form (and a content
  // slot without the history component) refuses with "unavailable" "the
  // history store is not installed". The reference stays valid while the
  // slot lives; it may change only while the engine opens the history.
  virtual HistoryOps& history_ops();

  // --- received content --- Leases on content objects for a client's
  // read. The least forms (received_least.cc) answer "unavailable" "the
  // content store is not installed", the release too: without a store no
  // lease exists to release. A slot that holds a content store overrides
  // all three.
  virtual Result<ContentHandle> RetainContent(const runtime::Context& ctx, std::string_view content_id);
  // The bytes of part `index` (in the descriptor's order) under the lease.
  virtual Result<std::unique_ptr<PartByteReader>> ReadContent(const runtime::Context& ctx, std::string_view lease_id,
                                                              size_t index);
  virtual Status ReleaseContent(const runtime::Context& ctx, std::string_view lease_id);

  // --- directory views --- Received directory snapshots and folder
  // references (directory_least.cc: "unavailable" until the content store
  // joins). The engine has admitted the call.
  // The absolute root paths of the leased snapshot's view (built once).
  virtual Result<std::vector<std::string>> DirectoryPaths(const runtime::Context& ctx, std::string_view lease_id);
  // The host references of the leased content's stored tree (may be empty).
  virtual Result<std::vector<std::string>> DirectoryReferences(const runtime::Context& ctx,
                                                               std::string_view lease_id);
  // One level of the folder a stored item references.
  virtual Result<FolderPage> ListHistoryFolder(const runtime::Context& ctx, std::string_view id, int limit);

  // --- annotations --- (least forms, annotations_least.cc: "unavailable")
  // The item's stored annotations in the store's order; a missing or
  // expired item is "not_found" "no such history item".
  virtual Result<std::vector<HistoryAnnotation>> ListAnnotations(std::string_view history_id);
  // One asset's file, held against deletion while the reader is open.
  virtual Result<OpenedAnnotationAsset> OpenAnnotationAsset(std::string_view history_id, std::string_view plugin_id,
                                                            std::string_view type, std::string_view key);
};

// Operations, received entries, the apply ticket and the observation state.
class RoadSlot {
 public:
  virtual ~RoadSlot() = default;
  // The operation table pruned at `now_ms` (entries older than `ttl`
  // dropped), as deep copies.
  virtual std::vector<Operation> OperationsLocked(int64_t now_ms, runtime::Duration ttl) = 0;
  virtual std::vector<ReceivedContent> ReceivedLocked(int64_t now_ms) = 0;
  virtual std::optional<ActiveApply> ActiveApplyLocked() = 0;
  // Kills the live apply ticket (unless it applies a history item and
  // `keep_history` is set); true when one was killed.
  virtual bool KillApplyTicketLocked(bool keep_history) = 0;
  // Reports a killed ticket's pending apply as cancelled; no engine lock held.
  virtual void ReportKilledApply(const runtime::Context& ctx) = 0;
  // An observation after this must start a new epoch.
  virtual void ResetObservationLocked() = 0;
  // Drops received entries and stops the road's timers (closing).
  virtual void DropReceivedLocked() = 0;
  virtual void StopTimersLocked() = 0;
  // Closing, once every operation has ended and before the audit trail
  // closes: writes what the road still holds for the trail and refuses
  // more. Called with no engine lock held (it waits for the store).
  virtual void CloseAudit() {}
  // Returns once every audit record the road queued before the call is
  // written (the least form: at once, as it queues nothing).
  virtual void DrainAudit() {}
  // Runs `write` on `rec` after every audit record the road queued before
  // the call (the least form: at once, as it queues nothing).
  virtual void AuditAfter(audit::Recorder& rec, std::function<void(audit::Recorder&)> write) { write(rec); }

  // The road's public operations. The engine has passed its call gate and
  // holds no lock; `e` is the engine that owns this slot. Their least form
  // (the default) is "unavailable" "the clipboard road is not installed".
  virtual Result<ObservationResult> ObserveClipboard(Engine& e, const runtime::Context& ctx,
                                                     const Observation& obs);
  virtual Result<ApplyTicket> BeginApply(Engine& e, const runtime::Context& ctx, const ApplyRequest& req);
  virtual Status ReportApplyResult(Engine& e, const runtime::Context& ctx, const ApplyResult& res);
  virtual bool WantsClipboardFileImage(Engine& e);
  virtual Result<SubmissionResult> CommitContent(Engine& e, const runtime::Context& ctx, const CommitRequest& req);
  virtual Result<SubmissionResult> SendHistory(Engine& e, const runtime::Context& ctx,
                                               const SendHistoryRequest& req);
  virtual Result<std::string> SubmitContent(Engine& e, const runtime::Context& ctx,
                                            const SubmitContentRequest& req);
  virtual Result<SubmissionResult> GetSubmission(Engine& e, const runtime::Context& ctx,
                                                 std::string_view request_id);
  virtual Status CancelSubmission(Engine& e, const runtime::Context& ctx, std::string_view request_id);
  virtual Status DismissReceived(Engine& e, std::string_view receipt_id);
  virtual Result<SubmissionResult> CommitAutomaticText(Engine& e, const runtime::Context& ctx,
                                                       std::string_view request_id, std::string_view text);
  // An apply ticket for the stored item `req.history_id`, whose origin kind
  // the engine has read (the item exists). Least form: "unavailable".
  virtual Result<ApplyTicket> BeginApplyHistory(Engine& e, const runtime::Context& ctx,
                                                const ApplyHistoryRequest& req, std::string_view origin_kind);
  // Stops an incoming transfer shown as a receive operation. Least form:
  // "not_found" (no receive operation exists without a road).
  virtual Status DiscardReceive(Engine& e, std::string_view operation_id);
  // Sends the history item that the apply `token` restored, once per
  // restore. Least form: "unavailable" "the clipboard road is not installed".
  virtual Result<RestoreSyncResult> SyncRestoredHistory(Engine& e, const runtime::Context& ctx,
                                                        std::string_view token, std::string_view lease_id);
  // The engine's sync backends with their plug-ins, ordered by id. Least
  // form: none.
  virtual std::vector<SyncBackendInfo> ListSyncBackends(Engine& e);
  // --- road: actions --- Runs a plug-in action as a submission and waits
  // for it (engine_road.cc holds the least form: "unavailable" "the
  // clipboard road is not installed").
  virtual Result<RunActionResult> SubmitAction(Engine& e, const runtime::Context& ctx,
                                               const SubmitActionRequest& req);
};

// One action that fits an Action Cue, and the ranked matches for a new
// history item handed to the host (Options::on_cue_match).
struct CueAction {
  std::string key;  // plug-in id "/" action id
  std::string plugin_id, title, icon;
  int64_t priority = 0;
};
struct CueMatch {
  std::string history_id, origin_kind, item_type;
  std::vector<std::string> tags;
  std::vector<CueAction> actions;  // best first
};
// What the cue matcher looks at.
struct CueMatchQuery {
  std::string origin_kind, item_type;
  std::vector<std::string> tags;
  std::string text;
  int64_t size_bytes = 0;
  std::vector<std::string> formats;
};

// The plug-in registry and pipeline.
class PluginSlot {
 public:
  virtual ~PluginSlot() = default;
  // The sync backend ids that these instances provide (enabled instances
  // with the "sync_backend" capability), in order.
  virtual std::vector<std::string> SyncBackendIDs(const std::vector<PluginInstance>& instances) = 0;
  // Turns Lua declarations into instances.
  virtual Result<std::vector<PluginInstance>> FromLua(const std::vector<LuaPluginSpec>& specs) = 0;
  virtual Status Load(const runtime::Context& ctx, const std::vector<PluginInstance>& instances) = 0;
  virtual void StartEnrichment(const runtime::Context& run_ctx) = 0;
  virtual void StopEnrichment() = 0;
  // Tells pipeline observers "app.started" / "app.shutdown".
  virtual void NotifyObservers(std::string_view event) = 0;
  virtual void Close(const runtime::Context& ctx) = 0;
  // The operations below have least forms (slots_least.cc) as their
  // defaults: "not_found" for any plug-in id, no cue matches.
  // Relaunches an external plug-in whose process host gave up on it.
  virtual Status RestartPlugin(const runtime::Context& ctx, const std::string& id);
  // Replaces a running Lua plug-in's source, or its settings (committed by
  // `commit` before they take effect).
  virtual Status ReloadLuaPlugin(const runtime::Context& ctx, const std::string& id, const std::string& source);
  virtual Status ConfigureLuaPlugin(const runtime::Context& ctx, const std::string& id, const nlohmann::json& config,
                                    const std::function<Status()>& commit);
  // The registered actions whose Action Cue fits, best first.
  virtual std::vector<CueAction> MatchCueActions(const CueMatchQuery& q);
  // The plug-ins reported unavailable instead of started, by instance id,
  // each with why. Least form: none.
  virtual std::map<std::string, Error> UnavailablePlugins();

  // --- received content --- Actions for the host (received_least.cc: no
  // actions; running or preparing anything is "unavailable").
  virtual Result<std::vector<ActionSummary>> ListActions();
  virtual Result<RunActionResult> RunAction(const runtime::Context& ctx, const RunActionRequest& req);
  // A new plain-text item made from `history_id`; returns its id.
  virtual Result<std::string> PreparePlainTextHistory(const runtime::Context& ctx, std::string_view request_id,
                                                      std::string_view history_id);
  // --- plug-ins (live changes) ---
  // Least forms: "unavailable" (no registry to start anything in).
  virtual Status StartExternalPlugin(const runtime::Context& ctx, const BackendSyncPolicy& policy,
                                     const std::function<Status()>& commit, const PluginInstance& inst);
  virtual Status StopExternalPlugin(const runtime::Context& ctx, const std::string& id,
                                    const std::function<Status()>& commit);
  virtual Status ReplaceExternalPlugins(const runtime::Context& ctx, const std::vector<PluginInstance>& next,
                                        const std::function<Status()>& commit);
  // --- plug-in registry: engine binding --- Least forms: nothing to bind,
  // no observer to tell.
  // Called once by the engine's constructor, before Load: the registry's
  // outlets (diagnostics, notices, change events, audit, cues, action
  // submissions) reach the engine from then on.
  virtual void BindEngine(Engine& e);
  // Offers `event` ("clipboard.updated", "clipboard.deleted",
  // "clipboard.expired", ...) for each item id to the pipeline observers.
  virtual void NotifyItems(std::string_view event, const std::vector<std::string>& ids);
  // --- enrichment --- Least forms (annotations_least.cc): no enricher, so
  // naming one is "not_found"; every plug-in counts as unregistered.
  // Queues an on-demand (or, with `force`, manual) enrichment of the item.
  virtual Status EnrichHistory(const std::string& history_id, const std::string& plugin_id, bool force);
  // The listing order of annotations keyed (plug-in id, type): a
  // permutation of the indices.
  virtual std::vector<size_t> AnnotationOrder(const std::vector<std::pair<std::string, std::string>>& keys);
  // --- performance --- The live plug-in instances as the performance
  // tracker samples them: an external plug-in with its child's process id
  // (runtime "proc"), a Lua or built-in one with none. Least form: none.
  virtual std::vector<procmetrics::PerfProcessDesc> PerfProcesses();
};

class DeviceHost;

// The device roster as the engine shows it, and the pairing code.
class DeviceSlot {
 public:
  virtual ~DeviceSlot() = default;
  // Called once by the engine's constructor; `host` outlives the slot's use.
  // Least form: nothing to bind.
  virtual void BindHost(DeviceHost& host);
  // Devices whose trust is not "revoked", with bindings and link state.
  // Needs no engine lock (the state reads it without mu_), though callers
  // may hold mu_.
  virtual Result<std::vector<Device>> ListLocked() = 0;
  // One device; a revoked or unknown one fails with "not_found".
  virtual Result<Device> Get(std::string_view id) = 0;
  // Publishes "devices" for these ids.
  virtual void AnnounceChanged(const std::vector<std::string>& ids) = 0;
  struct PairingCode {
    bool active = false;
    int64_t expires_at_ms = 0;
  };
  virtual PairingCode PairingCodeLocked(int64_t now_ms) = 0;
  virtual void StopPairingTimerLocked() = 0;

  // --- devices --- The roster's public calls, after the engine's front
  // door checked the request (devices_least.cc holds the least forms: no
  // pairing, no candidates, no channels, no sync backends; a named device,
  // binding or channel is "not_found"). Pairing calls return the id of the
  // pairing operation they started; the engine is running and networking
  // is not suspended when they are called.
  virtual Result<std::string> JoinByTicket(const runtime::Context& ctx, std::string_view backend_id,
                                           std::string_view request_id, std::string_view ticket);
  // `code`: six ASCII digits.
  virtual Result<std::string> JoinByCode(const runtime::Context& ctx, std::string_view backend_id,
                                         std::string_view request_id, std::string_view code);
  virtual Result<std::string> PairCandidate(const runtime::Context& ctx, std::string_view request_id,
                                            std::string_view device_id, std::string_view backend_id);
  virtual Result<PairingCodeInfo> GetPairingCode(int64_t now_ms);
  virtual Result<PairingCodeInfo> CreatePairingCode(const runtime::Context& ctx, std::string_view backend_id);
  virtual Status CancelPairingCode();
  virtual Result<PairingTicket> ExportPairingTicket(const runtime::Context& ctx, std::string_view backend_id);
  // The pairing operation started earlier under this request id for the
  // same request (`request_text`), if any: a repeated join answers with it
  // even when a new one could not start. Least form: none.
  virtual std::optional<std::string> PairingFor(std::string_view request_id, std::string_view request_text);
  // The pairing operations, pruned of finished ones older than `ttl`, as
  // copies. Least form: none.
  virtual std::vector<Operation> PairingOperations(int64_t now_ms, runtime::Duration ttl);
  // For the peer sync backend: an incoming handshake on `instance_id`
  // proves knowledge of the live ticket's secret over `transcript`: how
  // that ticket was handed out (code or exported ticket), which uses it up;
  // none when the proof fails. Least form: none.
  virtual PairMethod PairUsedBy(std::string_view instance_id, std::span<const uint8_t> proof,
                          std::span<const uint8_t> transcript);
  virtual Result<Device> ApproveDevice(const ApproveDeviceRequest& req);
  virtual Result<Device> RenameDevice(std::string_view id, int64_t expected_revision, std::string_view name);
  virtual Status UnpairDevice(std::string_view id, int64_t expected_revision);
  virtual Result<std::vector<Candidate>> ListCandidates();
  virtual Status IgnoreCandidate(std::string_view device_id, bool ignored);
  // `code` empty: resume the backend's earlier pairing.
  virtual Result<Channel> PairChannel(const runtime::Context& ctx, std::string_view backend_id,
                                      std::string_view code);
  virtual Result<Channel> AddChannel(std::string_view backend_id, const std::vector<uint8_t>& remote_context,
                                     std::string_view reported_name);
  virtual Result<Channel> GetChannel(std::string_view id);
  virtual Result<std::vector<Channel>> ListChannels();
  // The roster's devices as they list, then every channel.
  virtual Result<std::vector<Peer>> ListPeers();
  virtual Result<Channel> RenameChannel(std::string_view id, int64_t expected_revision, std::string_view name);
  virtual Result<Channel> SetChannelEnabled(std::string_view id, int64_t expected_revision, bool enabled);
  virtual Result<Channel> SetChannelAutoApply(std::string_view id, int64_t expected_revision, bool auto_apply);
  virtual Status RemoveChannel(const runtime::Context& ctx, std::string_view id, int64_t expected_revision);
  virtual Result<DeviceBinding> UpdateBinding(const UpdateBindingRequest& req);
  virtual Status RemoveBinding(std::string_view id, int64_t expected_revision);
  // --- devices: changes no route uses --- Same rules as the calls above.
  virtual Result<Device> TrustDevice(std::string_view id, int64_t expected_revision,
                                     std::string_view expected_fingerprint);
  virtual Result<DeviceBinding> AuthorizeBinding(std::string_view id, int64_t expected_revision);
  virtual Result<DeviceBinding> SetBindingSync(std::string_view id, int64_t expected_revision, bool enabled);
  virtual Result<DeviceBinding> SetBindingPolicy(std::string_view id, int64_t expected_revision,
                                                 const BindingSyncPolicy& policy);
  // --- devices: for the transports --- A peer that proved its identity
  // on `instance_id` joins the roster (pending until approved); the record
  // and its binding on that instance as they now stand. Least form:
  // "unavailable".
  struct RecordedPeer {
    Device device;
    DeviceBinding binding;
  };
  virtual Result<RecordedPeer> RecordPeer(std::string_view instance_id, std::span<const uint8_t> public_key,
                                          std::string_view reported_name, std::string_view address,
                                          std::span<const uint8_t> remote_context, PairMethod pair_method);
  // The device is trusted and its binding on the instance authorized (the
  // binding may be paused). Least form: false.
  virtual Result<bool> AllowedPeerOn(std::string_view instance_id, std::string_view device_id);
  // The device's binding on the instance with its normalised directions,
  // none when it has none (or the device is unknown). Least form: none.
  virtual Result<std::optional<DeviceBinding>> InstanceBinding(std::string_view device_id,
                                                               std::string_view instance_id);
  // The channel exists, is enabled and belongs to the instance. Least
  // form: false (no channel is stored without the roster).
  virtual Result<bool> ChannelAllowed(std::string_view instance_id, std::string_view channel_id);
  // --- engine: sweeps --- Dials again the candidates the user asked to
  // pair with whose pause has passed (the periodic sweep calls it last).
  // Least form: nothing, as there are no candidates without the device
  // component.
  virtual void RetryCandidates(const runtime::Context& ctx);
};

class PeerHost;

// The live state of one link as a peer transport reports it.
struct PeerLinkStatus {
  std::string state;  // "connected", "connecting", "disconnected"
  std::string path;   // "direct", "derp", "peer_relay", "unknown" or empty
  int64_t latency_ms = 0;
  int64_t last_checked_ms = 0;
};
// Per sync-backend instance, per device.
using PeerLinkSnapshots = std::map<std::string, std::map<std::string, PeerLinkStatus>, std::less<>>;

// The peer process backends.
class PeerSlot {
 public:
  virtual ~PeerSlot() = default;
  // Called once by the engine's constructor; `host` outlives the slot's use.
  // Least form: nothing to bind.
  virtual void BindHost(PeerHost& host);
  virtual bool HasPeerProcessBackend() const = 0;
  virtual bool SupportsRuntimeGenerations() const = 0;
  // Pushes the engine's peer-facing state (run, generation, settings).
  virtual void PushState() = 0;
  // Asks every backend to probe `device_id` (all peers when empty); true
  // when some backend offers no probe (the caller then bumps the network
  // generation instead).
  virtual bool Probe(const runtime::Context& ctx, std::string_view device_id) = 0;
  // Stops LAN transfers of `backend_id` (every backend when empty); main mutex held.
  virtual void StopLANTransfersLocked(std::string_view backend_id) = 0;
  // Stops the device's LAN transfers on backend `instance_id` (only the
  // incoming ones with `inbound_only`); no engine lock held. Least form:
  // nothing runs, nothing to stop.
  virtual void StopPeerLAN(std::string_view instance_id, std::string_view device_id, bool inbound_only);
  // --- plug-in registry: peer transports --- The registry hands over each
  // peer-session plug-in it loads (transport kind "peer_sessions"), already
  // initialised and not yet started; the peer sync backend makes its
  // backend, binds the plug-in and pushes the first state. An error fails
  // the load. Least form: "unsupported" "the peer sync backend is not
  // installed".
  struct PeerBackendStart {
    std::string instance_id;     // the sync backend's instance id
    std::string implementation;  // the plug-in's spec id
    bool builtin = false;
    std::shared_ptr<Plugin> plugin;
  };
  virtual Status StartPeerBackend(const runtime::Context& ctx, const PeerBackendStart& start);
  // --- engine: sweeps --- Removes expired LAN direct resume state under
  // `dir` (the inbox's "lan-resume"). Least form: nothing to remove, as
  // only the peer sync backend's LAN direct transfers write it.
  virtual void SweepLANResume(const std::string& dir);
  // --- pairing --- The peer backends whose plug-in can pair (it offers
  // PairingAddress and Connect), in load order. Least form: none.
  struct PairingBackend {
    std::string instance_id;     // the sync backend's instance id
    std::string implementation;  // the plug-in's spec id
    std::shared_ptr<plugin::PeerPairing> pairing;
  };
  virtual std::vector<PairingBackend> PairingBackends();
  // Registers a pairing attempt on the backend: its handshake with
  // `address` expects `expected_peer` and proves knowledge of `secret`.
  // The attempt id, which the backend's Connect names. Least form:
  // "unavailable" "pairing over a peer session is not installed".
  virtual Result<std::string> NewPairingAttempt(std::string_view instance_id, std::string_view address,
                                                std::string_view expected_peer, std::span<const uint8_t> secret);
  virtual void EndPairingAttempt(std::string_view instance_id, std::string_view attempt_id);
  // Some backend has a connected session with the device. Least form: false.
  virtual bool AnyConnected(std::string_view device_id);
  // What each backend's transport reports of its links (backends without
  // a link view are left out). Least form: none.
  virtual PeerLinkSnapshots LinkSnapshots();
};

// The relay coordinator.
class RelaySlot {
 public:
  virtual ~RelaySlot() = default;
  // Called once by the engine's constructor; `host` outlives the slot's
  // use. Least form: nothing to bind.
  virtual void BindHost(PeerHost&) {}
  virtual void Reconcile() = 0;
  virtual void Stop() = 0;
  // --- relay auth --- Signals every relay loop that the credentials
  // changed (a signal already pending is enough); never waits. Without a
  // coordinator there is nothing to wake.
  virtual void NotifyAuthChanged() {}
  // Lists every mailbox again now and ends a reconnect back-off; nothing
  // unless the relay runs. Least form: nothing.
  virtual void Refresh() {}
  // Whether content for the device can go through the relay. Least form:
  // false.
  virtual bool RouteReady(std::string_view) { return false; }
  // Stops the device's relay receptions; `forget` also drops its route and
  // delivery tokens and revokes it as a sender. Least form: nothing.
  virtual void RevokePeer(std::string_view, bool) {}
};

// History search: hits with previews, counts and facet candidates. The
// engine passes what a call needs of it; the slot reads the database through
// its read-only search handle.
class SearchSlot {
 public:
  virtual ~SearchSlot() = default;
  struct Env {
    store::Store& db;
    runtime::Clock& clock;
    std::string_view instance_id;
  };
  virtual Result<HistorySearchPage> SearchHistory(const runtime::Context& ctx, const Env& env,
                                                  const HistorySearchRequest& req) = 0;
  virtual Result<HistorySearchCounts> CountHistorySearches(const runtime::Context& ctx, const Env& env,
                                                           const std::vector<HistorySearchQuery>& queries) = 0;
  virtual Result<HistorySearchCandidatesPage> ListHistorySearchCandidates(
      const runtime::Context& ctx, const Env& env, const HistorySearchCandidatesRequest& req) = 0;
};

struct Slots {
  std::unique_ptr<ContentSlot> content;
  std::unique_ptr<RoadSlot> road;
  std::unique_ptr<PluginSlot> plugins;
  std::unique_ptr<DeviceSlot> devices;
  std::unique_ptr<PeerSlot> peers;
  std::unique_ptr<RelaySlot> relay;
  std::unique_ptr<SearchSlot> search;
};

// The least implementations (see the table above); `clock` must outlive them.
std::unique_ptr<ContentSlot> NewLeastContent(runtime::Clock& clock);
std::unique_ptr<RoadSlot> NewLeastRoad();
std::unique_ptr<PluginSlot> NewLeastPlugins();
std::unique_ptr<DeviceSlot> NewLeastDevices();
std::unique_ptr<PeerSlot> NewLeastPeers();
std::unique_ptr<RelaySlot> NewLeastRelay();
std::unique_ptr<SearchSlot> NewLeastSearch();
// Fills every empty slot of `s` with its least implementation.
void FillLeastSlots(Slots& s, runtime::Clock& clock);

}  // namespace kivo::engine

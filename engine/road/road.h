// The clipboard road: observations of the local clipboard, submissions that
// carry a copy through the pipeline into history and out to the sync
// backends as operations, received entries, and the apply tickets through
// which received content reaches the clipboard without echoing back.
//
// Road implements the engine's RoadSlot. The engine owns it; its public
// operations reach it through Engine (engine_road.cc) and it reads the
// engine's state only inside Engine::WithRoad.
//
// Locks, in order: obs_mu_ (observations and applies are decided one at a
// time) -> the engine's main mutex (inside WithRoad) -> mu_ (the road's
// state) -> the content store's lock (inside ContentPort). mu_ is never
// held while calling the engine, a port that may block, a hook or a
// backend. The engine calls the ...Locked methods with its main mutex held;
// they take mu_ only.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/road/audit_trail.h"
#include "engine/road/content.h"
#include "engine/road/peer_port.h"
#include "engine/road/ports.h"
#include "engine/road/receive.h"
#include "engine/road/transfer_inbox.h"
#include "engine/road/sync_backend.h"
#include "engine/slots.h"
#include "internal/base/mutex.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/runtime/signal.h"

namespace kivo::engine::road {

// An apply ticket whose holder has not reported within this time counts as
// failed ("timeout"), so a dead adapter cannot block applies until restart.
inline constexpr runtime::Duration kApplyTicketLifetime = std::chrono::minutes(2);

class GateHold;

struct RoadDeps {
  std::shared_ptr<ContentPort> content;
  std::shared_ptr<PipelinePort> pipeline;
  std::shared_ptr<HistoryPort> history;
  std::shared_ptr<DevicePort> devices;
  std::shared_ptr<ReceiveStorePort> receive_store;
  // Directory snapshots and the file cache; null: none (see FilesPort).
  std::shared_ptr<FilesPort> files;
  // The peer sync backend and relay transport; null: their least forms.
  std::shared_ptr<PeerPort> peers;
  // The plug-in sync backends running now (beside the options' backends);
  // null: none. Called with no engine or road lock held.
  std::function<std::vector<std::shared_ptr<SyncBackend>>()> plugin_backends;
};

// The de-duplication view of LAN direct transfers.
inline constexpr std::string_view kLANDedupView = "lan_direct";

// A LAN direct transfer to commit: who sent it, through which backend,
// and the reason word that forbids it now ("" allows), asked again under
// the commit gate and after writing.
struct LANReceipt {
  std::string peer;
  std::string backend;
  std::string transfer;
  std::function<std::string()> ready;
};

// A received entry: content that arrived from another device or channel.
struct RecvEntry {
  ReceivedContent rc;
  ContentPtr content;  // one reference held by the entry
  std::string backend;
  bool locked = false;  // an apply ticket holds it; expiry leaves it alone
  // The receive span's context: an apply of the entry is traced under it.
  std::optional<runtime::Context> trace_ctx;
  // The entry's audit trace and the generation it was made in.
  std::string audit_ref;
  int64_t audit_gen = 0;
};

// Submission request (internal).
struct SubmitRequest {
  bool restored = false;
  bool local_only = false;
  bool suppress_cue = false;
  cryptoutil::Digest automatic_hash{};
  std::string history;
  std::string request_id;
  std::string lease_id;
  std::string origin;  // "explicit", "clipboard", "automatic"
  std::optional<std::vector<std::string>> backend_ids;
  std::optional<std::vector<std::string>> device_ids;
  // Set for an action request: the run that produces the content.
  std::shared_ptr<ActionRun> action;
};


class Road final : public RoadSlot {
 public:
  explicit Road(RoadDeps deps);
  ~Road() override;
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // --- RoadSlot ---
  std::vector<Operation> OperationsLocked(int64_t now_ms, runtime::Duration ttl) override;
  std::vector<ReceivedContent> ReceivedLocked(int64_t now_ms) override;
  std::optional<ActiveApply> ActiveApplyLocked() override;
  bool KillApplyTicketLocked(bool keep_history) override;
  void ReportKilledApply(const runtime::Context& ctx) override;
  void ResetObservationLocked() override;
  void DropReceivedLocked() override;
  void StopTimersLocked() override;
  void CloseAudit() override { audit_lane_->Close(); }
  void DrainAudit() override { audit_lane_->Drain(); }
  void AuditAfter(audit::Recorder& rec, std::function<void(audit::Recorder&)> write) override {
    audit_lane_->Post(rec, [w = std::move(write)](AuditLane::Sink& s) { s.Run(w); });
  }
  Result<ObservationResult> ObserveClipboard(Engine& e, const runtime::Context& ctx, const Observation& obs) override;
  Result<ApplyTicket> BeginApply(Engine& e, const runtime::Context& ctx, const ApplyRequest& req) override;
  Status ReportApplyResult(Engine& e, const runtime::Context& ctx, const ApplyResult& res) override;
  bool WantsClipboardFileImage(Engine& e) override;
  Result<ApplyTicket> BeginApplyHistory(Engine& e, const runtime::Context& ctx, const ApplyHistoryRequest& req,
                                        std::string_view origin_kind) override;
  Result<SubmissionResult> CommitContent(Engine& e, const runtime::Context& ctx, const CommitRequest& req) override;
  Result<SubmissionResult> SendHistory(Engine& e, const runtime::Context& ctx, const SendHistoryRequest& req) override;
  Result<std::string> SubmitContent(Engine& e, const runtime::Context& ctx, const SubmitContentRequest& req) override;
  Result<SubmissionResult> CommitAutomaticText(Engine& e, const runtime::Context& ctx, std::string_view request_id,
                                               std::string_view text) override;
  Result<SubmissionResult> GetSubmission(Engine& e, const runtime::Context& ctx, std::string_view request_id) override;
  Status CancelSubmission(Engine& e, const runtime::Context& ctx, std::string_view request_id) override;
  Result<RunActionResult> SubmitAction(Engine& e, const runtime::Context& ctx, const SubmitActionRequest& req) override;

  // --- submissions (submissions.cc) ---
  // Starts or joins under `bind` (a never-ending context when not bound)
  // and waits with `ctx`.
  Result<SubmissionResult> CommitSubmission(Engine& e, const runtime::Context& ctx, bool bind, SubmitRequest req);
  // The chosen backends and devices, sorted and checked (unknown ids
  // refused; with `require_paired` every device must be trusted), into
  // `out`; an absent selection stays absent.
  Status NormalizeTargets(Engine& e, const std::optional<std::vector<std::string>>& backend_ids,
                          const std::optional<std::vector<std::string>>& device_ids, bool require_paired,
                          SubmitRequest& out);

  // --- receiving (receive.cc) ---
  Admitted AdmitReceive(Engine& e, const ReceiveRequest& req);
  // transfer_inbox.cc: a temporary transfer's inbox.
  Result<std::unique_ptr<TransferInbox>> AdmitTransfer(Engine& e, const TransferOffer& offer);
  Status DismissReceived(Engine& e, std::string_view receipt_id) override;
  Status DiscardReceive(Engine& e, std::string_view op_id) override;
  std::vector<SyncBackendInfo> ListSyncBackends(Engine& e) override;
  Result<RestoreSyncResult> SyncRestoredHistory(Engine& e, const runtime::Context& ctx, std::string_view token,
                                                std::string_view lease_id) override;

  // --- LAN direct (lan_commit.cc) ---
  // Whether (peer, transfer) reached history within the de-duplication
  // lifetime; a failed lookup is its error.
  Result<bool> LANCommittedBefore(Engine& e, std::string_view peer, std::string_view transfer);
  // Commits `c` (one reference, taken over) as one item received from
  // the peer, recorded so that the same transfer is never committed twice.
  Status CommitLAN(Engine& e, const runtime::Context& ctx, ContentPtr c, const LANReceipt& r);

  // --- receive operations (receive_ops.cc), for the receive paths ---
  // A new operation of kind "receive" (state "receiving"); empty when the
  // table has no room, and then the calls below ignore it.
  std::string StartReceiveOp(Engine& e, std::function<void()> discard, ReceiveOperation init);
  void ReceiveDiscardGuard(Engine& e, const std::string& op_id, std::function<bool()> mark);
  void UpdateReceiveProgress(Engine& e, const std::string& op_id, int64_t bytes, int part_index);
  // The content kind and file count of a receive still arriving, once its
  // content has been read; a finished or unchanged one is left as it is.
  void DescribeReceiveOp(Engine& e, const std::string& op_id, std::string_view content_kind, int file_count);
  // `state`: "committed", "failed" or "discarded".
  void FinishReceiveOp(Engine& e, const std::string& op_id, std::string_view state, const std::optional<Error>& err);
  class AdmissionImpl;

  // --- received entries (received.cc) ---
  // Adds an entry holding one reference on `content`; returns its receipt id.
  std::string AddReceived(Engine& e, ContentPtr content, std::string backend, std::string peer_id,
                          std::string channel_id, uint64_t send_seq, bool auto_apply, runtime::Duration ttl);

  // The audit trail of the road's paths, written through the road's lane.
  AuditTrail auditTrail(Engine& e) { return AuditTrail(audit_lane_, e.audit(), e.clock()); }
  // Returns once every audit record the road made so far is written
  // (tests and readers that want to see them).
  void FlushAudit() { audit_lane_->Drain(); }

  // Ties the road to the engine that owns it (also done by every public
  // operation); the host calls it once the engine is built.
  void Attach(Engine& e) { engine_.store(&e); }

  // Lease operations of the content store, with the road's rules.
  Result<ContentPtr> LookupContent(std::string_view lease_id, bool retain);
  std::string NewLease(const ContentPtr& c);

  struct Submission;
  struct ObsRecord;
  struct Ticket;
  struct OpEntry;
  class DispatchHost;

 private:
  // observe.cc
  Result<std::shared_ptr<ObsRecord>> decideObservationHeld(Engine& e, const runtime::Context& ctx,
                                                           const Observation& obs, const cryptoutil::Digest& params,
                                                           const RoadView& v, bool& is_new) REQUIRES(mu_);
  void finishObservation(Engine* e, std::shared_ptr<ObsRecord> rec, std::shared_ptr<Submission> sub);
  // apply.cc
  using Publish = std::function<void(std::initializer_list<std::string_view>)>;
  bool killTicketHeld(int64_t now_ms, const Publish& publish) REQUIRES(mu_);
  struct Claimed;
  void claimDiagnosticHeld(const std::string& result, const std::string& code, int64_t now_ms, Claimed& out)
      REQUIRES(mu_);
  void endTicketHeld(const std::string& outcome, const std::string& code, const cryptoutil::Digest& params,
                     int64_t now_ms, const Publish& publish, Claimed& out) REQUIRES(mu_);
  void publishClaimed(Engine& e, const runtime::Context& ctx, Claimed& c);
  // "in_use" (after ending a ticket past its lifetime) or "conflict" when a
  // new ticket may not be issued against this observation.
  std::optional<Error> ticketFreeHeld(const std::string& expected_epoch, uint64_t expected_seq, int64_t now_ms,
                                      const Publish& publish, Claimed& expired) REQUIRES(mu_);
  // A ticket for `c` with a new token and a new lease on it.
  std::unique_ptr<Ticket> newTicketHeld(Engine& e, const ContentPtr& c, int64_t now_ms) REQUIRES(mu_);
  void attachApplySpan(Engine& e, const std::string& token, const std::string& kind,
                       const std::optional<runtime::Context>& parent) EXCLUDES(mu_);
  // What the audit trail needs of a new ticket, read while it is issued.
  struct AuditBegin {
    std::string history, entry_ref;
    int64_t entry_gen = 0;
    bool channel = false;
    ContentPtr content;
    int64_t started_ms = 0;
  };
  void auditBeginApply(Engine& e, const std::string& token, const AuditBegin& b) EXCLUDES(mu_);
  // submissions.cc
  Result<std::shared_ptr<Submission>> startSubmission(Engine& e, const runtime::Context& caller, bool bound,
                                                      const SubmitRequest& req, const RoadView& v) REQUIRES(mu_);
  Result<std::shared_ptr<Submission>> findSubmissionHeld(const std::string& request_id, const std::string& history,
                                                         int64_t now_ms, const cryptoutil::Digest& hash,
                                                         runtime::Duration op_ttl) REQUIRES(mu_);
  void pruneSubmissionsHeld(int64_t now_ms, runtime::Duration ttl) REQUIRES(mu_);
  bool makeSubmissionRoomHeld(size_t max) REQUIRES(mu_);
  void runSubmission(Engine* e, runtime::Context ctx, std::shared_ptr<Submission> sub, ContentPtr c, SubmitRequest req);
  // submission_run.cc: the run's steps, in order.
  struct SubmissionRun;
  struct SubmissionEnding;
  // Runs the action; true when its effect alone ended the submission.
  bool produceActionStep(SubmissionRun& run) EXCLUDES(mu_);
  // Leaves run.processed set (its content referenced) or run.failure set
  // with every content reference of the run let go.
  void stageSubmissionStep(SubmissionRun& run) EXCLUDES(mu_);
  // Holds the commit gate from here to the end; persists, audits and
  // dispatches, and lets go of the processed content.
  void commitSubmissionStep(SubmissionRun& run) EXCLUDES(mu_);
  // Spans, product events, the "commit" diagnostic and the log line.
  void reportSubmissionStep(SubmissionRun& run);
  // Records the outcome, wakes the waiters, then lets go of the gate.
  void endSubmissionStep(SubmissionRun& run) EXCLUDES(mu_);
  // Marks `sub` finished and takes what must run once mu_ is let go.
  SubmissionEnding markSubmissionEndedHeld(Engine& e, Submission& sub, const std::string& request_id,
                                           bool take_cancel) REQUIRES(mu_);
  // The waiters' callbacks, the cancel, and the engine's operation count.
  void runSubmissionEnding(Engine& e, SubmissionEnding& ending) EXCLUDES(mu_);
  SubmissionResult resultOf(const Submission& s, const std::string& request_id);
  // dispatch.cc
  struct DispatchOut {
    std::string op_id;
    std::string disp;
    std::vector<BackendSubmissionResult> results;
    std::optional<Error> sync_err;
  };
  Result<DispatchOut> dispatchProcessed(Engine& e, const runtime::Context& ctx, Processed& p, const SubmitRequest& req,
                                        const cryptoutil::Digest& hash, const AuditTrail::Start& trace);
  // The overall disposition of the backends' answers: queued when any
  // queued (only then with an operation id), else the first failure, else
  // disabled, no targets or filtered.
  static void foldResults(DispatchOut& out);
  // What every backend of one dispatch shares.
  struct DispatchRound {
    std::string id;
    int64_t ts_ms = 0;
    uint64_t send_seq = 0;
    bool has_files = false;
    bool names_devices = false;
  };
  // One backend's view of the content, checked against its policy and the
  // limits, and its answer to the submission.
  BackendSubmissionResult submitToBackend(const runtime::Context& ctx, SyncBackend& b,
                                          const std::shared_ptr<DispatchHost>& host, const Processed& p,
                                          const SubmitRequest& req, const BackendSyncPolicy& pol,
                                          const SyncSettings& sync, const Limits& limits, const DispatchRound& round);
  // The LAN Direct hand-off of an explicit send to chosen devices.
  DispatchOut dispatchLAN(Engine& e, const runtime::Context& ctx, Processed& p, const SubmitRequest& req,
                          const cryptoutil::Digest& hash, const AuditTrail::Start& trace,
                          const std::vector<std::shared_ptr<SyncBackend>>& backends);
  // submission_run.cc: turns the directory references of `c` into a
  // snapshot (or keeps them, remembering why not), as the request allows.
  void prepareDirectoryStep(Engine& e, const runtime::Context& ctx, const std::shared_ptr<Submission>& sub,
                            const SubmitRequest& req, ContentPtr& c, std::optional<Error>& failure,
                            std::optional<Error>& directory_err, bool& cross_network_blocked);
  PeerPort& peers();
  // The options' backends, then the running plug-in backends. No engine
  // lock may be held.
  std::vector<std::shared_ptr<SyncBackend>> syncBackends(Engine& e);
  std::string newOpHeld(Engine& e, const std::string& request_id, const cryptoutil::Digest& hash,
                        const std::string& history, ContentPtr c, int64_t now_ms, const AuditTrail::Start& trace)
      REQUIRES(mu_);
  void pruneOpsHeld(int64_t now_ms, runtime::Duration ttl) REQUIRES(mu_);
  void eraseOpHeld(const std::string& id) REQUIRES(mu_);
  // sync_record.cc: writes a send's outcome onto its history item;
  // recordings run one at a time under sync_mu_, never under mu_, and
  // each takes its snapshot of the operation under the same hold, so the
  // last write is always of the newest states. Returns whether it wrote
  // anything.
  bool recordSyncHeld(Engine& e, const std::string& history, const std::vector<BackendSubmissionResult>& results,
                      const std::vector<TargetStatus>& targets) REQUIRES(sync_mu_) EXCLUDES(mu_);
  // `unrecorded`: the state to write when the results record nothing, for
  // an item this run wrote "pending"; empty leaves the item as it is.
  void linkHistory(Engine& e, const std::string& history, const std::string& op_id,
                   const std::vector<BackendSubmissionResult>& results, std::string_view unrecorded = {})
      EXCLUDES(mu_, sync_mu_);
  void opFinished(Engine& e, const std::string& op_id) EXCLUDES(mu_, sync_mu_);
  // received.cc: drops expired entries that no apply holds; their content
  // references go to `released`.
  void expireHeld(int64_t now_ms, std::vector<ContentPtr>& released) REQUIRES(mu_);
  // Whether an automatic apply of `r` has been overtaken by a later send of
  // the same device that was already applied automatically.
  bool autoApplySupersededHeld(const RecvEntry& r) const REQUIRES(mu_);
  // receive.cc
  // `given`, when set, is `snap` given up by its caller (Admission::DoneGiving).
  ReceiveResult deliver(Engine& e, const std::shared_ptr<struct RecvTicket>& t, const clip::Snapshot& snap,
                        const std::string& staging_dir, bool ok, const std::optional<Error>& err,
                        clip::Snapshot* given = nullptr);
  Result<bool> receiveAllowed(const RecvTicket& t);
  // receive.cc: admission's steps, in order. Each refusal sets `outcome`.
  ReceiveResult admitSteps(Engine& e, const ReceiveRequest& req, struct RecvTicket& t,
                           std::pair<std::string, std::string>& outcome) EXCLUDES(mu_);
  // The sender's right to send and the policies that take some of its parts.
  bool admitPolicyStep(Engine& e, const ReceiveRequest& req, struct RecvTicket& t,
                       std::pair<std::string, std::string>& outcome) EXCLUDES(mu_);
  // Claims the transfer (hedge route or in-flight key) unless it is a
  // duplicate; the claim is on the ticket's release_claim.
  ReceiveResult claimTransferStep(Engine& e, const ReceiveRequest& req, struct RecvTicket& t,
                                  std::pair<std::string, std::string>& outcome) EXCLUDES(mu_);
  // Reserves file-cache and storage room; on failure the claim and the
  // cache reservation are let go.
  bool reserveReceiveStep(Engine& e, const ReceiveRequest& req, struct RecvTicket& t) EXCLUDES(mu_);
  // The delivery's steps, in order.
  struct Delivery;
  class ReceivedSlot;
  // The registered content of the staged transfer, or null with the
  // outcome set and the reservation and staging directory given back.
  ContentPtr stageDeliveryStep(Delivery& run, const clip::Snapshot& snap, const std::string& staging_dir, bool ok,
                               const std::optional<Error>& err) EXCLUDES(mu_);
  // The staged parts as content, each path confined and each original
  // image checked against what admission allowed; none, with the outcome
  // set, when the transfer is refused.
  std::optional<ContentObj> assembleDelivery(Delivery& run, const clip::Snapshot& snap,
                                             const std::string& staging_dir);
  // The pipeline's run over `c` and the received files kept in the file
  // cache; none, with the outcome set and `c` let go, on failure.
  std::optional<Processed> processDeliveryStep(Delivery& run, ContentPtr c) EXCLUDES(mu_);
  static HistoryOrigin deliveryOrigin(const struct RecvTicket& t);
  // Processes `c`, then under the commit gate (taken into `gate`) persists
  // it and adds the received entry; on every refusal `c` and the slot are
  // let go.
  ReceiveResult commitDeliveryStep(Delivery& run, ContentPtr c, GateHold& gate) EXCLUDES(mu_);
  // Takes a place among the received entries, evicting unlocked ones.
  bool reserveReceivedSlot(Delivery& run, ReceivedSlot& slot) EXCLUDES(mu_);
  // Adds `entry` in the slot's place unless the sender lost its right.
  bool addReceivedEntry(Delivery& run, ReceivedSlot& slot, const std::shared_ptr<RecvEntry>& entry) EXCLUDES(mu_);
  // Cancels the unused file-cache reservation; the span, the "receive"
  // diagnostic and the failure log line.
  void reportDeliveryStep(Delivery& run) EXCLUDES(mu_);
  // The delivery of one route of a hedged receive, under the hedge's claim
  // lock: the first route to deliver wins, a later one only drops what it
  // staged.
  ReceiveResult deliverHedged(Engine& e, const std::shared_ptr<struct RecvTicket>& t, const clip::Snapshot& snap,
                              const std::string& staging_dir, clip::Snapshot* given = nullptr);

  const RoadDeps deps_;
  std::atomic<Engine*> engine_{nullptr};
  // Cleared when the road goes away; dispatch hosts that backends still
  // hold check it before reporting.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  // The audit trail's writes on their way to the recorder; shared with the
  // trails that dispatch hosts keep.
  std::shared_ptr<AuditLane> audit_lane_ = std::make_shared<AuditLane>();

  base::Mutex obs_mu_;
  base::Mutex sync_mu_;
  base::Mutex mu_ ACQUIRED_AFTER(obs_mu_, sync_mu_);

  // Observation state.
  std::string epoch_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::string baseline_ GUARDED_BY(mu_);
  std::string baseline_copy_ GUARDED_BY(mu_);
  std::shared_ptr<ObsRecord> last_ GUARDED_BY(mu_);

  // Apply ticket.
  std::unique_ptr<Ticket> ticket_ GUARDED_BY(mu_);
  std::string last_apply_token_ GUARDED_BY(mu_);
  cryptoutil::Digest last_apply_params_ GUARDED_BY(mu_){};
  std::string last_apply_history_ GUARDED_BY(mu_);
  // The last apply's restored item was offered for sync (cleared by every report).
  bool last_apply_resent_ GUARDED_BY(mu_) = false;
  std::map<std::string, uint64_t> last_auto_applied_seq_ GUARDED_BY(mu_);

  std::vector<std::shared_ptr<RecvEntry>> received_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Submission>> submissions_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<OpEntry>> ops_ GUARDED_BY(mu_);
  // Finished submissions and completed operations in the order they ended,
  // so pruning by age and making room look only at the oldest (entries
  // whose record is gone or was replaced are skipped).
  std::deque<std::pair<int64_t, std::string>> finished_order_ GUARDED_BY(mu_);
  std::deque<std::pair<int64_t, std::string>> completed_order_ GUARDED_BY(mu_);
  std::map<std::string, std::string> op_by_request_ GUARDED_BY(mu_);
  std::set<DedupKey> dedup_inflight_ GUARDED_BY(mu_);
  int64_t recv_reserved_ GUARDED_BY(mu_) = 0;
};

// The road slot over these ports.
std::unique_ptr<Road> NewRoadSlot(RoadDeps deps);

}  // namespace kivo::engine::road

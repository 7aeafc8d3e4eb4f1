// NodePort: what the local API's routes need of the host node.
//
// The host `Node` implements it; route tests use a test node. The methods
// are the node's operations under their own names and in the node's slot
// order; every one takes the request's context first. Operations of the
// node's optional sets are offered only when Offers() says so: a route asks
// before calling one and answers its own "unavailable" refusal otherwise.
// The defaults fail with "unsupported" so that a port which does not offer
// a set never reports success for it.
//
// Failures the node makes from engine errors carry their HTTP status (see
// ApiErr); other failures get the route's fallback status.
//
// Thread-safety: implementations are called from many request threads at
// once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/service/internal/server/diagnostics_port.h"
#include "internal/base/error.h"
#include "internal/clip/snapshot.h"
#include "internal/localapi/records_devices.h"
#include "internal/localapi/records_history.h"
#include "internal/localapi/records_service.h"
#include "internal/localconfig/manager.h"
#include "internal/runtime/bounded_queue.h"
#include "internal/runtime/context.h"

namespace kivo::server {

using Ctx = runtime::Context;

// An open byte stream of leased content; destroying it releases the lease.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to out.size() bytes; 0 at the end.
  virtual Result<size_t> Read(std::span<char> out) = 0;
};

// One part of a history item (or received entry) opened for reading.
struct HistoryContent {
  std::string mime;
  std::string name;
  int64_t size = -1;
  std::unique_ptr<ByteStream> stream;
};

// A panel-apply begin or complete as the route read it from its staged
// body: every member but the snapshot decoded into `fields` (an object),
// and the snapshot ("observed_before" of a begin, "read_back" of a
// complete) as its raw JSON text, checked but not decoded, so that a
// 96 MiB snapshot is never built in memory by the route; the node decodes
// it as it reads it. The view lives for the call.
struct PanelApplyRequest {
  nlohmann::json fields = nlohmann::json::object();
  std::string_view snapshot;  // empty when absent
};

// A subscription to the node's local API events: a queue of 32 that the
// hub fills without waiting, and the operation that ends the subscription.
struct EventSubscription {
  std::shared_ptr<runtime::BoundedQueue<api::Event>> queue;
  std::function<void()> cancel;
};

// The code being shown, if any.
struct ShownCode {
  api::Code code;
  bool shown = false;
};

enum class OptionalSet {
  kNotifyNetworkChanged,
  kRefreshConnections,
  kAfterConfigReplace,
  kConfigState,
  kFileCacheState,
  kPairVia,
  kNewCodeVia,
  kJoinVia,
  kExportTicketVia,
  kSyncBackends,
  kRenamePeer,
  kUnpairAt,
  kAddChannel,
  kListHistoryTags,
  kRestoreHistory,
  kHeadlessBackend,
  kOperationsLister,
  kReceiveDiscarder,
  kCancelSubmission,
  kTransferBackend,
  kHistorySearch,
  kHistoryAnnotation,
  kBindings,
  kAdapterCall,
  kAdapterContent,
  kPanelApply,
  kCueBackend,
  kDevCueBackend,
  kPairChannel,
  kAudit,
  kAuditManagement,
  kAuditPerf,
  kPlugins,
  kCreatePluginInstance,
  kPluginMarketplace,
  kInstallPlugin,
  kStartPlugin,
  kStopPlugin,
  kUninstallPlugin,
  kRollbackPlugin,
};

// The audit listing's filter, from the URL query.
struct AuditListQuery {
  int64_t since_ms = 0, until_ms = 0;  // 0: unbounded
  std::string kind, trace_id, history_id, origin, content_type, target_id, impact, reason_code,
      search, cursor;
  int64_t limit = 0;  // 0: the store's default
};

class NodePort {
 public:
  virtual ~NodePort() = default;

  // --- the local API backend ---
  virtual Result<std::vector<api::Action>> Actions(const Ctx& ctx) = 0;
  virtual Result<api::PeerStatus> Approve(const Ctx& ctx, const std::string& id,
                                          const api::Approval& approval) = 0;
  virtual kivo::Status CancelCode(const Ctx& ctx) = 0;
  virtual Result<std::vector<api::Candidate>> Candidates(const Ctx& ctx) = 0;
  virtual Result<api::ClipboardView> Clipboard(const Ctx& ctx) = 0;
  virtual Result<ShownCode> Code(const Ctx& ctx) = 0;
  virtual kivo::Status DeleteHistory(const Ctx& ctx, const std::string& id, uint64_t revision) = 0;
  virtual Result<std::string> ExportTicket(const Ctx& ctx) = 0;
  virtual Result<api::HistoryItem> GetHistory(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<HistoryContent> OpenHistoryContent(const Ctx& ctx, const std::string& id,
                                                    int part) = 0;
  virtual Result<api::FolderListing> HistoryFolder(const Ctx& ctx, const std::string& id) = 0;
  virtual kivo::Status IgnoreCandidate(const Ctx& ctx, const std::string& id, bool ignored) = 0;
  virtual Result<api::PairResult> Join(const Ctx& ctx, const std::string& code) = 0;
  virtual Result<api::HistoryPage> ListHistory(const Ctx& ctx, const api::HistoryQuery& q) = 0;
  virtual Result<api::Code> NewCode(const Ctx& ctx) = 0;
  virtual Result<api::PairResult> Pair(const Ctx& ctx, const std::string& addr) = 0;
  virtual Result<api::PairResult> PairCandidate(const Ctx& ctx, const std::string& id,
                                                const std::string& backend_id) = 0;
  virtual Result<std::vector<api::PendingPeer>> Pending(const Ctx& ctx) = 0;
  virtual kivo::Status Reject(const Ctx& ctx, const std::string& id) = 0;
  virtual kivo::Status RemoveChannel(const Ctx& ctx, const std::string& id, int64_t revision) = 0;
  virtual Result<api::HistoryItem> RunAction(const Ctx& ctx, const std::string& id,
                                             const std::string& key) = 0;
  virtual kivo::Status SetClipboard(const Ctx& ctx, const api::SetClipboardRequest& req) = 0;
  virtual Result<api::DeviceStatus> Status(const Ctx& ctx) = 0;
  virtual EventSubscription Subscribe() = 0;
  virtual kivo::Status Unpair(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<api::PeerStatus> UpdateChannel(const Ctx& ctx, const std::string& id,
                                                const api::ChannelUpdate& update) = 0;
  virtual Result<api::HistoryItem> UpdateHistory(const Ctx& ctx, const std::string& id,
                                                 const api::HistoryUpdate& update) = 0;
  virtual kivo::Status UseHistory(const Ctx& ctx, const std::string& id) = 0;

  // --- optional sets ---
  virtual bool Offers(OptionalSet) const { return false; }
  virtual kivo::Status NotifyNetworkChanged(const Ctx& ctx);
  virtual Result<api::DeviceStatus> RefreshConnections(const Ctx& ctx, const std::string& device_id);
  // The state after a replace, and whether it replaces the manager's.
  virtual Result<std::pair<localconfig::State, bool>> AfterConfigReplace(const Ctx& ctx);
  virtual Result<localconfig::State> ConfigState(const Ctx& ctx);
  virtual Result<api::FileCacheState> FileCacheState(const Ctx& ctx);
  virtual Result<api::PairResult> PairVia(const Ctx& ctx, const std::string& addr,
                                          const std::string& backend_id);
  virtual Result<api::Code> NewCodeVia(const Ctx& ctx, const std::string& backend_id);
  virtual Result<api::PairResult> JoinVia(const Ctx& ctx, const std::string& code,
                                          const std::string& backend_id);
  virtual Result<std::string> ExportTicketVia(const Ctx& ctx, const std::string& backend_id);
  virtual Result<std::vector<api::SyncBackendInfo>> SyncBackends(const Ctx& ctx);
  virtual Result<api::PeerStatus> RenamePeer(const Ctx& ctx, const std::string& id,
                                             const api::PeerRename& rename);
  virtual kivo::Status UnpairAt(const Ctx& ctx, const std::string& id, int64_t revision);
  virtual Result<api::PeerStatus> AddChannel(const Ctx& ctx, const api::ChannelAdd& add);
  virtual Result<std::vector<std::string>> ListHistoryTags(const Ctx& ctx);
  // The engine's RestoreSyncResult, carried as its JSON record.
  virtual Result<nlohmann::json> RestoreHistory(const Ctx& ctx, const std::string& id,
                                                const std::string& request_id);
  // The action's ActionOutput as its JSON record (headless backend).
  virtual Result<nlohmann::json> ExecuteAction(const Ctx& ctx, const std::string& id,
                                               const std::string& key, const api::ActionInput& in);

  // --- headless backend (engine records carried as their JSON form) ---
  virtual Result<nlohmann::json> Capabilities(const Ctx& ctx);
  virtual kivo::Status DismissReceived(const Ctx& ctx, const std::string& receipt_id);
  virtual Result<nlohmann::json> Operation(const Ctx& ctx, const std::string& operation_id);
  // A JSON array of ReceivedContent.
  virtual Result<nlohmann::json> Received(const Ctx& ctx);
  virtual Result<HistoryContent> ReceivedContent(const Ctx& ctx, const std::string& receipt_id,
                                                 int part);
  virtual Result<nlohmann::json> Submission(const Ctx& ctx, const std::string& request_id);
  // The route decodes the request's snapshot once, into `snapshot`;
  // `in.snapshot` is left null.
  virtual Result<nlohmann::json> Submit(const Ctx& ctx, const api::SubmitInput& in, clip::Snapshot snapshot);
  // A JSON array of Operation (operations lister).
  virtual Result<nlohmann::json> Operations(const Ctx& ctx, const api::OperationsFilter& f);
  virtual kivo::Status DiscardReceive(const Ctx& ctx, const std::string& operation_id);
  virtual kivo::Status CancelSubmission(const Ctx& ctx, const std::string& request_id);

  // --- temporary transfers ---
  virtual kivo::Status CancelTransfer(const Ctx& ctx, const std::string& transfer_id);
  virtual Result<nlohmann::json> Receive(const Ctx& ctx, const std::string& source);
  virtual Result<nlohmann::json> StartTransfer(const Ctx& ctx, const nlohmann::json& snapshot);
  virtual Result<nlohmann::json> Transfer(const Ctx& ctx, const std::string& transfer_id);

  // --- history search (requests and replies in their JSON form) ---
  virtual Result<nlohmann::json> CountHistorySearches(const Ctx& ctx, const nlohmann::json& req);
  virtual Result<nlohmann::json> ListHistorySearchCandidates(const Ctx& ctx, const nlohmann::json& req);
  virtual Result<nlohmann::json> SearchHistory(const Ctx& ctx, const nlohmann::json& req);

  // --- history annotations ---
  virtual kivo::Status EnrichHistory(const Ctx& ctx, const std::string& id,
                                     const api::HistoryEnrichInput& in);
  virtual Result<HistoryContent> HistoryAnnotationAsset(const Ctx& ctx, const std::string& id,
                                                        const std::string& plugin,
                                                        const std::string& type,
                                                        const std::string& key);
  // A JSON array of HistoryAnnotation.
  virtual Result<nlohmann::json> HistoryAnnotations(const Ctx& ctx, const std::string& id);

  // --- device bindings ---
  virtual kivo::Status RemoveBinding(const Ctx& ctx, const std::string& id, int64_t revision);
  // The DeviceBinding after the change.
  virtual Result<nlohmann::json> SetBindingSync(const Ctx& ctx, const std::string& id,
                                                const api::BindingEdit& edit);

  // --- desktop bridge (records in their JSON form) ---
  // One adapter protocol call; refusals travel in the reply's "error".
  virtual nlohmann::json AdapterCall(const Ctx& ctx, const std::string& session,
                                     const std::string& method, const nlohmann::json& value);
  virtual Result<HistoryContent> AdapterContent(const Ctx& ctx, const std::string& session,
                                                const std::string& lease_id,
                                                const std::string& part_id);
  virtual Result<nlohmann::json> PanelApplyBegin(const Ctx& ctx, const PanelApplyRequest& req);
  virtual Result<nlohmann::json> PanelApplyComplete(const Ctx& ctx, const PanelApplyRequest& req);
  virtual kivo::Status PanelApplyRelease(const Ctx& ctx, const nlohmann::json& req);
  virtual Result<nlohmann::json> Cue(const Ctx& ctx);
  virtual kivo::Status DismissCue(const Ctx& ctx, const std::string& cue_id);
  virtual Result<nlohmann::json> KeepAliveCue(const Ctx& ctx, const std::string& cue_id);
  virtual Result<nlohmann::json> TriggerCue(const Ctx& ctx, const nlohmann::json& req);
  virtual Result<nlohmann::json> DevTriggerCue(const Ctx& ctx, const std::string& text,
                                               const nlohmann::json& actions);
  virtual Result<api::PeerStatus> PairChannel(const Ctx& ctx, const api::ChannelPairRequest& req);

  // --- audit (records in their JSON form; errors are the engine's) ---
  // Nothing when there is no such trace.
  virtual Result<std::optional<nlohmann::json>> GetAuditTrace(const Ctx& ctx, const std::string& id);
  virtual Result<nlohmann::json> ListAuditTraces(const Ctx& ctx, const AuditListQuery& q);
  virtual Result<std::string> RecordCaptureBlock(const Ctx& ctx, const nlohmann::json& report);
  virtual Result<nlohmann::json> ClearAudit(const Ctx& ctx);
  // Writes the export through `sink` batch by batch.
  virtual kivo::Status ExportAudit(const Ctx& ctx, const std::string& format, const AuditListQuery& q,
                                   const std::function<kivo::Status(std::string_view)>& sink);
  virtual kivo::Status SetAuditRetention(const Ctx& ctx, int64_t days);
  virtual Result<nlohmann::json> GetAuditBackgroundPerf(const Ctx& ctx, int64_t since_ms,
                                                        int64_t until_ms, int64_t limit);
  virtual Result<nlohmann::json> GetAuditPluginPerf(const Ctx& ctx, const std::string& window,
                                                    const std::string& runtime, int64_t since_ms,
                                                    int64_t until_ms);
  virtual bool RegisterAuditPerfProcess(const std::string& role, int64_t pid);
  virtual bool UnregisterAuditPerfProcess(const std::string& role, int64_t expected_pid);

  // --- diagnostics ---
  // The service's telemetry controller, or null when the node has none (the
  // diagnostics routes are then not registered and handler faults are not
  // reported). It lives as long as the node.
  virtual DiagnosticsPort* Diagnostics() { return nullptr; }

  // --- staged bodies ---
  // One adapter call whose argument is still the raw JSON text of "value"
  // (checked, empty when absent) as the request staged it on disk. The
  // default decodes it and calls AdapterCall; a bridge that reads large
  // imports piece by piece overrides this to keep them out of memory.
  virtual nlohmann::json AdapterCallRaw(const Ctx& ctx, const std::string& session,
                                        const std::string& method, std::string_view raw_value);

  // --- plug-ins (records in their JSON form) ---
  virtual Result<nlohmann::json> PluginSettings(const Ctx& ctx, const std::string& id);
  // A JSON array of PluginInfo.
  virtual Result<nlohmann::json> Plugins(const Ctx& ctx);
  virtual Result<nlohmann::json> SavePluginSettings(const Ctx& ctx, const std::string& id,
                                                    const nlohmann::json& edit);
  virtual Result<nlohmann::json> CreatePluginInstance(const Ctx& ctx, const nlohmann::json& req);
  virtual Result<nlohmann::json> PluginMarketplace(const Ctx& ctx, bool refresh);
  virtual Result<nlohmann::json> InstallPlugin(const Ctx& ctx, const nlohmann::json& req);
  virtual Result<nlohmann::json> StartPlugin(const Ctx& ctx, const std::string& id);
  virtual Result<nlohmann::json> StopPlugin(const Ctx& ctx, const std::string& id);
  virtual kivo::Status UninstallPlugin(const Ctx& ctx, const std::string& id);
  virtual Result<nlohmann::json> RollbackPlugin(const Ctx& ctx, const std::string& id);
};

}  // namespace kivo::server

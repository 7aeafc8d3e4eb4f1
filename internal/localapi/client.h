// Client: the typed client of the service's local HTTP API.
//
// One Client per socket, shared freely between threads: every call is an
// independent request over the transport's keep-alive pool, and the
// Context passed first is its only bound (no time limit, retry or back-off
// of the client's own). Route operations return Result values; a refusal
// is an Error whose text is the service's message (or the status line when
// it sent none) and whose reason and status AsRefusal/ReasonOf read. A
// socket that nobody answers gives kServiceNotRunning.
//
// Identifiers placed in paths are escaped as one segment (action keys keep
// their slashes between escaped pieces); identifiers that escaping cannot
// make safe ("", ".", "..") are refused before anything is sent, since ids
// from other devices would otherwise steer a request to another route.
//
// WrapTransport is called once, before the client is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/localapi/errors.h"
#include "internal/localapi/escape.h"
#include "internal/localapi/json_codec.h"
#include "internal/localapi/records_desktop.h"
#include "internal/localapi/records_devices.h"
#include "internal/localapi/records_history.h"
#include "internal/localapi/records_plugins.h"
#include "internal/localapi/records_service.h"
#include "internal/localapi/transport.h"
#include "internal/runtime/context.h"

namespace kivo::api {

using Ctx = runtime::Context;

// An open content stream of one part or annotation asset. Read it through
// `body` and close it (or drop it) as soon as possible: it holds a connection.
struct ContentStream {
  std::string mime;
  std::string name;   // from Content-Disposition; "" when missing or unparsable
  int64_t size = -1;  // declared length, -1 when none
  std::unique_ptr<Response> body;
};

class Lease;

class Client {
 public:
  explicit Client(std::string socket_path);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& path() const { return path_; }
  void WrapTransport(
      const std::function<std::shared_ptr<Transport>(std::shared_ptr<Transport>)>& wrap);

  // One request: `body` (JSON text) sent when given; on `expected` status the
  // reply body is returned when `read_reply`, else left unread; any other
  // status is a refusal.
  Result<std::string> DoWithStatus(const Ctx& ctx, std::string_view method, std::string path,
                                   const std::optional<std::string>& body, bool read_reply,
                                   int expected = 200);

  // --- service, network, configuration, clipboard, file cache ---
  Result<Json> Service(const Ctx& ctx);
  kivo::Status StopService(const Ctx& ctx, std::string_view instance_id);
  kivo::Status NotifyNetworkChanged(const Ctx& ctx);
  Result<Json> Config(const Ctx& ctx);
  // The file text travels byte for byte: text that is not UTF-8 is sent as
  // it is, for the service to refuse, never mended into other bytes.
  Result<Json> SaveConfig(const Ctx& ctx, std::string_view revision, std::string_view toml);
  Result<ClipboardView> Clipboard(const Ctx& ctx);
  kivo::Status SetClipboard(const Ctx& ctx, const std::optional<std::string>& text,
                            const std::vector<std::string>& files);
  Result<FileCacheState> FileCache(const Ctx& ctx);

  // --- event stream and usage leases ---
  // `opened`, when given, runs once the service has accepted the stream,
  // before its first event: a follower learns that the service is back
  // without waiting for an event.
  kivo::Status Events(const Ctx& ctx, const std::function<void(const Event&)>& fn,
                      const std::function<void()>& opened = nullptr);
  Result<std::unique_ptr<Lease>> AcquireLease(const Ctx& ctx, std::string_view instance_id);

  // --- submissions, operations, received content, desktop bridge ---
  Result<SubmissionResult> Submit(const Ctx& ctx, const SubmitInput& in);
  Result<SubmissionResult> Submission(const Ctx& ctx, std::string_view request_id);
  kivo::Status CancelSubmission(const Ctx& ctx, std::string_view request_id);
  // Polls every 100 ms (on the context's clock) until committed or failed;
  // `last` receives the last result in every outcome.
  kivo::Status WaitSubmission(const Ctx& ctx, std::string_view request_id,
                              const std::function<void(const std::string&)>& on_stage,
                              SubmissionResult* last);
  Result<std::vector<Json>> Operations(const Ctx& ctx, const OperationsFilter& f);
  Result<Json> Operation(const Ctx& ctx, std::string_view operation_id);
  kivo::Status DiscardReceive(const Ctx& ctx, std::string_view operation_id);
  Result<Json> Capabilities(const Ctx& ctx);
  Result<std::vector<Json>> Received(const Ctx& ctx);
  kivo::Status DismissReceived(const Ctx& ctx, std::string_view receipt_id);
  Result<int64_t> CopyReceivedContent(const Ctx& ctx, std::string_view receipt_id, int part,
                                      ByteSink& out);
  // `params` null sends null; `dest`, when given, receives the reply's value.
  kivo::Status AdapterCall(const Ctx& ctx, std::string_view session, std::string_view method,
                           const Json& params, Json* dest);
  Result<std::unique_ptr<Response>> AdapterContent(const Ctx& ctx, std::string_view session,
                                                   std::string_view lease_id,
                                                   std::string_view part_id);
  kivo::Status EnableDesktopClipboard(const Ctx& ctx);
  // With `enable`, the service enables its clipboard first and refuses
  // as EnableDesktopClipboard would: one exchange instead of two.
  Result<ClipboardApplication> ApplyDesktopClipboard(const Ctx& ctx, std::string_view history_id,
                                                     bool plain, bool enable = false);
  Result<ClipboardApplication> ApplyDesktopClipboardLocalOnly(const Ctx& ctx,
                                                              std::string_view history_id,
                                                              bool plain, bool enable = false);
  Result<bool> MatchDesktopClipboard(const Ctx& ctx, std::string_view mark);
  Result<bool> EnableDesktopNotifications(const Ctx& ctx);
  kivo::Status DisableDesktopNotifications(const Ctx& ctx);

  // --- history, search, actions, annotations, content ---
  Result<HistoryPage> ListHistory(const Ctx& ctx, std::string_view cursor, std::string_view tag);
  Result<HistoryPage> QueryHistory(const Ctx& ctx, const HistoryQuery& q);
  Result<HistoryItem> GetHistory(const Ctx& ctx, std::string_view id);
  Result<HistoryItem> UpdateHistory(const Ctx& ctx, std::string_view id, const HistoryUpdate& u);
  kivo::Status DeleteHistory(const Ctx& ctx, std::string_view id, uint64_t revision);
  kivo::Status UseHistory(const Ctx& ctx, std::string_view id);
  Result<Json> RestoreHistory(const Ctx& ctx, std::string_view id, std::string_view request_id);
  Result<std::vector<std::string>> HistoryTags(const Ctx& ctx);
  Result<FolderListing> HistoryFolder(const Ctx& ctx, std::string_view id);
  Result<std::vector<Action>> Actions(const Ctx& ctx);
  Result<HistoryItem> RunAction(const Ctx& ctx, std::string_view id, std::string_view key);
  Result<ActionOutput> ExecuteAction(const Ctx& ctx, std::string_view id, std::string_view key,
                                     const ActionInput& in);
  kivo::Status EnrichHistory(const Ctx& ctx, std::string_view id, const HistoryEnrichInput& in);
  Result<std::vector<Json>> HistoryAnnotations(const Ctx& ctx, std::string_view id);
  Result<ContentStream> HistoryAnnotationAsset(const Ctx& ctx, std::string_view id,
                                               std::string_view plugin_id,
                                               std::string_view type, std::string_view key);
  Result<ContentStream> HistoryContent(const Ctx& ctx, std::string_view id, int part);
  Result<int64_t> CopyHistoryContent(const Ctx& ctx, std::string_view id, int part,
                                     ByteSink& out);
  Result<std::string> HistoryPreview(const Ctx& ctx, const HistoryItem& item);
  Result<HistorySearchPage> SearchHistory(const Ctx& ctx, const Json& request);
  Result<HistorySearchCandidatesPage> ListHistorySearchCandidates(const Ctx& ctx,
                                                                  std::string_view field,
                                                                  std::string_view prefix,
                                                                  std::string_view cursor,
                                                                  int limit);
  Result<HistorySearchCounts> CountHistorySearches(const Ctx& ctx,
                                                   const std::vector<Json>& queries);

  // --- export of one history item into files ---
  Result<std::vector<std::string>> ExportHistory(const Ctx& ctx, std::string_view id,
                                                 const std::string& destination);

  // --- pairing, devices, bindings, channels, sync backends ---
  Result<DeviceStatus> GetStatus(const Ctx& ctx);
  Result<DeviceStatus> RefreshDevices(const Ctx& ctx, std::string_view device_id);
  Result<PairResult> Pair(const Ctx& ctx, std::string_view ticket);
  Result<PairResult> PairVia(const Ctx& ctx, std::string_view ticket, std::string_view backend);
  Result<Code> GetCode(const Ctx& ctx);
  Result<Code> NewCode(const Ctx& ctx);
  Result<Code> NewCodeVia(const Ctx& ctx, std::string_view backend);
  kivo::Status CancelCode(const Ctx& ctx);
  Result<PairResult> Join(const Ctx& ctx, std::string_view code);
  Result<PairResult> JoinVia(const Ctx& ctx, std::string_view code, std::string_view backend);
  Result<std::string> ExportTicket(const Ctx& ctx);
  Result<std::string> ExportTicketVia(const Ctx& ctx, std::string_view backend);
  Result<std::vector<Candidate>> Candidates(const Ctx& ctx);
  Result<PairResult> PairCandidate(const Ctx& ctx, std::string_view candidate_id,
                                   std::string_view backend);
  kivo::Status IgnoreCandidate(const Ctx& ctx, std::string_view candidate_id, bool ignored);
  Result<std::vector<PendingPeer>> Pending(const Ctx& ctx);
  Result<PeerStatus> Approve(const Ctx& ctx, std::string_view device_id, const Approval& a);
  kivo::Status Reject(const Ctx& ctx, std::string_view device_id);
  Result<PeerStatus> RenamePeer(const Ctx& ctx, std::string_view device_id, const PeerRename& r);
  kivo::Status Unpair(const Ctx& ctx, std::string_view device_id);
  kivo::Status UnpairAt(const Ctx& ctx, std::string_view device_id, int64_t revision);
  Result<Json> SetBindingSync(const Ctx& ctx, std::string_view binding_id, const BindingEdit& e);
  kivo::Status RemoveBinding(const Ctx& ctx, std::string_view binding_id, int64_t revision);
  Result<PeerStatus> AddChannel(const Ctx& ctx, const ChannelAdd& a);
  Result<PeerStatus> UpdateChannel(const Ctx& ctx, std::string_view channel_id,
                                   const ChannelUpdate& u);
  kivo::Status RemoveChannel(const Ctx& ctx, std::string_view channel_id, int64_t revision);
  Result<PeerStatus> PairChannel(const Ctx& ctx, const ChannelPairRequest& r);
  Result<std::vector<SyncBackendInfo>> SyncBackends(const Ctx& ctx);

  // --- audit ---
  Result<Json> ListAuditTraces(const Ctx& ctx, const AuditListQuery& q);
  Result<Json> GetAuditTrace(const Ctx& ctx, std::string_view trace_id);
  Result<Json> GetAuditPluginPerf(const Ctx& ctx, std::string_view window,
                                  std::string_view runtime, int64_t since_ms, int64_t until_ms);
  Result<AuditBackgroundPerf> GetAuditBackgroundPerf(const Ctx& ctx, int64_t since_ms,
                                                     int64_t until_ms, int limit);
  kivo::Status RegisterAuditPerfProcess(const Ctx& ctx, std::string_view role, int64_t pid);
  kivo::Status UnregisterAuditPerfProcess(const Ctx& ctx, std::string_view role, int64_t pid);
  Result<std::string> RecordCaptureBlock(const Ctx& ctx, const CaptureBlockReport& report);
  // Streams the export into `out` (null: refused); succeeds only when the
  // service's completion trailer says "complete".
  kivo::Status ExportAudit(const Ctx& ctx, std::string_view format, ByteSink* out,
                           const AuditListQuery& q);
  Result<Json> ClearAudit(const Ctx& ctx);
  kivo::Status SetAuditRetention(const Ctx& ctx, int days);

  // --- plug-ins ---
  Result<std::vector<PluginInfo>> Plugins(const Ctx& ctx);
  Result<PluginMarketplace> GetPluginMarketplace(const Ctx& ctx, bool refresh);
  Result<PluginInfo> InstallPlugin(const Ctx& ctx, const PluginInstallRequest& req);
  Result<PluginInfo> StartPlugin(const Ctx& ctx, std::string_view id);
  Result<PluginInfo> StopPlugin(const Ctx& ctx, std::string_view id);
  kivo::Status UninstallPlugin(const Ctx& ctx, std::string_view id);
  Result<PluginInfo> RollbackPlugin(const Ctx& ctx, std::string_view id);
  Result<PluginSettings> GetPluginSettings(const Ctx& ctx, std::string_view id);
  Result<PluginSettings> SavePluginSettings(const Ctx& ctx, std::string_view id,
                                            std::string_view revision, const RawJson& values);
  Result<PluginInfo> CreatePluginInstance(const Ctx& ctx, std::string_view id,
                                          std::string_view implementation_id,
                                          std::string_view config_revision);

  // --- Action Cue, panel apply, temporary transfers ---
  Result<CueState> Cue(const Ctx& ctx);
  kivo::Status DismissCue(const Ctx& ctx, std::string_view cue_id);
  Result<CueState> KeepAliveCue(const Ctx& ctx, std::string_view cue_id);
  Result<CueTriggerResponse> TriggerCue(const Ctx& ctx, std::string_view cue_id,
                                        std::string_view action_key,
                                        std::string_view request_id);
  Result<PanelApplyGrant> PanelApplyBegin(const Ctx& ctx, const PanelApplyBeginRequest& req);
  Result<PanelApplyCompleteReply> PanelApplyComplete(const Ctx& ctx,
                                                     const PanelApplyCompleteRequest& req);
  kivo::Status PanelApplyRelease(const Ctx& ctx, const PanelApplyReleaseRequest& req);
  Result<Transfer> StartTransfer(const Ctx& ctx, const Json& snapshot);
  Result<Transfer> GetTransfer(const Ctx& ctx, std::string_view id);
  kivo::Status CancelTransfer(const Ctx& ctx, std::string_view id);
  Result<ReceiveResult> Receive(const Ctx& ctx, std::string_view source);

  // --- diagnostics, telemetry, desktop updates, external API token ---
  Result<Json> LogLevels(const Ctx& ctx);
  Result<Json> SetLogLevel(const Ctx& ctx, std::string_view target, std::string_view level,
                           int64_t duration_seconds);
  Result<Json> ResetLogLevel(const Ctx& ctx, std::string_view target);
  Result<Json> Telemetry(const Ctx& ctx);
  kivo::Status SendResourceSample(const Ctx& ctx, const Json& sample);
  kivo::Status SendQuickPanelSample(const Ctx& ctx, const Json& sample);
  kivo::Status SendException(const Ctx& ctx, const Json& report);
  Result<DesktopUpdateStatus> RegisterDesktopUpdate(const Ctx& ctx, std::string_view version,
                                                    std::string_view public_key);
  Result<DesktopUpdateStatus> GetDesktopUpdateStatus(const Ctx& ctx);
  Result<DesktopUpdateStatus> SetDesktopUpdatePreferences(const Ctx& ctx,
                                                          std::optional<bool> auto_check,
                                                          std::optional<bool> auto_download,
                                                          std::string_view skip_version);
  Result<DesktopUpdateSelection> DesktopUpdateCandidate(const Ctx& ctx, std::string_view version,
                                                        std::string_view public_key);
  Result<DesktopUpdateSelection> CheckDesktopUpdate(const Ctx& ctx, std::string_view version,
                                                    std::string_view public_key);
  Result<std::unique_ptr<Response>> OpenDesktopUpdate(const Ctx& ctx, std::string_view token);
  Result<std::string> ExternalAPIToken(const Ctx& ctx);
  Result<std::string> EnsureExternalAPIToken(const Ctx& ctx);
  Result<std::string> RotateExternalAPIToken(const Ctx& ctx);

  // Sends one request through the shared transport and returns the open reply.
  Result<std::unique_ptr<Response>> Open(const Ctx& ctx, Request req);

 private:
  template <class T>
  Result<T> CallJson(const Ctx& ctx, std::string_view method, std::string path,
                     const std::optional<std::string>& body, int expected = 200) {
    auto text = DoWithStatus(ctx, method, std::move(path), body, true, expected);
    if (!text) return kivo::Fail(text.error());
    T out{};
    if (auto st = DecodeText(*text, out); !st) return kivo::Fail(st.error());
    return out;
  }
  kivo::Status Send(const Ctx& ctx, std::string_view method, std::string path,
                    const std::optional<std::string>& body, int expected = 200);

  std::string path_;
  std::shared_ptr<Transport> transport_;
};

// A usage lease: holding its request open keeps the service running.
// Owned by one thread; Release and Close are not synchronised.
class Lease {
 public:
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  const std::string& ID() const { return id_; }
  // Tells the service, then closes; returns whether it was the last lease.
  Result<bool> Release(const Ctx& ctx);
  // Abandons the held request without telling the service.
  void Close();

 private:
  friend class Client;
  Lease() = default;
  Client* client_ = nullptr;
  std::string generation_;
  std::string id_;
  std::unique_ptr<Response> body_;
  runtime::CancelFunc cancel_;
};

}  // namespace kivo::api

// The defaults of the ports' optional operations: each refuses with
// "unsupported" so that a port which does not offer a set never reports
// success for it.
#include "app/service/internal/server/audit_port.h"
#include "app/service/internal/server/desktop_port.h"
#include "app/service/internal/server/devices_port.h"
#include "app/service/internal/server/headless_port.h"
#include "app/service/internal/server/history_port.h"
#include "app/service/internal/server/plugins_port.h"
#include "app/service/internal/server/service_port.h"

#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::server {
// Joins the name and " unavailable" into the message under the code "unsupported":
// NotOffered("cue") gives "cue unavailable". The argument is therefore a bare noun phrase, without
// a verb or full stop. It becomes a std::string first because a string_view has no + with a
// literal here.
Error NotOffered(std::string_view what) {
  return Error::Coded("unsupported", std::string(what) + " unavailable");
}

// What Fail returns converts both to kivo::Status and to a Result of another type, so the same
// expression serves operations with and without a value. The parameters stay unnamed because a
// refusal reads none of them.
kivo::Status ServicePort::NotifyNetworkChanged(const Ctx&) { return Fail(NotOffered("network notifications")); }
Result<api::DeviceStatus> ServicePort::RefreshConnections(const Ctx&, const std::string&) {
  return Fail(NotOffered("connection refresh"));
}
// The refusal carries neither the state nor the flag of the pair, so a caller has to test the
// Result before it unpacks them.
Result<std::pair<localconfig::State, bool>> ServicePort::AfterConfigReplace(const Ctx&) {
  return Fail(NotOffered("configuration application"));
}
Result<localconfig::State> ServicePort::ConfigState(const Ctx&) { return Fail(NotOffered("configuration state")); }
Result<api::FileCacheState> ServicePort::FileCacheState(const Ctx&) { return Fail(NotOffered("file cache")); }
// This and the next three operations share the message "backend selection unavailable", though
// OptionalSet has an enumerator for each. The text alone does not tell which one was called.
Result<api::PairResult> DevicesPort::PairVia(const Ctx&, const std::string&, const std::string&) {
  return Fail(NotOffered("backend selection"));
}
Result<api::Code> DevicesPort::NewCodeVia(const Ctx&, const std::string&) {
  return Fail(NotOffered("backend selection"));
}
Result<api::PairResult> DevicesPort::JoinVia(const Ctx&, const std::string&, const std::string&) {
  return Fail(NotOffered("backend selection"));
}
Result<std::string> DevicesPort::ExportTicketVia(const Ctx&, const std::string&) {
  return Fail(NotOffered("backend selection"));
}
Result<std::vector<api::SyncBackendInfo>> DevicesPort::SyncBackends(const Ctx&) {
  return Fail(NotOffered("backend listing"));
}
Result<api::PeerStatus> DevicesPort::RenamePeer(const Ctx&, const std::string&, const api::PeerRename&) {
  return Fail(NotOffered("peer rename"));
}
// Refuses without looking at the id or the number, so nothing is unpaired and no mismatch is
// reported: the answer is the same for each peer.
kivo::Status DevicesPort::UnpairAt(const Ctx&, const std::string&, int64_t) {
  return Fail(NotOffered("revision-checked unpair"));
}
Result<api::PeerStatus> DevicesPort::AddChannel(const Ctx&, const api::ChannelAdd&) {
  return Fail(NotOffered("channel registration"));
}
Result<std::vector<std::string>> HistoryPort::ListHistoryTags(const Ctx&) {
  return Fail(NotOffered("history tags"));
}
Result<nlohmann::json> HistoryPort::RestoreHistory(const Ctx&, const std::string&, const std::string&) {
  return Fail(NotOffered("history restore"));
}
// Belongs to the history port, yet its refusal speaks of "headless actions". Keep that in mind
// when searching for the origin of the message.
Result<nlohmann::json> HistoryPort::ExecuteAction(const Ctx&, const std::string&, const std::string&,
                                               const api::ActionInput&) {
  return Fail(NotOffered("headless actions"));
}

Result<nlohmann::json> HeadlessPort::Capabilities(const Ctx&) { return Fail(NotOffered("capabilities")); }
kivo::Status HeadlessPort::DismissReceived(const Ctx&, const std::string&) {
  return Fail(NotOffered("received content"));
}
// The look-up of one operation and the listing in Operations answer with the same text. An unknown
// id is not told apart here, as the id is not read.
Result<nlohmann::json> HeadlessPort::Operation(const Ctx&, const std::string&) {
  return Fail(NotOffered("operations"));
}
Result<nlohmann::json> HeadlessPort::Received(const Ctx&) { return Fail(NotOffered("received content")); }
// The failed Result holds no HistoryContent and so no open stream: the caller has no lease to
// release after this refusal.
Result<HistoryContent> HeadlessPort::ReceivedContent(const Ctx&, const std::string&, int) {
  return Fail(NotOffered("received content"));
}
Result<nlohmann::json> HeadlessPort::Submission(const Ctx&, const std::string&) {
  return Fail(NotOffered("submissions"));
}
// The snapshot is taken by value, so it is gone once this returns, refusal or not. A caller that
// moved its snapshot in cannot submit it again elsewhere.
Result<nlohmann::json> HeadlessPort::Submit(const Ctx&, const api::SubmitInput&, clip::Snapshot) {
  return Fail(NotOffered("submissions"));
}
Result<nlohmann::json> HeadlessPort::Operations(const Ctx&, const api::OperationsFilter&) {
  return Fail(NotOffered("operations"));
}
kivo::Status HeadlessPort::DiscardReceive(const Ctx&, const std::string&) {
  return Fail(NotOffered("receive discard"));
}
kivo::Status HeadlessPort::CancelSubmission(const Ctx&, const std::string&) {
  return Fail(NotOffered("cancellation"));
}
// CancelTransfer, Receive, StartTransfer and Transfer refuse under one name, "transfers". A port
// that overrides some of them still gives this answer for the rest.
kivo::Status HeadlessPort::CancelTransfer(const Ctx&, const std::string&) {
  return Fail(NotOffered("transfers"));
}
Result<nlohmann::json> HeadlessPort::Receive(const Ctx&, const std::string&) {
  return Fail(NotOffered("transfers"));
}
Result<nlohmann::json> HeadlessPort::StartTransfer(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("transfers"));
}
Result<nlohmann::json> HeadlessPort::Transfer(const Ctx&, const std::string&) {
  return Fail(NotOffered("transfers"));
}

// The three search operations refuse alike but are separate defaults: overriding SearchHistory
// alone leaves counting and candidates answering "history search unavailable".
Result<nlohmann::json> HistoryPort::CountHistorySearches(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("history search"));
}
Result<nlohmann::json> HistoryPort::ListHistorySearchCandidates(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("history search"));
}
Result<nlohmann::json> HistoryPort::SearchHistory(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("history search"));
}
kivo::Status HistoryPort::EnrichHistory(const Ctx&, const std::string&, const api::HistoryEnrichInput&) {
  return Fail(NotOffered("history annotations"));
}
Result<HistoryContent> HistoryPort::HistoryAnnotationAsset(const Ctx&, const std::string&,
                                                        const std::string&, const std::string&,
                                                        const std::string&) {
  return Fail(NotOffered("history annotations"));
}
// A failure rather than an empty vector, because an empty list would read as an item that has no
// annotations.
Result<std::vector<AnnotationRecord>> HistoryPort::HistoryAnnotations(const Ctx&, const std::string&) {
  return Fail(NotOffered("history annotations"));
}
kivo::Status DevicesPort::RemoveBinding(const Ctx&, const std::string&, int64_t) {
  return Fail(NotOffered("bindings"));
}
Result<nlohmann::json> DevicesPort::SetBindingSync(const Ctx&, const std::string&, const api::BindingEdit&) {
  return Fail(NotOffered("bindings"));
}

// The return type is plain JSON with no room for a failed Result, so the refusal travels as a
// value: {"error": {"code": "unsupported", "message": ...}}. Callers have to look for the "error"
// key. The nested braces matter: a list of pairs that each begin with a string becomes a JSON
// object, not an array.
nlohmann::json DesktopPort::AdapterCall(const Ctx&, const std::string&, const std::string&,
                                     const nlohmann::json&) {
  return {{"error", {{"code", "unsupported"}, {"message", "adapter sessions unsupported"}}}};
}
// Unlike AdapterCall this returns a Result, so it can refuse through NotOffered, and the two
// differ in form and wording for the same port.
Result<HistoryContent> DesktopPort::AdapterContent(const Ctx&, const std::string&, const std::string&,
                                                const std::string&) {
  return Fail(NotOffered("adapter"));
}
Result<nlohmann::json> DesktopPort::PanelApplyBegin(const Ctx&, const PanelApplyRequest&) {
  return Fail(NotOffered("panel apply"));
}
Result<nlohmann::json> DesktopPort::PanelApplyComplete(const Ctx&, const PanelApplyRequest&) {
  return Fail(NotOffered("panel apply"));
}
// Refuses like the begin and complete steps. With the default begin no value was handed out, so
// there is nothing a release would have to give back.
kivo::Status DesktopPort::PanelApplyRelease(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("panel apply"));
}
Result<nlohmann::json> DesktopPort::Cue(const Ctx&) { return Fail(NotOffered("cue")); }
kivo::Status DesktopPort::DismissCue(const Ctx&, const std::string&) { return Fail(NotOffered("cue")); }
Result<nlohmann::json> DesktopPort::KeepAliveCue(const Ctx&, const std::string&) {
  return Fail(NotOffered("cue"));
}
Result<nlohmann::json> DesktopPort::TriggerCue(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("cue"));
}
// Has an enumerator of its own, kDevCueBackend, beside kCueBackend, but refuses with the same "cue
// unavailable" as the ordinary cue operations.
Result<nlohmann::json> DesktopPort::DevTriggerCue(const Ctx&, const std::string&, const nlohmann::json&) {
  return Fail(NotOffered("cue"));
}
Result<api::PeerStatus> DevicesPort::PairChannel(const Ctx&, const api::ChannelPairRequest&) {
  return Fail(NotOffered("channel pairing"));
}

// A Result around an optional has three outcomes: failed, found, and succeeded without a trace.
// The default has to be the first, since an empty optional would pass for a successful look-up.
Result<std::optional<nlohmann::json>> AuditPort::GetAuditTrace(const Ctx&, const std::string&) {
  return Fail(NotOffered("audit"));
}
Result<nlohmann::json> AuditPort::ListAuditTraces(const Ctx&, const AuditListQuery&) {
  return Fail(NotOffered("audit"));
}
Result<std::string> AuditPort::RecordCaptureBlock(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("audit"));
}
Result<nlohmann::json> AuditPort::ClearAudit(const Ctx&) { return Fail(NotOffered("audit")); }
// Neither the callback nor the string pointer is touched: no chunk is delivered before the failure
// and the caller's string keeps its value.
kivo::Status AuditPort::ExportAudit(const Ctx&, const std::string&, const AuditListQuery&,
                                   const std::function<kivo::Status(std::string_view)>&, std::string*) {
  return Fail(NotOffered("audit"));
}
kivo::Status AuditPort::SetAuditRetention(const Ctx&, int64_t) { return Fail(NotOffered("audit")); }
// The performance readers refuse as "audit performance", apart from "audit", matching their
// separate enumerator kAuditPerf: a port may offer traces without these figures.
Result<nlohmann::json> AuditPort::GetAuditBackgroundPerf(const Ctx&, int64_t, int64_t, int64_t) {
  return Fail(NotOffered("audit performance"));
}
Result<nlohmann::json> AuditPort::GetAuditPluginPerf(const Ctx&, const std::string&, const std::string&,
                                                    int64_t, int64_t) {
  return Fail(NotOffered("audit performance"));
}
// A bool carries no error text, so the refusal of this pair is a plain false and nothing is
// recorded for the process.
bool AuditPort::RegisterAuditPerfProcess(const std::string&, int64_t) { return false; }
bool AuditPort::UnregisterAuditPerfProcess(const std::string&, int64_t) { return false; }

Result<nlohmann::json> PluginsPort::PluginSettings(const Ctx&, const std::string&) {
  return Fail(NotOffered("plugin settings"));
}
Result<nlohmann::json> PluginsPort::Plugins(const Ctx&) { return Fail(NotOffered("plugins")); }
Result<nlohmann::json> PluginsPort::SavePluginSettings(const Ctx&, const std::string&, const nlohmann::json&) {
  return Fail(NotOffered("plugin settings"));
}
Result<nlohmann::json> PluginsPort::CreatePluginInstance(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("instance creation"));
}
// The refresh flag makes no difference here: both forms are refused and nothing is fetched.
Result<nlohmann::json> PluginsPort::PluginMarketplace(const Ctx&, bool) {
  return Fail(NotOffered("plugin marketplace"));
}
Result<nlohmann::json> PluginsPort::InstallPlugin(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("plugin installation"));
}
Result<nlohmann::json> PluginsPort::StartPlugin(const Ctx&, const std::string&) {
  return Fail(NotOffered("live plugin startup"));
}
Result<nlohmann::json> PluginsPort::StopPlugin(const Ctx&, const std::string&) {
  return Fail(NotOffered("live plugin stop"));
}
kivo::Status PluginsPort::UninstallPlugin(const Ctx&, const std::string&) {
  return Fail(NotOffered("plugin uninstall"));
}
Result<nlohmann::json> PluginsPort::RollbackPlugin(const Ctx&, const std::string&) {
  return Fail(NotOffered("plugin rollback"));
}

}  // namespace kivo::server

namespace kivo::server {

// --- staged bodies ---
nlohmann::json DesktopPort::AdapterCallRaw(const Ctx& ctx, const std::string& session,
                                        const std::string& method, std::string_view raw_value) {
  // Starts as JSON null and stays so for an empty body. Empty text is not valid JSON, so without
  // the check below a call that sends no value would be refused as malformed.
  nlohmann::json value;
  if (!raw_value.empty()) {
    // The byte limit follows the input: a 12-byte value is parsed under a limit of 12.
    auto j = jsonutil::ParseStrict(raw_value, {.max_bytes = raw_value.size()});
    if (!j) {
      // Same shape as the default refusal of AdapterCall, so a caller handles both through the
      // "error" key. The adapter is not called in this case.
      return {{"error", {{"code", "invalid_argument"}, {"message", "invalid adapter value"}}}};
    }
    value = std::move(*j);
  }
  // Parsing comes first, so malformed text gives "invalid_argument" even on a port whose
  // AdapterCall is the default, while a well-formed value there gives "unsupported".
  return AdapterCall(ctx, session, method, value);
}

}  // namespace kivo::server

/*
 * Gives the node's optional operations a default body, so that an implementation overrides just
 * the sets it has. Nearly all of them ignore their arguments and fail through one helper, with the
 * same code and a message naming the feature. The exceptions are the adapter call, which refuses
 * inside its JSON reply, the two process registrations, which return false, and the raw adapter
 * call, which does real work: it parses the text and passes the value to the virtual AdapterCall.
 * No state is kept between calls.
 */
#include "app/service/internal/server/node_port.h"

#include "internal/jsonutil/jsonutil.h"

namespace kivo::server {
namespace {

// Takes the feature as a phrase that reads well before the last word: "bindings" becomes "bindings
// unavailable". The code is the same for every feature, so only the message tells two refusals
// apart.
Error NotOffered(std::string_view what) {
  return Error::Coded("unsupported", std::string(what) + " unavailable");
}

}  // namespace

// The context is not looked at here or in the other refusing defaults, so a request that was
// already cancelled still gets "unsupported".
kivo::Status NodePort::NotifyNetworkChanged(const Ctx&) { return Fail(NotOffered("network notifications")); }
Result<api::DeviceStatus> NodePort::RefreshConnections(const Ctx&, const std::string&) {
  return Fail(NotOffered("connection refresh"));
}
// A failure differs from a successful pair whose bool is false: that one reports a state which
// does not replace the manager's.
Result<std::pair<localconfig::State, bool>> NodePort::AfterConfigReplace(const Ctx&) {
  return Fail(NotOffered("configuration application"));
}
Result<localconfig::State> NodePort::ConfigState(const Ctx&) { return Fail(NotOffered("configuration state")); }
Result<api::FileCacheState> NodePort::FileCacheState(const Ctx&) { return Fail(NotOffered("file cache")); }
// Does not fall back to Pair, which has no backend parameter and would silently drop the caller's
// choice. NewCodeVia, JoinVia and ExportTicketVia refuse in the same words for the same reason.
Result<api::PairResult> NodePort::PairVia(const Ctx&, const std::string&, const std::string&) {
  return Fail(NotOffered("backend selection"));
}
Result<api::Code> NodePort::NewCodeVia(const Ctx&, const std::string&) {
  return Fail(NotOffered("backend selection"));
}
Result<api::PairResult> NodePort::JoinVia(const Ctx&, const std::string&, const std::string&) {
  return Fail(NotOffered("backend selection"));
}
Result<std::string> NodePort::ExportTicketVia(const Ctx&, const std::string&) {
  return Fail(NotOffered("backend selection"));
}
// Fails instead of returning an empty list, which would read as a node that has no backends.
Result<std::vector<api::SyncBackendInfo>> NodePort::SyncBackends(const Ctx&) {
  return Fail(NotOffered("backend listing"));
}
Result<api::PeerStatus> NodePort::RenamePeer(const Ctx&, const std::string&, const api::PeerRename&) {
  return Fail(NotOffered("peer rename"));
}
// Falling back to Unpair would lose the revision, and with it the check the caller asked for.
kivo::Status NodePort::UnpairAt(const Ctx&, const std::string&, int64_t) {
  return Fail(NotOffered("revision-checked unpair"));
}
Result<api::PeerStatus> NodePort::AddChannel(const Ctx&, const api::ChannelAdd&) {
  return Fail(NotOffered("channel registration"));
}
Result<std::vector<std::string>> NodePort::ListHistoryTags(const Ctx&) {
  return Fail(NotOffered("history tags"));
}
Result<nlohmann::json> NodePort::RestoreHistory(const Ctx&, const std::string&, const std::string&) {
  return Fail(NotOffered("history restore"));
}
// RunAction is no substitute: it takes no ActionInput and returns a history item, not the action's
// output.
Result<nlohmann::json> NodePort::ExecuteAction(const Ctx&, const std::string&, const std::string&,
                                               const api::ActionInput&) {
  return Fail(NotOffered("headless actions"));
}

Result<nlohmann::json> NodePort::Capabilities(const Ctx&) { return Fail(NotOffered("capabilities")); }
kivo::Status NodePort::DismissReceived(const Ctx&, const std::string&) {
  return Fail(NotOffered("received content"));
}
Result<nlohmann::json> NodePort::Operation(const Ctx&, const std::string&) {
  return Fail(NotOffered("operations"));
}
Result<nlohmann::json> NodePort::Received(const Ctx&) { return Fail(NotOffered("received content")); }
// A default HistoryContent holds a null stream, so success without an open stream would leave the
// caller nothing to read.
Result<HistoryContent> NodePort::ReceivedContent(const Ctx&, const std::string&, int) {
  return Fail(NotOffered("received content"));
}
Result<nlohmann::json> NodePort::Submission(const Ctx&, const std::string&) {
  return Fail(NotOffered("submissions"));
}
// The snapshot is taken by value: one that was moved in is gone after the refusal, so ask Offers
// before giving it up.
Result<nlohmann::json> NodePort::Submit(const Ctx&, const api::SubmitInput&, clip::Snapshot) {
  return Fail(NotOffered("submissions"));
}
Result<nlohmann::json> NodePort::Operations(const Ctx&, const api::OperationsFilter&) {
  return Fail(NotOffered("operations"));
}
kivo::Status NodePort::DiscardReceive(const Ctx&, const std::string&) {
  return Fail(NotOffered("receive discard"));
}
kivo::Status NodePort::CancelSubmission(const Ctx&, const std::string&) {
  return Fail(NotOffered("cancellation"));
}
// The four transfer methods share one message. A port that overrides only some of them still
// answers "transfers unavailable" from the rest.
kivo::Status NodePort::CancelTransfer(const Ctx&, const std::string&) {
  return Fail(NotOffered("transfers"));
}
Result<nlohmann::json> NodePort::Receive(const Ctx&, const std::string&) {
  return Fail(NotOffered("transfers"));
}
Result<nlohmann::json> NodePort::StartTransfer(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("transfers"));
}
Result<nlohmann::json> NodePort::Transfer(const Ctx&, const std::string&) {
  return Fail(NotOffered("transfers"));
}

Result<nlohmann::json> NodePort::CountHistorySearches(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("history search"));
}
Result<nlohmann::json> NodePort::ListHistorySearchCandidates(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("history search"));
}
Result<nlohmann::json> NodePort::SearchHistory(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("history search"));
}
kivo::Status NodePort::EnrichHistory(const Ctx&, const std::string&, const api::HistoryEnrichInput&) {
  return Fail(NotOffered("history annotations"));
}
Result<HistoryContent> NodePort::HistoryAnnotationAsset(const Ctx&, const std::string&,
                                                        const std::string&, const std::string&,
                                                        const std::string&) {
  return Fail(NotOffered("history annotations"));
}
Result<nlohmann::json> NodePort::HistoryAnnotations(const Ctx&, const std::string&) {
  return Fail(NotOffered("history annotations"));
}
kivo::Status NodePort::RemoveBinding(const Ctx&, const std::string&, int64_t) {
  return Fail(NotOffered("bindings"));
}
Result<nlohmann::json> NodePort::SetBindingSync(const Ctx&, const std::string&, const api::BindingEdit&) {
  return Fail(NotOffered("bindings"));
}

// Returns plain JSON, not a Result, so a caller has to look for "error" in the reply to notice the
// refusal.
nlohmann::json NodePort::AdapterCall(const Ctx&, const std::string&, const std::string&,
                                     const nlohmann::json&) {
  // The nested braces matter: nlohmann builds an object from a list whose elements are all pairs
  // led by a string, here an "error" member holding "code" and "message". With one outer level
  // less, the result would be an array.
  return {{"error", {{"code", "unsupported"}, {"message", "adapter sessions unsupported"}}}};
}
Result<HistoryContent> NodePort::AdapterContent(const Ctx&, const std::string&, const std::string&,
                                                const std::string&) {
  return Fail(NotOffered("adapter"));
}
// Nothing is recorded for a refused begin, so there is nothing to complete or release afterwards.
Result<nlohmann::json> NodePort::PanelApplyBegin(const Ctx&, const PanelApplyRequest&) {
  return Fail(NotOffered("panel apply"));
}
Result<nlohmann::json> NodePort::PanelApplyComplete(const Ctx&, const PanelApplyRequest&) {
  return Fail(NotOffered("panel apply"));
}
kivo::Status NodePort::PanelApplyRelease(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("panel apply"));
}
Result<nlohmann::json> NodePort::Cue(const Ctx&) { return Fail(NotOffered("cue")); }
kivo::Status NodePort::DismissCue(const Ctx&, const std::string&) { return Fail(NotOffered("cue")); }
Result<nlohmann::json> NodePort::KeepAliveCue(const Ctx&, const std::string&) {
  return Fail(NotOffered("cue"));
}
Result<nlohmann::json> NodePort::TriggerCue(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("cue"));
}
Result<nlohmann::json> NodePort::DevTriggerCue(const Ctx&, const std::string&, const nlohmann::json&) {
  return Fail(NotOffered("cue"));
}
Result<api::PeerStatus> NodePort::PairChannel(const Ctx&, const api::ChannelPairRequest&) {
  return Fail(NotOffered("channel pairing"));
}

// Must not succeed with an empty optional, since that means the trace does not exist.
Result<std::optional<nlohmann::json>> NodePort::GetAuditTrace(const Ctx&, const std::string&) {
  return Fail(NotOffered("audit"));
}
Result<nlohmann::json> NodePort::ListAuditTraces(const Ctx&, const AuditListQuery&) {
  return Fail(NotOffered("audit"));
}
Result<std::string> NodePort::RecordCaptureBlock(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("audit"));
}
Result<nlohmann::json> NodePort::ClearAudit(const Ctx&) { return Fail(NotOffered("audit")); }
// The sink is never called, so no part of an export has been written when the refusal comes back.
kivo::Status NodePort::ExportAudit(const Ctx&, const std::string&, const AuditListQuery&,
                                   const std::function<kivo::Status(std::string_view)>&) {
  return Fail(NotOffered("audit"));
}
kivo::Status NodePort::SetAuditRetention(const Ctx&, int64_t) { return Fail(NotOffered("audit")); }
Result<nlohmann::json> NodePort::GetAuditBackgroundPerf(const Ctx&, int64_t, int64_t, int64_t) {
  return Fail(NotOffered("audit performance"));
}
Result<nlohmann::json> NodePort::GetAuditPluginPerf(const Ctx&, const std::string&, const std::string&,
                                                    int64_t, int64_t) {
  return Fail(NotOffered("audit performance"));
}
// A bool carries no reason: false here cannot be told from an implementation that declined this
// particular process.
bool NodePort::RegisterAuditPerfProcess(const std::string&, int64_t) { return false; }
bool NodePort::UnregisterAuditPerfProcess(const std::string&, int64_t) { return false; }

Result<nlohmann::json> NodePort::PluginSettings(const Ctx&, const std::string&) {
  return Fail(NotOffered("plugin settings"));
}
Result<nlohmann::json> NodePort::Plugins(const Ctx&) { return Fail(NotOffered("plugins")); }
Result<nlohmann::json> NodePort::SavePluginSettings(const Ctx&, const std::string&, const nlohmann::json&) {
  return Fail(NotOffered("plugin settings"));
}
Result<nlohmann::json> NodePort::CreatePluginInstance(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("instance creation"));
}
Result<nlohmann::json> NodePort::PluginMarketplace(const Ctx&, bool) {
  return Fail(NotOffered("plugin marketplace"));
}
// Installing, starting, stopping, uninstalling and rolling back each have a message of their own,
// so a port that overrides only some of them still names the exact step it lacks.
Result<nlohmann::json> NodePort::InstallPlugin(const Ctx&, const nlohmann::json&) {
  return Fail(NotOffered("plugin installation"));
}
Result<nlohmann::json> NodePort::StartPlugin(const Ctx&, const std::string&) {
  return Fail(NotOffered("live plugin startup"));
}
Result<nlohmann::json> NodePort::StopPlugin(const Ctx&, const std::string&) {
  return Fail(NotOffered("live plugin stop"));
}
kivo::Status NodePort::UninstallPlugin(const Ctx&, const std::string&) {
  return Fail(NotOffered("plugin uninstall"));
}
Result<nlohmann::json> NodePort::RollbackPlugin(const Ctx&, const std::string&) {
  return Fail(NotOffered("plugin rollback"));
}

}  // namespace kivo::server

namespace kivo::server {

// --- staged bodies ---
nlohmann::json NodePort::AdapterCallRaw(const Ctx& ctx, const std::string& session,
                                        const std::string& method, std::string_view raw_value) {
  // Starts as JSON null and stays so for an empty text, which is not valid JSON and must skip the
  // parser. An absent value and a literal null therefore reach AdapterCall alike.
  nlohmann::json value;
  if (!raw_value.empty()) {
    // The limit is the text's own length, 2000 for a text of 2000 bytes, so this sets no bound of
    // its own on the size. The decoded value is held in memory in full.
    auto j = jsonutil::ParseStrict(raw_value, {.max_bytes = raw_value.size()});
    if (!j) {
      // Keeps the reply shape of AdapterCall but with another code, so bad input can be told from
      // a missing feature. The parser's own error is dropped and AdapterCall is not reached.
      return {{"error", {{"code", "invalid_argument"}, {"message", "invalid adapter value"}}}};
    }
    value = std::move(*j);
  }
  // A virtual call: a port that overrides only AdapterCall gets raw calls served through it, and
  // one that overrides neither gets the "unsupported" reply. The value is a local passed by
  // reference, so an override must copy whatever it keeps past its return.
  return AdapterCall(ctx, session, method, value);
}

}  // namespace kivo::server

#include "app/service/cmd/kivod/node_port_adapter.h"

#include <string_view>

#include "app/service/internal/server/reply.h"

namespace kivo::kivod {
namespace {

using server::Ctx;

// The same refusal the port's defaults give for a set it does not offer,
// carrying its HTTP status (501, reason "unsupported").
Error Unsupported(std::string_view what) {
  return server::ApiErr(Error::Coded("unsupported", std::string(what) + " unavailable"));
}

// The node's failures go out with the status of their engine code; any
// other failure becomes a plain 500 that shows no internal detail.
template <typename T>
Result<T> Api(Result<T> r) {
  if (!r) return Fail(server::ApiErr(r.error()));
  return r;
}
kivo::Status Api(kivo::Status st) {
  if (!st) return Fail(server::ApiErr(st.error()));
  return st;
}

}  // namespace

Result<api::DeviceStatus> NodeAdapter::Status(const Ctx& ctx) { return Api(node_.Status(ctx)); }

server::EventSubscription NodeAdapter::Subscribe() {
  auto [queue, cancel] = node_.Subscribe();
  return {std::move(queue), std::move(cancel)};
}

bool NodeAdapter::Offers(server::OptionalSet set) const {
  switch (set) {
    case server::OptionalSet::kNotifyNetworkChanged:
    case server::OptionalSet::kRefreshConnections:
    case server::OptionalSet::kAfterConfigReplace:
    case server::OptionalSet::kConfigState:
    case server::OptionalSet::kListHistoryTags:
      return true;
    default:
      return OffersPlugins(set);  // --- plug-ins ---
  }
}

kivo::Status NodeAdapter::NotifyNetworkChanged(const Ctx& ctx) { return Api(node_.NotifyNetworkChanged(ctx)); }

Result<api::DeviceStatus> NodeAdapter::RefreshConnections(const Ctx& ctx, const std::string& device_id) {
  return Api(node_.RefreshConnections(ctx, device_id));
}

Result<std::pair<localconfig::State, bool>> NodeAdapter::AfterConfigReplace(const Ctx& ctx) {
  return node_.AfterConfigReplace(ctx);
}

Result<localconfig::State> NodeAdapter::ConfigState(const Ctx& ctx) { return node_.ConfigState(ctx); }

Result<std::vector<std::string>> NodeAdapter::ListHistoryTags(const Ctx& ctx) {
  return Api(node_.Engine().ListHistoryTags(ctx));
}

Result<std::vector<api::Action>> NodeAdapter::Actions(const Ctx&) { return Fail(Unsupported("actions")); }
Result<api::PeerStatus> NodeAdapter::Approve(const Ctx&, const std::string&, const api::Approval&) {
  return Fail(Unsupported("pairing"));
}
kivo::Status NodeAdapter::CancelCode(const Ctx&) { return Fail(Unsupported("pairing")); }
Result<std::vector<api::Candidate>> NodeAdapter::Candidates(const Ctx&) { return Fail(Unsupported("pairing")); }
Result<api::ClipboardView> NodeAdapter::Clipboard(const Ctx&) { return Fail(Unsupported("clipboard view")); }
Result<server::ShownCode> NodeAdapter::Code(const Ctx&) { return Fail(Unsupported("pairing")); }
kivo::Status NodeAdapter::DeleteHistory(const Ctx&, const std::string&, uint64_t) {
  return Fail(Unsupported("history"));
}
Result<std::string> NodeAdapter::ExportTicket(const Ctx&) { return Fail(Unsupported("pairing")); }
Result<api::HistoryItem> NodeAdapter::GetHistory(const Ctx&, const std::string&) {
  return Fail(Unsupported("history"));
}
Result<server::HistoryContent> NodeAdapter::OpenHistoryContent(const Ctx&, const std::string&, int) {
  return Fail(Unsupported("history"));
}
Result<api::FolderListing> NodeAdapter::HistoryFolder(const Ctx&, const std::string&) {
  return Fail(Unsupported("history"));
}
kivo::Status NodeAdapter::IgnoreCandidate(const Ctx&, const std::string&, bool) {
  return Fail(Unsupported("pairing"));
}
Result<api::PairResult> NodeAdapter::Join(const Ctx&, const std::string&) { return Fail(Unsupported("pairing")); }
Result<api::HistoryPage> NodeAdapter::ListHistory(const Ctx&, const api::HistoryQuery&) {
  return Fail(Unsupported("history"));
}
Result<api::Code> NodeAdapter::NewCode(const Ctx&) { return Fail(Unsupported("pairing")); }
Result<api::PairResult> NodeAdapter::Pair(const Ctx&, const std::string&) { return Fail(Unsupported("pairing")); }
Result<api::PairResult> NodeAdapter::PairCandidate(const Ctx&, const std::string&, const std::string&) {
  return Fail(Unsupported("pairing"));
}
Result<std::vector<api::PendingPeer>> NodeAdapter::Pending(const Ctx&) { return Fail(Unsupported("pairing")); }
kivo::Status NodeAdapter::Reject(const Ctx&, const std::string&) { return Fail(Unsupported("pairing")); }
kivo::Status NodeAdapter::RemoveChannel(const Ctx&, const std::string&, int64_t) {
  return Fail(Unsupported("channels"));
}
Result<api::HistoryItem> NodeAdapter::RunAction(const Ctx&, const std::string&, const std::string&) {
  return Fail(Unsupported("actions"));
}
kivo::Status NodeAdapter::SetClipboard(const Ctx&, const api::SetClipboardRequest&) {
  return Fail(Unsupported("clipboard"));
}
kivo::Status NodeAdapter::Unpair(const Ctx&, const std::string&) { return Fail(Unsupported("pairing")); }
Result<api::PeerStatus> NodeAdapter::UpdateChannel(const Ctx&, const std::string&, const api::ChannelUpdate&) {
  return Fail(Unsupported("channels"));
}
Result<api::HistoryItem> NodeAdapter::UpdateHistory(const Ctx&, const std::string&, const api::HistoryUpdate&) {
  return Fail(Unsupported("history"));
}
kivo::Status NodeAdapter::UseHistory(const Ctx&, const std::string&) { return Fail(Unsupported("history")); }

}  // namespace kivo::kivod

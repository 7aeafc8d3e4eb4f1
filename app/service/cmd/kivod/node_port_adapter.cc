/*
 * Forwards status, event and configuration calls to the node and answers which optional operation
 * sets the adapter serves. Status and connection calls go through Api, which rewrites only a
 * failure. The configuration pair skips it, so its errors arrive as the node made them.
 */
#include "app/service/cmd/kivod/node_port_adapter.h"

namespace kivo::kivod {

using server::Ctx;

Result<api::DeviceStatus> NodeAdapter::Status(const Ctx& ctx) { return Api(node_.Status(ctx)); }

server::EventSubscription NodeAdapter::Subscribe() {
  // Structured bindings are not moved implicitly, so both halves need std::move.
  auto [queue, cancel] = node_.Subscribe();
  return {std::move(queue), std::move(cancel)};
}

// A set not listed here is still looked up in the device and plug-in groups: kPairVia falls to
// default and is accepted by OffersDevices.
bool NodeAdapter::Offers(server::OptionalSet set) const {
  switch (set) {
    case server::OptionalSet::kNotifyNetworkChanged:
    case server::OptionalSet::kRefreshConnections:
    case server::OptionalSet::kAfterConfigReplace:
    case server::OptionalSet::kConfigState:
    case server::OptionalSet::kListHistoryTags:
    case server::OptionalSet::kHistorySearch:  // --- history ---
    case server::OptionalSet::kHistoryAnnotation:
    case server::OptionalSet::kFileCacheState:
    case server::OptionalSet::kHeadlessBackend:  // --- submissions ---
    case server::OptionalSet::kCancelSubmission:
    case server::OptionalSet::kAudit:  // --- audit ---
    case server::OptionalSet::kAuditManagement:
      return true;
    default:
      return OffersDevices(set) || OffersPlugins(set);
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


}  // namespace kivo::kivod

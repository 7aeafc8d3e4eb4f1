// The engine's operations as the node lists them, and the hooks of the
// temporary transfers (the node's table over the transfer network,
// transfers.h); their JSON forms are the headless port's
// (node_headless_port.cc).
#include "app/service/internal/host/node.h"
#include "app/service/internal/server/reply.h"
#include "engine/road/road.h"
#include "engine/state.h"

namespace kivo::host {

Result<std::vector<engine::Operation>> Node::Operations(const runtime::Context& ctx, bool active,
                                                        const std::string& history_id) {
  auto ops = e_->ListOperations(ctx);
  if (!ops) return Fail(ops.error());
  return FilterOperations(std::move(*ops), active, history_id, clock_.NowMs());
}

Result<engine::Operation> Node::OperationRecord(const runtime::Context& ctx, const std::string& id) {
  return e_->GetOperation(ctx, id);
}

TransferHooks Node::transferHooks() {
  TransferHooks h;
  h.rendezvous_url = [this] { return cfg_ ? ToSettings(cfg_->Current()).rendezvous_url : std::string(); };
  h.admit = [this](const engine::road::TransferOffer& offer) -> Result<std::unique_ptr<engine::road::TransferInbox>> {
    auto* road = e_ ? dynamic_cast<engine::road::Road*>(e_->RoadComponent()) : nullptr;
    if (road == nullptr) return Fail(engine::NewErr(engine::kUnavailable, "the engine cannot receive transfers"));
    return road->AdmitTransfer(*e_, offer);
  };
  h.emit = [this](const std::string& kind, const std::string& info) { hub_.Emit(kind, "", info); };
  return h;
}

}  // namespace kivo::host

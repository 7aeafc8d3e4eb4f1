// The headless port's operations and temporary transfers: operations are the
// engine's own table; transfers are the node's table over the transfer
// network (transfers.h).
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

Result<nlohmann::json> Node::Operations(const runtime::Context& ctx, const api::OperationsFilter& f) {
  auto ops = Operations(ctx, f.active, f.history_id);
  if (!ops) return Fail(server::ApiErr(ops.error()));
  auto out = nlohmann::json::array();
  for (const auto& op : *ops) out.push_back(nlohmann::json(engine::OperationToJson(op)));
  return out;
}

Result<nlohmann::json> Node::Operation(const runtime::Context& ctx, const std::string& id) {
  auto op = e_->GetOperation(ctx, id);
  if (!op) return Fail(server::ApiErr(op.error()));
  return nlohmann::json(engine::OperationToJson(*op));
}

Result<nlohmann::json> Node::StartTransfer(const runtime::Context& ctx, const nlohmann::json& snapshot) {
  return server::ApiResult(transfers_->Start(ctx, snapshot));
}

Result<nlohmann::json> Node::Transfer(const runtime::Context&, const std::string& id) {
  return server::ApiResult(transfers_->Get(id));
}

kivo::Status Node::CancelTransfer(const runtime::Context&, const std::string& id) {
  return server::ApiResult(transfers_->Cancel(id));
}

Result<nlohmann::json> Node::Receive(const runtime::Context& ctx, const std::string& source) {
  return server::ApiResult(transfers_->Receive(ctx, source));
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

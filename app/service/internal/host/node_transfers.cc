// The node's operations and temporary transfers: operations are the
// engine's own table; transfers are the node's table over the transfer
// network (transfers.h).
#include "app/service/internal/host/node.h"

namespace kivo::host {

Result<std::vector<engine::Operation>> Node::Operations(const runtime::Context& ctx, bool active,
                                                        const std::string& history_id) {
  auto ops = e_->ListOperations(ctx);
  if (!ops) return Fail(ops.error());
  return FilterOperations(std::move(*ops), active, history_id, clock_.NowMs());
}

Result<engine::Operation> Node::Operation(const runtime::Context& ctx, const std::string& id) {
  return e_->GetOperation(ctx, id);
}

Result<nlohmann::json> Node::StartTransfer(const runtime::Context& ctx, const nlohmann::json& snapshot) {
  return transfers_->Start(ctx, snapshot);
}

Result<nlohmann::json> Node::Transfer(const runtime::Context&, const std::string& id) { return transfers_->Get(id); }

kivo::Status Node::CancelTransfer(const runtime::Context&, const std::string& id) { return transfers_->Cancel(id); }

Result<nlohmann::json> Node::ReceiveTransfer(const runtime::Context& ctx, const std::string& source) {
  auto got = transfers_->Receive(ctx, source);
  if (got) hub_.Emit("received", "", "temporary transfer");
  return got;
}

}  // namespace kivo::host

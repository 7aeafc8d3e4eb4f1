// The node's status, events, configuration, file cache and clipboard view
// as the local API's service port. Engine failures carry their status
// (the node's records already do).
#include <memory>

#include "app/service/internal/host/node.h"
#include "app/service/internal/server/reply.h"

namespace kivo::host {
namespace {

using Ctx = runtime::Context;

class NodeServicePort final : public server::ServicePort {
 public:
  explicit NodeServicePort(Node& n) : n_(n) {}
  bool Offers(server::OptionalSet set) const override { return n_.Offers(set); }
  Result<api::DeviceStatus> Status(const Ctx& ctx) override { return n_.Status(ctx); }
  server::EventSubscription Subscribe() override {
    auto [queue, cancel] = n_.hub().Subscribe();
    return {std::move(queue), std::move(cancel)};
  }
  Result<api::ClipboardView> Clipboard(const Ctx& ctx) override { return n_.Clipboard(ctx); }
  kivo::Status SetClipboard(const Ctx& ctx, const api::SetClipboardRequest& req) override {
    return n_.SetClipboard(ctx, req);
  }
  // The wake-up watcher's own schedule: the engine hears of the change on
  // a task of its own, so the route never waits for it.
  kivo::Status NotifyNetworkChanged(const Ctx& ctx) override {
    if (auto err = ctx.Err()) return Fail(server::ApiErr(*err));
    n_.ScheduleNetworkChanged();
    return Ok();
  }
  Result<api::DeviceStatus> RefreshConnections(const Ctx& ctx, const std::string& device_id) override {
    return n_.RefreshConnections(ctx, device_id);
  }
  // The relay controller reconciles with the saved file first, so the
  // state answered shows its outcome.
  Result<std::pair<localconfig::State, bool>> AfterConfigReplace(const Ctx& ctx) override {
    (void)n_.neighbours().relay->ReconcileAfterSave();
    auto state = n_.ConfigState(ctx);
    if (!state) return Fail(state.error());
    return std::pair{std::move(*state), true};
  }
  Result<localconfig::State> ConfigState(const Ctx& ctx) override { return n_.ConfigState(ctx); }
  Result<api::FileCacheState> FileCacheState(const Ctx& ctx) override { return n_.FileCacheState(ctx); }
  server::DiagnosticsPort* Diagnostics() override { return n_.Diagnostics(); }

 private:
  Node& n_;
};

}  // namespace

std::unique_ptr<server::ServicePort> NewNodeServicePort(Node& node) { return std::make_unique<NodeServicePort>(node); }

}  // namespace kivo::host

/*
 * Provides the clipboard bridge used when no desktop bridge is installed, in which each operation
 * fails with the same "unavailable" error.
 */
#include "app/service/internal/host/clipboard_bridge.h"

#include "engine/errors.h"

namespace kivo::host {
namespace {

Error NotInstalled() { return engine::NewErr(engine::kUnavailable, "the desktop clipboard bridge is not installed"); }

class LeastBridge final : public ClipboardBridge {
 public:
  Result<clip::Snapshot> Read(const runtime::Context&) override { return Fail(NotInstalled()); }
  Status Send(const runtime::Context&, const clip::Snapshot&) override { return Fail(NotInstalled()); }
  Status UseHistory(const runtime::Context&, const std::string&) override { return Fail(NotInstalled()); }
  Result<nlohmann::json> QuickOpen(const runtime::Context&, const std::string&, const std::string&,
                                   const api::ActionInput&) override {
    return Fail(NotInstalled());
  }
};

}  // namespace

// Has a body here, unlike the pure virtual operations, so a bridge that does not override it still
// compiles and answers "unavailable". LeastBridge relies on this and inherits it.
Result<nlohmann::json> ClipboardBridge::RestoreHistory(const runtime::Context&, const std::string&,
                                                       const std::string&) {
  return Fail(NotInstalled());
}

std::shared_ptr<ClipboardBridge> NewLeastClipboardBridge() { return std::make_shared<LeastBridge>(); }

}  // namespace kivo::host

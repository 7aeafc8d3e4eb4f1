// Content leases for a client's read, the registered actions and their runs.
#include "engine/engine.h"

namespace kivo::engine {

Result<ContentHandle> Engine::RetainContent(const runtime::Context& ctx, std::string_view content_id) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (content_id.empty()) return Fail(NewErr(kNotFound, "no such content"));
  return slots_.content->RetainContent(ctx, content_id);
}

Result<std::unique_ptr<PartByteReader>> Engine::ReadContent(const runtime::Context& ctx, std::string_view lease_id,
                                                            size_t index) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.content->ReadContent(ctx, lease_id, index);
}

Status Engine::ReleaseContent(const runtime::Context& ctx, std::string_view lease_id) {
  // Releasing must work while the engine closes, so no call gate here.
  return slots_.content->ReleaseContent(ctx, lease_id);
}

Result<std::vector<ActionSummary>> Engine::ListActions(const runtime::Context& ctx) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.plugins->ListActions();
}

Result<RunActionResult> Engine::RunAction(const runtime::Context& ctx, const RunActionRequest& req) {
  auto hold = historyGate(ctx, true, true);
  if (!hold) return Fail(hold.error());
  if (req.request_id.empty() || req.history_id.empty()) {
    return Fail(NewErr(kInvalidArgument, "RequestID and HistoryID are required"));
  }
  return slots_.plugins->RunAction(ctx, req);
}

Result<std::string> Engine::PreparePlainTextHistory(const runtime::Context& ctx, std::string_view request_id,
                                                    std::string_view history_id) {
  auto hold = historyGate(ctx, true, true);
  if (!hold) return Fail(hold.error());
  if (request_id.empty() || history_id.empty()) {
    return Fail(NewErr(kInvalidArgument, "RequestID and HistoryID are required"));
  }
  return slots_.plugins->PreparePlainTextHistory(ctx, request_id, history_id);
}

}  // namespace kivo::engine

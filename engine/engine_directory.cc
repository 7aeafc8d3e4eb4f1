// The engine's public directory calls: the admission each one passes and
// their delegation to the content slot, which owns content objects, their
// views and the history they are rebuilt from.
#include "engine/engine.h"

namespace kivo::engine {

Result<std::vector<std::string>> Engine::DirectoryPaths(const runtime::Context& ctx, std::string_view lease_id) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.content->DirectoryPaths(ctx, lease_id);
}

Result<std::vector<std::string>> Engine::DirectoryReferences(const runtime::Context& ctx, std::string_view lease_id) {
  // A lookup only: an ended context is refused, but the call is not
  // admitted through the gate (it reads nothing the lifecycle changes).
  if (auto err = ctx.Err()) return Fail(CtxErr(*err));
  return slots_.content->DirectoryReferences(ctx, lease_id);
}

Status Engine::ReconcileClipboardFiles(const runtime::Context& ctx, const std::vector<std::string>& paths) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  slots_.content->ReconcileClipboardFiles(paths);
  return Ok();
}

Result<FolderPage> Engine::ListHistoryFolder(const runtime::Context& ctx, std::string_view id, int limit) {
  auto hold = historyGate(ctx, false, true);
  if (!hold) return Fail(hold.error());
  return slots_.content->ListHistoryFolder(ctx, id, limit);
}

}  // namespace kivo::engine

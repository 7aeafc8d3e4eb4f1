// The engine's annotation calls: the history gate or the engine's front
// door, then the content slot (stored annotations and asset files) and the
// plug-in slot (enricher order, the enrichment queue).
#include "engine/engine.h"

namespace kivo::engine {

Result<std::vector<HistoryAnnotation>> Engine::GetHistoryAnnotations(const runtime::Context& ctx,
                                                                     std::string_view history_id) {
  auto hold = historyGate(ctx, false, true);
  if (!hold) return Fail(hold.error());
  if (history_id.empty()) return Fail(NewErr(kInvalidArgument, "history ID is required"));
  auto stored = slots_.content->ListAnnotations(history_id);
  if (!stored) return Fail(stored.error());
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(stored->size());
  for (const auto& a : *stored) keys.emplace_back(a.plugin_id, a.type);
  std::vector<HistoryAnnotation> out;
  out.reserve(stored->size());
  for (size_t i : slots_.plugins->AnnotationOrder(keys)) out.push_back(std::move((*stored)[i]));
  return out;
}

Result<OpenedAnnotationAsset> Engine::OpenHistoryAnnotationAsset(const runtime::Context& ctx,
                                                                 std::string_view history_id,
                                                                 std::string_view plugin_id, std::string_view type,
                                                                 std::string_view key) {
  auto hold = historyGate(ctx, false, true);
  if (!hold) return Fail(hold.error());
  return slots_.content->OpenAnnotationAsset(history_id, plugin_id, type, key);
}

Status Engine::EnrichHistory(const runtime::Context& ctx, const std::string& history_id,
                             const std::string& plugin_id, bool force) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (history_id.empty()) return Fail(NewErr(kInvalidArgument, "history ID is required"));
  return slots_.plugins->EnrichHistory(history_id, plugin_id, force);
}

}  // namespace kivo::engine

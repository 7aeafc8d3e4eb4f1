// What follows the commit of new history items: on-commit enrichment and
// the Action Cue.
#include "engine/registry/registry.h"

namespace kivo::engine::registry {

void Registry::OnCommitted(const std::vector<std::string>& history_ids) {
  if (!deps_.enrichment) return;
  bool enrich = false;
  {
    base::MutexLock l(mu_);
    enrich = !enrichers_.empty();
  }
  // The cue is only worth reading the content back when someone takes it.
  const bool cue = deps_.on_cue_match && (!deps_.cue_enabled || deps_.cue_enabled());
  if (!enrich && !cue) return;
  const int64_t gen = deps_.audit_generation ? deps_.audit_generation() : 0;
  for (const auto& id : history_ids) {
    auto facts = deps_.enrichment->GetHistory(id);
    if (!facts) continue;
    if (enrich) EnqueueCommitEnrichment(gen, id, facts->kind, facts->tags);
    // An action's own result never raises a cue.
    if (!cue || facts->origin.kind == "action") continue;
    auto loaded = deps_.enrichment->LoadHistoryContent(id);
    if (!loaded) continue;
    ProcessedContent pc;
    pc.content = *loaded;
    pc.item = DescribePipelineItem(id, **loaded, facts->origin);
    pc.item.type = facts->kind;
    pc.policy.tags = facts->tags;
    PublishCue(id, pc);
    (*loaded)->Unref();
  }
}

}  // namespace kivo::engine::registry

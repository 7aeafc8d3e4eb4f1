/*
 * Completes the policy map for the registered backends and answers from it what one backend, or at
 * least one of several, may carry, with the settings' files switch limiting both answers.
 */
#include "engine/backend_policy.h"

#include <algorithm>

namespace kivo::engine {

Result<std::map<std::string, BackendSyncPolicy>> CompleteBackendPolicies(
    const std::map<std::string, BackendSyncPolicy>& given,
    std::span<const std::string> backend_ids) {
  std::map<std::string, BackendSyncPolicy> out;
  for (const std::string& id : backend_ids) out[id] = DefaultBackendPolicy();
  for (const auto& [id, policy] : given) {
    auto it = out.find(id);
    if (it == out.end()) {
      // One unknown id fails the whole call, and the partly filled map is dropped with it.
      return Fail(NewErr(kInvalidArgument, "backend_policies: unknown sync backend"));
    }
    it->second = policy;
  }
  return out;
}

EffectivePolicy PolicyOf(const Settings& settings, std::string_view backend_id) {
  auto it = settings.backend_policies.find(std::string(backend_id));
  // The size cap is not set here and keeps its member default of 0.
  if (it == settings.backend_policies.end()) {
    return EffectivePolicy{.text = true, .images = true, .files = settings.sync.files};
  }
  const BackendSyncPolicy& p = it->second;
  return EffectivePolicy{.text = p.text,
                         .images = p.images,
                         .files = p.files && settings.sync.files,
                         .auto_file_max_bytes = p.auto_file_max_bytes};
}

bool TypeAllowed(const Settings& settings, std::span<const std::string> backend_ids,
                 std::string_view type) {
  // Needed because any_of over an empty list is false, which would refuse every type.
  if (backend_ids.empty()) return true;
  return std::any_of(backend_ids.begin(), backend_ids.end(), [&](const std::string& id) {
    auto it = settings.backend_policies.find(id);
    // A null policy stands for a backend without an entry; files then depend on the switch alone.
    const BackendSyncPolicy* p = it == settings.backend_policies.end() ? nullptr : &it->second;
    if (type == kContentTypeText) return p == nullptr || p->text;
    if (type == kContentTypeImages) return p == nullptr || p->images;
    if (type == kContentTypeFiles) return (p == nullptr || p->files) && settings.sync.files;
    return false;
  });
}

}  // namespace kivo::engine

// Per-backend sync policies: which content types each sync backend may carry
// and its automatic file size cap.
//
// The policies live in the settings' `backend_policies` map, keyed by sync
// backend id. Once the engine knows its sync backends the map holds exactly
// one entry per registered backend (CompleteBackendPolicies). The readers
// below are pure functions of the settings and the registered backend ids;
// the engine calls them under its main mutex, which guards both.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "engine/settings.h"

namespace kivo::engine {

// Content type names asked of TypeAllowed.
inline constexpr std::string_view kContentTypeText = "text";
inline constexpr std::string_view kContentTypeImages = "images";
inline constexpr std::string_view kContentTypeFiles = "files";

// One entry per backend id: DefaultBackendPolicy(), replaced by the given
// entry of that backend. A given entry for an id not in `backend_ids` fails
// with "invalid_argument" "backend_policies: unknown sync backend".
Result<std::map<std::string, BackendSyncPolicy>> CompleteBackendPolicies(
    const std::map<std::string, BackendSyncPolicy>& given,
    std::span<const std::string> backend_ids);

// What one backend may carry now. Files also need the settings' sync-files
// switch; a backend without an entry may carry text and images.
struct EffectivePolicy {
  bool text = false;
  bool images = false;
  bool files = false;
  int64_t auto_file_max_bytes = 0;
  bool operator==(const EffectivePolicy&) const = default;
};
EffectivePolicy PolicyOf(const Settings& settings, std::string_view backend_id);

// Whether at least one registered backend may carry `type` (kContentType*).
// With no backend registered every type is allowed; an unknown type name is
// never allowed while a backend is registered.
bool TypeAllowed(const Settings& settings, std::span<const std::string> backend_ids,
                 std::string_view type);

}  // namespace kivo::engine

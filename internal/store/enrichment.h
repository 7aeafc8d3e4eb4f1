// Enrichment: what plug-ins add to history items: per-plugin status,
// annotations with their assets, tags and search documents.
//
// Implemented in enrich.cc. Every call runs on the shared main connection
// under Db::mu; enrichment search documents join the search queue
// (search_index.h).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/db.h"
#include "internal/store/records.h"

namespace kivo::store {

class Enrichment {
 public:
  explicit Enrichment(Db& db) : db_(db) {}
  Enrichment(const Enrichment&) = delete;
  Enrichment& operator=(const Enrichment&) = delete;

  // ---- enrichment ----
  Result<std::optional<EnrichmentRecord>> EnrichmentStatus(std::string_view item_id, std::string_view plugin_id);
  Result<SaveEnrichmentResult> SaveEnrichment(const SaveEnrichmentInput& in);
  Result<std::vector<Annotation>> ListAnnotations(std::string_view item_id, int64_t now_ms);
  Result<AnnotationAsset> GetAnnotationAsset(std::string_view item_id, std::string_view plugin_id,
                                             std::string_view ann_type, std::string_view asset_key,
                                             int64_t now_ms);
  Result<std::vector<std::string>> DeletePluginEnrichments(std::string_view plugin_id);

 private:

  Db& db_;
};

}  // namespace kivo::store

// One enrichment run: decide whether the task is still needed, wait for the
// enricher's turn, show the enricher the item and its parts through an
// enrichment context, and record the outcome - "failed", "skipped", or the
// validated "ok" result handed to the store for persisting.
//
// The history store and the content store enter through EnrichmentPort.
//
// Thread-safety: runs execute on scheduler workers; an enrichment context
// may be called from the enricher's own threads.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "engine/registry/action_context.h"
#include "engine/registry/actions.h"
#include "engine/registry/enrichment.h"

namespace kivo::engine::registry {

inline constexpr runtime::Duration kDefaultEnrichTimeout = std::chrono::seconds(15);

// What a run needs of the history and content stores.
class EnrichmentPort : public ActionContentPort {
 public:
  struct Status_ {
    std::string version, status;
  };
  struct HistoryFacts {
    std::string kind;  // item type
    std::vector<std::string> tags;
    PipelineOrigin origin;
    int64_t total_bytes = 0;
  };
  // The stored status of (item, enricher), if any.
  virtual Result<std::optional<Status_>> EnrichmentStatus(const std::string& history_id,
                                                          const std::string& plugin_id) = 0;
  virtual Result<HistoryFacts> GetHistory(const std::string& history_id) = 0;
  // Stores a bare status ("failed" or "skipped"); failures are ignored.
  virtual void SaveStatus(const std::string& history_id, const std::string& plugin_id, const std::string& version,
                          const std::string& status, int64_t now_ms) = 0;
  // Persists an "ok" result (asset files, budget check, save, change event).
  virtual void PersistResult(const std::string& history_id, const std::string& plugin_id, const std::string& version,
                             const plugin::EnrichmentResult& result, int64_t now_ms) = 0;
  // The engine's storage floor (the stored bytes an import of earlier
  // history was allowed), known once the engine exists; 0 until then.
  virtual void BindStorageFloor(int64_t floor) { (void)floor; }
};

// The storage budget an "ok" result's annotations must fit. The limit is
// the larger of the storage floor and the smaller of the resource policy's
// maximum and the storage limit setting; history, content and file-cache
// bytes together with the result must stay within it, and history bytes
// with the result within the history's own cap. Nothing is evicted for a
// result: one that does not fit is not stored.
struct EnrichmentBudget {
  int64_t floor = 0;
  int64_t max_stored = 0;
  int64_t storage_limit = 0;
  int64_t history_cap = 0;
  int64_t history_bytes = 0;
  int64_t content_bytes = 0;
  int64_t cache_bytes = 0;

  int64_t Limit() const;
  bool Fits(int64_t total) const;
};

// Optional enricher operation: a positive byte limit per item type skips
// larger items.
class EnrichmentContentLimit {
 public:
  virtual ~EnrichmentContentLimit() = default;
  virtual int64_t ContentLimit(const std::string& item_type) = 0;
};

struct EnrichmentEnv {
  runtime::Clock* clock = nullptr;
  std::function<void(const runtime::Context&, const DiagnosticRecord&)> diagnostic;
  std::function<void(std::string_view plugin_id, runtime::Duration)> record_exec;
  // The audit step of the run (generation, history id, plug-in id, ms, error).
  std::function<void(int64_t, const std::string&, const std::string&, int64_t, const std::optional<Error>&)> audit;
};

void RunEnrichment(const runtime::Context& parent, const EnrichmentEnv& env, EnrichmentPort& port,
                   const std::shared_ptr<PipelineEnricher>& en, const EnrichTask& task);

}  // namespace kivo::engine::registry

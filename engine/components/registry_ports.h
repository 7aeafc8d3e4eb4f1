// The plug-in registry's content port, joined to the real components.
//
//   RegistryContent  registry::EnrichmentPort (and so ActionContentPort)
//                    over the content slot: stored items come back as
//                    content-store objects, parts are read through leases,
//                    an action's text result is imported as new content,
//                    and enrichment statuses and results go to the history
//                    database, with annotation assets as "ann-" files in
//                    the history blob directory.
//
// The content store exists only once the engine has bound the content slot
// and opened the history; until then every call answers "unavailable".
//
// Thread-safety: every method may be called from any thread with no engine
// lock held; the slot must outlive the port's use (the engine owns both).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/registry/enrichment_run.h"

namespace kivo::engine::components {

class RealContentSlot;

class RegistryContent final : public registry::EnrichmentPort {
 public:
  explicit RegistryContent(RealContentSlot& slot) : slot_(slot) {}

  // --- ActionContentPort ---
  Result<registry::ContentObject*> LoadHistoryContent(const std::string& history_id) override;
  Result<registry::RetainedContent> RetainContent(const runtime::Context& ctx, registry::ContentObject& c) override;
  void ReleaseContent(const std::string& lease_id) override;
  Result<std::unique_ptr<plugin::PartReader>> ReadContent(const runtime::Context& ctx, const std::string& lease_id,
                                                          const std::string& part_id) override;
  // The object returned holds the import's lease; TakeImportLease hands it
  // on, otherwise Unref ends it.
  Result<registry::ContentObject*> ImportText(const runtime::Context& ctx, const std::string& text) override;

  // --- EnrichmentPort ---
  Result<std::optional<Status_>> EnrichmentStatus(const std::string& history_id,
                                                  const std::string& plugin_id) override;
  Result<HistoryFacts> GetHistory(const std::string& history_id) override;
  void SaveStatus(const std::string& history_id, const std::string& plugin_id, const std::string& version,
                  const std::string& status, int64_t now_ms) override;
  void PersistResult(const std::string& history_id, const std::string& plugin_id, const std::string& version,
                     const plugin::EnrichmentResult& result, int64_t now_ms) override;

  std::string TakeImportLease(registry::ContentObject& c) override;
  void BindStorageFloor(int64_t floor) override { floor_.store(floor); }

 private:
  RealContentSlot& slot_;
  std::atomic<int64_t> floor_{0};
};

}  // namespace kivo::engine::components

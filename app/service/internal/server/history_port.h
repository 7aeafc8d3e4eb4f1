// HistoryPort: what the history routes (routes_history.cc) and the search
// and annotation routes (routes_search.cc) need: items, their parts and
// folders, changes, deletions, restores, actions, search, annotations.
// Search requests and replies travel in their JSON form. See port_types.h
// for the rules every port keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/service/internal/server/port_types.h"
#include "internal/localapi/records_history.h"

namespace kivo::server {

// One annotation of a history item, as the annotations route lists it.
struct AnnotationRecord {
  struct Asset {
    std::string key;
    std::string mime;
    int64_t size = 0;
  };
  std::string plugin_id;
  std::string type;
  std::string plugin_version;
  // The payload's JSON text as it was stored (checked then), sent as it is:
  // its key order and number forms are the plug-in's.
  std::string payload_json = "null";
  std::vector<Asset> assets;
  int64_t updated_at_ms = 0;
};

class HistoryPort {
 public:
  virtual ~HistoryPort() = default;

  virtual Result<api::HistoryPage> ListHistory(const Ctx& ctx, const api::HistoryQuery& q) = 0;
  virtual Result<api::HistoryItem> GetHistory(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<HistoryContent> OpenHistoryContent(const Ctx& ctx, const std::string& id, int part) = 0;
  virtual Result<api::FolderListing> HistoryFolder(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<api::HistoryItem> UpdateHistory(const Ctx& ctx, const std::string& id,
                                                 const api::HistoryUpdate& update) = 0;
  virtual kivo::Status DeleteHistory(const Ctx& ctx, const std::string& id, uint64_t revision) = 0;
  virtual kivo::Status UseHistory(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<api::Action>> Actions(const Ctx& ctx) = 0;
  virtual Result<api::HistoryItem> RunAction(const Ctx& ctx, const std::string& id, const std::string& key) = 0;

  // --- optional sets ---
  virtual bool Offers(OptionalSet) const { return false; }
  virtual Result<std::vector<std::string>> ListHistoryTags(const Ctx& ctx);
  // The engine's RestoreSyncResult, carried as its JSON record.
  virtual Result<nlohmann::json> RestoreHistory(const Ctx& ctx, const std::string& id,
                                                const std::string& request_id);
  // The action's ActionOutput as its JSON record (offered with the
  // headless backend).
  virtual Result<nlohmann::json> ExecuteAction(const Ctx& ctx, const std::string& id, const std::string& key,
                                               const api::ActionInput& in);

  // --- history search (requests and replies in their JSON form) ---
  virtual Result<nlohmann::json> CountHistorySearches(const Ctx& ctx, const nlohmann::json& req);
  virtual Result<nlohmann::json> ListHistorySearchCandidates(const Ctx& ctx, const nlohmann::json& req);
  virtual Result<nlohmann::json> SearchHistory(const Ctx& ctx, const nlohmann::json& req);

  // --- history annotations ---
  virtual kivo::Status EnrichHistory(const Ctx& ctx, const std::string& id, const api::HistoryEnrichInput& in);
  virtual Result<HistoryContent> HistoryAnnotationAsset(const Ctx& ctx, const std::string& id,
                                                        const std::string& plugin, const std::string& type,
                                                        const std::string& key);
  // The item's annotations in the order they are listed.
  virtual Result<std::vector<AnnotationRecord>> HistoryAnnotations(const Ctx& ctx, const std::string& id);
};

}  // namespace kivo::server

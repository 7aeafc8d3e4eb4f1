/*
 * Turns the leased-content records into JSON, each record nesting the one below it; the ordered
 * type keeps the keys in the order they are assigned.
 */
#include "engine/content/records.h"

#include <nlohmann/json.hpp>

namespace kivo::engine::content {

nlohmann::ordered_json ToJson(const PartDescriptor& p) {
  nlohmann::ordered_json j;
  j["id"] = p.ID;
  j["kind"] = p.Kind;
  j["mime"] = p.MIME;
  // A missing key thus stands for an empty name, while a size of 0 is still written.
  if (!p.Name.empty()) j["name"] = p.Name;
  j["size"] = p.Size;
  if (p.Referenced) j["referenced"] = true;
  return j;
}

nlohmann::ordered_json ToJson(const ContentDescriptor& c) {
  nlohmann::ordered_json j;
  if (c.SourceApplication) j["source_application"] = sourceapp::ToJson(*c.SourceApplication);
  j["id"] = c.ID;
  // Made an array up front, so content without parts gives [] and not null.
  auto parts = nlohmann::ordered_json::array();
  for (const auto& p : c.Parts) parts.push_back(ToJson(p));
  j["parts"] = std::move(parts);
  j["total_size"] = c.TotalSize;
  return j;
}

nlohmann::ordered_json ToJson(const ContentHandle& h) {
  nlohmann::ordered_json j;
  j["content"] = ToJson(h.Content);
  j["lease_id"] = h.LeaseID;
  return j;
}

}  // namespace kivo::engine::content

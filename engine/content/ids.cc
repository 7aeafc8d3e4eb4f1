/*
 * Builds instance-scoped ids, tests which instance an id carries, and keeps a bounded memory of
 * released ids that drops the oldest first.
 */
#include "engine/content/ids.h"

#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::engine::content {

std::string NewContentScopedID(std::string_view instance) {
  return std::string(instance) + "-" + cryptoutil::RandHex(8);
}

bool BelongsTo(std::string_view id, std::string_view instance) {
  return id.size() > instance.size() && id.starts_with(instance) && id[instance.size()] == '-';
}

void Tomb::Add(const std::string& id) {
  // A repeated id changes nothing, so set_ and order_ hold the same ids.
  if (!set_.insert(id).second) return;
  order_.push_back(id);
  if (order_.size() > kTombCapacity) {
    set_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace kivo::engine::content

// Content and lease ids, and the memory of released ones.
//
// An id is the engine's instance id, a hyphen and 16 lower-case hexadecimal
// characters from the secure random source. Ids never outlive the engine
// object: after a restart the instance differs, so an earlier id is
// recognisably "of another instance" and answered as expired, not unknown.
//
// Tomb remembers the last 8192 released ids (leases and contents share it),
// so that a second release of a lease succeeds and a retained released
// content reads as expired rather than unknown.
//
// Thread-safety: Tomb is guarded by its owner's lock.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kivo::engine::content {

inline constexpr size_t kTombCapacity = 8192;

std::string NewContentScopedID(std::string_view instance);
bool BelongsTo(std::string_view id, std::string_view instance);

class Tomb {
 public:
  void Add(const std::string& id);
  bool Has(const std::string& id) const { return set_.contains(id); }
  size_t size() const { return set_.size(); }

 private:
  std::unordered_set<std::string> set_;
  std::deque<std::string> order_;
};

}  // namespace kivo::engine::content

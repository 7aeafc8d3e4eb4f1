// A small insertion-ordered map for the free-form tables of config.toml.
//
// The file's tables are user documents: their entries keep the order in
// which the file wrote them, so a check that reports "the first bad entry"
// reports the first one in the file, every time. Lookups are linear, which
// is fine for the sizes involved (at most a few thousand entries, looked up
// rarely). Equality ignores order: two maps are equal when they hold the
// same keys with equal values.
//
// Thread-safety: a plain value.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::localconfig {

template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  void reserve(size_t n) { entries_.reserve(n); }

  const V* Find(std::string_view key) const {
    for (const auto& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  V* Find(std::string_view key) {
    for (auto& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  // Replaces the value of an existing key in place, else appends.
  void Set(std::string key, V value) {
    if (V* v = Find(key)) {
      *v = std::move(value);
    } else {
      entries_.emplace_back(std::move(key), std::move(value));
    }
  }
  // Appends without looking for the key; the caller knows it is new.
  void Append(std::string key, V value) { entries_.emplace_back(std::move(key), std::move(value)); }
  void Erase(std::string_view key) {
    std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
  }

  bool operator==(const OrderedMap& o) const {
    if (entries_.size() != o.entries_.size()) return false;
    for (const auto& [k, v] : entries_) {
      const V* ov = o.Find(k);
      if (ov == nullptr || !(*ov == v)) return false;
    }
    return true;
  }

 private:
  std::vector<Entry> entries_;
};

}  // namespace kivo::localconfig

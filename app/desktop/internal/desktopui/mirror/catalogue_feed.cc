/*
 * Decides when the search catalogue has to be read and takes the answers. catalogueDue compares
 * the request with the stored base, serial and key, and returns a read carrying a copy of the
 * current base. catalogueAnswered stores the result if that read's key is still current, and this
 * state settles what the next catalogueDue returns.
 */
#include "app/desktop/internal/desktopui/mirror/catalogue_feed.h"

#include <nlohmann/json.hpp>

namespace kivo::desktopui {

bool catalogueFeed::complete(const std::string& field) const {
  // A field with no entry counts as incomplete, and find leaves the map unchanged.
  auto it = complete_.find(field);
  return it != complete_.end() && it->second;
}

std::optional<uint64_t> catalogueFeed::countFor(const HistorySearchQuery& q) const {
  if (auto it = sidebarCounts().find(q); it != sidebarCounts().end()) return it->second;
  if (auto it = counts().find(q); it != counts().end()) return it->second;
  return std::nullopt;
}

std::optional<catalogueRead> catalogueFeed::catalogueDue(const std::optional<std::string>& field,
                                                         const std::string& prefix, uint64_t serial) {
  const bool fresh = !hasBase_ || baseSerial_ != serial;
  if (!fresh && (!field || prefix.empty() || complete(*field))) return std::nullopt;
  auto keyOf = [&](bool isFresh) {
    nlohmann::ordered_json k = nlohmann::ordered_json::array();
    k.push_back(isFresh);
    if (field) {
      k.push_back(*field);
    } else {
      k.push_back(nullptr);
    }
    k.push_back(prefix);
    k.push_back(serial);
    return k.dump();
  };
  // With no base, "tag", "wo" and serial 1 give key [true,"tag","wo",1] and settledKey
  // [false,"tag","wo",1].
  catalogueRead read{.fresh = fresh,
                     .field = field,
                     .prefix = prefix,
                     .serial = serial,
                     .key = keyOf(fresh),
                     // A fresh read also answers the prefix typed with it:
                     // once applied, the catalogue is what the same words
                     // would ask for without a fresh base.
                     .settledKey = keyOf(false)};
  if (read.key == catalogueKey_) return std::nullopt;
  catalogueKey_ = read.key;
  if (catalogueCancel_) catalogueCancel_();
  for (const char* f : kCatalogueFields) {
    // operator[] adds an empty list or false for a field not yet read, so the read carries an
    // entry for each field.
    read.base[f] = base_[f];
    read.complete[f] = complete_[f];
  }
  return read;
}

bool catalogueFeed::catalogueAnswered(const catalogueRead& read, catalogueAnswer answer) {
  if (catalogueKey_ != read.key) return false;
  // The base is now current, so the same request builds a key starting with false; storing that
  // form makes catalogueDue return none.
  catalogueKey_ = read.settledKey;
  base_ = std::move(answer.base);
  complete_ = std::move(answer.complete);
  baseSerial_ = read.serial;
  hasBase_ = true;
  catalogue_ = std::move(answer.merged);
  return true;
}

}  // namespace kivo::desktopui

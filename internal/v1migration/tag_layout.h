// The earlier version's tag colours and sidebar pins, in the new profile's
// terms.
//
// The earlier version kept them in "history-tags/layout.v1.json", keyed by
// its own tag ids and by the names of its four built-in categories.
// ReadTagLayout translates them to new tag names: a colour per tag
// (default colours for the four built-in tags apply whether or not the file
// exists) and a pinned flag per tag (no map when there is no file). Any
// fault of an existing file refuses the whole layout (kErrDamagedTags).
//
// Thread-safety: free functions.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace kivo::v1migration {

inline constexpr size_t kMaxTagLayoutBytes = 1u << 20;

struct TagLayout {
  std::map<std::string, std::string> colors;          // new tag name -> colour
  std::optional<std::map<std::string, bool>> sidebar;  // new tag name -> pinned
};

// `tags`: the earlier tag ids and their names.
Result<TagLayout> ReadTagLayout(const std::string& root, const std::map<std::string, std::string>& tags);
// The same over the file's bytes.
Result<TagLayout> ParseTagLayout(std::span<const uint8_t> text, const std::map<std::string, std::string>& tags);

bool ValidTagColor(std::string_view c);
// Lower-case hex SHA-256 of the name: the key of its colour and sidebar
// preferences.
std::string MigrationColorKey(std::string_view tag_name);

}  // namespace kivo::v1migration

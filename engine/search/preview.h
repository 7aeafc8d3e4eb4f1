// Search previews: an excerpt and the ranges of it where the terms occur.
//
// Positions count code points of the excerpt as stored (not bytes), so a
// client can mark them in any text widget. The excerpt is compared
// lower-cased by simple case mapping, which keeps every code point at its
// position; matches that overlap or touch merge into one range.
//
// Thread-safety: pure function.
#pragma once

#include <string_view>
#include <vector>

#include "engine/search_records.h"

namespace kivo::engine::search {

// `terms` are normal (folded) terms; the match kind is left empty.
HistorySearchPreview SearchPreview(std::string_view excerpt, const std::vector<std::string>& terms);

}  // namespace kivo::engine::search

// History tag lists.
//
// Tags label history items ("favorite", "work", ...) and select items that
// the history clean-up must keep. Every tag list that enters the engine -
// from a processor, a client or the settings' excluded tags - passes
// NormalizeTags, so stored lists are always distinct and sorted.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "engine/errors.h"

namespace kivo::engine {

inline constexpr size_t kMaxTagsGiven = 4000;
inline constexpr size_t kMaxTagsDistinct = 1000;
inline constexpr size_t kMaxTagCodePoints = 64;

// The distinct tags sorted ascending (by bytes), or "invalid_argument":
//   "too many tags"                    more than 4000 given,
//   "a tag must be 1..64 Unicode characters"
//                                      a tag empty, not UTF-8 or too long,
//   "at most 1000 tags"                more than 1000 distinct.
// The bounds are checked in that order. Tags are compared byte for byte: no
// case folding, so "Work" and "work" are two tags.
Result<std::vector<std::string>> NormalizeTags(const std::vector<std::string>& tags);

}  // namespace kivo::engine

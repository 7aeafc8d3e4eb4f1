// Helpers the files of TermCounts share (package-internal: only the
// term_counts*.cc files include it).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "internal/store/term_counts.h"

namespace kivo::store::termcounts {

inline bool ByDoc(const std::pair<int64_t, int64_t>& a, const std::pair<int64_t, int64_t>& b) {
  return a.first < b.first;
}
inline bool BySeq(const TermCounts::Item& a, const TermCounts::Item& b) { return a.seq < b.seq; }

// Rows are walked rather than looked up one by one when the wanted ones
// make up at least one in this many of a range.
inline constexpr int64_t kDenseSpan = 4;

}  // namespace kivo::store::termcounts

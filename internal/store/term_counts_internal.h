// Helpers the files of TermCounts share (package-internal: only the
// term_counts*.cc files include it).
#pragma once

#include <cstdint>
#include <string>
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

// Integers as a JSON array, bound as one parameter and read with json_each.
inline std::string jsonList(const std::vector<int64_t>& v) {
  std::string out = "[";
  for (size_t k = 0; k < v.size(); ++k) {
    if (k > 0) out += ',';
    out += std::to_string(v[k]);
  }
  out += ']';
  return out;
}

}  // namespace kivo::store::termcounts

// Highlights of search terms in a preview excerpt.
#include "engine/search/preview.h"

#include <algorithm>

#include "engine/search/query.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine::search {

namespace {

std::u32string codePoints(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = textutil::DecodeCodePoint(s, i, cp);
    // A byte that cannot be decoded still takes one position, the same as any other code point.
    if (n == 0) {
      cp = textutil::kReplacementChar;
      n = 1;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

}  // namespace

HistorySearchPreview SearchPreview(std::string_view excerpt, const std::vector<std::string>& terms) {
  HistorySearchPreview p;
  p.Text = std::string(excerpt);
  // Matching runs on the folded text, while the returned excerpt keeps its case; the positions fit
  // both because folding keeps the number of code points.
  const std::u32string text = codePoints(FoldText(excerpt));
  std::vector<std::u32string> needles;
  for (const auto& t : terms) {
    // An empty term would match at every position, so it is dropped.
    if (!t.empty()) needles.push_back(codePoints(t));
  }
  if (needles.empty()) return p;
  for (size_t i = 0; i < text.size(); ++i) {
    for (const auto& n : needles) {
      if (n.size() > text.size() - i || text.compare(i, n.size(), n) != 0) continue;
      const auto start = static_cast<int64_t>(i);
      const auto end = static_cast<int64_t>(i + n.size());
      // Start positions only grow, so a new match can meet only the last range. With "aa" in
      // "aaaa", 0-2, 1-3 and 2-4 grow into 0-4. The maximum keeps a short match inside a longer
      // one from shrinking the range.
      if (!p.Highlights.empty() && p.Highlights.back().End >= start) {
        p.Highlights.back().End = std::max(p.Highlights.back().End, end);
      } else {
        p.Highlights.push_back(HistorySearchRange{start, end});
      }
    }
  }
  return p;
}

}  // namespace kivo::engine::search

// What a user types or pastes into the history search field, through the
// word grammar, the literal decoding, the matcher and the model's commit
// and keys. No crash, and the words keep their contract: in order, not
// overlapping, each its exact slice of the text, committed exactly when
// text follows; from well-formed UTF-8 every value decodes to well-formed
// UTF-8 (it goes into the query's JSON).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/history/search_matcher.h"
#include "app/desktop/internal/desktopui/history/search_model.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "internal/textutil/utf8.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;

void check(bool ok) {
  if (!ok) std::abort();
}

// The code points of `s`, a byte of an ill-formed sequence counting as one.
std::vector<std::string_view> codePoints(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = textutil::DecodeCodePoint(s, i, cp);
    if (n == 0) n = 1;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool valid = textutil::ValidUtf8(text);
  const auto cps = codePoints(text);

  int prevEnd = -1;
  for (const auto& w : searchWords(text)) {
    check(w.start > prevEnd && w.start < w.end && w.end <= static_cast<int>(cps.size()));
    std::string slice;
    for (int i = w.start; i < w.end; ++i) slice += cps[static_cast<size_t>(i)];
    check(slice == w.raw);
    check(w.committed == (w.end < static_cast<int>(cps.size())));
    check(w.dimension.empty() || w.partial.size() <= w.raw.size());
    const std::string literal = literalSearchWord(w.raw);
    check(literal.size() <= w.raw.size());
    if (valid) check(textutil::ValidUtf8(literal) && textutil::ValidUtf8(w.partial));
    prevEnd = w.end;
    // Labels stay fixed: every label with Han characters stays in the
    // process-wide pinyin cache, which a run over many inputs would fill.
    matchSearchCandidate("tag", w.raw, "项目", "绿色文档", w.partial);
    isExactCandidateCommit("favorite", "favorite", "★ 已收藏", "已收藏", w.partial);
  }
  if (auto segs = size <= 64 ? pinyinSegments(text) : nullptr; segs && !segs->empty()) {
    check(segs->size() <= 33);
    matchPinyinSegments(*segs, foldSearchText(text));
  }

  // The model: the text typed with the caret at the end, then each key.
  liveState live;
  viewState v;
  v.live = &live;
  live.catalogue.candidatesForTesting()["tag"] = {{"work", "work", {}}, {"项目", "项目", {}}};
  live.catalogue.candidatesForTesting()["extension"] = {{"pdf", "pdf", {}}};
  v.search.refresh(historyViewOf(v));
  v.search.buffer = text;
  const int end = static_cast<int>(cps.size());
  v.search.change(historyViewOf(v), end, end);
  check(v.search.start >= 0 && v.search.start <= static_cast<int>(codePoints(v.search.buffer).size()));
  for (const char* k : {"ArrowDown", "Tab", "Enter", "Backspace", "Escape"}) {
    desktopkit::SearchFieldKey ev{k, 0, v.search.buffer, v.search.start, v.search.end};
    v.search.key(historyViewOf(v), ev);
    check(v.search.highlight < static_cast<int>(v.search.options.size()));
  }
  return 0;
}

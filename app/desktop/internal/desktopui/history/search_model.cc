/*
 * Splits the search field's text into words, ranks suggestions for the field word under the caret,
 * and turns picked or exactly typed values into conditions. An edit or key arrives in change or
 * key, which update the selection and call refresh; refresh finds the active word, ranks its
 * options when something they depend on changed, and writes the text to search for into v.query.
 * Applying an option sets the condition through v.window and cuts its word out of the buffer. The
 * row, query, feedback and tooltip functions near the end only read that state, so refresh must
 * have run before them. Ranges are in code points and are turned into byte offsets just before the
 * buffer is cut.
 */
#include "app/desktop/internal/desktopui/history/search_model.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "app/desktop/internal/desktopui/history/history_view.h"
#include "app/desktop/internal/desktopui/history/search_matcher.h"
#include "internal/textutil/quote.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {

namespace {

// The code point at s[i] and its length; a byte of an ill-formed sequence
// is one code point of one byte.
char32_t decodeAt(std::string_view s, size_t i, size_t* len) {
  // The caller keeps i below s.size(). Each path sets *len to at least 1, which is what makes the
  // loops that advance by it end.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  char32_t cp = 0;
  size_t n = textutil::DecodeCodePoint(s, i, cp);
  if (n == 0) {
    *len = 1;
    return b;  // not a space, not a quote: only its count matters
  }
  *len = n;
  return cp;
}

// The en quad to hair space range is handled in the default branch. U+200B, the zero-width space,
// lies just past it and so counts as text.
bool isSearchSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The byte offset of code point `n` of `s` (its size when beyond).
size_t byteOffset(std::string_view s, int n) {
  // Zero or a negative n gives 0. For "é#a", n = 1 gives byte 2, because "é" takes two bytes.
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) {
    size_t len = 0;
    decodeAt(s, i, &len);
    i += len;
  }
  return i;
}

// Counts by the same decodeAt steps as byteOffset, so the two agree even on ill-formed bytes;
// replace depends on that when it places the caret.
int codePoints(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 0;
    decodeAt(s, i, &len);
    i += len;
  }
  return n;
}

// The result is a view into s, so it must not outlive the string it was cut from.
std::string_view trimSearchSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 0;
    if (!isSearchSpace(decodeAt(s, b, &len))) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Going backwards, the start of the last code point has to be found first: step over at most
    // three continuation bytes. U+3000 is E3 80 80, so lead moves from the last 80 to E3 and a
    // length of 3 reaches e exactly. If the decoded length does not end at e, the tail holds stray
    // bytes and trimming stops.
    size_t lead = e - 1;
    while (lead > b && e - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    size_t len = 0;
    char32_t cp = decodeAt(s, lead, &len);
    if (lead + len != e || !isSearchSpace(cp)) break;
    e = lead;
  }
  return s.substr(b, e - b);
}

bool isBlank(std::string_view s) { return trimSearchSpace(s).empty(); }

// Only s is folded, so prefix must already be lower case: "ON:today" matches "on:".
bool startsWithFoldAscii(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A double-quoted string literal decoded, or nothing when it is not one.
std::optional<std::string> unquoteDouble(std::string_view w) {
  size_t used = 0;
  auto out = textutil::Unquote(w, &used);
  // The literal must cover the whole word. In "a"b the text after the closing quote makes it no
  // literal, and literalSearchWord then keeps the quotes.
  if (!out || used != w.size()) return std::nullopt;
  // A byte escape can spell an ill-formed sequence; such a text would not
  // survive the query's JSON, so the word stays as typed instead.
  if (!textutil::ValidUtf8(*out)) return std::nullopt;
  return out;
}

// Working by bytes is enough, since a backslash byte never occurs inside a multi-byte UTF-8
// sequence. The escaped character is copied without being examined, so two backslashes leave one.
std::string removeEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return out;
}

// The array size is tied to searchFieldKinds, so searchFieldLabels must have as many entries or
// the lookup of labels will not compile.
template <typename V>
V lookup(const std::pair<std::string_view, V> (&table)[std::size(searchFieldKinds)], std::string_view key, V none) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return none;
}

}  // namespace

// The label comes back untranslated; callers pass it through v.tr before showing it.
std::string_view searchFieldLabel(std::string_view field) {
  return lookup<std::string_view>(searchFieldLabels, field, "");
}

// Extension and favourite share one kind, so the kind alone cannot tell those two fields apart.
desktopkit::SearchTokenKind searchTokenKind(std::string_view field) {
  return lookup<desktopkit::SearchTokenKind>(searchFieldKinds, field, 0);
}

// Adjacent or trailing separators give empty ids rather than being skipped. An empty text gives no
// ids at all, not one empty id.
std::vector<std::string> splitSearchTags(std::string_view tag) {
  std::vector<std::string> out;
  if (tag.empty() || tag == "all") return out;
  size_t b = 0;
  for (;;) {
    size_t e = tag.find(kSearchUnitSeparator, b);
    out.emplace_back(tag.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  return out;
}

// The inverse of splitSearchTags as long as no id contains the separator. An empty list gives "",
// which means no tag condition.
std::string joinSearchTags(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(kSearchUnitSeparator);
    out += ids[i];
  }
  return out;
}

std::vector<searchWord> searchWords(std::string_view text) {
  std::vector<searchWord> out;
  // i counts bytes and pos counts code points. They must advance together, because word ranges are
  // reported from pos while the text is cut by i.
  size_t i = 0;
  int pos = 0;  // code points before i
  while (i < text.size()) {
    size_t len = 0;
    char32_t cp = decodeAt(text, i, &len);
    if (isSearchSpace(cp)) {
      i += len;
      ++pos;
      continue;
    }
    searchWord w;
    w.start = pos;
    const size_t begin = i;
    char32_t quote = 0;
    while (i < text.size()) {
      cp = decodeAt(text, i, &len);
      if (quote == 0 && isSearchSpace(cp)) break;
      if (cp == '\\' && i + len < text.size()) {
        i += len;
        ++pos;
        decodeAt(text, i, &len);
      } else if (quote == 0 && (cp == '"' || cp == '\'')) {
        quote = cp;
      } else if (quote != 0 && cp == quote) {
        quote = 0;
      }
      i += len;
      ++pos;
    }
    w.end = pos;
    w.raw = std::string(text.substr(begin, i - begin));
    // The loop stops before the end of the text only at an unquoted space, so i < text.size()
    // means that white space follows.
    w.committed = i < text.size();
    // raw is never empty here, because the word began at a character that is not a space.
    const char first = w.raw.front();
    if (first != '"' && first != '\'' && first != '\\') {
      // The prefixes begin with different characters, so at most one of them can match and the
      // order does not change the result.
      for (std::string_view field : searchPrefixFields) {
        std::string_view prefix;
        for (const auto& [f, p] : searchFieldPrefixes) {
          if (f == field) prefix = p;
        }
        if (startsWithFoldAscii(w.raw, prefix)) {
          w.dimension = field;
          // The value is unquoted before it is matched: #"work item" gives the partial "work
          // item", space included.
          w.partial = literalSearchWord(std::string_view(w.raw).substr(prefix.size()));
          break;
        }
      }
      // The test sees the decoded value: "/usr/bin" leaves "usr/bin", and its slash turns the word
      // back into plain text.
      if (w.dimension == "type" && w.partial.find_first_of("/\\") != std::string::npos) w.dimension.clear();
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::string literalSearchWord(std::string_view word) {
  if (!word.empty() && word.front() == '"') {
    if (auto decoded = unquoteDouble(word)) return std::move(*decoded);
  } else if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
    // The size test keeps a lone apostrophe, which is both the first and the last character, from
    // being taken for an empty quoted pair.
    word = word.substr(1, word.size() - 2);
  }
  // Also reached by a double-quoted word that failed to decode, which keeps its quotes but still
  // loses its backslashes.
  return removeEscapes(word);
}

// --- the search operations on the workspace's record ---

void visitSearchValues(const historyView& v, const std::function<void(const searchCandidateView&)>& visit) {
  auto add = [&](std::string_view dimension, std::string_view value, std::string_view label) {
    visit({dimension, value, label, searchTokenKind(dimension)});
  };
  for (auto [value, label] : searchTypeChoices) add("type", value, label);
  add("favorite", "favorite", "已收藏");
  // Ids the catalogue has already offered, kept as views into its strings; the catalogue must
  // therefore stay unchanged until the visit ends.
  std::vector<std::string_view> listedTags;
  // A catalogue of a thousand tags against a thousand known ones: look each
  // label up by id instead of walking the tags for every entry (the walk
  // was most of a keystroke's suggestions). The first tag of an id wins,
  // as in tagLabel.
  std::unordered_map<std::string_view, const historyTag*> tagById;
  tagById.reserve(v.tags.size());
  for (const auto& t : v.tags) tagById.emplace(t.id, &t);
  auto tagLabelOf = [&](const std::string& id) {
    if (std::string_view(id) == "favorite") return std::string("已收藏");
    auto it = tagById.find(id);
    // A catalogue tag missing from the tag model is shown by its id.
    return it == tagById.end() ? id : v.tagLabel(*it->second);
  };
  if (v.live) {
    for (const char* field : {"tag", "source", "extension"}) {
      auto it = v.live->catalogue.candidates().find(field);
      if (it == v.live->catalogue.candidates().end()) continue;
      // The field, its token kind and its way to a label are settled once,
      // not for each of the catalogue's thousand values, and a source's
      // label is handed on without a copy: a keystroke's ranking walks every
      // value of every field.
      const std::string_view f = field;
      const desktopkit::SearchTokenKind kind = searchTokenKind(f);
      const bool tagField = f == "tag", extensionField = f == "extension";
      // One buffer serves every tag and extension label, and label is only a view of it. The next
      // value overwrites it, so a visitor must copy whatever it keeps.
      std::string made;
      for (const auto& c : it->second) {
        std::string_view label = c.label;
        if (tagField) {
          made = tagLabelOf(c.value);
          label = made;
          // Collected only if the tag model has entries, since only the later pass over v.tags
          // reads the list.
          if (!v.tags.empty()) listedTags.push_back(c.value);
        } else if (extensionField) {
          made.clear();
          made.push_back('.');
          made.append(c.value);
          label = made;
        }
        visit({f, c.value, label, kind});
      }
    }
  }
  if (!v.tags.empty()) {
    // Sorted for the binary search below, which keeps a tag the catalogue already listed from
    // being offered twice.
    std::sort(listedTags.begin(), listedTags.end());
    for (const auto& t : v.tags) {
      if (!std::binary_search(listedTags.begin(), listedTags.end(), std::string_view(t.id))) {
        add("tag", t.id, tagLabelOf(t.id));
      }
    }
  }
  for (auto [value, label] : searchTimeRanges) add("time", value, label);
}

HistorySearchQuery searchProbeQuery(const historyView& v, std::string_view field, std::string_view value,
                                    runtime::TimePoint now) {
  // With an override set, each option gets the same query; field, value and now play no part.
  if (v.queryOverride) return *v.queryOverride;
  searchConditions c = v.searchConditionsNow();
  applySearchCondition(c, field, value);
  return historySearchQuery(c, now);
}

// An extension's label already carries its dot from visitSearchValues. searchCandidates repeats
// these rules inline to avoid copies, so a change here must be made there too.
std::string searchCandidateLabel(const historyView& v, const searchCandidate& c) {
  if (c.dimension == "favorite") return "★ " + v.tr("已收藏");
  if (c.dimension == "tag") return v.tagLabel(c.value);
  if (c.dimension == "source") return v.historyOriginLabel(c.value, c.label);
  if (c.dimension == "type" || c.dimension == "time") return v.tr(c.label);
  return c.label;
}

std::vector<rankedCandidate> searchCandidates(const historyView& v, std::string_view field, std::string_view typed) {
  std::vector<rankedCandidate> found;
  const bool tagField = field == "tag";
  const bool blank = isBlank(typed);
  searchValueMatcher matcher(typed);
  const std::string favouriteLabel = "★ " + v.tr("已收藏");
  visitSearchValues(v, [&](const searchCandidateView& c) {
    const bool favourite = tagField && c.dimension == "favorite";
    if (c.dimension != field && !favourite) return;
    // searchCandidateLabel without copies: a tag's catalogue label already
    // is its tag label.
    std::string_view label = c.label;
    // Declared outside the branches because label may view it until the match below is done.
    std::string origin;
    if (c.dimension == "favorite") {
      label = favouriteLabel;
    } else if (c.dimension == "source") {
      origin = v.historyOriginLabel(c.value, c.label);
      label = origin;
    } else if (c.dimension == "type" || c.dimension == "time") {
      // label keeps only a view of what tr returns, so that string has to outlive this statement.
      label = v.tr(c.label);
    }
    // The matcher gets both the label as shown and the catalogue's own label, which differ once
    // the interface is translated.
    searchMatch m = matcher.match(c.dimension, c.value, label, c.label);
    if (!m.matched) return;
    // The views end with this call, so the strings are copied here, and only for candidates that
    // matched. With nothing typed the favourite takes rank -1, ahead of any tag ranked 0 or
    // higher.
    found.push_back({{std::string(c.dimension), std::string(c.value), std::string(c.label), c.kind},
                     favourite && blank ? -1 : m.rank});
  });
  // The ranks are sorted with their places, and each candidate (three
  // strings) is moved once into its place instead of at every step of
  // the sort.
  std::vector<std::pair<int, uint32_t>> order;
  order.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) order.emplace_back(found[i].rank, static_cast<uint32_t>(i));
  // Stability keeps equal ranks in visiting order: ranks 2, 0, 2 give the places 1, 0, 2.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<rankedCandidate> out;
  out.reserve(found.size());
  for (const auto& [rank, i] : order) out.push_back(std::move(found[i]));
  return out;
}

// Tags and the favourite toggle, while the other fields are overwritten. An unknown field changes
// nothing.
void applySearchCondition(searchConditions& c, std::string_view field, std::string_view value) {
  if (field == "tag") {
    std::vector<std::string> ids = splitSearchTags(c.tag);
    // An empty value drops all tags at once; a single tag is removed by passing its id again.
    if (value.empty()) {
      ids.clear();
    } else if (auto it = std::find(ids.begin(), ids.end(), value); it != ids.end()) {
      ids.erase(it);
    } else {
      ids.emplace_back(value);
    }
    c.tag = joinSearchTags(ids);
    // A sidebar value beginning with "tag:" gives way to "all" even when the step above only
    // removed a tag.
    if (c.nav.starts_with("tag:")) c.nav = "all";
  } else if (field == "time") {
    c.timeRange = value;
  } else if (field == "type") {
    // The type is stored by its label, not its value: "image" becomes "图片". A value that is not in
    // the table is kept as it is, and optionSelected compares labels for the same reason.
    c.kind = value;
    for (const auto& [v, label] : searchTypeChoices) {
      if (v == value) c.kind = label;
    }
  } else if (field == "source") {
    c.source = value;
    if (c.nav.starts_with("device:")) c.nav = "all";
  } else if (field == "favorite") {
    // Any non-empty value flips the flag; what it says does not matter.
    c.favorite = value.empty() ? false : !c.favorite;
  } else if (field == "extension") {
    c.extension = value;
  }
}

int activeFilterCount(const searchConditions& c) {
  auto set = [](const std::string& s) { return !s.empty() && s != "all"; };
  int n = 0;
  if (c.favorite && c.nav != "pinned") ++n;
  if (set(c.kind)) ++n;
  if (set(c.source)) ++n;
  n += static_cast<int>(splitSearchTags(c.tag).size());
  if (set(c.timeRange)) ++n;
  // Only empty means none here, so an extension spelled "all" still counts. A type with two tags
  // and no other condition gives 3 in total.
  if (!c.extension.empty()) ++n;
  return n;
}

// --- historySearchState ---

std::optional<searchWord> historySearchState::active() const {
  for (auto& w : searchWords(buffer)) {
    // Both ends are inclusive: in "#wo foo" the word covers 0 to 3, so a caret at 3 is in it and
    // one at 4 is not. A selection reaching across two words belongs to neither.
    if (!w.dimension.empty() && w.start <= start && end <= w.end) return std::move(w);
  }
  return std::nullopt;
}

// word must come from a parse of the current buffer, or its offsets cut the wrong range. The
// spaces around it stay, so taking "#b" out of "a #b c" leaves two spaces.
void historySearchState::replace(std::string_view text, const searchWord& word) {
  const size_t b = byteOffset(buffer, word.start);
  const size_t e = byteOffset(buffer, word.end);
  std::string next = buffer.substr(0, b);
  next.append(text);
  next.append(buffer, e);
  buffer = std::move(next);
  start = end = word.start + codePoints(text);
  if (isBlank(buffer)) {
    buffer.clear();
    start = end = 0;
  }
  restore = true;
  last = buffer;
}

namespace {

// A digest of everything the candidates are drawn from besides the typed
// word: the catalogue's tags, sources and extensions, the tag model (ids,
// names, built-in marks) and the language the labels are shown in. Far
// cheaper than ranking them (a pass over the strings against a match of
// every label), so refresh can tell whether the last ranking still holds.
uint64_t candidateSourcesDigest(const historyView& v) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t x) { h = (h ^ x) * 1099511628211ull + (h >> 29); };
  // Hash values are comparable only within one run of the program, so the digest must not be
  // stored.
  const std::hash<std::string_view> hs;
  auto str = [&](std::string_view s) {
    mix(hs(s));
    mix(s.size());
  };
  // Whatever else searchCandidates comes to read must be mixed in here as well, or refresh would
  // keep options ranked from old data.
  str(v.frame.language);
  mix(v.live != nullptr);
  if (v.live) {
    for (const char* field : {"tag", "source", "extension"}) {
      auto it = v.live->catalogue.candidates().find(field);
      if (it == v.live->catalogue.candidates().end()) {
        mix(0);
        continue;
      }
      // The added 1 tells a field with an empty list from a field that is absent, which mixes in
      // 0.
      mix(it->second.size() + 1);
      for (const auto& c : it->second) {
        str(c.value);
        str(c.label);
      }
    }
  }
  mix(v.tags.size());
  for (const auto& t : v.tags) {
    str(t.id);
    str(t.name);
    mix(t.builtin);
  }
  return h;
}

}  // namespace

void historySearchState::refresh(const historyView& v) {
  // v.query is read only on this first pass; afterwards it is an output, overwritten from the
  // buffer below.
  if (!initialized) {
    buffer = last = v.query;
    start = end = codePoints(v.query);
    highlight = -1;
    initialized = true;
  }
  std::optional<searchWord> w = active();
  if (!w) {
    options.clear();
    // The options are gone, so the record of their source must go too; otherwise typing the same
    // word again would match it and leave the list empty.
    ranked.reset();
  } else {
    rankedFrom from{w->dimension, w->partial, candidateSourcesDigest(v)};
    if (ranked != from) {
      options.clear();
      for (auto& rc : searchCandidates(v, w->dimension, w->partial)) options.push_back(std::move(rc.c));
      ranked = std::move(from);
      ++rankings;
    }
  }
  // By default the whole buffer is searched. While the list is open and the word can still become
  // a condition, the word is left out: "report #wo" searches for "report". A word with a value but
  // no matching option stays in as text.
  v.query = buffer;
  if (open && w && (w->partial.empty() || !options.empty())) {
    std::string rest = buffer.substr(0, byteOffset(buffer, w->start));
    rest.append(buffer, byteOffset(buffer, w->end));
    v.query = std::string(trimSearchSpace(rest));
  }
  // Ranking may have shortened the list. With no options this gives -1, so a highlight of 0 or
  // more is a valid index for apply.
  if (highlight > static_cast<int>(options.size()) - 1) highlight = static_cast<int>(options.size()) - 1;
}

void historySearchState::apply(const historyView& v, int index) {
  if (index < 0 || index >= static_cast<int>(options.size())) return;
  // A copy, so the strings handed to the window do not depend on options, which a refresh may
  // clear.
  const searchCandidate pick = options[static_cast<size_t>(index)];
  v.window.setSearchCondition(pick.dimension, pick.value);
  if (auto w = active()) replace("", *w);
  // Closed before the refresh, so that v.query becomes all of the remaining buffer.
  open = false;
  highlight = -1;
  last = buffer;
  restore = true;
  refresh(v);
}

void historySearchState::change(const historyView& v, int s, int e) {
  start = s;
  end = e;
  std::vector<searchWord> marked;
  for (const auto& w : searchWords(buffer)) {
    // A word is considered only once a space follows it and the caret is past its end: in "#work "
    // the word ends at 5, so a caret at 6 commits it and one at 5 does not.
    if (w.dimension.empty() || !w.committed || w.end >= start || w.partial.empty()) continue;
    for (const auto& rc : searchCandidates(v, w.dimension, w.partial)) {
      const searchCandidate& c = rc.c;
      if (!isExactCandidateCommit(c.dimension, c.value, searchCandidateLabel(v, c), c.label, w.partial)) continue;
      if (c.dimension == "tag") {
        // Typing never removes a tag: an active one stays, the word goes.
        auto ids = splitSearchTags(v.tag);
        if (std::find(ids.begin(), ids.end(), c.value) == ids.end()) v.window.setSearchCondition("tag", c.value);
      } else if (c.dimension == "favorite") {
        // The favourite toggles, so setting it while it is on would switch it off.
        if (!favorite) v.window.setSearchCondition("favorite", c.value);
      } else {
        v.window.setSearchCondition(c.dimension, c.value);
      }
      // Only noted here, because cutting it now would shift the offsets of the words still to be
      // visited. The break lets the best-ranked exact match win.
      marked.push_back(w);
      break;
    }
  }
  // Going from back to front keeps the offsets of the earlier words valid.
  for (auto it = marked.rbegin(); it != marked.rend(); ++it) {
    // replace moves the caret to the cut, so the user's selection is saved and shifted instead.
    // Each marked word ends before the caret: for "#work x" with the caret at 7, removing 5 code
    // points leaves it at 2.
    const int savedStart = start, savedEnd = end;
    replace("", *it);
    const int removed = it->end - it->start;
    start = savedStart - removed;
    end = savedEnd - removed;
  }
  // Needed after the loop, since the shifted caret may be 1 although replace has already emptied
  // the buffer, as with "#work " and the caret at 6.
  if (isBlank(buffer)) {
    buffer.clear();
    start = end = 0;
  }
  last = buffer;
  refresh(v);
  // Read after refresh, so that options belong to the word as edited and not to the one before it.
  std::optional<searchWord> w = active();
  if (w && (w->partial.empty() || !options.empty())) {
    open = true;
    highlight = 0;
  } else {
    open = false;
    highlight = -1;
  }
}

void historySearchState::clear(const historyView& v) {
  for (std::string_view f : searchPrefixFields) v.window.setSearchCondition(f, "");
  // The favourite is not among searchPrefixFields, so the loop above does not reach it.
  favorite = false;
  buffer.clear();
  last.clear();
  start = end = 0;
  highlight = -1;
  open = false;
  restore = true;
  refresh(v);
}

// The empty value clears the whole field, so removing the tag chip drops every tag it lists.
void historySearchState::removeBadge(const historyView& v, std::string_view field) {
  v.window.setSearchCondition(field, "");
  restore = true;
  refresh(v);
}

// The order of the chips matters: Backspace in an empty field removes the last one.
std::vector<desktopkit::SearchFieldToken> historySearchState::tokens(const historyView& v) const {
  std::vector<desktopkit::SearchFieldToken> out;
  // The catalogue's "%s" texts are filled after translation.
  auto fill = [](std::string_view format, std::string_view arg) {
    std::string text(format);
    if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, arg);
    return text;
  };
  auto add = [&](std::string_view field, std::string value) {
    if (value.empty() || value == "all") return;
    const std::string& fieldLabel = v.tr(searchFieldLabel(field));
    out.push_back({std::string(field), fieldLabel, std::move(value), searchTokenKind(field),
                   fill(v.tr("移除%s条件"), fieldLabel)});
  };
  if (favorite && v.nav != "pinned") add("favorite", "★ " + v.tr("已收藏"));
  add("type", v.kind.empty() ? std::string() : v.tr(v.kind));
  if (auto ids = splitSearchTags(v.tag); !ids.empty()) {
    std::string text;
    // Tags share one chip: labels "work" and "home" give "#work, #home".
    for (size_t i = 0; i < ids.size(); ++i) text += (i == 0 ? "#" : ", #") + v.tagLabel(ids[i]);
    add("tag", std::move(text));
  }
  if (!v.source.empty() && v.source != "all") add("source", v.sourceName(v.source));
  // A time range that is not in the table gets no chip.
  for (const auto& [key, label] : searchTimeRanges) {
    if (key == v.timeRange) add("time", v.tr(label));
  }
  if (!extension.empty()) add("extension", "." + extension);
  return out;
}

bool historySearchState::key(const historyView& v, const desktopkit::SearchFieldKey& ev) {
  // The event's text and selection are taken over first, so that the options and the highlight
  // below are judged against what the field now holds.
  buffer = ev.Text;
  start = ev.Start;
  end = ev.End;
  refresh(v);
  const int n = static_cast<int>(options.size());
  const std::string& k = ev.Key;
  if (k == "Enter") {
    if (open && highlight >= 0) {
      apply(v, highlight);
    } else {
      // With nothing highlighted, Enter closes the list, and the refresh then puts the whole
      // buffer into v.query, field word included.
      open = false;
      refresh(v);
    }
    return true;
  }
  if (k == "Escape") {
    // With nothing to clear, the key is reported as unhandled.
    if (buffer.empty() && tokens(v).empty()) return false;
    clear(v);
    return true;
  }
  if (k == "Backspace") {
    if (!buffer.empty()) return false;
    auto chips = tokens(v);
    if (chips.empty()) return false;
    removeBadge(v, chips.back().ID);
    return true;
  }
  if (k == "Tab") {
    // Works on a closed list too, taking the first option when none is highlighted.
    if ((ev.Mods & desktopkit::SearchModShift) != 0 || n == 0 || !active()) return false;
    apply(v, highlight >= 0 ? highlight : 0);
    return true;
  }
  if (k == "ArrowUp" || k == "ArrowDown") {
    if (n == 0) return false;
    open = true;
    // Both directions wrap. With three options, up from 0 or -1 goes to 2, and down from 2 or -1
    // goes to 0.
    if (k == "ArrowUp") {
      highlight = highlight <= 0 ? n - 1 : highlight - 1;
    } else {
      highlight = highlight < 0 ? 0 : (highlight + 1) % n;
    }
    // Opening the list can change v.query, because the active word is then left out of it.
    refresh(v);
    return true;
  }
  return false;
}

// --- what the search field draws of the model ---

namespace {

bool optionSelected(const historyView& v, const searchCandidate& o) {
  if (o.dimension == "tag") {
    auto ids = splitSearchTags(v.tag);
    return std::find(ids.begin(), ids.end(), o.value) != ids.end();
  }
  if (o.dimension == "type") return !o.label.empty() && o.label == v.kind;
  if (o.dimension == "source") return o.value == v.source;
  if (o.dimension == "time") return o.value == v.timeRange;
  if (o.dimension == "favorite") return v.search.favorite || v.nav == "pinned";
  if (o.dimension == "extension") return o.value == v.search.extension;
  return false;
}

std::string fillNumber(std::string_view format, uint64_t n) {
  std::string text(format);
  // Only the first "%d" is filled; a translation without one comes back unchanged.
  if (size_t at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(n));
  return text;
}

}  // namespace

// Entry i belongs to option i. searchSuggestionRows looks counts up with queries from the same
// searchProbeQuery call, so the two must keep building them alike.
std::vector<HistorySearchQuery> searchSuggestionQueries(const historyView& v, runtime::TimePoint now) {
  std::vector<HistorySearchQuery> out;
  out.reserve(v.search.options.size());
  for (const auto& o : v.search.options) out.push_back(searchProbeQuery(v, o.dimension, o.value, now));
  return out;
}

std::vector<desktopkit::SearchSuggestion> searchSuggestionRows(const historyView& v, runtime::TimePoint now) {
  std::vector<desktopkit::SearchSuggestion> out;
  out.reserve(v.search.options.size());
  // A view into the previous option's field, which holds because options is not changed during the
  // loop.
  std::string_view lastField;
  for (const auto& o : v.search.options) {
    desktopkit::SearchSuggestion row;
    row.ID = o.dimension + ":" + o.value;
    row.Label = searchCandidateLabel(v, o);
    row.Kind = o.kind;
    if (o.dimension != lastField) row.Group = v.tr(searchFieldLabel(o.dimension));
    lastField = o.dimension;
    // Unknown and zero differ: without a count the row has no detail and is not muted, while a
    // count of zero shows the number and mutes it.
    std::optional<uint64_t> count;
    if (v.live) count = v.live->catalogue.countFor(searchProbeQuery(v, o.dimension, o.value, now));
    if (count) row.Detail = fillNumber(v.tr("%d 项"), *count);
    row.Selected = optionSelected(v, o);
    row.Muted = count && *count == 0;
    out.push_back(std::move(row));
  }
  return out;
}

std::string searchFeedbackLine(const historyView& v) {
  std::optional<searchWord> w = v.search.active();
  if (!w) return {};
  const std::string& field = v.tr(searchFieldLabel(w->dimension));
  // Follows the same test as refresh: options mean the word can become a condition, and none means
  // a word with a value is searched as typed.
  if (!v.search.options.empty()) return v.tr("按 Enter 或 Tab 选择") + field + v.tr("条件，保留已有搜索文字。");
  return v.tr("没有匹配的") + field + v.tr("条件，按原文字搜索。");
}

std::string collapsedSearchTooltip(const historyView& v) {
  // Taken from the buffer and not from v.query, so a field word still being completed shows in the
  // tooltip as well.
  const std::string_view text = trimSearchSpace(v.search.buffer);
  const int count = v.activeFilterCount();
  if (text.empty() && count <= 0) return {};
  std::string out = v.tr("搜索历史");
  if (!text.empty()) out.append(" · ").append(text);
  if (count > 0) out.append(" · ").append(v.tr("筛选条件")).append(" (").append(std::to_string(count)).append(")");
  return out;
}

}  // namespace kivo::desktopui

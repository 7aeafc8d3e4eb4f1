// The Quick Panel's suggestion list: the conditions a prefix word being
// typed can become, ranked by the search matcher, cached per query and
// caret, and the flyout's size and anchor. UI thread only.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopui/history/search_matcher.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"

namespace kivo::desktopui {

namespace {

// One row of a fixed value table: `key` is handed to the matcher as the value to match, while
// `label`, untranslated, is both the filter's value and the text given to tr().
struct namedValue {
  std::string_view key, label;
};
constexpr namedValue kTimes[] = {{"today", "今天"},          {"yesterday", "昨天"},   {"day_before_yesterday", "前天"},
                                 {"last_7d", "最近 7 天"},   {"last_30d", "最近 30 天"}, {"this_week", "本周"},
                                 {"last_week", "上周"},      {"this_month", "本月"},  {"last_month", "上月"}};
constexpr namedValue kTypes[] = {
    {"text", "文本"}, {"richtext", "富文本"}, {"image", "图片"}, {"file", "文件"}, {"folder", "文件夹"}};

// Points into the mirror's own catalogue, so use the result before the mirror can change. Null
// means no live object, no mirror or no such field, and callers treat all three as an empty list.
const std::vector<HistorySearchCandidate>* catalogueOf(const quickPanelState& p, const std::string& field) {
  const liveState* s = p.live ? p.live->mirror() : nullptr;
  if (!s) return nullptr;
  auto it = s->catalogue.candidates().find(field);
  return it == s->catalogue.candidates().end() ? nullptr : &it->second;
}

// Changes whenever new tag, source or extension values arrive.
uint64_t catalogueRevision(const quickPanelState& p) {
  const liveState* s = p.live ? p.live->mirror() : nullptr;
  if (!s) return 0;
  uint64_t h = 1469598103934665603ull;
  // Each string is closed with 0xff, a byte UTF-8 text does not contain, so the boundaries count
  // too: "ab" then "c" mixes differently from "a" then "bc".
  auto mix = [&](std::string_view t) {
    for (char c : t) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;
  };
  for (const auto& [field, list] : s->catalogue.candidates()) {
    mix(field);
    for (const auto& c : list) {
      mix(c.value);
      mix(c.label);
    }
  }
  return h;
}

const quickMirror* viewOf(const quickPanelState& p) { return p.live ? p.live->view.get() : nullptr; }

// Whether the width estimate below counts a character as a full `size` wide. The cut at 0x10FF
// settles Latin, Greek and Cyrillic before the remaining ranges are tried: U+00E9 is narrow,
// U+4E2D is wide.
bool isWide(char32_t c) {
  if (c >= 0xFF00 && c <= 0xFFEF) return true;
  if (c >= 0x3000 && c <= 0x303F) return true;
  if (c <= 0x10FF) return false;
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x3134F) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F);
}

}  // namespace

// Favourites come first, then the catalogue's tags, then the view's tags the catalogue did not
// list. The order matters later, because candidates of equal rank keep it.
std::vector<qpCandidate> tagSuggestionCandidates(const quickPanelState& p) {
  std::vector<qpCandidate> out;
  const quickMirror* v = viewOf(p);
  if (!p.favoriteOnly) {
    out.push_back({{.dimension = "favorite", .value = "favorite", .label = "★ " + p.tr("已收藏")},
                   "favorite", "favorite", p.tr("已收藏"), "已收藏"});
  }
  std::vector<std::string> listed;
  auto add = [&](const std::string& id) {
    if (id.empty() || id == "favorite" || std::find(listed.begin(), listed.end(), id) != listed.end()) return;
    listed.push_back(id);
    std::string label = v ? v->tagLabel(id) : id;
    std::string raw = label;
    if (v) {
      for (const auto& t : v->tags()) {
        if (t.id == id && !t.name.empty()) raw = t.name;
      }
    }
    out.push_back({{.dimension = "tag", .value = id, .label = "#" + label}, "tag", id, label, raw});
  };
  if (const auto* c = catalogueOf(p, "tag")) {
    for (const auto& t : *c) add(t.value);
  }
  if (v) {
    for (const auto& t : v->tags()) add(t.id);
  }
  return out;
}

std::vector<qpCandidate> sourceSuggestionCandidates(const quickPanelState& p) {
  std::vector<qpCandidate> out;
  const quickMirror* v = viewOf(p);
  std::vector<std::string> listed;
  if (const auto* c = catalogueOf(p, "source")) {
    for (const auto& s : *c) {
      if (s.value.empty() || std::find(listed.begin(), listed.end(), s.value) != listed.end()) continue;
      listed.push_back(s.value);
      // The catalogue's label wins, then the view's name for the id, then the id itself. `shown`
      // may be another form of it for display; the matcher is given both.
      std::string name = !s.label.empty() ? s.label : (v ? v->sourceName(s.value) : s.value);
      std::string shown = v ? v->originLabel(s.value, name) : name;
      out.push_back({{.dimension = "source", .value = s.value, .label = "@" + shown}, "source", s.value, shown, name});
    }
  }
  if (v) {
    for (const auto& d : v->devices()) {
      if (d.id.empty() || std::find(listed.begin(), listed.end(), d.id) != listed.end()) continue;
      listed.push_back(d.id);
      std::string name = v->sourceName(d.id);
      out.push_back({{.dimension = "source", .value = d.id, .label = "@" + name}, "source", d.id, name, name});
    }
  }
  return out;
}

// Works in three steps: gather the candidates of the typed word's dimension, drop those already in
// force or unmatched, then sort by rank. With no active prefix word, or a dimension not handled
// here, the list is empty.
std::vector<qpFilter> quickPanelState::buildSuggestions() const {
  std::vector<qpFilter> out;
  auto word = activePrefixWord();
  if (!word) return out;
  std::vector<qpCandidate> cands;
  if (word->dimension == "tag") {
    cands = tagSuggestionCandidates(*this);
  } else if (word->dimension == "time") {
    for (auto [key, label] : kTimes) {
      cands.push_back({{.dimension = "time", .value = std::string(label), .label = std::string(label), .replace = true},
                       "time", std::string(key), tr(label), std::string(label)});
    }
  } else if (word->dimension == "type") {
    for (auto [key, label] : kTypes) {
      cands.push_back({{.dimension = "type", .value = std::string(label), .label = fmt::format("/{}", label)},
                       "type",
                       std::string(key),
                       tr(label),
                       std::string(label)});
    }
  } else if (word->dimension == "source") {
    cands = sourceSuggestionCandidates(*this);
  } else if (word->dimension == "extension") {
    if (const auto* c = catalogueOf(*this, "extension")) {
      for (const auto& e : *c) {
        if (e.value.empty()) continue;
        cands.push_back({{.dimension = "extension", .value = e.value, .label = "." + e.value, .replace = true},
                         "extension", e.value, "." + e.value, e.value});
      }
    }
  }
  // True for a bare tag prefix: a partial of "" or of blanks alone gives npos, while "wo" gives 0.
  const bool blankTag = word->dimension == "tag" && word->partial.find_first_not_of(" \t") == std::string::npos;
  struct ranked {
    qpFilter f;
    int rank;
  };
  std::vector<ranked> kept;
  searchValueMatcher matcher(word->partial);
  for (auto& c : cands) {
    const qpFilter& f = c.filter;
    if (f.dimension == "type" && f.value == kind) continue;
    if (f.dimension == "favorite" && favoriteOnly) continue;
    if (std::any_of(chips.begin(), chips.end(),
                    [&](const qpFilter& chip) { return chip.dimension == f.dimension && chip.value == f.value; })) {
      continue;
    }
    searchMatch m = matcher.match(c.matchDim, c.matchValue, c.displayLabel, c.rawLabel);
    if (!m.matched) continue;
    // -1 puts favourites ahead of ranks of 0 or more while nothing has been typed after the
    // prefix; once there is text, the match decides.
    int rank = blankTag && f.dimension == "favorite" ? -1 : m.rank;
    qpFilter kf = f;
    kf.matched = word->raw;
    kf.start = word->start;
    kf.end = word->end;
    kept.push_back({std::move(kf), rank});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const ranked& a, const ranked& b) { return a.rank < b.rank; });
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.f));
  return out;
}

// The returned list belongs to the cache. A later call that rebuilds or clears it changes the
// contents, so don't keep the reference across a change of state.
const std::vector<qpFilter>& quickPanelState::suggestions() {
  qpSuggestionCache& c = suggestionCache;
  if (!suggestOpen || query.empty()) {
    if (!c.key.query.empty()) {
      c.key = {};
      c.chips.clear();
      c.options.clear();
    }
    static const std::vector<qpFilter> kNone;
    return kNone;
  }
  const quickMirror* v = viewOf(*this);
  // The language is in the key because labels are translated, the catalogue's revision because
  // values can arrive while the query stays the same. A new input to buildSuggestions needs a
  // place here too, or its changes alone cause no rebuild.
  qpSuggestionKey key{query, kind, v ? v->presetLanguage() : std::string(), queryStart, queryEnd, favoriteOnly,
                      catalogueRevision(*this), live};
  if (key == c.key && chips == c.chips) return c.options;
  c.key = std::move(key);
  c.chips = chips;
  c.options = buildSuggestions();
  ++c.version;
  return c.options;
}

// Scrolls just far enough to keep the focused row last in view, but not past the end of the list.
// If kQuickSuggestionRows were 6, 10 options with row 7 focused would give min(4, 2) = 2, showing
// rows 2 to 7. A list shorter than the window gives a negative number, raised to 0.
int qpSuggestionWindowFirst(int count, int focused) {
  return std::max(0, std::min(count - kQuickSuggestionRows, focused - (kQuickSuggestionRows - 1)));
}

std::pair<int, int> suggestionFlyoutSize(quickPanelState& p) {
  if (!p.menu.empty()) return {0, 0};
  const int n = static_cast<int>(p.suggestions().size());
  if (n == 0) return {0, 0};
  const double x = std::max(1.0, 1.0 + p.textZoom / 10.0);
  const int w = std::max(1, static_cast<int>(std::lround(248.0 * (1.0 + p.windowZoom / 10.0))));
  const int g = std::min(n, kQuickSuggestionRows);
  const bool more = n > kQuickSuggestionRows;
  // Three rows at normal zoom with no overflow: 14 + 22 + 90 + 2 between the rows + 1 = 129. An
  // overflowing list adds one more 22-high line and 1; options beyond the limit add no further
  // height.
  const double h = 14 + 22 * x + (more ? 22 * x : 0) + 30 * x * g + std::max(g - 1, 0) + (more ? 2 : 1);
  return {w, std::max(1, static_cast<int>(std::ceil(h)))};
}

float measureSingleLineWidth(const quickPanelState& p, std::string_view text, float size) {
  if (text.empty()) return 0;
  if (size <= 0) size = 15;
  // A hook that is unset or reports no width falls through to the estimate, so the caller still
  // gets an offset to work with.
  if (p.measureText) {
    if (float w = p.measureText(text, "", 0, 0, size).width; w > 0) return w;
  }
  float w = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t c = b;
    size_t len = 1;
    // The lead byte gives the sequence's length and its first bits. The longest form is tested
    // first, because a byte of 0xF0 or more would also pass the shorter forms' tests.
    if (b >= 0xF0) {
      c = b & 0x07;
      len = 4;
    } else if (b >= 0xE0) {
      c = b & 0x0F;
      len = 3;
    } else if (b >= 0xC0) {
      c = b & 0x1F;
      len = 2;
    }
    for (size_t k = 1; k < len && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    // At size 15, "a中" comes to 9 + 15 = 24.
    w += isWide(c) ? size : 0.6f * size;
  }
  return w;
}

ui::Rect suggestionAnchorBounds(quickPanelState& p, int panelWidth, int flyoutWidth) {
  const double w = 1.0 + p.windowZoom / 10.0;
  double left = p.searchInputBounds.w > 0 ? p.searchInputBounds.x : 37 * w;
  double width = 0;
  if (auto word = p.activePrefixWord(); word && word->start > 0) {
    // The word's start is not a byte position: qpByteOffset converts it, since substr counts bytes
    // and would otherwise cut multi-byte text in the wrong place.
    std::string before = p.query.substr(0, qpByteOffset(p.query, static_cast<size_t>(word->start)));
    width = measureSingleLineWidth(p, before, static_cast<float>(15 * (1 + p.textZoom / 10.0)));
  }
  int x = static_cast<int>(std::lround(left + width)) - 8;
  // With the word at 64, x is 56; a panel 300 wide and a flyout 248 wide allow at most 52, so the
  // flyout moves left to 52. One wider than the panel gives a negative limit and is pinned to 0.
  x = std::max(0, std::min(x, panelWidth - flyoutWidth));
  ui::Rect r;
  r.x = static_cast<float>(x);
  r.y = 0;
  r.w = static_cast<float>(flyoutWidth);
  r.h = static_cast<float>(std::max(1L, std::lround(48 * w)));
  return r;
}

}  // namespace kivo::desktopui

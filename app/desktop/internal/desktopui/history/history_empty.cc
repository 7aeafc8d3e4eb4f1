/*
 * Works out whether the view has filters beyond what its nav section already implies, which
 * heading fits, and how many items the history holds. The functions read the view and change
 * nothing in it. An empty value and "all" both mean no filter, and hasActiveSearchOrFilter joins
 * the separate checks for the error and count decisions.
 */
#include "app/desktop/internal/desktopui/history/history_empty.h"

#include <string_view>
#include <vector>

#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

bool isSet(std::string_view value) { return !value.empty() && value != "all"; }

// Splits the tag string at the 0x1f separator and skips empty pieces. The results are views into
// v.tag and must not outlive it.
std::vector<std::string_view> tagList(const historyView& v) {
  std::vector<std::string_view> out;
  if (!isSet(v.tag)) return out;
  std::string_view t = v.tag;
  size_t at = 0;
  while (at <= t.size()) {
    size_t sep = t.find('\x1f', at);
    if (sep == std::string_view::npos) sep = t.size();
    if (sep > at) out.push_back(t.substr(at, sep - at));
    at = sep + 1;
  }
  return out;
}

}  // namespace

// In the section "tag:work" the single tag work is no extra filter; a second tag or another name
// is.
bool hasExtraTagFilter(const historyView& v) {
  const auto tags = tagList(v);
  if (tags.empty()) return false;
  if (!v.nav.starts_with("tag:") || tags.size() > 1) return true;
  return tags.front() != std::string_view(v.nav).substr(4);
}

// The same rule for devices: a source equal to the nav section's own device does not count.
bool hasExtraSourceFilter(const historyView& v) {
  if (!isSet(v.source)) return false;
  if (!v.nav.starts_with("device:")) return true;
  return v.source != std::string_view(v.nav).substr(7);
}

bool hasActiveSearchOrFilter(const historyView& v) {
  return !textutil::TrimSpace(v.query).empty() || isSet(v.kind) || isSet(v.timeRange) || !v.search.extension.empty() ||
         (v.search.favorite && v.nav != "pinned") || hasExtraTagFilter(v) || hasExtraSourceFilter(v);
}

bool isSearchUnavailableState(const historyView& v) {
  if (v.kind == "代码" || v.kind == "链接") return true;
  return v.live && !v.live->history.readError.empty() && hasActiveSearchOrFilter(v);
}

std::string historyHeadingTitle(const historyView& v) {
  if (v.nav == "pinned") return v.tr("已收藏");
  if (v.nav.starts_with("tag:")) return v.tagLabel(v.nav.substr(4));
  if (v.nav.starts_with("device:")) return v.sourceName(std::string_view(v.nav).substr(7));
  return v.tr("全部");
}

historyTotal totalHistoryCount(const historyView& v) {
  historyTotal t;
  if (!v.live) return t;
  HistorySearchQuery all;
  all.tag_match = "all";
  // The catalogue's count is preferred. The loaded window stands in for it only in the unfiltered
  // "all" section, since elsewhere it holds a subset.
  if (auto n = v.live->catalogue.countFor(all)) {
    t.count = *n;
    t.known = true;
    return t;
  }
  // The loaded window holds at most its 500 entries: while the service has
  // more pages it is a lower bound, never the history's size.
  if (v.nav == "all" && !hasActiveSearchOrFilter(v) && v.live->history.loaded) {
    t.count = v.entries.size();
    t.known = true;
    t.atLeast = !v.live->history.cursor.empty();
  }
  return t;
}

// A count of 500 with atLeast gives "500+"; an unknown total gives an empty string rather than 0.
std::string historyTotalText(const historyTotal& t) {
  if (!t.known) return {};
  return std::to_string(t.count) + (t.atLeast ? "+" : "");
}

}  // namespace kivo::desktopui

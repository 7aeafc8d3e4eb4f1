/*
 * Turns the current search conditions into ways of loosening them: relaxations, which lift one
 * condition each and carry the number of matches that would give, and chips, which name an active
 * condition and remove it. Both describe a removal as a function on searchConditions that is run
 * only when chosen, on conditions read at that moment, and then stored. Counts are looked up in
 * the live catalogue by query, and searchRelaxationQueries lists the queries they are looked up
 * under.
 */
#include "app/desktop/internal/desktopui/history/history_relax.h"

#include <algorithm>

#include "app/desktop/internal/desktopui/history/history_card_parts.h"
#include "app/desktop/internal/desktopui/history/history_empty.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

// An empty value and "all" both mean that nothing is limited.
bool isSet(std::string_view s) { return !s.empty() && s != "all"; }

// The scope is coded in nav as a prefix and an id: "tag:42" gives "42", and any other kind of view
// gives an empty id.
std::string scopeTagID(const historyView& v) { return v.nav.starts_with("tag:") ? v.nav.substr(4) : std::string(); }
std::string scopeDeviceID(const historyView& v) {
  return v.nav.starts_with("device:") ? v.nav.substr(7) : std::string();
}

// The labels of the listed tags other than the scope's, joined with ", ".
std::string extraTagLabels(const historyView& v) {
  const std::string scope = scopeTagID(v);
  std::string out;
  for (const std::string& id : splitSearchTags(v.tag)) {
    // The scope's tag is skipped because the scope has an entry of its own.
    if (!scope.empty() && id == scope) continue;
    if (!out.empty()) out += ", ";
    out += v.tagLabel(id);
  }
  return out;
}

// Leaving the scope: a tag scope's id leaves the tag list, a device scope's
// id leaves the source; the view shows all items again.
void leaveScope(searchConditions& c) {
  if (c.nav.starts_with("tag:")) {
    const std::string id = c.nav.substr(4);
    std::vector<std::string> ids = splitSearchTags(c.tag);
    std::erase(ids, id);
    c.tag = joinSearchTags(ids);
  } else if (c.nav.starts_with("device:")) {
    // A source other than the scope's device was chosen separately and survives leaving the scope.
    if (c.source == std::string_view(c.nav).substr(7)) c.source.clear();
  }
  c.nav = "all";
}

// Without `actions`, candidates for their queries only.
std::vector<historyRelaxation> build(const historyView& v, bool actions) {
  std::vector<historyRelaxation> out;
  // Each candidate changes its own copy of this snapshot, so it lifts one condition and keeps the
  // others.
  const searchConditions base = v.searchConditionsNow();
  const std::string text(textutil::TrimSpace(v.query));
  const auto add = [&](std::string id, std::string label, const std::function<void(searchConditions&)>& change,
                       bool clearsQuery) {
    searchConditions c = base;
    change(c);
    historyRelaxation r;
    r.id = std::move(id);
    r.label = std::move(label);
    r.query = historySearchQuery(c, v.now());
    r.count = candidateMatchCount(v, c);
    if (actions) {
      // The closure holds its own copy of the view, so it can run after v is gone. It asks for the
      // conditions again instead of storing c, which was computed when the list was built.
      r.apply = [t = v, change, clearsQuery] {
        searchConditions now = t.searchConditionsNow();
        change(now);
        t.storeSearchConditions(now);
        if (clearsQuery) {
          // The refresh copies the field's text back into the query.
          t.search.buffer.clear();
          t.search.last.clear();
          t.search.start = t.search.end = 0;
        }
        t.window.refreshSearch();
      };
    }
    out.push_back(std::move(r));
  };

  // Any view that is not "all", a tag or a device is labelled as the favourites here.
  if (v.nav != "all") {
    std::string scope;
    if (v.nav.starts_with("tag:")) {
      scope = fillS(v.tr("标签「%s」"), v.tagLabel(scopeTagID(v)));
    } else if (v.nav.starts_with("device:")) {
      scope = fillS(v.tr("设备「%s」"), v.sourceName(scopeDeviceID(v)));
    } else {
      scope = v.tr("已收藏");
    }
    add("scope", fillS(v.tr("在「全部项目」中查找（退出%s）"), scope), leaveScope, false);
  }
  if (isSet(v.timeRange)) {
    add("time", fillS(v.tr("移除时间限制「%s」"), timeRangeLabel(v, v.timeRange)),
        [](searchConditions& c) { c.timeRange.clear(); }, false);
  }
  if (isSet(v.kind)) {
    add("type", fillS(v.tr("不限内容类型（移除「%s」）"), v.tr(v.kind)), [](searchConditions& c) { c.kind.clear(); },
        false);
  }
  const bool extraSource = hasExtraSourceFilter(v);
  if (extraSource) {
    add("source", fillS(v.tr("不限来源设备（移除「%s」）"), v.sourceName(v.source)),
        [](searchConditions& c) { c.source.clear(); }, false);
  }
  const bool extraTag = hasExtraTagFilter(v);
  if (extraTag) {
    // The change puts the tag list back to the scope's id: under "tag:7" with tags 7 and 9, 7
    // remains. Without a tag scope the id is empty and the list is cleared.
    const std::string scope = scopeTagID(v);
    add("tag", fillS(v.tr("移除标签「%s」"), extraTagLabels(v)), [scope](searchConditions& c) { c.tag = scope; },
        false);
  }
  if (!v.search.extension.empty()) {
    add("extension", fillS(v.tr("移除扩展名「%s」"), "." + v.search.extension),
        [](searchConditions& c) { c.extension.clear(); }, false);
  }
  // In the pinned view favourites are the scope itself, which already has its candidate above.
  const bool favorite = v.search.favorite && v.nav != "pinned";
  if (favorite) {
    add("favorite", v.tr("移除「仅看已收藏」限制"), [](searchConditions& c) { c.favorite = false; }, false);
  }
  // Dropping the keyword is offered only if another filter would still narrow the result; a scope
  // alone does not count.
  const bool otherCondition = !v.kind.empty() || !v.timeRange.empty() || !v.search.extension.empty() || favorite ||
                              extraSource || extraTag;
  if (!text.empty() && otherCondition) {
    add("query", fillS(v.tr("清除关键词 “%s”，仅保留筛选条件"), cutText(text, 16, 15)),
        [](searchConditions& c) { c.query.clear(); }, true);
  }
  return out;
}

}  // namespace

std::string timeRangeLabel(const frameContext& f, std::string_view value) {
  for (const auto& [key, label] : searchTimeRanges) {
    if (key == value) return f.tr(label);
  }
  // A value that is not in the table is shown as it stands.
  return std::string(value);
}

uint64_t candidateMatchCount(const historyView& v, const searchConditions& c) {
  if (!v.live) return 0;
  const auto it = v.live->catalogue.counts().find(historySearchQuery(c, v.now()));
  // A query without a known count gives 0, the same as one known to match nothing.
  return it == v.live->catalogue.counts().end() ? 0 : it->second;
}

std::vector<historyRelaxation> buildRelaxationCandidates(const historyView& v) { return build(v, true); }

std::vector<HistorySearchQuery> searchRelaxationQueries(const historyView& v) {
  std::vector<HistorySearchQuery> out;
  // Without an active search or filter there is nothing to loosen, and the two kinds named here
  // get no queries either.
  if (!hasActiveSearchOrFilter(v) || v.kind == "代码" || v.kind == "链接") return out;
  for (historyRelaxation& r : build(v, false)) out.push_back(std::move(r.query));
  return out;
}

// Keeps the order in which build adds candidates, so that order is the priority. If scope, time,
// type, source and tag all have matches, the tag candidate is the one left out.
std::vector<historyRelaxation> activeRelaxations(const historyView& v) {
  std::vector<historyRelaxation> out;
  for (historyRelaxation& r : build(v, true)) {
    if (r.count == 0) continue;
    out.push_back(std::move(r));
    if (out.size() == 4) break;
  }
  return out;
}

std::vector<emptyConstraintChip> activeConstraintChips(const historyView& v) {
  std::vector<emptyConstraintChip> out;
  const auto add = [&](std::string id, std::string_view field, std::string value, desktopkit::SearchTokenKind kind,
                       std::function<void(searchConditions&)> change, bool refresh) {
    emptyConstraintChip c;
    c.id = std::move(id);
    c.field = v.tr(field);
    c.value = std::move(value);
    c.kind = kind;
    // As with a relaxation, the conditions are read when the chip is removed, so removing one does
    // not bring back another removed before it.
    c.remove = [t = v, change = std::move(change), refresh] {
      searchConditions now = t.searchConditionsNow();
      change(now);
      t.storeSearchConditions(now);
      if (refresh) t.window.refreshSearch();
    };
    out.push_back(std::move(c));
  };
  // The pinned view has no id in the tag list or the source, so resetting nav is enough; tag and
  // device scopes need leaveScope. The scope chips are the ones that do not call refreshSearch.
  if (v.nav == "pinned") {
    add("scope", "范围", v.tr("已收藏"), 5, [](searchConditions& c) { c.nav = "all"; }, false);
  } else if (v.nav.starts_with("tag:")) {
    add("scope", "范围", v.tagLabel(scopeTagID(v)), 1, leaveScope, false);
  } else if (v.nav.starts_with("device:")) {
    add("scope", "范围", v.sourceName(scopeDeviceID(v)), 2, leaveScope, false);
  }
  if (isSet(v.kind)) add("kind", "类型", v.tr(v.kind), 4, [](searchConditions& c) { c.kind.clear(); }, true);
  if (hasExtraTagFilter(v)) {
    const std::string scope = scopeTagID(v);
    add("tag", "标签", extraTagLabels(v), 1, [scope](searchConditions& c) { c.tag = scope; }, true);
  }
  if (hasExtraSourceFilter(v)) {
    add("source", "设备", v.sourceName(v.source), 2, [](searchConditions& c) { c.source.clear(); }, true);
  }
  if (isSet(v.timeRange)) {
    add("time", "时间", timeRangeLabel(v, v.timeRange), 3, [](searchConditions& c) { c.timeRange.clear(); }, true);
  }
  if (!v.search.extension.empty()) {
    add("ext", "扩展名", "." + v.search.extension, 5, [](searchConditions& c) { c.extension.clear(); }, true);
  }
  // Skipped in the pinned view, where the scope chip already stands for the favourites.
  if (v.search.favorite && v.nav != "pinned") {
    add("favorite", "范围", "★ " + v.tr("已收藏"), 5, [](searchConditions& c) { c.favorite = false; }, true);
  }
  return out;
}

}  // namespace kivo::desktopui

/*
 * Carries out the selection and copy actions on the window's state, resolves tag and source
 * labels, and turns the filter fields into history queries. Copies either go through the host's
 * hook or wait in clipboardWrite until the frame hands them on. Both query builders take their
 * time range from timeBounds, which works on local calendar dates from the caller's `now`, so the
 * same fields and moment give the same bounds.
 */
#include "app/desktop/internal/desktopui/view_state.h"

#include <algorithm>
#include <ctime>
#include <unordered_map>

#include "app/desktop/internal/desktopui/history/tag_manager.h"
#include "app/desktop/internal/desktopui/i18n.h"

namespace kivo::desktopui {

// The comparison has to come before `selected` is overwritten. Selecting the same entry again
// keeps the tag editor open but still clears the notice.
void viewState::selectEntry(const std::string& id) {
  // The tag editor edits the selected entry: another entry closes it.
  if (id != selected) tagEditor = {};
  selected = id;
  list.Select(id.empty() ? std::vector<std::string>{} : std::vector<std::string>{id});
  notice.clear();
}

void viewState::copyPreviewText(const std::string& text, const std::string& message) {
  if (text.empty()) return;
  if (copyText) {
    // A failing hook returns here, so the success toast never follows a copy that did not happen.
    if (!copyText(text)) {
      const std::string& failed = tr(kCopyFailed);
      if (toasts && !failed.empty()) toasts->Error(failed);
      return;
    }
  } else {
    clipboardWrite = text;
  }
  if (toasts && !message.empty()) toasts->Success(message);
}

void viewState::copySecretText(const std::string& text, const std::string& message) {
  if (text.empty()) return;
  clipboardWrite = text;
  clipboardWriteSecret = true;
  if (toasts && !message.empty()) toasts->Success(message);
}

std::string viewState::tagLabel(const std::string& id) const {
  return historyTagLabel(tags, id, currentLanguage());
}

std::string viewState::tagLabel(const historyTag& t) const { return historyTagLabel(t, currentLanguage()); }

std::string viewState::sourceName(std::string_view source) const {
  return historySourceName(context(), live, devices, source);
}

namespace {

// Local midnight `days` calendar days after the date of `tm` (negative:
// before), in Unix milliseconds.
int64_t localMidnight(std::tm tm, int days) {
  // mktime normalises an out-of-range day: on 1 May, -1 gives day 0, which becomes 30 April.
  // Stepping the date instead of subtracting 24 hours keeps the result at midnight across a clock
  // change.
  tm.tm_mday += days;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // -1 lets mktime work out daylight saving for the target date; the flag copied from today may
  // not hold there.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

int64_t localFirstOfMonth(std::tm tm, int months) {
  tm.tm_mon += months;
  // The day must be 1 before mktime normalises: 31 March less one month would be 31 February and
  // roll over into March. Month -1 in January becomes December of the year before.
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

// The [from, before) bounds of a time-range key at `now`; 0 for no bound.
std::pair<int64_t, int64_t> timeBounds(const std::string& range, runtime::TimePoint now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_wday counts from Sunday as 0, so this gives Monday 0, Wednesday (3+6)%7 = 2 and Sunday 6.
  const int sinceMonday = (tm.tm_wday + 6) % 7;
  if (range == "today") return {localMidnight(tm, 0), 0};
  // The upper bound is exclusive, so an entry at exactly today's midnight belongs to today and not
  // to yesterday.
  if (range == "yesterday") return {localMidnight(tm, -1), localMidnight(tm, 0)};
  if (range == "day_before_yesterday") return {localMidnight(tm, -2), localMidnight(tm, -1)};
  if (range == "this_week") return {localMidnight(tm, -sinceMonday), 0};
  if (range == "last_week") return {localMidnight(tm, -sinceMonday - 7), localMidnight(tm, -sinceMonday)};
  // Today counts as one of the seven days, hence -6; the 30-day range uses -29 likewise.
  if (range == "last_7d") return {localMidnight(tm, -6), 0};
  if (range == "last_30d") return {localMidnight(tm, -29), 0};
  if (range == "this_month") return {localFirstOfMonth(tm, 0), 0};
  if (range == "last_month") return {localFirstOfMonth(tm, -1), localFirstOfMonth(tm, 0)};
  // An unknown or empty key sets no time limit.
  return {0, 0};
}

}  // namespace

api::HistoryQuery liveQuery(const viewState& v, runtime::TimePoint now) {
  api::HistoryQuery q;
  q.limit = 50;
  if (v.kind == "图片") {
    q.kinds = {"image"};
  } else if (v.kind == "文件") {
    q.kinds = {"files"};
  } else if (v.kind == "文本") {
    q.kinds = {"text"};
  } else if (v.kind == "文件夹") {
    q.kinds = {"directory", "directory_reference"};
  }
  if (v.source == "local") q.origins = {"local_system", "explicit", "action"};
  q.tags = splitSearchTags(v.tag);
  if (v.source != "local" && v.source != "all") q.device_id = v.source;
  std::tie(q.from_ms, q.before_ms) = timeBounds(v.timeRange, now);
  return q;
}

HistorySearchQuery historySearchQuery(const searchConditions& c, runtime::TimePoint now) {
  HistorySearchQuery q;
  std::tie(q.created_from_ms, q.created_before_ms) = timeBounds(c.timeRange, now);
  q.tags = splitSearchTags(c.tag);
  q.tag_match = "all";
  bool favorites = c.nav == "pinned" || c.favorite;
  for (const auto& w : searchWords(c.query)) {
    // The favourite typed as a tag word becomes a tag filter and is kept out of the text terms;
    // other words are searched as literal text.
    if (w.dimension == "tag" && w.partial == "favorite") {
      favorites = true;
      continue;
    }
    q.text_terms.push_back(literalSearchWord(w.raw));
  }
  // Navigation, the favourite flag, a typed word and the tag list can each ask for favourites; the
  // lookup keeps the tag from being added twice.
  if (favorites && std::find(q.tags.begin(), q.tags.end(), "favorite") == q.tags.end()) q.tags.push_back("favorite");
  const std::string& k = c.kind;
  if (k == "file" || k == "文件") {
    q.types = {"files"};
  } else if (k == "text" || k == "文本") {
    q.types = {"text"};
  } else if (k == "image" || k == "图片") {
    q.types = {"image"};
  } else if (k == "richtext" || k == "富文本") {
    q.types = {"richtext"};
  } else if (k == "folder" || k == "文件夹") {
    q.types = {"directory", "directory_reference"};
  }
  if (!c.source.empty() && c.source != "all") {
    if (c.source == "local" || c.source == "external" || c.source == "migration") {
      q.sources.push_back({c.source, ""});
    } else {
      // Any other source value is taken as a device id.
      q.sources.push_back({"device", c.source});
    }
  }
  if (!c.extension.empty()) q.extensions = {c.extension};
  return q;
}

HistorySearchQuery historySearchQuery(const viewState& v, runtime::TimePoint now) {
  // An override replaces the whole query: filters, search text and `now` are then ignored.
  if (v.queryOverride) return *v.queryOverride;
  return historySearchQuery(v.searchConditionsNow(), now);
}


}  // namespace kivo::desktopui

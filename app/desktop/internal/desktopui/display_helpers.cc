/*
 * Formats byte counts, picks a device's visible name and resets the history filters, for both the
 * full view state and the lighter frame context.
 */
#include "app/desktop/internal/desktopui/display_helpers.h"

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {

namespace {

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  // Blank input returns early, so the last-character search below always finds something.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

std::string humanBytes(int64_t count) {
  if (count < 1024) return fmt::format("{} B", count);
  double value = static_cast<double>(count) / 1024;
  int unit = 0;
  // Stopping at 3 keeps the index inside "KMGT". Rounding comes after the loop, so 1048575 prints
  // as 1024.0 KB, not 1.0 MB.
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", value, "KMGT"[unit]);
}

std::string displayName(const viewState& v, const device& d) { return displayName(v.context(), d); }

std::string displayName(const frameContext& f, const device& d) {
  for (const std::string* s : {&d.name, &d.userName, &d.reportedName}) {
    if (std::string t = trimmed(*s); !t.empty()) return t;
  }
  return f.tr("未命名设备");
}

void clearAllHistoryFilters(viewState& v) {
  v.search.clear(historyViewOf(v));
  v.nav = "all";
  v.filterOpen = false;
  if (v.live) v.live->history.readError.clear();
}

}  // namespace kivo::desktopui

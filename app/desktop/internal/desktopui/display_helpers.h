// Display and selection helpers every workspace of the main window uses:
// byte counts, a paired device's name, and the action that clears every
// history filter.
//
// Thread-safety: humanBytes anywhere; the others on the window's UI thread.
#pragma once

#include <cstdint>
#include <string>

namespace kivo::desktopui {

struct viewState;
struct device;
struct frameContext;

// "%d B" below 1024 (negative counts too); otherwise "%.1f" and K, M, G or
// T, dividing by 1024 while the value is at least 1024 and T is not reached.
std::string humanBytes(int64_t count);
// The first of name, userName, reportedName not blank after trimming
// (trimmed); else the translated "未命名设备".
std::string displayName(const viewState& v, const device& d);
std::string displayName(const frameContext& f, const device& d);
// Clears the search text and every condition, shows every item ("all"),
// closes the filter popover and drops the mirror's read error.
void clearAllHistoryFilters(viewState& v);

}  // namespace kivo::desktopui

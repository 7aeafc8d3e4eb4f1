// The helper's tray menu and tooltip for what the helper knows now: the
// pending device requests, whether the update check is shown, and the
// interface language. Picking an entry reports its id (kTray*).
//
// Thread-safety: pure.
#pragma once

#include <string>
#include <vector>

#include "app/desktop/internal/uigtk/tray.h"

namespace kivo::desktop {

inline constexpr const char* kTrayPending = "pending";
inline constexpr const char* kTrayOpen = "open";
inline constexpr const char* kTrayQuickPanel = "quick-panel";
inline constexpr const char* kTrayCheckUpdates = "check-updates";
inline constexpr const char* kTrayQuit = "quit";

struct TrayMenuState {
  std::string language;       // the interface language
  int pending = 0;            // device requests waiting for approval
  std::string first_pending;  // the first one's id, when known
  bool update_check = false;  // updates are supported and a check can be asked for
};

std::vector<uigtk::TrayEntry> TrayMenuEntries(const TrayMenuState& s);
std::string TrayTooltip(const TrayMenuState& s);

// Where the pending entry opens the main window: "devices", or
// "devices:<id>" for the first request.
std::string TrayPendingTarget(const TrayMenuState& s);

}  // namespace kivo::desktop

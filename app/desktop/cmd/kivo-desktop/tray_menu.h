// The helper's tray menu and tooltip for what the helper knows now: the
// pending device requests, whether the update check is shown, and the
// interface language. Picking an entry reports its id (kTray*).
//
// Thread-safety: the functions are pure; a TrayController belongs to the
// UI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/uigtk/tray.h"
#include "internal/localconfig/config.h"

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

// What picking the entry `id` asks of the helper: a helper command and the
// main window's action for "open-gui" (empty: its default page). Nothing
// for "quit", which is the toolkit's own, or for an id the menu never has.
struct TrayCommand {
  std::string command;
  std::string action;
  bool operator==(const TrayCommand&) const = default;
};
std::optional<TrayCommand> TrayPickCommand(const std::string& id, const TrayMenuState& s);

// Keeps the tray in step with the configuration, the pending requests and
// the update check: each update shows the whole menu and tooltip again.
// Without a tray (`show` empty: the icon could not be made) the updates
// only keep the state.
class TrayController {
 public:
  using Show = std::function<void(const std::vector<uigtk::TrayEntry>& menu, const std::string& tooltip)>;
  // `preferred`: the user's languages, most wanted first, for a
  // configuration that names none.
  TrayController(Show show, std::vector<std::string> preferred, const localconfig::Desktop& desktop);

  void UpdateConfig(const localconfig::Desktop& desktop);
  void UpdatePending(int count, std::string first_id);
  void UpdateUpdateCheck(bool shown);
  const TrayMenuState& State() const { return state_; }

 private:
  void Refresh() const;
  Show show_;
  std::vector<std::string> preferred_;
  TrayMenuState state_;
};

}  // namespace kivo::desktop

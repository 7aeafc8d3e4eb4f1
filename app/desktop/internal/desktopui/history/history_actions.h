// What a user can do with a history item from the workspace: the item menu
// of the list and grid, the send targets, and the send itself.
//
// A send submits the item for the chosen devices (POST /v1/submissions,
// asynchronous), waits for the submission while it is processed, then
// follows the operation it produced until it settles, and ends with a
// toast under "live-message". At most one send runs per window: its
// presence is `sendCancel` of liveState, which only the UI thread sets and
// clears. A cancel ends the waiting and following at once and asks the
// service to cancel the submission; it never interrupts the submit request
// itself, which runs on the window's long-lived token. The follow also ends
// once every target is queued for a device that was offline when the send
// began: such a send may wait for days, and must not hold the window's one
// send slot meanwhile.
//
// Thread-safety: every function here runs on the UI thread; the send task
// touches no window state, it talks to the service and posts continuations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/actionbar.h"
#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/desktopui/mirror/live_operations.h"

namespace kivo::desktopui {

struct frameContext;
struct historyView;

// How often the send task asks for its operation's state.
inline constexpr int kSendPollMs = 150;

// The translated label of a built-in plug-in; other ids unchanged.
std::string actionPluginLabel(const frameContext& v, std::string_view pluginID);
// The plug-in actions for an item at any of `placements`, each once, with
// IDs `prefix` + key.
std::vector<desktopkit::MenuEntry> historyActionsFor(const historyView& v, const std::string& historyID,
                                                     std::string_view prefix,
                                                     const std::vector<std::string>& placements);
// The item menu of the list and grid for the selected ids.
std::vector<desktopkit::MenuEntry> historyItemMenu(const historyView& v, const std::vector<std::string>& ids);
// "all" and the devices other than this one.
std::vector<desktopkit::MenuEntry> sendMenuItems(const historyView& v);
// Sends the selected item to a device id or "all".
void sendTo(const historyView& v, const std::string& target);
// Starts a send of `historyID` to `target` (a device id or "all"); with a
// retry item (operation id, backend id and target id joined by ":") it
// continues `prior`, and the retry record links the attempts. Nothing while
// a send runs, or for "all" without another device.
void startHistorySend(const historyView& v, const std::string& historyID, const std::string& target,
                      const std::string& retryItem, const api::Operation& prior);
// The dock's transfer block for the item: empty with no send running;
// else the stage's text, a cancel unless cancelling, and the percentage
// over the running sends of the item (or of this request) whose queued or
// sending targets report sizes.
desktopkit::ActionDockTransfer actionDockTransfer(const historyView& v, const std::string& historyID);
// Whether a send's follow may stop: every target is queued for one of the
// `offline` devices (by target or peer id). Pure.
bool sendWaitsOnlyForOffline(const api::Operation& op, const std::vector<std::string>& offline);

}  // namespace kivo::desktopui

// The transfer centre of the activity rail: which tasks it shows (the
// transfer list, and a placeholder for the send this window is still
// submitting), the headline over them, the auto-hide 8 s after everything
// ended well, and what its buttons do (cancel this window's send, discard
// a receive, retry a failed target, remove, clear the finished ones). The
// widget itself is the kit's TransferCenter; this file fills its props.
//
// A discard is sent on a task of its own (5 s) and touches no window
// state there; its answer comes back as a continuation. A discard the
// service refused brings the card back with an error toast, since the
// receive would otherwise land in the history while its card is gone.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/transfer.h"
#include "app/desktop/internal/desktopui/mirror/live_operations.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

struct viewState;

// The history send, as the centre's and the delivery section's retry call
// it: the item, the device to send to, the retried row ("<operation
// id>:<backend id>:<target id>") and the operation it repeats. Installed by
// the history workspace; while unset a retry does nothing.
using startHistorySendHook = std::function<void(viewState& v, const std::string& historyID,
                                                const std::string& device, const std::string& retryItem,
                                                const Operation& retried)>;

// The window's state of the centre and of the retry it offers.
struct transferCenterState {
  bool popoverOpen = false;
  std::string filter;  // "all", "active" or "done"; empty reads as "all"
  startHistorySendHook startHistorySend;
  // The plug-in behind a sync backend, as the plug-in workspace knows it:
  // its icon (a cairo surface; none when it has none) and display name
  // (may be empty). Unset, channels show without either.
  std::function<std::shared_ptr<void>(const std::string& backendID)> syncPluginImage;
  std::function<std::string(const std::string& backendID)> syncPluginName;
};

inline constexpr std::string_view kPendingSendTaskID = "pending-manual-send";

// The tasks and their counts.
struct transferAggregate {
  std::vector<desktopkit::TransferTaskItem> tasks;
  int64_t sendsActive = 0, receivesActive = 0, active = 0, finished = 0, failed = 0;
  std::optional<double> progress;  // the plain mean of the running tasks' shares
};

// Whether the rail shows the centre (after the auto-hide has had its say).
bool sidebarTransferVisible(viewState& v);
// The collapsed sidebar's badge tone, if any.
std::optional<desktopkit::StatusTone> transferSidebarBadgeTone(viewState& v);
// Runs the auto-hide at `now`: the whole seconds left (rounded up), 0 when
// no countdown runs; at its end every task is dismissed for good.
int64_t reconcileTransferAutoHide(viewState& v, runtime::TimePoint now);
transferAggregate collectTransferAggregate(const viewState& v, bool withPlaceholder);
// The centre's props for this frame, none when there is nothing to show
// (then the popover is closed). The callbacks act on `v`.
std::optional<desktopkit::TransferCenterProps> transferCenterProps(viewState& v, bool compactStrip);
// Draws the centre (the rail keys it "transfer-center").
void sidebarTransferCenter(viewState& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                           bool compactStrip);

// The task buttons.
void cancelTransferByID(viewState& v, const std::string& id);
void discardReceive(viewState& v, const std::string& id);
void dismissTransferOp(viewState& v, const std::string& id);
void clearFinishedTransfers(viewState& v);
void retryTransferOp(viewState& v, const std::string& id);

}  // namespace kivo::desktopui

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
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/transfer.h"
#include "app/desktop/internal/desktopui/mirror/live_operations.h"
#include "app/desktop/internal/desktopui/transfers/transfers_view.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

inline constexpr std::string_view kPendingSendTaskID = "pending-manual-send";

// The tasks and their counts.
struct transferAggregate {
  std::vector<desktopkit::TransferTaskItem> tasks;
  int64_t sendsActive = 0, receivesActive = 0, active = 0, finished = 0, failed = 0;
  std::optional<double> progress;  // the plain mean of the running tasks' shares
};

// Whether the rail shows the centre (after the auto-hide has had its say).
bool sidebarTransferVisible(const transfersView& v);
// The collapsed sidebar's badge tone, if any.
std::optional<desktopkit::StatusTone> transferSidebarBadgeTone(const transfersView& v);
// Runs the auto-hide at `now`: the whole seconds left (rounded up), 0 when
// no countdown runs; at its end every task is dismissed for good.
int64_t reconcileTransferAutoHide(const transfersView& v, runtime::TimePoint now);
transferAggregate collectTransferAggregate(const transfersView& v, bool withPlaceholder);
// The centre's props for this frame, none when there is nothing to show
// (then the popover is closed). The callbacks act on what `v` borrows.
std::optional<desktopkit::TransferCenterProps> transferCenterProps(const transfersView& v, bool compactStrip);
// Draws the centre (the rail keys it "transfer-center").
void sidebarTransferCenter(const transfersView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                           bool compactStrip);

// The task buttons.
void cancelTransferByID(const transfersView& v, const std::string& id);
void discardReceive(const transfersView& v, const std::string& id);
void dismissTransferOp(const transfersView& v, const std::string& id);
void clearFinishedTransfers(const transfersView& v);
void retryTransferOp(const transfersView& v, const std::string& id);

}  // namespace kivo::desktopui

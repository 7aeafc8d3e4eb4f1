// The transfer centre's cards: one operation of the transfer list as a
// receive card (who sends what, how far, how fast) or a send card (the
// item's title, one row per target, what the user may do with it). The
// cards are plain records of the widget kit; nothing here draws or changes
// state.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/transfer.h"
#include "app/desktop/internal/desktopui/mirror/live_operations.h"
#include "app/desktop/internal/desktopui/transfers/transfers_view.h"

namespace kivo::desktopui {

// A card and the progress it adds to the centre's average (absent when
// its share is unknown).
struct transferCard {
  desktopkit::TransferTaskItem item;
  std::optional<double> progress;
};

// A receive card for a receive carrying its record, else a send card.
transferCard buildTransferTaskItem(const transfersView& v, const api::Operation& op);
transferCard buildReceiveTaskItem(const transfersView& v, const api::Operation& op);
transferCard buildSendTaskItem(const transfersView& v, const api::Operation& op);
std::string receiveTaskTitle(const transfersView& v, const api::OperationReceive& r);
std::pair<std::string, desktopkit::TransferTaskKind> sendTaskTitleAndKind(const transfersView& v,
                                                                          const api::Operation& op);
// "直连" or "中转" by the first binding of a matching device that has a
// direct or relayed path; "" when none.
std::string peerConnectionRouteLabel(const transfersView& v, const std::string& deviceID);

struct sendTargetsSummary {
  std::vector<desktopkit::TransferTargetRow> rows;
  std::optional<double> progress;
  int64_t reached = 0, failed = 0, discarded = 0;
  bool external = false, lan = false, retryable = false;
};
sendTargetsSummary summarizeSendTargets(const transfersView& v, const api::Operation& op);
desktopkit::TransferTargetRow transferTargetRow(const transfersView& v, const std::string& opID,
                                                const api::OperationTarget& t);

// Whether a send is in flight in the window and `op` is it.
bool isCurrentSend(const transfersView& v, const api::Operation& op);

}  // namespace kivo::desktopui

// The delivery section of a history item's detail: where the item went and
// with what result. With a send (the feed's newest one for the item, else
// the one its stored sync targets describe) a card with a row per target
// and a retry on each failed target that can be retried; else, with the
// per-backend sync states the service recorded, a row per channel; else
// one status line. The card is the kit's DeliveryCard; this file fills it
// and acts on its retry.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/delivery.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live_operations.h"
#include "app/desktop/internal/desktopui/transfers/transfers_view.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/localapi/records_history.h"

namespace kivo::desktopui {

struct entry;

// What the section reads: the transfer centre's record (the mirror's sends
// of the item, the directory its targets are named from, the plug-in and
// retry hooks of the centre's state) and the history item selected now,
// the only one whose retry is acted on. Borrowed for one call.
struct deliveryView {
  const transfersView& room;
  const std::string& selected;

  const std::string& tr(std::string_view text) const { return room.tr(text); }
};

// A sync state's label and tone ("sent", "failed", "partial", "pending",
// "interrupted", "no_targets"; anything else reads "未请求同步").
std::pair<std::string, desktopkit::StatusTone> syncStateLabel(const deliveryView& v, const std::string& state);
desktopkit::DeliveryTargetItem deliveryTargetItem(const deliveryView& v, const std::string& entryID,
                                                  const api::OperationTarget& t);
std::vector<desktopkit::DeliveryTargetItem> historyBackendItems(const deliveryView& v, const entry& e);
// The card's props for the entry and the operation it shows (none when it
// shows none).
desktopkit::DeliveryCardProps deliveryCardProps(const deliveryView& v, const entry& e, bool drawer,
                                                std::optional<api::Operation>* shown);
// Adds a column (gap 6) with the card; a retry pressed on the selected
// item goes to the history send.
void renderDeliverySection(const deliveryView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                           const entry& e, bool drawer);

}  // namespace kivo::desktopui

// The history search in the local API's records; the requests' and
// replies' JSON forms are the history port's (node_history_port.cc).
#include "app/service/internal/host/node.h"
#include "engine/components/real_slots.h"
#include "engine/history/item.h"

namespace kivo::host {

Result<api::HistorySearchPage> Node::SearchHistory(const runtime::Context& ctx,
                                                   const engine::HistorySearchRequest& req) {
  auto page = e_->SearchHistory(ctx, req);
  if (!page) return Fail(page.error());
  engine::history::History* h = content_slot_ != nullptr ? content_slot_->history() : nullptr;
  return ApiSearchPage(*page, deviceNames(ctx), [h](const store::HistoryItem& row) {
    // Without the history component availability is unknown: false.
    return h != nullptr ? h->ToPublic(row) : engine::history::ToHistoryItem(row);
  });
}

}  // namespace kivo::host

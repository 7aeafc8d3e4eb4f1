/*
 * Copies the engine's history records field by field into the local API's, and ends the reading of
 * a leased part. Pages and search pages put each row through ApiHistory, so an item looks the same
 * wherever it is returned; search rows are first made engine items by to_public. The conversions
 * share no state: the caller gathers the device names once and passes the same map for a whole
 * page.
 */
#include <functional>

#include "app/service/internal/host/node_history.h"

namespace kivo::host {

api::HistoryItem ApiHistory(const engine::HistoryItem& item, const DeviceNames& names) {
  api::HistoryItem out;
  if (item.source_application) out.source_application = api::Json(sourceapp::ToJson(*item.source_application));
  out.id = item.id;
  out.revision = item.revision;
  out.kind = item.kind;
  out.origin = item.origin.kind;
  out.device_id = item.origin.device_id;
  if (!item.origin.device_id.empty()) {
    // With names {"d7": "Laptop"}, an item from "d7" gets that name; one from "d9" keeps its
    // device_id and no name.
    if (auto it = names.find(item.origin.device_id); it != names.end()) out.device_name = it->second;
  }
  out.plugin_id = item.origin.plugin_id;
  out.created_at_ms = item.created_at_ms;
  out.updated_at_ms = item.updated_at_ms;
  out.expires_at_ms = item.expires_at_ms;
  out.tags = item.tags;
  out.parts.reserve(item.parts.size());
  // Positional: the values must stay in the field order of HistoryPart, as with the sync records
  // below.
  for (const auto& p : item.parts) out.parts.push_back(api::HistoryPart{p.available, p.kind, p.mime, p.size});
  out.total_bytes = item.total_bytes;
  out.sync_state = item.sync_state;
  out.backends.reserve(item.backend_sync_states.size());
  for (const auto& b : item.backend_sync_states) {
    out.backends.push_back(api::HistoryBackendSync{b.backend_id, b.state, b.disposition, b.error_code});
  }
  out.sync_targets.reserve(item.sync_targets.size());
  for (const auto& t : item.sync_targets) {
    out.sync_targets.push_back(api::HistoryTargetSync{t.backend_id, t.target_kind, t.target_id, t.peer_id, t.state,
                                                      t.receipt_stage, t.transport_route, t.error_code,
                                                      t.updated_at_ms});
  }
  return out;
}

api::HistoryPage ApiHistoryPage(const engine::HistoryPage& page, const DeviceNames& names) {
  api::HistoryPage out;
  out.items.reserve(page.items.size());
  for (const auto& it : page.items) out.items.push_back(ApiHistory(it, names));
  out.next_cursor = page.next_cursor;
  out.revision = page.history_revision;
  return out;
}

api::HistorySearchPage ApiSearchPage(const engine::HistorySearchPage& page, const DeviceNames& names,
                                     const std::function<engine::HistoryItem(const store::HistoryItem&)>& to_public) {
  api::HistorySearchPage out;
  out.hits.reserve(page.Hits.size());
  for (const auto& h : page.Hits) {
    api::HistorySearchHit hit;
    hit.item = ApiHistory(to_public(h.Item), names);
    hit.preview = api::Json(engine::PreviewToJson(h.Preview));
    out.hits.push_back(std::move(hit));
  }
  out.next_cursor = page.NextCursor;
  out.history_revision = page.HistoryRevision;
  out.evaluated_at_ms = page.EvaluatedAtMs;
  out.index_incomplete = page.IndexIncomplete;
  return out;
}

// Later calls answer Ok without repeating the work, which lets the destructor call this after an
// explicit Close.
Status PartReader::Close() {
  if (closed_) return Ok();
  closed_ = true;
  Status st = inner_->Close();
  // Runs after the inner close and whatever its status, so a failed close still gives the lease
  // back.
  if (release_) release_();
  return st;
}

}  // namespace kivo::host

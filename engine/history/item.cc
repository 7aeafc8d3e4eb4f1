/*
 * Carries history data outward in two steps: a store row becomes a HistoryItem, and that item,
 * alone or in a page, becomes JSON. Optional strings stay empty in the item and are dropped only
 * when the JSON is written. Store failures take a separate path through HistoryStoreErr, which
 * hands a full disk to DiskFull. IsDiskFull recognises that error by its code and exact text, so
 * the two must change together.
 */
#include "engine/history/item.h"

#include <algorithm>
#include <string>
#include <nlohmann/json.hpp>

#include "internal/sqlite/error.h"

namespace kivo::engine::history {

// Of the parts only kind, MIME type and size are carried over, never their content or blob name.
HistoryItem ToHistoryItem(const store::HistoryItem& row) {
  HistoryItem it;
  it.id = row.ID;
  it.revision = row.Revision;
  it.kind = row.Kind;
  it.origin = HistoryOrigin{row.OriginKind, row.DeviceID, row.PluginID};
  // A missing value and an empty one both mean no source application, so nothing is decoded for
  // either.
  if (row.SourceApplication && !row.SourceApplication->empty()) {
    const auto& b = *row.SourceApplication;
    it.source_application = sourceapp::Decode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  it.created_at_ms = row.CreatedMs;
  it.updated_at_ms = row.UpdatedMs;
  it.expires_at_ms = row.ExpiresMs;
  it.tags = row.Tags;
  it.total_bytes = row.TotalBytes;
  it.sync_state = row.SyncState;
  for (const auto& [backend, st] : row.BackendStates) {
    it.backend_sync_states.push_back(HistoryBackendSyncState{backend, st.State, st.Disposition, st.ErrorCode});
  }
  // Gives the output a fixed order, whatever order BackendStates is walked in. The sync targets
  // below keep the row's order instead.
  std::sort(it.backend_sync_states.begin(), it.backend_sync_states.end(),
            [](const auto& a, const auto& b) { return a.backend_id < b.backend_id; });
  for (const auto& t : row.SyncTargets) {
    HistoryTargetSyncState s;
    s.backend_id = t.BackendID;
    s.target_kind = t.TargetKind;
    s.target_id = t.TargetID;
    // Only device targets name a peer: kind "device" with id "d1" gives peer_id "d1". For other
    // kinds it stays empty and the JSON leaves it out.
    if (t.TargetKind == "device" && !t.TargetID.empty()) s.peer_id = t.TargetID;
    s.state = t.State;
    s.receipt_stage = t.ReceiptStage;
    s.transport_route = t.TransportRoute;
    s.error_code = t.ErrorCode;
    s.updated_at_ms = t.UpdatedMs;
    it.sync_targets.push_back(std::move(s));
  }
  for (const auto& p : row.Parts) {
    // Any stored kind other than "file" is reported as "representation".
    it.parts.push_back(HistoryPartSummary{false, p.Kind == "file" ? "file" : "representation", p.MIME, p.Size});
  }
  return it;
}

Error HistoryStoreErr(const Error& db_error) {
  if (db_error.Is(store::kNoSuchHistoryItem)) return NewErr(kNotFound, "no such history item").WithCause(db_error);
  if (db_error.Is(store::kHistoryRevisionMismatch)) {
    return NewErr(kConflict, "the history item changed; reload it").WithCause(db_error);
  }
  // A full disk is not a broken database: reads still work, and the client
  // (and the user) can act on it.
  if (db_error.Is(sqlite::kFull)) return DiskFull().WithCause(db_error);
  // Every failure not recognised above ends here and is offered for a retry, unlike a missing item
  // or a conflict.
  return NewErr(kUnavailable, "the history database failed").WithRetry(true).WithCause(db_error);
}

Error DiskFull() { return NewErr(kResourceExhausted, "the disk is full").WithRetry(true); }

// The code alone is not enough, because an exhausted storage budget is also reported as
// kResourceExhausted, so the message is compared too. An error without a code gives false.
bool IsDiskFull(const Error& err) {
  const Error* c = err.FindCoded();
  return c != nullptr && c->code() == kResourceExhausted && c->message() == "the disk is full";
}

// ordered_json keeps insertion order, so the order of these assignments is the order clients see.
nlohmann::ordered_json HistoryItemToJson(const HistoryItem& it) {
  using J = nlohmann::ordered_json;
  J j;
  j["id"] = it.id;
  // Written as a string because many JSON readers hold numbers as doubles, which are exact only up
  // to 2^53; 9007199254740993 would be read as 9007199254740992.
  j["revision"] = std::to_string(it.revision);
  j["kind"] = it.kind;
  J o;
  o["kind"] = it.origin.kind;
  if (!it.origin.device_id.empty()) o["device_id"] = it.origin.device_id;
  if (!it.origin.plugin_id.empty()) o["plugin_id"] = it.origin.plugin_id;
  j["origin"] = std::move(o);
  if (it.source_application) j["source_application"] = sourceapp::ToJson(*it.source_application);
  j["created_at_ms"] = it.created_at_ms;
  j["updated_at_ms"] = it.updated_at_ms;
  // Written even when 0, unlike a sync target's updated_at_ms, which is left out then.
  j["expires_at_ms"] = it.expires_at_ms;
  // Set to an array before the loop, since an item without tags would otherwise have no "tags"
  // field. The other lists do the same.
  j["tags"] = J::array();
  for (const auto& t : it.tags) j["tags"].push_back(t);
  j["parts"] = J::array();
  for (const auto& p : it.parts) {
    J pj;
    pj["available"] = p.available;
    pj["kind"] = p.kind;
    if (!p.mime.empty()) pj["mime"] = p.mime;
    pj["size"] = p.size;
    j["parts"].push_back(std::move(pj));
  }
  j["total_bytes"] = it.total_bytes;
  j["sync_state"] = it.sync_state;
  j["backend_sync_states"] = J::array();
  for (const auto& b : it.backend_sync_states) {
    J bj;
    bj["backend_id"] = b.backend_id;
    bj["state"] = b.state;
    bj["disposition"] = b.disposition;
    if (!b.error_code.empty()) bj["error_code"] = b.error_code;
    j["backend_sync_states"].push_back(std::move(bj));
  }
  j["sync_targets"] = J::array();
  for (const auto& t : it.sync_targets) {
    J tj;
    tj["backend_id"] = t.backend_id;
    tj["target_kind"] = t.target_kind;
    tj["target_id"] = t.target_id;
    if (!t.peer_id.empty()) tj["peer_id"] = t.peer_id;
    tj["state"] = t.state;
    if (!t.receipt_stage.empty()) tj["receipt_stage"] = t.receipt_stage;
    if (!t.transport_route.empty()) tj["transport_route"] = t.transport_route;
    if (!t.error_code.empty()) tj["error_code"] = t.error_code;
    if (t.updated_at_ms != 0) tj["updated_at_ms"] = t.updated_at_ms;
    j["sync_targets"].push_back(std::move(tj));
  }
  return j;
}

nlohmann::ordered_json HistoryPageToJson(const HistoryPage& page) {
  nlohmann::ordered_json j;
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& it : page.items) j["items"].push_back(HistoryItemToJson(it));
  // An empty cursor means that no further page follows, and clients see that as a missing field.
  if (!page.next_cursor.empty()) j["next_cursor"] = page.next_cursor;
  j["history_revision"] = std::to_string(page.history_revision);
  return j;
}

}  // namespace kivo::engine::history

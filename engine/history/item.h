// Stored rows as public records: the conversion of a database item into a
// HistoryItem, the mapping of database failures to engine errors, and the
// JSON form of items and pages.
//
// JSON of HistoryItem: "id", "revision" (decimal string), "kind", "origin"
// {"kind", "device_id"?, "plugin_id"?}, "source_application"?,
// "created_at_ms", "updated_at_ms", "expires_at_ms", "tags" [], "parts"
// [{"available","kind","mime"?,"size"}], "total_bytes", "sync_state",
// "backend_sync_states" [], "sync_targets" [] (arrays always written).
// HistoryPage: "items", "next_cursor"? and "history_revision" (decimal).
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "engine/history_records.h"
#include "internal/store/records.h"

namespace kivo::engine::history {

// Parts' `available` is left false; the caller decides availability.
HistoryItem ToHistoryItem(const store::HistoryItem& row);

// "not_found" "no such history item", "conflict" "the history item
// changed; reload it", a full disk as DiskFull, else "unavailable" "the
// history database failed" (retryable); the database error is kept as the
// cause.
Error HistoryStoreErr(const Error& db_error);
// "resource_exhausted" "the disk is full" (retryable): the history's
// database or blob files could not grow.
Error DiskFull();
bool IsDiskFull(const Error& err);

nlohmann::ordered_json HistoryItemToJson(const HistoryItem& item);
nlohmann::ordered_json HistoryPageToJson(const HistoryPage& page);

}  // namespace kivo::engine::history

// Signed listing cursors and history filters.
//
// A cursor is base64url(JSON payload) "." base64url(HMAC-SHA256(payload)),
// both unpadded, under the history's cursor key. The payload binds the
// engine instance and the filter key, so a cursor is refused by another
// instance ("resource_expired") and with another filter ("conflict"), and
// any change to either half makes it "malformed".
//
// Payload keys: "search_after" (left out when empty), "i", "f", "u", "a", "t".
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/history_records.h"

namespace kivo::engine::history {

struct CursorPayload {
  std::string search_after;
  std::string inst;
  std::string filter;
  int64_t upper = 0;
  int64_t after = 0;
  int64_t after_time = 0;
  bool operator==(const CursorPayload&) const = default;
};

std::string SealCursor(std::string_view key, const CursorPayload& p);
// nullopt for any token that does not verify or decode.
std::optional<CursorPayload> OpenCursor(std::string_view key, std::string_view token);

// Checks and sorts a filter ("invalid_argument": "invalid created time
// range", "unknown history kind", "unknown origin kind", or a tag message).
Result<HistoryFilter> NormalizeFilter(const HistoryFilter& f);
// 16 characters: base64url of the first 12 bytes of the SHA-256 of the
// normalised filter's serialisation.
std::string FilterKey(const HistoryFilter& normalized);

}  // namespace kivo::engine::history

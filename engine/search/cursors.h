// The signed cursors that carry a search, or a candidate listing, from one
// page to the next. History listing owns the cursor format and its key (the
// same cursors serve it); search reaches them through this port.
//
// Thread-safety: implementations must accept calls from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::engine::search {

struct CursorPayload {
  std::string SearchAfter;  // a candidate listing's position; empty for searches
  std::string Inst;         // the engine instance that made the cursor
  std::string Key;          // the query or catalogue key it is bound to
  int64_t Upper = 0;        // the highest sequence number the listing shows
  int64_t After = 0;        // the last shown item's sequence number
  int64_t AfterTime = 0;    // and its order time
  bool operator==(const CursorPayload&) const = default;
};

class Cursors {
 public:
  virtual ~Cursors() = default;
  virtual std::string Seal(const CursorPayload& p) = 0;
  // The payload of a token that verifies; nullopt for any other token.
  virtual std::optional<CursorPayload> Open(std::string_view token) = 0;
};

}  // namespace kivo::engine::search

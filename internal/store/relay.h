// Relay: the relay routes and delivery tokens of devices and the official
// relay mailboxes this device has used.
//
// Implemented in relay.cc. Every call runs on the shared main connection
// under Db::mu.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/db.h"
#include "internal/store/records.h"

namespace kivo::store {

class Relay {
 public:
  explicit Relay(Db& db) : db_(db) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // ---- relay ----
  Status UpsertRelayRoute(const store::RelayRoute& r);
  Result<store::RelayRoute> RelayRoute(std::string_view device_id);
  Status DeleteRelayRoute(std::string_view device_id);
  Status UpsertRelayToken(const store::RelayToken& t);
  Result<store::RelayToken> RelayToken(std::string_view device_id, std::string_view origin);
  Result<std::vector<store::RelayToken>> DeleteRelayTokens(std::string_view device_id);
  Result<std::vector<store::RelayToken>> RelayTokens();
  Status RememberOfficialRelayMailbox(std::string_view origin);
  // On an unknown origin: the kNoRows error (the stop time is then 0).
  Result<int64_t> RelayMailboxDrain(std::string_view origin, int64_t stop_after_ms);
  Result<std::map<std::string, int64_t>> OfficialRelayMailboxes();

 private:

  Db& db_;
};

}  // namespace kivo::store

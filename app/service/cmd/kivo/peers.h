// The paired-device table and the waiting-requests block that `kivo status`
// and `kivo device list` print.
//
// Names, ids and fingerprints come from other devices: on a terminal their
// control characters are replaced (ForTerminal) before they are printed.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json_fwd.hpp>

#include "internal/localapi/records_devices.h"

namespace kivo::cli {

// "never" for 0 or less, else "1h0m5s ago" (rounded to the second).
std::string LastSeenText(int64_t last_seen_unix_s, int64_t now_ms);
// "online (direct, 12ms)", "reconnecting", "offline", "enabled", "disabled".
std::string PeerStateSummary(const api::PeerStatus& p);
// The peer table (or the no-devices line), ending in a line feed.
std::string PeersText(const std::vector<api::PeerStatus>& peers, int64_t now_ms, bool terminal);
// The waiting-requests block with its two hint lines; "" for none.
std::string PendingText(const std::vector<api::PendingPeer>& pending, bool terminal);
// A note on the newest history item of `page` (a GET /v1/history reply)
// when its automatic send held it back for a file over the automatic size
// cap, with the command that sends it anyway; "" otherwise.
std::string HeldBackText(const nlohmann::json& page, bool terminal);

}  // namespace kivo::cli

// Records of the device roster's public calls: pairing codes and tickets,
// candidates introduced by paired peers, external channels, binding edits
// and the list of sync backends.
//
// The device component fills them; the engine core only checks requests
// at its front door and passes them through its DeviceSlot.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/road_records.h"  // SyncBackendInfo
#include "engine/state_records.h"  // BindingSyncPolicy

namespace kivo::engine {

inline constexpr std::string_view kDefaultPairingBackend = "builtin.nettrell";

// The pairing code this device shows (if any).
// The request texts whose hashes tell a repeated join from another one:
// "join", NUL, the backend id, NUL, the normalised code ("NNN-NNN"); and
// "ticket", NUL, the backend id, NUL, the ticket's canonical JSON.
std::string JoinCodeRequestText(std::string_view backend_id, std::string_view code);
std::string JoinTicketRequestText(std::string_view backend_id, std::string_view ticket_json);

struct PairingCodeInfo {
  std::string code;  // "NNN-NNN"
  int64_t expires_at_ms = 0;
  bool shown = false;
};

struct PairingTicket {
  std::string ticket;
  int64_t expires_at_ms = 0;
};

struct BindingRequest {
  std::string id;
  int64_t expected_revision = 0;
};

struct ApproveDeviceRequest {
  std::string id;
  int64_t expected_revision = 0;
  std::string expected_fingerprint;
  std::vector<BindingRequest> bindings;
};

struct CandidateIntroducer {
  std::string device_id;
  std::string name;
};

// A device that paired peers introduced and this device may pair with.
struct Candidate {
  std::string device_id;
  std::string backend_id;
  std::string name;
  std::vector<CandidateIntroducer> introducers;
  int64_t last_seen_ms = 0;
  bool ignored = false;
  bool requested = false;
  int64_t requested_until_ms = 0;
};

// A remote group of an external sync backend.
struct Channel {
  std::string id;
  std::string backend_id;
  std::string name;           // user-given
  std::string reported_name;  // as the remote side reports it
  bool enabled = false;
  bool auto_apply = false;
  bool remote_revocation = false;
  int64_t revision = 0;
  int64_t updated_ms = 0;
  int64_t last_active_ms = 0;
  std::string last_error;
};

// One entry of the peer listing: a device of the roster or a channel.
struct Peer {
  std::string kind;  // "device" or "channel"
  std::optional<Device> device;
  std::optional<Channel> channel;
};

struct UpdateBindingRequest {
  std::string id;
  int64_t expected_revision = 0;
  std::optional<bool> enabled;
  std::optional<BindingSyncPolicy> policy;
};

}  // namespace kivo::engine

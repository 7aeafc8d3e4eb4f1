// Records of the pairing, device, binding, channel and sync-backend routes.
// Device bindings, binding sync policies and device information are the
// engine's records, kept as JSON values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/localapi/json_codec.h"

namespace kivo::api {

struct PeerStatus {
  std::vector<Json> bindings;
  std::string id, name, user_name, reported_name, fingerprint;
  std::optional<Json> device_info;
  bool connected = false;
  int64_t last_seen = 0;  // whole seconds
  std::string kind;       // "external" for a channel
  std::string backend_id;
  bool enabled = false, auto_apply = false, remote_revocation = false;
  int64_t revision = 0;
  std::string last_error;
  bool operator==(const PeerStatus&) const = default;
};

struct BindingApproval {
  std::string id;
  int64_t revision = 0;
  bool operator==(const BindingApproval&) const = default;
};

struct PendingPeer {
  std::vector<Json> paths;
  std::string id, name, via;
  bool by_code = false;  // came with a pairing code or ticket
  // How it held that ticket when the service knows: "code" (typed this
  // device's pairing code) or "ticket" (an exported ticket); empty
  // otherwise, which a reader of `by_code` takes for the code.
  std::string pair_method;
  std::string fingerprint;
  int64_t time = 0;  // whole seconds
  int64_t revision = 0;
  std::optional<std::vector<BindingApproval>> bindings;
  bool operator==(const PendingPeer&) const = default;
};

struct DeviceStatus {  // the device overview (GET /v1/status)
  std::string id, name;
  std::vector<PeerStatus> peers;
  std::vector<PendingPeer> pending;
  bool operator==(const DeviceStatus&) const = default;
};

// A PeerStatus with its keys at the top level, plus awaiting_approval and
// the outer fingerprint (which replaces the device record's own).
struct PairResult {
  PeerStatus peer;
  bool awaiting = false;
  std::string fingerprint;
};

struct Code {
  std::string code;
  int64_t expires_at_ms = 0;
  std::chrono::system_clock::time_point Expires() const;
  // The code with its first hyphen replaced by a space.
  std::string Display() const;
};

struct Candidate {
  std::string id, backend_id, name;
  std::vector<std::string> introduced_by;
  int64_t last_seen = 0;
  bool ignored = false, requested = false;
  int64_t requested_until_ms = 0;
  bool operator==(const Candidate&) const = default;
};

struct Approval {
  std::string fingerprint;
  int64_t revision = 0;
  std::optional<std::vector<BindingApproval>> bindings;  // nullopt: null
};
std::string Encode(const Approval& v);

struct BindingEdit {
  int64_t revision = 0;
  std::optional<bool> enabled;
  std::optional<Json> policy;
};
std::string Encode(const BindingEdit& v);

struct PeerRename {
  int64_t revision = 0;
  std::string name;
};
std::string Encode(const PeerRename& v);

struct ChannelAdd {
  std::string backend_id, name;
};
std::string Encode(const ChannelAdd& v);

struct ChannelUpdate {
  int64_t revision = 0;
  std::optional<std::string> name;
  std::optional<bool> enabled, auto_apply;
};
std::string Encode(const ChannelUpdate& v);

struct ChannelPairRequest {
  std::string backend_id, code;
  bool resume = false;
};
std::string Encode(const ChannelPairRequest& v);

struct SyncBackendInfo {
  std::string state, id, implementation_id, transport_kind;
  bool pairing = false, external_channels = false;
  bool operator==(const SyncBackendInfo&) const = default;
};

void Decode(JsonReader& r, PeerStatus& v);
void Decode(JsonReader& r, BindingApproval& v);
void Decode(JsonReader& r, PendingPeer& v);
void Decode(JsonReader& r, DeviceStatus& v);
void Decode(JsonReader& r, PairResult& v);
void Decode(JsonReader& r, Code& v);
void Decode(JsonReader& r, Candidate& v);
void Decode(JsonReader& r, SyncBackendInfo& v);

}  // namespace kivo::api

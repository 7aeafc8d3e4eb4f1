// The records that the engine state carries for its neighbours: devices
// with their bindings, operations with their targets, received-content
// entries and the held apply ticket.
//
// The components that own these (the device roster, the operation table,
// the received entries, the apply ticket) fill them in; the engine core only
// gathers them into a State and copies them deeply. They are plain values:
// every vector and optional here is owned by the record, so copying a record
// copies everything (the C++ form of the deep copy that clone asks for).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/device_info.h"
#include "engine/errors.h"

namespace kivo::engine {

// Each direction: "disabled", "send_only", "receive_only", "bidirectional"
// (sync_direction.h has the rules).
struct BindingSyncPolicy {
  std::string text;    // "text"
  std::string images;  // "images"
  std::string files;   // "files"
  bool operator==(const BindingSyncPolicy&) const = default;
};

// How a device held the pairing ticket it proved: typed as this device's
// pairing code (the code resolves to the ticket) or given as the exported
// ticket itself. `none`: no proof, or one recorded before the method was
// kept, which readers take for a code as they always did.
enum class PairMethod { none, code, ticket };

// "code", "ticket", or empty for none.
std::string_view PairMethodName(PairMethod m);

// A device as reached through one sync-backend instance.
struct DeviceBinding {
  std::string id;
  std::string instance_id;
  bool sync = false;  // "sync_enabled": the user has not paused this path
  int64_t revision = 0;
  std::string state;  // "pending" or "authorized"
  // The stored directions, normalised: never empty.
  BindingSyncPolicy policy;
  // --- link details --- What the roster knows of the link, for clients;
  // zero or empty when it knows nothing.
  int64_t last_active_ms = 0;  // the last traffic on this binding
  std::string connection;      // "connected", "connecting" or "disconnected"
  std::string connection_path;  // "direct", "derp", "peer_relay", "unknown" while connected
  int64_t latency_ms = 0;
  int64_t last_checked_ms = 0;
  std::string last_error;
  bool ticket = false;  // the device proved it held a pairing ticket for this path
  PairMethod pair_method = PairMethod::none;  // how it held it, when known
  bool relay_route_ready = false;
  bool operator==(const DeviceBinding&) const = default;
};

struct Device {
  std::string id;
  std::string name;
  std::string reported_name;
  std::string fingerprint;
  std::string trust;
  std::optional<DeviceInfo> info;
  int64_t revision = 0;
  int64_t updated_ms = 0;
  std::optional<std::vector<DeviceBinding>> bindings;  // absent stays absent
  bool operator==(const Device&) const = default;
};

// The result of a pairing that succeeded. JSON: "peer_id", "fingerprint",
// "awaiting_local_approval", "awaiting_remote_approval", all four always
// written. Clients take the device's name from the device list.
struct PairingResult {
  std::string peer_id;  // the paired device
  std::string fingerprint;
  bool awaiting_local_approval = false;
  bool awaiting_remote_approval = false;
  bool operator==(const PairingResult&) const = default;
};

// How far a target's transfer got, as its backend last reported it.
struct TargetProgress {
  int64_t bytes_sent = 0;   // "bytes_sent"
  int64_t total_bytes = 0;  // "total_bytes"
  int part_index = 0;       // "part_index", left out when 0
  int part_count = 0;       // "part_count", left out when 0
  bool operator==(const TargetProgress&) const = default;
};

// One target of a send. JSON keys, each left out when empty or absent
// except "state": "backend_id" (`backend`), "target_kind" (`kind`),
// "target_id" (`id`), "peer_id" (the target id again, for a target of kind
// "device" only), "state", "transport_route", "receipt_stage", "progress",
// "error". `key` is the table's own handle and is never written.
struct TargetStatus {
  std::string key;
  std::string backend;
  std::string kind;
  std::string id;
  std::string state;
  std::string receipt_stage;
  std::optional<TargetProgress> progress;
  std::optional<Error> error;
  // The route the backend reported ("p2p", "relay", "hybrid",
  // "lan_direct").
  std::string transport_route;
  bool operator==(const TargetStatus& o) const {
    return key == o.key && backend == o.backend && kind == o.kind && id == o.id && state == o.state &&
           receipt_stage == o.receipt_stage && progress == o.progress && error.has_value() == o.error.has_value() &&
           transport_route == o.transport_route;
  }
};

// How far an incoming transfer got.
struct ReceiveProgress {
  int64_t bytes_received = 0;  // "bytes_received"
  int64_t total_bytes = 0;     // "total_bytes"; 0 when unknown
  int part_index = 0;          // "part_index", left out when 0
  int part_count = 0;          // "part_count", left out when 0
  bool operator==(const ReceiveProgress&) const = default;
};

// An incoming transfer shown as an operation of kind "receive".
struct ReceiveOperation {
  std::string backend_id;       // "backend_id"
  std::string peer_id;          // "peer_id"
  std::string state;            // "receiving", then "committed", "failed" or "discarded"
  std::string content_kind;     // "content_kind", left out when empty
  int file_count = 0;           // "file_count", left out when 0
  std::string transport_route;  // "transport_route", left out when empty
  ReceiveProgress progress;     // "progress"
  bool operator==(const ReceiveOperation&) const = default;
};

// A piece of work that outlives the call that started it: a send, a
// receive or a pairing. JSON keys in field order: "id", "request_id",
// "kind", "history_id" (left out when empty), "created_at_ms",
// "updated_at_ms", "phase", "pairing", "error" (each left out when absent),
// "targets" (left out when absent or empty), "outcome" (left out when
// empty), "receive" (left out when absent).
struct Operation {
  std::string id;
  std::string request_id;
  std::string kind;
  std::string history_id;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  std::string phase;
  std::optional<PairingResult> pairing;
  std::optional<Error> error;
  std::optional<std::vector<TargetStatus>> targets;  // "targets", left out when absent or empty
  std::string outcome;
  std::optional<ReceiveOperation> receive;
};

struct PartDescriptor {
  std::string kind;  // "representation" or "file"
  std::string mime;
  std::string name;
  int64_t size = 0;
  bool operator==(const PartDescriptor&) const = default;
};

struct ContentDescriptor {
  std::string source_application;  // the encoded source-application record
  std::string id;
  std::vector<PartDescriptor> parts;  // always a list
  int64_t total_size = 0;
  bool operator==(const ContentDescriptor&) const = default;
};

struct ReceivedContent {
  std::string receipt_id;
  ContentDescriptor content;
  std::string peer_id;
  std::string channel_id;
  bool auto_apply = false;
  int64_t received_at_ms = 0;
  int64_t expires_at_ms = 0;
  std::string apply_state;
  std::string delivery_mode;
  uint64_t send_seq = 0;
  std::string send_intent;
  bool auto_apply_superseded = false;
  std::string history_id;
  bool operator==(const ReceivedContent&) const = default;
};

// The apply ticket the engine holds: kind "history" (HistoryID set) or
// "received".
struct ActiveApply {
  std::string kind;
  std::string history_id;
  std::string receipt_id;
  std::string content_id;
  bool operator==(const ActiveApply&) const = default;
};

}  // namespace kivo::engine

// Change events: what a subscriber of the engine reads after its snapshot.
//
// An Event names the kind of state that changed and, where the publisher
// knows them, the changed objects. Its revision comes from the one counter
// that the engine state's revision also reports, so a client that holds a
// snapshot at revision R knows every event above R is news to it.
//
// Events cross the local API as JSON; the revision is written as a decimal
// string because JSON readers in other languages lose 64-bit integers.
//
// Thread-safety: plain values; a const Event may be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace kivo::engine {

// Event kinds (the complete set the engine publishes).
inline constexpr std::string_view kEventLifecycle = "lifecycle";
inline constexpr std::string_view kEventRuntime = "runtime";
inline constexpr std::string_view kEventCapabilities = "capabilities";
inline constexpr std::string_view kEventSettings = "settings";
inline constexpr std::string_view kEventDevices = "devices";
inline constexpr std::string_view kEventOperations = "operations";
inline constexpr std::string_view kEventReceived = "received";
inline constexpr std::string_view kEventApply = "apply";
inline constexpr std::string_view kEventPairingCode = "pairing_code";
inline constexpr std::string_view kEventHistory = "history";
inline constexpr std::string_view kEventAudit = "audit";
inline constexpr std::string_view kEventResourceWarning = "resource_warning";

// Object types that events name.
inline constexpr std::string_view kObjectDevice = "device";
inline constexpr std::string_view kObjectCandidate = "candidate";
inline constexpr std::string_view kObjectChannel = "channel";
inline constexpr std::string_view kObjectOperation = "operation";
inline constexpr std::string_view kObjectReceived = "received";
inline constexpr std::string_view kObjectHistory = "history";

// The end of an event stream: no more events will come on it. One shared
// kind, recognised with err.Is(kEndOfStream).
inline constexpr ErrorKind kEndOfStream{"EOF"};

// A reference to an engine object in events and results.
struct ObjectRef {
  std::string type;  // "type"
  std::string id;    // "id"

  bool operator==(const ObjectRef&) const = default;
};

struct Event {
  std::string instance_id;  // "instance_id": the publishing engine instance
  uint64_t revision = 0;    // "revision" (decimal string): engine revision after this event
  int64_t at_ms = 0;        // "at_ms": publication time, Unix milliseconds
  std::string kind;         // "kind"
  std::vector<ObjectRef> objects;  // "objects", omitted when empty

  bool operator==(const Event&) const = default;
};

nlohmann::ordered_json ToJson(const ObjectRef& r);
nlohmann::ordered_json ToJson(const Event& e);
std::string EncodeJson(const Event& e);

// Reads the JSON form. The revision must be a decimal string without sign,
// leading zeros or spaces that fits 64 bits unsigned.
Result<Event> EventFromJson(const nlohmann::json& v);

}  // namespace kivo::engine

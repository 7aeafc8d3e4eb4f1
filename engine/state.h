// State: the engine's whole observable state in one record.
//
// GetState returns one on demand and every subscription captures one when
// it is made, so a subscriber starts from a snapshot and follows the events
// whose revisions are newer than its `revision`. Every State handed out is a
// deep copy: all of its lists and optional records are owned by the value,
// so holders may keep, change and pass it on without any lock. Clone makes
// the copy explicit where the engine hands one out.
//
// Settings in a State never carry the relay access key; `has_access_key`
// tells whether one is configured.
//
// JSON keys, in field order: "instance_id", "revision" (decimal text),
// "lifecycle", "runtime", "self", "settings", "capabilities", "devices",
// "pairing_code", "operations", "received" (the three lists always arrays),
// "history_revision" (decimal text), "active_apply" (left out when absent).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/capabilities.h"
#include "engine/settings.h"
#include "engine/state_records.h"

namespace kivo::engine {

struct SelfInfo {
  std::string id;    // "id": the local device id
  std::string name;  // "name": the name shown to others
  bool operator==(const SelfInfo&) const = default;
};

struct PairingCodeState {
  bool active = false;        // "active"
  int64_t expires_at_ms = 0;  // "expires_at_ms", left out when 0
  bool operator==(const PairingCodeState&) const = default;
};

struct State {
  std::string instance_id;
  uint64_t revision = 0;
  std::string lifecycle;
  std::string runtime;
  SelfInfo self;
  SettingsState settings;
  Capabilities capabilities;
  std::vector<Device> devices;
  PairingCodeState pairing_code;
  std::vector<Operation> operations;
  std::vector<ReceivedContent> received;
  uint64_t history_revision = 0;
  std::optional<ActiveApply> active_apply;

  // A copy sharing nothing mutable with this one.
  State Clone() const { return *this; }
};

nlohmann::ordered_json StateToJson(const State& s);
// The JSON forms of one operation and one received entry, as inside a State.
nlohmann::ordered_json OperationToJson(const Operation& op);
// A binding as clients see it: optional keys left out when empty, zero or
// false (the roster always fills the connection).
nlohmann::ordered_json DeviceBindingToJson(const DeviceBinding& b);
nlohmann::ordered_json ReceivedToJson(const ReceivedContent& r);

}  // namespace kivo::engine

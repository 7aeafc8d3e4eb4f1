// Sync directions and binding policies: in which direction text, images
// and files may travel between this device and one bound device, and how a
// binding's policy narrows a backend's switches into the permission for one
// send or one receive.
//
// These are the rules for the whole service: the roster validates and
// normalises policies with them, sends and receives combine them with the
// backend's policy. A binding can only narrow a backend, never widen it.
//
// Thread-safety: pure functions of values.
#pragma once

#include <string_view>

#include "engine/settings.h"
#include "engine/state_records.h"

namespace kivo::engine {

inline constexpr std::string_view kDirectionDisabled = "disabled";
inline constexpr std::string_view kDirectionSendOnly = "send_only";
inline constexpr std::string_view kDirectionReceiveOnly = "receive_only";
inline constexpr std::string_view kDirectionBidirectional = "bidirectional";

// Exactly the four values above (compared byte for byte; "" is not valid).
bool DirectionValid(std::string_view d);
// "send_only" and "bidirectional"; anything else (the empty text too) not.
bool DirectionAllowsSend(std::string_view d);
// "receive_only" and "bidirectional"; anything else not.
bool DirectionAllowsReceive(std::string_view d);

// All three directions valid (none empty).
bool PolicyValid(const BindingSyncPolicy& p);
// A copy with each empty direction "bidirectional"; others copied as they are.
BindingSyncPolicy Normalized(const BindingSyncPolicy& p);

// What may be sent to (received from) the binding's device: the backend's
// switch of each type AND the binding's normalised direction; the file size
// limit passes through unchanged.
BackendSyncPolicy ApplyBindingSendPolicy(const BackendSyncPolicy& backend, const BindingSyncPolicy& binding);
BackendSyncPolicy ApplyBindingReceivePolicy(const BackendSyncPolicy& backend, const BindingSyncPolicy& binding);

}  // namespace kivo::engine

// Errors of the plug-in RPC.
//
// Two forms travel through this package:
//   - protocol errors: the peer broke the wire rules. Their text is
//     "rpc: protocol error: <detail>" and they wrap kProtocol, so any caller
//     can test err.Is(kProtocol). A protocol error ends the connection.
//   - RPC errors: a coded failure of one call ("timeout", "unavailable", ...)
//     whose message is "plugin rpc: <code>", with a retry flag and delay.
//     Only the 25 codes of kErrorCodes travel on the wire.
//
// Thread-safety: pure functions and constants.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::rpc {

inline constexpr ErrorKind kProtocol{"rpc: protocol error"};
// The duplex ended cleanly between two frames.
inline constexpr ErrorKind kEOF{"EOF"};
// The duplex ended inside a frame.
inline constexpr ErrorKind kUnexpectedEOF{"unexpected EOF"};
// The duplex was closed by this side.
inline constexpr ErrorKind kClosedPipe{"io: read/write on closed pipe"};

inline constexpr std::array<std::string_view, 25> kErrorCodes = {
    "invalid_argument", "invalid_config",  "invalid_state",     "unsupported",
    "permission_denied", "not_found",      "resource_expired",  "conflict",
    "limit_exceeded",   "resource_exhausted", "unavailable",    "timeout",
    "cancelled",        "plugin_panic",    "internal",          "identity_mismatch",
    "protocol_mismatch", "sync_disabled",  "suspended",         "no_targets",
    "source_changed",   "bad_proof",       "bad_pair_proof",    "replay",
    "binding_mismatch"};

bool IsErrorCode(std::string_view code);

// "rpc: protocol error: <detail>", wrapping kProtocol.
Error ProtoErr(std::string_view detail);
bool IsProtocol(const Error& e);

// An RPC error with a code (message "plugin rpc: <code>").
Error RpcError(std::string_view code, bool retryable = false, int64_t retry_after_ms = 0);

// Turns any failure into what travels in an ErrorBody: an RPC error keeps
// its code, flag and delay; an ended context becomes "timeout" or
// "cancelled"; anything else "internal". A code outside kErrorCodes becomes
// "internal" with the flag and delay kept.
struct WireError {
  std::string code;
  bool retryable = false;
  uint64_t retry_after_ms = 0;
};
WireError ToWireError(const Error& e);

// The RPC code of an error (its first coded error in the chain), or "".
std::string CodeOf(const Error& e);

}  // namespace kivo::rpc

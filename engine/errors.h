// Engine errors.
//
// Every public engine operation reports failure as one `Error`: a reason
// code from the fixed vocabulary below, a short lower-case message, a retry
// hint and an optional cause. The codes cross the local API, so they are part
// of the system's external vocabulary and never change spelling.
//
// An engine error is a coded kivo::Error (Error::Coded): Text() is
// "code: message", Cause() reaches the wrapped error. Errors of other kinds
// (context ends, rendezvous failures, store errors) are turned into engine
// errors at an operation's boundary with AsError, CtxErr or CodeFailure.
//
// Messages never carry clipboard content.
//
// Thread-safety: everything here is a pure function of immutable values;
// ErrClosed() is initialised once and may be shared by any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace kivo::engine {

using Error = kivo::Error;
using kivo::Result;
using kivo::Status;

// Reason codes (snake_case; the complete set the engine returns).
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kInvalidState = "invalid_state";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kInUse = "in_use";
inline constexpr std::string_view kResourceExhausted = "resource_exhausted";
inline constexpr std::string_view kResourceExpired = "resource_expired";
inline constexpr std::string_view kLimitExceeded = "limit_exceeded";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kIdentityMismatch = "identity_mismatch";
inline constexpr std::string_view kProtocolMismatch = "protocol_mismatch";
inline constexpr std::string_view kSourceChanged = "source_changed";
inline constexpr std::string_view kSuspended = "suspended";
inline constexpr std::string_view kResyncRequired = "resync_required";
inline constexpr std::string_view kSyncDisabled = "sync_disabled";
inline constexpr std::string_view kLanUnreachable = "lan_unreachable";
inline constexpr std::string_view kNoTargets = "no_targets";
inline constexpr std::string_view kClosed = "closed";
// Pairing-code failures (see CodeFailure).
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kIncomplete = "incomplete";
inline constexpr std::string_view kRateLimited = "rate_limited";

// A new engine error with no retry hint and no cause.
Error NewErr(std::string_view code, std::string message);

// The engine error for the error of an ended context: "timeout" (retryable)
// when it is or wraps a deadline error, otherwise "cancelled". The cause is
// the context's own deadline or cancellation error, never a wrapper of it.
Error CtxErr(const Error& context_error);
// The trail's management failures (clear, retention, export) as the
// engine reports them: "conflict" when a clear overtook an export, the
// context's error when it ended, else "unavailable" "audit operation
// failed" (the store's own error is not passed on). In engine_audit.cc.
Error AuditManagementError(const Error& e);

// Any error as an engine error: the coded error found in the chain itself
// (same identity, retry hint kept), else CtxErr for context ends, else a new
// "internal" error that does not keep the given one (its text may carry
// details that must not reach clients; the caller logs it if it wants).
Error AsError(const Error& any);

// How a send's failure shows on its target, first rule that applies: an
// engine error in the chain as it is; a plug-in's "sync_disabled" refusal
// "local sync policy did not allow this transfer"; sync switched off; the
// plug-in's "source_changed" and "resource_expired"; suspended networking;
// timeouts and the plug-in's "timeout" (retryable); cancellations and the
// plug-in's "cancelled"; anything else "unavailable" (retryable). A
// plug-in's coded failure (the RPC's "plugin rpc: <code>") is not an engine
// error: its bare code would reach the user as the message.
Error SendFailureOf(const Error& err, bool sync_enabled, bool suspended);

// The one shared closed-engine error: "closed" "the engine is closed".
const Error& ErrClosed();

// The audit trail's reason for a failure with this engine error code: the
// codes the trail names itself, "transport_error", "size_limit", else
// "unknown". Every component that writes failed steps uses this one map.
std::string AuditReasonOf(std::string_view code);

// A failure of the pairing-code rendezvous client. The client itself is a
// later component; this record is its error type so that the engine can
// translate it. Reasons: "expired", "invalid", "incomplete", "unavailable",
// "rate-limited" (with a hyphen).
struct RendezvousError {
  std::string reason;

  // The error value carrying this failure; it stays recognisable through any
  // number of Wrap()s.
  Error ToError() const;
  // The rendezvous failure in `err`'s chain, if any.
  static std::optional<RendezvousError> Find(const Error& err);
};

// Translates a rendezvous failure into the engine error shown to people.
// Returns {error, true} for the known reasons and {nullopt, false} for any
// other reason or when the chain holds no rendezvous failure.
std::pair<std::optional<Error>, bool> CodeFailure(const Error& err);

// JSON form, keys in this order: "code", "message", "retryable" (omitted
// when false), "retry_after_ms" (omitted when 0). The cause is never
// serialised.
nlohmann::ordered_json ErrorToJson(const Error& err);
// Reads the JSON form back; "code" and "message" are required strings.
Result<Error> ErrorFromJson(const nlohmann::json& j);

}  // namespace kivo::engine

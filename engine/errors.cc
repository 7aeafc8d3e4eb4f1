/*
 * Builds the engine's coded errors, classifies foreign ones into them, and converts them to and
 * from JSON. Classification walks the chain from the outermost error through Cause(), matching an
 * error kind by the address of its constant and an engine error by its non-empty code. AsError is
 * the general entry and hands context ends to CtxErr; ErrorToJson runs its input through AsError
 * first. Transfers and pairing codes have their own translators, since their failures need more
 * specific messages.
 */
#include "engine/errors.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/rendezvous/rendezvous.h"
#include "internal/runtime/context.h"

namespace kivo::engine {

namespace {

// Marks the error that carries a rendezvous reason; the reason itself is the
// marked error's message after kRendezvousPrefix.
constexpr ErrorKind kRendezvousMarker{"rendezvous error"};
constexpr std::string_view kRendezvousPrefix = "rendezvous: ";

}  // namespace

Error NewErr(std::string_view code, std::string message) {
  return Error::Coded(std::string(code), std::move(message));
}

// The deadline is looked for before cancellation, so a chain that holds both becomes "timeout".
Error CtxErr(const Error& context_error) {
  // The cause is the context's own fixed error, not whatever wrapped it on
  // the way up: callers unwrap a timeout expecting the deadline error itself.
  auto own = [&](const ErrorKind& kind) -> std::optional<Error> {
    for (const Error* e = &context_error; e != nullptr; e = e->Cause()) {
      if (e->kind() == &kind) return *e;
    }
    return std::nullopt;
  };
  if (std::optional<Error> deadline = own(runtime::kDeadlineExceeded)) {
    return NewErr(kTimeout, "the operation timed out").WithRetry(true).WithCause(*deadline);
  }
  // A chain with neither kind still ends as "cancelled", with a newly made cancellation error as
  // its cause.
  Error cause = own(runtime::kCanceled).value_or(Error::Of(runtime::kCanceled));
  return NewErr(kCancelled, "the operation was cancelled").WithCause(std::move(cause));
}

Error AsError(const Error& any) {
  // Looking for a coded error first keeps its code: a "conflict" that wraps a deadline error stays
  // "conflict" and does not become "timeout".
  if (const Error* coded = any.FindCoded()) return *coded;
  if (any.Is(runtime::kCanceled) || any.Is(runtime::kDeadlineExceeded)) return CtxErr(any);
  return NewErr(kInternal, "internal error");
}

Error SendFailureOf(const Error& err, bool sync_enabled, bool suspended) {
  // The plug-in RPC's coded failures read "plugin rpc: <code>"; every other
  // coded error in the chain is the engine's own.
  std::string rpc_code;
  // The walk goes on after a plug-in failure, because an engine error deeper in the chain still
  // wins. For example, code "timeout" with message "plugin rpc: timeout" is only remembered, while
  // "timeout" with any other message is returned at once. With several plug-in failures the
  // outermost code is kept.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->code().empty()) continue;
    if (e->message() != "plugin rpc: " + e->code()) return *e;
    if (rpc_code.empty()) rpc_code = e->code();
  }
  if (rpc_code == kSyncDisabled) return NewErr(kSyncDisabled, "local sync policy did not allow this transfer");
  if (!sync_enabled) return NewErr(kSyncDisabled, "sync was turned off during the transfer");
  if (rpc_code == kSourceChanged) return NewErr(kSourceChanged, "the content changed after it was added");
  if (rpc_code == kResourceExpired) return NewErr(kResourceExpired, "the content is no longer available");
  // Tested before timeouts and cancellations, so a transfer that ended in either while suspended
  // is reported as suspended.
  if (suspended) return NewErr(kSuspended, "the host suspended networking during the transfer");
  if (rpc_code == kTimeout || err.Is(runtime::kDeadlineExceeded)) {
    return NewErr(kTimeout, "the transfer timed out").WithRetry(true);
  }
  if (rpc_code == kCancelled || err.Is(runtime::kCanceled)) return NewErr(kCancelled, "the transfer was cancelled");
  // Plug-in codes without a rule above also land here: "plugin rpc: not_found" becomes
  // "unavailable".
  return NewErr(kUnavailable, "the transfer failed").WithRetry(true);
}

const Error& ErrClosed() {
  // Never deleted, so the returned reference stays valid even while static objects are destroyed
  // at exit.
  static const Error* const closed = new Error(NewErr(kClosed, "the engine is closed"));
  return *closed;
}

Error RendezvousError::ToError() const {
  // Find needs this exact pair: the prefixed message with the marker directly beneath it as its
  // cause.
  return Error::New(fmt::format("{}{}", kRendezvousPrefix, reason))
      .WithCause(Error::Of(kRendezvousMarker));
}

std::optional<RendezvousError> RendezvousError::Find(const Error& err) {
  // The rendezvous client's own failures first.
  if (std::string reason = rendezvous::ReasonOf(err); !reason.empty()) return RendezvousError{std::move(reason)};
  // Outer wrappers are passed over because their direct cause is not the marker. "rendezvous:
  // expired" directly above the marker yields "expired".
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    const Error* c = e->Cause();
    if (c == nullptr || c->kind() != &kRendezvousMarker) continue;
    std::string_view msg = e->message();
    if (!msg.starts_with(kRendezvousPrefix)) continue;
    msg.remove_prefix(kRendezvousPrefix.size());
    return RendezvousError{std::string(msg)};
  }
  return std::nullopt;
}

std::pair<std::optional<Error>, bool> CodeFailure(const Error& err) {
  std::optional<RendezvousError> rz = RendezvousError::Find(err);
  if (!rz) return {std::nullopt, false};
  const std::string& r = rz->reason;
  if (r == "expired") {
    return {NewErr(kExpired, "this code has expired or was already used; ask for a new one"), true};
  }
  if (r == "invalid") return {NewErr(kInvalid, "that is not a kivo pairing code"), true};
  if (r == "incomplete") return {NewErr(kIncomplete, "enter all 6 digits of the code"), true};
  if (r == "unavailable") {
    return {NewErr(kUnavailable,
                   "the pairing code service is unavailable; pair with the full address instead")
                .WithRetry(true),
            true};
  }
  if (r == "rate-limited") {
    // The 60000 ms hint matches the minute named in the message; change both together.
    return {NewErr(kRateLimited, "too many tries; wait a minute and try again")
                .WithRetry(true, 60000),
            true};
  }
  return {std::nullopt, false};
}

nlohmann::ordered_json ErrorToJson(const Error& any) {
  // Only engine errors cross the API; anything else goes out as "internal".
  const Error err = AsError(any);
  // The ordered object keeps insertion order, so the assignments below fix the key order.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = err.code();
  j["message"] = err.message();
  if (err.retryable()) j["retryable"] = true;
  if (err.retry_after_ms() != 0) j["retry_after_ms"] = err.retry_after_ms();
  return j;
}

Result<Error> ErrorFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error::New("json: error must be an object"));
  auto code = j.find("code");
  if (code == j.end() || !code->is_string()) {
    return Fail(Error::New("json: field \"code\" must be a string"));
  }
  // An empty code means "not coded" to chain walks such as the one in SendFailureOf, so such an
  // error would not be recognised.
  if (code->get_ref<const std::string&>().empty()) {
    return Fail(Error::New("json: field \"code\" must not be empty"));
  }
  auto message = j.find("message");
  if (message == j.end() || !message->is_string()) {
    return Fail(Error::New("json: field \"message\" must be a string"));
  }
  bool retryable = false;
  int64_t retry_after_ms = 0;
  // An explicit null counts as absent, here and for the delay below.
  if (auto r = j.find("retryable"); r != j.end() && !r->is_null()) {
    if (!r->is_boolean()) return Fail(Error::New("json: field \"retryable\" must be a boolean"));
    retryable = r->get<bool>();
  }
  if (auto r = j.find("retry_after_ms"); r != j.end() && !r->is_null()) {
    // Unsigned values above INT64_MAX, such as 9223372036854775808, are refused because they do
    // not fit int64_t. Fractions fail the integer test; negative integers pass.
    if (!r->is_number_integer() ||
        (r->is_number_unsigned() && r->get<uint64_t>() > uint64_t(INT64_MAX))) {
      return Fail(Error::New("json: field \"retry_after_ms\" must be an integer"));
    }
    retry_after_ms = r->get<int64_t>();
  }
  Error e = Error::Coded(code->get<std::string>(), message->get<std::string>());
  // A delay without "retryable" is kept too, so both fields survive a round trip through
  // ErrorToJson.
  if (retryable || retry_after_ms != 0) e = e.WithRetry(retryable, retry_after_ms);
  return e;
}

std::string AuditReasonOf(std::string_view code) {
  if (code == kTimeout || code == kCancelled || code == kNoTargets || code == kSyncDisabled ||
      code == kSourceChanged) {
    return std::string(code);
  }
  // Both codes share one reason, so the trail cannot tell a suspended host from an unavailable
  // peer.
  if (code == kSuspended || code == kUnavailable) return "transport_error";
  if (code == kLimitExceeded) return "size_limit";
  return "unknown";
}

}  // namespace kivo::engine

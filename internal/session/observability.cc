/*
 * Boils errors down to the short words used in diagnostics and builds step records from them.
 * Reason tests an error against known kinds and hands coded ones to a table; AttemptRecord derives
 * a step's result from the word it gets. EndRecord keeps the first close under its own mutex.
 */
#include "internal/session/observability.h"

#include "internal/runtime/context.h"
#include "internal/session/transport.h"
#include "internal/wire/stream.h"
#include "plugin/rpc/errors.h"

namespace kivo::session {
namespace {

// Codes are matched exactly, and the five identity and proof codes share one word.
std::string CodeReason(std::string_view code) {
  if (code == "replay" || code == "bad_proof" || code == "bad_pair_proof" || code == "binding_mismatch" ||
      code == "identity_mismatch") {
    return "identity_mismatch";
  }
  if (code == "timeout") return "timeout";
  if (code == "cancelled") return "cancellation";
  if (code == "unavailable") return "unavailable";
  if (code == "bad_credentials") return "unusable_credentials";
  if (code == "permission_denied") return "permission_rejection";
  if (code == "protocol_mismatch") return "protocol_mismatch";
  return "unknown";
}

}  // namespace

std::string Reason(const std::optional<Error>& err) {
  if (!err) return "unknown";
  const Error& e = *err;
  if (e.Is(runtime::kCanceled)) return "cancellation";
  if (e.Is(runtime::kDeadlineExceeded) || e.Is(kNetTimeout)) return "timeout";
  if (e.Is(kInvalidPeerAddress)) return "invalid_address";
  if (e.Is(kProtocolVersion)) return "protocol_mismatch";
  if (e.Is(wire::kEOF) || e.Is(rpc::kEOF)) return "remote_close";
  // A code outranks the network kinds below: an error coded "unavailable" that wraps kNetError
  // gives "unavailable", not "io_failure". An unlisted code ends here as "unknown".
  if (const Error* coded = e.FindCoded()) return CodeReason(coded->code());
  if (e.Is(kNetClosed) || e.Is(kNetError) || e.Is(wire::kUnexpectedEOF) || e.Is(rpc::kUnexpectedEOF) ||
      e.Is(rpc::kClosedPipe)) {
    return "io_failure";
  }
  return "unknown";
}

syncdiag::Record AttemptRecord(uint64_t epoch, std::string_view phase, std::string_view direction,
                               runtime::Duration took, const std::optional<Error>& err, std::string_view result) {
  syncdiag::Record r;
  r.Epoch = epoch;
  r.Kind = "connection";
  r.Phase = phase;
  r.Direction = direction;
  r.Reason = Reason(err);
  // A given result wins even over an error. Success is judged by `err`, since the reason is
  // "unknown" both without an error and for an unmatched one.
  if (!result.empty()) {
    r.Result = result;
  } else if (!err) {
    r.Result = "succeeded";
  } else if (r.Reason == "cancellation") {
    r.Result = "cancelled";
  } else {
    r.Result = "failed";
  }
  r.Duration = took;
  return r;
}

bool EndRecord::Close(std::string reason, uint64_t epoch, runtime::TimePoint now) {
  base::MutexLock l(mu_);
  // Check and store share one hold of the lock, so of two racing closers just one gets true.
  if (v_.closed) return false;
  v_ = View{true, std::move(reason), epoch, now};
  return true;
}

EndRecord::View EndRecord::Get() const {
  base::MutexLock l(mu_);
  return v_;
}

}  // namespace kivo::session

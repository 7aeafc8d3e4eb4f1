/*
 * Decides whether a sync record may be written, by checking its words against closed lists and its
 * numbers for negative values. Connection and transfer records have separate checks that share the
 * reason and path words but differ in which fields they look at and which may be empty. The
 * functions keep no state and answer only yes or no.
 */
#include "internal/observability/sync_record.h"

#include "internal/observability/vocabulary.h"

#include <algorithm>
#include <initializer_list>

namespace kivo::observability {
namespace {

bool KnownPath(std::string_view p) { return OneOf(p, {"direct", "derp", "peer_relay", "unknown"}); }

}  // namespace

// An empty reason is not in the list, so callers that allow one must test for it first.
bool SyncReason(std::string_view r) {
  return OneOf(r, {"timeout", "unknown", "revocation", "suspension", "io_failure", "local_stop", "unavailable",
                   "cancellation", "remote_close", "invalid_address", "identity_mismatch", "protocol_mismatch",
                   "state_replacement", "permission_rejection", "unusable_credentials"});
}

// A reason is mandatory here, even for a succeeded result.
bool ValidConnectionLog(const SyncRecord& r) {
  if (r.duration_ns < 0 || !SyncReason(r.reason)) return false;
  if (!OneOf(r.direction, {"incoming", "outgoing", "none"})) return false;
  // A path may accompany only a successful manual check: "direct" with a failed manual_check
  // refuses the record.
  if (!r.path.empty() && !(r.phase == "manual_check" && r.result == "succeeded" && KnownPath(r.path))) return false;
  bool phase_ok = OneOf(r.phase, {"dial", "session_end", "listener_end", "manual_check", "network_start",
                                  "listener_start", "network_changed", "session_publish", "identity_handshake"}) ||
                  (OneOf(r.phase, {"probe_ping_send", "probe_pong_send"}) && r.direction == "outgoing") ||
                  (OneOf(r.phase, {"probe_pong_wait", "probe_ping_receive", "probe_pong_receive"}) &&
                   r.direction == "incoming");
  if (!phase_ok) return false;
  return OneOf(r.result, {"closed", "failed", "pending", "started", "rejected", "cancelled", "succeeded", "superseded"});
}

// Unlike a connection record, a transfer must name a path, if only "unknown", and may omit its
// reason. The phase is not examined.
bool ValidTransferLog(const SyncRecord& r) {
  if (r.duration_ns < 0 || r.write_slot_wait_ns < 0 || r.body_duration_ns < 0 || r.ack_wait_ns < 0 ||
      r.declared < 0 || r.bytes < 0) {
    return false;
  }
  if (!OneOf(r.direction, {"incoming", "outgoing"})) return false;
  if (!OneOf(r.content_kind, {"text", "image", "files", "mixed", "unknown"})) return false;
  if (!KnownPath(r.path)) return false;
  if (!OneOf(r.result, {"failed", "cancelled", "succeeded"})) return false;
  if (!r.reason.empty() && !SyncReason(r.reason)) return false;
  // Only an outgoing transfer may carry a receipt stage; an incoming one must leave it empty.
  if (!r.receipt_stage.empty() &&
      !(r.direction == "outgoing" && OneOf(r.receipt_stage, {"local_written", "remote_received", "remote_discarded"}))) {
    return false;
  }
  return true;
}

}  // namespace kivo::observability

/*
 * Checks diagnostic records against fixed word lists and passes log records on to an observer.
 * Each record validator is a chain of early returns that looks only at the record it is given, and
 * words match exactly, case included. The hand-off functions do not validate, so a record reaches
 * the observer's log side as it stands. Nothing here is mutable state: the word tables are
 * constants shared by the log and metric checks.
 */
#include "internal/syncdiag/record.h"

#include <algorithm>
#include <array>

namespace kivo::syncdiag {
namespace {

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// The stated size must equal the number of words. A larger one would leave empty views at the end,
// and In would then accept an empty reason.
constexpr std::array<std::string_view, 15> kReasons = {
    "timeout",          "unknown",           "revocation",        "suspension",
    "io_failure",       "local_stop",        "unavailable",       "cancellation",
    "remote_close",     "invalid_address",   "identity_mismatch", "protocol_mismatch",
    "state_replacement", "permission_rejection", "unusable_credentials"};
// A subset of kReasons. A word added here also flips the Expected flag that Valid demands of
// session metrics with that reason.
constexpr std::array<std::string_view, 4> kExpectedReasons = {"local_stop", "suspension", "revocation",
                                                              "state_replacement"};
constexpr std::array<std::string_view, 4> kPaths = {"direct", "derp", "peer_relay", "unknown"};
// kPaths without "unknown", for transitions, where both ends must be named.
constexpr std::array<std::string_view, 3> kKnownPaths = {"direct", "derp", "peer_relay"};
constexpr std::array<std::string_view, 5> kContentKinds = {"text", "image", "files", "mixed", "unknown"};
constexpr std::array<std::string_view, 3> kReceiptStages = {"local_written", "remote_received",
                                                            "remote_discarded"};
constexpr std::array<std::string_view, 3> kTransferResults = {"succeeded", "failed", "cancelled"};
constexpr std::array<std::string_view, 8> kConnectionResults = {"closed",    "failed",    "pending",
                                                                "started",   "rejected",  "cancelled",
                                                                "succeeded", "superseded"};
constexpr std::array<std::string_view, 3> kRecoveryResults = {"recovered", "abandoned", "interrupted"};
constexpr std::array<std::string_view, 14> kPhases = {
    "dial",           "identity_handshake", "listener_start",    "listener_end",    "network_start",
    "network_changed", "session_publish",   "session_end",       "manual_check",    "probe_ping_send",
    "probe_ping_receive", "probe_pong_send", "probe_pong_receive", "probe_pong_wait"};

bool InOut(std::string_view d) { return d == "incoming" || d == "outgoing"; }

}  // namespace

bool IsReason(std::string_view w) { return In(kReasons, w); }
bool IsExpectedReason(std::string_view w) { return In(kExpectedReasons, w); }
bool IsPath(std::string_view w) { return In(kPaths, w); }
bool IsKnownPath(std::string_view w) { return In(kKnownPaths, w); }

// The cast goes sideways from Observer to an unrelated base of the same object, so it succeeds
// only if the concrete class also derives from ConnectionLogger. A null observer gives a null
// result and returns here too.
void LogConnection(Observer* o, const Record& r) {
  auto* l = dynamic_cast<ConnectionLogger*>(o);
  if (l == nullptr) return;
  try {
    l->LogSyncConnection(r);
  } catch (...) {
  }
}

void LogTransfer(Observer* o, const Record& r) {
  auto* l = dynamic_cast<TransferLogger*>(o);
  if (l == nullptr) return;
  try {
    l->LogSyncTransfer(r);
  } catch (...) {
  }
}

bool ValidConnectionLog(const Record& r) {
  if (r.Duration.count() < 0) return false;
  if (!IsReason(r.Reason)) return false;
  if (!InOut(r.Direction) && r.Direction != "none") return false;
  // A path is allowed only on a manual check that succeeded; "direct" on a failed check or on a
  // dial refuses the record. An empty path passes.
  if (!r.Path.empty() && !(r.Phase == "manual_check" && r.Result == "succeeded" && IsPath(r.Path))) return false;
  if (!In(kPhases, r.Phase)) return false;
  // Probe phases fix their direction: sends are outgoing, receives and the pong wait are incoming,
  // and "none" fails for all five.
  if ((r.Phase == "probe_ping_send" || r.Phase == "probe_pong_send") && r.Direction != "outgoing") return false;
  if ((r.Phase == "probe_pong_wait" || r.Phase == "probe_ping_receive" || r.Phase == "probe_pong_receive") &&
      r.Direction != "incoming") {
    return false;
  }
  return In(kConnectionResults, r.Result);
}

bool ValidTransferLog(const Record& r) {
  if (r.Duration.count() < 0 || r.WriteSlotWait.count() < 0 || r.BodyDuration.count() < 0 ||
      r.AckWait.count() < 0 || r.Declared < 0 || r.Bytes < 0) {
    return false;
  }
  if (!InOut(r.Direction)) return false;
  if (!In(kContentKinds, r.ContentKind)) return false;
  if (!IsPath(r.Path)) return false;
  if (!In(kTransferResults, r.Result)) return false;
  // Unlike in a connection log, the reason may be left empty.
  if (!r.Reason.empty() && !IsReason(r.Reason)) return false;
  if (!r.ReceiptStage.empty() && !(r.Direction == "outgoing" && In(kReceiptStages, r.ReceiptStage))) return false;
  return true;
}

bool Valid(const Record& r) {
  // Epoch 0 marks a log record, so it can never pass as a metric.
  if (r.Epoch == 0 || r.Duration.count() < 0 || r.Bytes < 0 || r.Declared < 0) return false;
  const std::string_view k = r.Kind;
  if (k == "path") return InOut(r.Direction) && IsPath(r.Path);
  if (k == "pending" || k == "upgrade" || k == "exposure") return true;
  // The flag must agree with the reason both ways: "timeout" needs Expected false, "suspension"
  // needs it true.
  if (k == "session") return IsReason(r.Reason) && r.Expected == IsExpectedReason(r.Reason);
  if (k == "recovery") return In(kRecoveryResults, r.Result);
  if (k == "transfer") return InOut(r.Direction) && In(kTransferResults, r.Result) && IsPath(r.Path);
  if (k == "transfer_size") return InOut(r.Direction) && In(kContentKinds, r.ContentKind);
  if (k == "connection") {
    const bool handshake = r.Phase == "identity_handshake" && InOut(r.Direction);
    const bool step = (r.Phase == "network_start" && r.Direction == "none") ||
                      (r.Phase == "dial" && r.Direction == "outgoing") || handshake;
    if (!step) return false;
    // A dial or network start must have a final result; only the handshake may also be "pending"
    // or "rejected".
    const bool result =
        In(kTransferResults, r.Result) || ((r.Result == "pending" || r.Result == "rejected") && handshake);
    return result && IsReason(r.Reason);
  }
  // Staying on one path is not a transition: "derp" to "direct" passes, "direct" to "direct" does
  // not.
  if (k == "transition") return IsKnownPath(r.From) && IsKnownPath(r.To) && r.From != r.To;
  return false;
}

}  // namespace kivo::syncdiag

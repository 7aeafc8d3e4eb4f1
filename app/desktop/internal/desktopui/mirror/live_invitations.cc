/*
 * Picks the pending device that answers an open device task, and decides whether a code or a
 * ticket is due now. The decisions read plain values, while the feed keeps what earlier requests
 * left. Its describe() fills the input that inviteRequestDue judges, and the outcome comes back
 * through codeArrived or codeFailed, which set the next wait.
 */
#include "app/desktop/internal/desktopui/mirror/live_invitations.h"

namespace kivo::desktopui {

// The result points into `pending`, so it holds only while that vector is unchanged.
const pendingDevice* matchingInlinePending(const std::vector<pendingDevice>& pending, const deviceTaskView& task) {
  if (task.deviceTask != "invite" && task.deviceTask != "wait") return nullptr;
  if (task.joinDeviceID) {
    for (const auto& p : pending) {
      if (p.id == *task.joinDeviceID) return &p;
    }
    return nullptr;
  }
  for (const auto& p : pending) {
    if (task.taskKnownPending != nullptr) {
      auto known = task.taskKnownPending->find(p.id);
      if (known != task.taskKnownPending->end() && known->second == p.revision) continue;
    }
    if (!task.deviceTaskForID.empty() && p.id != task.deviceTaskForID) continue;
    // A device that came by code or has no paths fits whichever backend is chosen.
    bool onBackend = task.pairingBackend.empty() || p.byCode || p.paths.empty();
    for (const auto& path : p.paths) onBackend = onBackend || path.instanceID == task.pairingBackend;
    if (onBackend) return &p;
  }
  return nullptr;
}

inviteRequest inviteRequestDue(const inviteUpkeepInput& in) {
  if (in.page != "devices" || in.deviceTask != "invite" || in.matchingPending || in.pairingBackend.empty() || in.busy) {
    return inviteRequest::none;
  }
  if (in.inviteMode == "ticket") {
    return in.ticket.empty() && !in.ticketAttempted ? inviteRequest::ticket : inviteRequest::none;
  }
  if (in.nowMs < in.retryAtMs) return inviteRequest::none;
  const bool none = in.code.code.empty();
  // A code is expired at its exact expiry millisecond. codeAttempted blocks only the first code,
  // not renewals.
  if ((none && !in.codeAttempted) || (!none && in.nowMs >= in.code.expires_at_ms)) return inviteRequest::code;
  return inviteRequest::none;
}

void invitationFeed::restart() {
  codeAttempted_ = ticketAttempted_ = false;
  renewal_.Reset();
}

void invitationFeed::withdraw() {
  code_ = {};
  ticket_.clear();
}

void invitationFeed::codeArrived(const api::Code& code, runtime::TimePoint now) {
  code_ = code;
  ticket_.clear();
  ticketAttempted_ = false;
  if (code.expires_at_ms <= runtime::ToUnixMs(now)) {
    renewal_.Failed(now);
  } else {
    renewal_.Succeeded({});
  }
}

void invitationFeed::describe(inviteUpkeepInput& in) const {
  in.code = code_;
  in.codeAttempted = codeAttempted_;
  in.ticket = ticket_;
  in.ticketAttempted = ticketAttempted_;
  // With no wait running, retryAtMs keeps the caller's value, 0 by default.
  if (renewal_.At() != runtime::TimePoint{}) in.retryAtMs = runtime::ToUnixMs(renewal_.At());
}

}  // namespace kivo::desktopui

/*
 * Builds and tears down the road and answers the engine's questions about its state: leases,
 * received entries, the apply in progress. The methods ending in Locked run under the engine's
 * main mutex and take mu_ themselves for the road's own fields. Content is reference counted, so
 * code that drops an entry must hand its reference back through Unref. The free functions at the
 * end turn errors into the result and code words used by diagnostics and the failure log.
 */
#include "engine/road/road.h"

#include <algorithm>

#include "engine/events.h"
#include "engine/road/road_internal.h"

namespace kivo::engine::road {

Road::Road(RoadDeps deps) : deps_(std::move(deps)) {}

Road::~Road() {
  // Cleared before the teardown below, so a dispatch host that a backend still holds stops
  // reporting before the operations go away.
  alive_->store(false);
  // Normally closed by the engine already; a road torn down without it
  // still writes what it queued.
  audit_lane_->Close();
  // Whatever still holds content references gives them back.
  std::vector<ContentPtr> held;
  {
    base::MutexLock l(mu_);
    for (auto& r : received_) held.push_back(std::move(r->content));
    received_.clear();
    for (auto& [id, op] : ops_) {
      if (op->content) held.push_back(std::move(op->content));
    }
    ops_.clear();
  }
  for (auto& c : held) deps_.content->Unref(c);
}

std::unique_ptr<Road> NewRoadSlot(RoadDeps deps) { return std::make_unique<Road>(std::move(deps)); }

std::string NewInstanceID(const Engine& e) { return e.instance_id() + "-" + cryptoutil::RandHex(8); }

// An empty id succeeds with a null content, so callers must check the pointer as well as the
// error.
Result<ContentPtr> Road::LookupContent(std::string_view lease_id, bool retain) {
  if (lease_id.empty()) return ContentPtr{};
  if (auto c = deps_.content->FindLease(lease_id, retain)) return c;
  Engine* e = engine_.load();
  const std::string prefix = e != nullptr ? e->instance_id() + "-" : std::string();
  // NewLease builds ids as instance id, dash, random hex. For instance "a1", an unknown "a1-ff"
  // that the store does not report as gone is kNotFound, while "b2-ff" is kResourceExpired. With
  // no engine attached, every miss counts as expired.
  if (!prefix.empty() && lease_id.starts_with(prefix) && !deps_.content->Gone(lease_id)) {
    return Fail(NewErr(kNotFound, "no such lease"));
  }
  return Fail(NewErr(kResourceExpired, "the lease is no longer valid"));
}

std::string Road::NewLease(const ContentPtr& c) {
  Engine* e = engine_.load();
  std::string id = (e != nullptr ? e->instance_id() : std::string("road")) + "-" + cryptoutil::RandHex(8);
  deps_.content->AddLease(id, c);
  return id;
}

std::vector<ReceivedContent> Road::ReceivedLocked(int64_t now_ms) {
  base::MutexLock l(mu_);
  std::vector<ContentPtr> released;
  expireHeld(now_ms, released);
  for (auto& c : released) deps_.content->Unref(c);
  // Newest first: the clipboard loop applies the first entry not
  // superseded, so an older entry that stays listed (a failed or deferred
  // apply) must not hide what arrived after it.
  std::vector<ReceivedContent> out;
  for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
    const auto& r = *it;
    // An entry expires at the very millisecond of expires_at_ms, but one locked by an apply ticket
    // stays listed past it.
    if (!(r->rc.expires_at_ms > now_ms || r->locked)) continue;
    out.push_back(r->rc);
    out.back().auto_apply_superseded = autoApplySupersededHeld(*r);
  }
  return out;
}

// The comparison is strict: once send 7 of a peer was applied automatically, its send 5 is
// superseded but 7 and 8 are not. Entries without a peer or send number have no order and never
// count as superseded.
bool Road::autoApplySupersededHeld(const RecvEntry& r) const {
  if (r.rc.peer_id.empty() || r.rc.send_seq == 0) return false;
  auto it = last_auto_applied_seq_.find(r.rc.peer_id);
  return it != last_auto_applied_seq_.end() && it->second > r.rc.send_seq;
}

std::optional<ActiveApply> Road::ActiveApplyLocked() {
  base::MutexLock l(mu_);
  if (!ticket_) return std::nullopt;
  ActiveApply a;
  a.kind = ticket_->history.empty() ? "received" : "history";
  a.history_id = ticket_->history;
  a.receipt_id = ticket_->receipt;
  a.content_id = ticket_->content;
  return a;
}

// Clears the observation fields together; the apply ticket and the received entries stay.
void Road::ResetObservationLocked() {
  base::MutexLock l(mu_);
  epoch_.clear();
  seq_ = 0;
  baseline_.clear();
  baseline_copy_.clear();
  last_.reset();
}

// Unlike expiry, this also drops entries that an apply ticket has locked.
void Road::DropReceivedLocked() {
  std::vector<ContentPtr> held;
  {
    base::MutexLock l(mu_);
    for (auto& r : received_) held.push_back(std::move(r->content));
    received_.clear();
  }
  // The content store's lock comes after the engine's main mutex.
  for (auto& c : held) deps_.content->Unref(c);
}

void Road::StopTimersLocked() {}

// --- diagnostics ---------------------------------------------------------

std::pair<std::string, std::string> DiagnosticOutcome(const std::optional<Error>& err) {
  if (!err) return {"succeeded", ""};
  Error e = AsError(*err);
  if (e.code() == kCancelled) return {"cancelled", "cancelled"};
  return {"failed", e.code()};
}

// A coded error decides first; the runtime's cancel and deadline are checked only when no code is
// found. A kLimitExceeded error gives "rejected" with that code, an uncoded deadline gives
// "failed" with "timeout".
std::pair<std::string, std::string> ReceiveFailureOutcome(const Error& err) {
  if (const Error* coded = err.FindCoded()) {
    const std::string& c = coded->code();
    if (c == kCancelled) return {"cancelled", "cancelled"};
    if (c == kLimitExceeded || c == kResourceExhausted || c == kPermissionDenied) return {"rejected", c};
    return {"failed", c};
  }
  if (err.Is(runtime::kCanceled)) return {"cancelled", "cancelled"};
  if (err.Is(runtime::kDeadlineExceeded)) return {"failed", "timeout"};
  return {"failed", "unavailable"};
}

void LogPipelineFailure(const Hooks& hooks, std::string_view stage, std::string_view result, std::string_view backend,
                        std::string_view content_kind, std::string_view code) {
  if (!hooks.has_logger()) return;
  hooks.LogNamed(LogLevel::kWarn, kLogPipelineFailed,
                 {{"stage", std::string(stage)},
                  {"result", std::string(result)},
                  {"backend", std::string(backend)},
                  {"content_kind", std::string(content_kind)},
                  {"code", code.empty() ? std::string("internal") : std::string(code)}});
}

}  // namespace kivo::engine::road

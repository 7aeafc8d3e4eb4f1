/*
 * Lets the direct and relay routes of one transfer share a single table entry, and answers what
 * became of that transfer. Claim admits a route and hands back the entry's shared flags, lock and
 * release callback; the entry leaves the table once no route holds it and no discard is still
 * being recorded. Answer and Discard find the entry under mu_, let go, and then take the entry's
 * own lock, so both must look the table up again afterwards. Once the entry is gone, the stored
 * marks decide.
 */
#include "engine/peer/hedge_claims.h"

namespace kivo::engine::peer {

namespace {
std::string CommitView(std::string_view view) { return "hedge:" + std::string(view); }
std::string DiscardView(std::string_view view) { return "hedge-discard:" + std::string(view); }
}  // namespace

int64_t HedgeClaims::nowMs() const {
  runtime::Clock& c = d_.clock != nullptr ? *d_.clock : runtime::SystemClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.Now().time_since_epoch()).count();
}

// An error stays distinct from "no mark": Claim refuses on it, while answerLocked moves on to its
// next source.
Result<bool> HedgeClaims::recent(const Key& k, const std::string& view) {
  if (d_.history == nullptr) return Fail(NewErr(kUnavailable, "no history store"));
  return d_.history->HasDedup(store::DedupKey{k.first, k.second, view}, nowMs(), d_.ttl_ms);
}

road::PeerPort::HedgeClaim HedgeClaims::Claim(std::string_view source, std::string_view transfer,
                                              std::string_view view, uint32_t route) {
  road::PeerPort::HedgeClaim out;
  const Key k{std::string(source), std::string(transfer)};
  base::MutexLock l(mu_);
  auto it = claims_.find(k);
  if (it == claims_.end()) {
    // The limit and the store matter only for a new entry; a transfer already in the table skips
    // this block and can still take its second route.
    if (claims_.size() >= kMaxHedgeClaims || d_.history == nullptr) return out;
    auto other = d_.history->HasOtherDedupView(store::DedupKey{k.first, k.second, CommitView(view)},
                                               DiscardView(view), nowMs(), d_.ttl_ms);
    if (!other) return out;
    if (*other) {
      out.result = road::ReceiveResult::kViewConflict;
      return out;
    }
    auto committed = recent(k, CommitView(view));
    auto discard = recent(k, DiscardView(view));
    if (!committed || !discard) return out;
    // A discard mark refuses the copy, but a commit mark does not: the new entry just starts with
    // its committed flag set.
    if (*discard) {
      out.result = road::ReceiveResult::kDiscarded;
      return out;
    }
    auto e = std::make_shared<Entry>();
    e->view = std::string(view);
    std::tie(e->ctx, e->cancel) = runtime::Context::WithCancel(runtime::Context::Background());
    e->audit_gen = d_.audit_gen ? d_.audit_gen() : 0;
    e->committed->store(*committed);
    it = claims_.emplace(k, std::move(e)).first;
  }
  const std::shared_ptr<Entry> e = it->second;
  if (e->view != view) {
    out.result = road::ReceiveResult::kViewConflict;
    return out;
  }
  if (e->discarded->load()) {
    out.result = road::ReceiveResult::kDiscarded;
    return out;
  }
  // Routes are bits: with direct (1) held, relay (2) is admitted and routes becomes 3; a second
  // direct claim finds its bit set.
  if ((e->routes & route) != 0) {
    out.result = road::ReceiveResult::kInFlight;
    return out;
  }
  e->routes |= route;
  out.result = road::ReceiveResult::kAdmitted;
  out.audit_gen = e->audit_gen;
  out.discarded = e->discarded;
  out.committed = e->committed;
  out.claim = e->claim;
  out.ctx = e->ctx;
  out.mark_committed = [c = e->committed] { c->store(true); };
  // Makes release count once per claim. A route may let go and claim the same entry again while
  // the other route holds it, and a repeated old release would then drop the new hold.
  auto once = std::make_shared<std::atomic<bool>>(false);
  out.release = [weak = weak_from_this(), k, e, route, once] {
    if (once->exchange(true)) return;
    if (auto self = weak.lock()) self->release(k, e, route);
  };
  return out;
}

void HedgeClaims::release(const Key& k, const std::shared_ptr<Entry>& e, uint32_t route) {
  base::MutexLock l(mu_);
  e->routes &= ~route;
  // An entry whose discard is not yet recorded stays, and discardClaim erases it later. Erased
  // now, a late copy could find neither the entry nor the mark and be admitted.
  if (e->routes != 0 || (e->discarded->load() && !e->discard_recorded)) return;
  auto it = claims_.find(k);
  if (it != claims_.end() && it->second == e) claims_.erase(it);
  if (e->cancel) e->cancel();
}

std::string HedgeClaims::Answer(std::string_view source, std::string_view transfer, std::string_view view) {
  const Key k{std::string(source), std::string(transfer)};
  std::shared_ptr<Entry> first;
  {
    base::MutexLock l(mu_);
    if (auto it = claims_.find(k); it != claims_.end()) first = it->second;
  }
  if (!first) return answerLocked(k, view, nullptr);
  if (first->view != view) return "unknown";
  // A commit or discard in progress: no waiting for it.
  base::Mutex& claim = *first->claim;
  if (!claim.TryLock()) return "pending";
  std::string a = answerLocked(k, view, first);
  claim.Unlock();
  return a;
}

std::string HedgeClaims::answerLocked(const Key& k, std::string_view view, const std::shared_ptr<Entry>& first) {
  base::MutexLock l(mu_);
  std::shared_ptr<Entry> now;
  if (auto it = claims_.find(k); it != claims_.end()) now = it->second;
  // The entry appeared or was replaced after the caller's lookup, so its lock is not held and its
  // outcome may be changing.
  if (now && now != first) return "pending";
  if (now && now->discarded->load()) return "discarded";
  if (auto c = recent(k, CommitView(view)); c && *c) return "committed";
  if (auto d = recent(k, DiscardView(view)); d && *d) return "discarded";
  return now ? "pending" : "unknown";
}

void HedgeClaims::Discard(std::string_view source, std::string_view transfer, std::string_view backend) {
  const Key k{std::string(source), std::string(transfer)};
  std::shared_ptr<Entry> e;
  {
    base::MutexLock l(mu_);
    if (auto it = claims_.find(k); it != claims_.end()) e = it->second;
  }
  if (e) discardClaim(k, e, backend);
}

void HedgeClaims::discardClaim(const Key& k, const std::shared_ptr<Entry>& e, std::string_view backend) {
  {
    // The flag and the cancel come before the wait for the claim's lock, so new routes are refused
    // and running receives stop meanwhile.
    base::MutexLock l(mu_);
    if (e->committed->load() || e->discard_recorded) return;
    e->discarded->store(true);
    if (e->cancel) e->cancel();
  }
  base::MutexLock claim(*e->claim);
  auto committed = recent(k, CommitView(e->view));
  // A delivery may have committed while this waited for the lock, so the store is asked again. On
  // a store error neither mark nor notice goes out, yet the entry still becomes removable below.
  if (committed && !*committed) {
    store::Dedup mark;
    mark.Key = store::DedupKey{k.first, k.second, DiscardView(e->view)};
    mark.NowMs = nowMs();
    mark.TTLMs = d_.ttl_ms;
    mark.Max = d_.max_entries;
    if (auto st = d_.history->PutDedup(mark); !st && d_.mark_failed) d_.mark_failed(backend);
    if (d_.notice) d_.notice(backend, k.first, k.second, e->view, "discarded");
  }
  base::MutexLock l(mu_);
  e->discard_recorded = true;
  auto it = claims_.find(k);
  if (e->routes == 0 && it != claims_.end() && it->second == e) claims_.erase(it);
}

size_t HedgeClaims::Claims() const {
  base::MutexLock l(mu_);
  return claims_.size();
}

}  // namespace kivo::engine::peer

// The receiving side of hedged clips: one small clip may arrive twice, over
// the peer session and through the relay, and exactly one copy may be
// committed. Each hedged transfer (sender, clip id) gets one claim that each
// route takes once; the road's delivery decides between the routes under
// the claim's lock. Committed and discarded hedges are remembered as
// de-duplication marks ("hedge:<view>", "hedge-discard:<view>") so late
// copies and the sender's queries get the right answer after the claim is
// gone, and a discard is told to the sender.
//
// Results of Claim: admitted, refused (64 claims, or a store error), in
// flight (this route already holds it), discarded, view conflict (another
// view was recorded for the transfer).
//
// Thread-safety: every method may be called from any thread with no engine
// or road lock held. A claim's own lock is taken before the table's, never
// the other way round; Result never waits for a claim's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/road/peer_port.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/store/history.h"

namespace kivo::engine::peer {

inline constexpr size_t kMaxHedgeClaims = 64;
inline constexpr uint32_t kHedgeRouteDirect = 1;
inline constexpr uint32_t kHedgeRouteRelay = 2;

class HedgeClaims : public std::enable_shared_from_this<HedgeClaims> {
 public:
  struct Deps {
    store::History* history = nullptr;
    runtime::Clock* clock = nullptr;
    int64_t ttl_ms = 0;       // the engine's de-duplication lifetime
    int max_entries = 0;      // the engine's de-duplication record limit
    std::function<int64_t()> audit_gen;  // null: 0 (no audit trail)
    // Tells the sending device `peer` of `backend` the hedge's state
    // ("discarded"); null: nothing is told.
    std::function<void(std::string_view backend, std::string_view peer, std::string_view transfer,
                       std::string_view view, std::string_view state)>
        notice;
    // The discard mark could not be written (the discard goes on).
    std::function<void(std::string_view backend)> mark_failed;
  };
  static std::shared_ptr<HedgeClaims> New(Deps d) { return std::shared_ptr<HedgeClaims>(new HedgeClaims(std::move(d))); }

  road::PeerPort::HedgeClaim Claim(std::string_view source, std::string_view transfer, std::string_view view,
                                   uint32_t route) EXCLUDES(mu_);
  // The answer to a sender's query: "committed", "discarded", "pending" or
  // "unknown".
  std::string Answer(std::string_view source, std::string_view transfer, std::string_view view) EXCLUDES(mu_);
  // Discards the hedge of (source, transfer) when one is claimed.
  void Discard(std::string_view source, std::string_view transfer, std::string_view backend) EXCLUDES(mu_);
  size_t Claims() const EXCLUDES(mu_);

 private:
  explicit HedgeClaims(Deps d) : d_(std::move(d)) {}
  using Key = std::pair<std::string, std::string>;
  struct Entry {
    std::string view;
    uint32_t routes = 0;
    bool discard_recorded = false;
    std::shared_ptr<base::Mutex> claim = std::make_shared<base::Mutex>();
    std::shared_ptr<std::atomic<bool>> discarded = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> committed = std::make_shared<std::atomic<bool>>(false);
    runtime::Context ctx = runtime::Context::Background();
    runtime::CancelFunc cancel;
    int64_t audit_gen = 0;
  };
  void discardClaim(const Key& k, const std::shared_ptr<Entry>& e, std::string_view backend) EXCLUDES(mu_);
  void release(const Key& k, const std::shared_ptr<Entry>& e, uint32_t route) EXCLUDES(mu_);
  // The answer with `first` (the claim seen before, may be null) locked.
  std::string answerLocked(const Key& k, std::string_view view, const std::shared_ptr<Entry>& first) EXCLUDES(mu_);
  Result<bool> recent(const Key& k, const std::string& view);
  int64_t nowMs() const;

  const Deps d_;
  mutable base::Mutex mu_;
  std::map<Key, std::shared_ptr<Entry>> claims_ GUARDED_BY(mu_);
};

}  // namespace kivo::engine::peer

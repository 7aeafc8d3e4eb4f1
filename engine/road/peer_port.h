// What the road asks of the transports beside it (engine/peer and
// engine/relay, joined in engine/components): the peer sync backend (hedged receives, where one transfer arrives over a
// direct route and the relay at once, and LAN Direct transfers) and the
// relay transport (the commit record of a receive assembled from the relay
// mailbox).
//
// PeerPort's own methods are its least form: no hedge receive can be
// claimed (so none can be discarded) and no backend has a LAN coordinator,
// so a hedged receive is refused and a LAN Direct hand-off fails
// "unsupported". The road uses this form when RoadDeps::peers is null. The
// road's side of a claimed hedge (its routes' finish under the claim lock,
// giving up a route or the whole hedge) is the road's own (receive.cc).
//
// Thread-safety: implementations accept calls from any thread with no
// engine or road lock held and never call back into the road.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/road/content.h"
#include "engine/road/receive.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"

namespace kivo::engine::road {

class BackendHost;

class PeerPort {
 public:
  virtual ~PeerPort() = default;

  // The claim of one route of a hedged receive.
  struct HedgeClaim {
    // kAdmitted (with the fields below), kRefused, kInFlight (route already
    // claimed), kDiscarded or kViewConflict.
    ReceiveResult result = ReceiveResult::kRefused;
    int64_t audit_gen = 0;
    std::function<void()> release;                // drops the route claim
    std::shared_ptr<std::atomic<bool>> discarded;  // the hedge receive was discarded
    std::function<void()> mark_committed;
    // Serialises the deliveries of the hedge's routes: the one that takes
    // it second finds what the first one recorded.
    std::shared_ptr<base::Mutex> claim;
    std::shared_ptr<std::atomic<bool>> committed;  // the hedge receive was committed
    std::optional<runtime::Context> ctx;           // shared by the routes, cancelled on discard
  };
  // Finds or makes the hedge receive of (source, transfer) and claims
  // `route` on it. Least form: refused.
  virtual HedgeClaim ClaimHedge(std::string_view source, std::string_view transfer, std::string_view view,
                                uint32_t route) {
    (void)source, (void)transfer, (void)view, (void)route;
    return {};
  }

  // Gives up the hedge receive of (source, transfer) as a whole, as
  // received by `backend_id`: marks it discarded, records its discard and
  // tells the sender. Least form: no hedge receive exists to discard.
  virtual void DiscardHedgeClaim(std::string_view source, std::string_view transfer, std::string_view backend_id) {
    (void)source, (void)transfer, (void)backend_id;
  }

  // Whether the peer-session backend `backend_id` has a LAN coordinator.
  // Least form: none has.
  virtual bool HasLANCoordinator(std::string_view backend_id) {
    (void)backend_id;
    return false;
  }
  // Plans and submits a LAN Direct transfer of `c` to `devices` on
  // `backend_id`; the coordinator registers one device target per device
  // on `host` and reports the route "lan_direct". Least form: "unsupported".
  virtual Status SubmitLAN(const runtime::Context& ctx, std::string_view backend_id,
                           const std::shared_ptr<BackendHost>& host, const ContentPtr& c,
                           const std::vector<std::string>& devices) {
    (void)ctx, (void)backend_id, (void)host, (void)c, (void)devices;
    return Fail(NewErr(kUnsupported, "no LAN Direct backend is available"));
  }
};

}  // namespace kivo::engine::road

#include "engine/road/route_plan.h"

namespace kivo::engine::road {

std::string_view RouteName(Route r) {
  switch (r) {
    case Route::kNone: return "none";
    case Route::kLANDirect: return "lan_direct";
    case Route::kSyncBackends: return "sync_backends";
    case Route::kSession: return "session";
    case Route::kHedge: return "hedge";
    case Route::kDirectFirst: return "direct_first";
    case Route::kStream: return "stream";
    case Route::kRelay: return "relay";
    case Route::kAwaitSession: return "await_session";
    case Route::kUnreachable: return "unreachable";
  }
  return "none";
}

std::vector<Route> RoutePlan::Order() const {
  std::vector<Route> out{route};
  out.insert(out.end(), fallbacks.begin(), fallbacks.end());
  return out;
}

namespace {

RoutePlan Of(std::vector<Route> order) {
  RoutePlan p;
  p.route = order.front();
  p.fallbacks.assign(order.begin() + 1, order.end());
  return p;
}

// The ways over a session that carries the send, best first. The hedge
// needs the hedge channel and the relay for its copy; the direct-first send
// needs the relay for its continuation and declines what it cannot take
// (original images, one small part, ...), so the plain stream is always
// last.
void SessionRoutes(const RouteInput& in, std::vector<Route>& out) {
  if (in.small_part && in.hedge_channel && in.relay_fallback) out.push_back(Route::kHedge);
  if (in.relay_fallback) out.push_back(Route::kDirectFirst);
  out.push_back(Route::kStream);
}

}  // namespace

RoutePlan PlanRoute(const RouteInput& in) {
  switch (in.session) {
    case PeerSession::kUnknown:
      // An explicit send to chosen devices of content that cannot cross
      // networks has one way left, the local network; nothing falls back
      // from it, since every other way crosses networks.
      if (in.explicit_send && in.names_devices && in.lan_direct && !in.cross_network) return Of({Route::kLANDirect});
      return Of({Route::kSyncBackends});
    case PeerSession::kNone:
      if (in.relay_planned) return Of({Route::kRelay});
      // A device the user named is told it was not reached rather than
      // left out as if there had been nothing to send.
      if (in.named_unreached) return Of({Route::kUnreachable});
      return Of({Route::kNone});
    case PeerSession::kLive:
      return Of({Route::kSession});
    case PeerSession::kCarries: {
      std::vector<Route> order;
      SessionRoutes(in, order);
      return Of(std::move(order));
    }
    case PeerSession::kCannotCarry: {
      // The relay does not wait for the peer; a replacement session is
      // waited for only when the relay cannot reach it.
      std::vector<Route> order;
      if (in.relay_fallback) order.push_back(Route::kRelay);
      order.push_back(Route::kAwaitSession);
      SessionRoutes(in, order);
      return Of(std::move(order));
    }
  }
  return Of({Route::kNone});
}

}  // namespace kivo::engine::road

// The route of a send: which way one item goes to one device, and what is
// tried when that way declines. PlanRoute decides; its owners act:
//
// - Road::dispatchProcessed (dispatch.cc), knowing the item and the
//   settings: LAN Direct for the named devices, or the sync backends;
// - PeerProcBackend::Submit (engine/peer/send_queue.cc), knowing which
//   devices have a live session and which the relay fallback planned: a
//   send job on the session, a relay job, a failed target or none;
// - the peer's send job (engine/peer/send_job.cc), knowing whether the
//   session still carries sends: the hedged send, the direct-first send,
//   the plain stream, with the relay and a replacement session before them
//   when the session cannot carry the send.
//
// A route in the plan is an attempt: it may decline on checks of its own
// that need the world (the hedge's authorisation and relay plan, the
// direct-first send's eligibility, a relay plan for the peer, a session
// that does not come back), and the owner then tries the next one. The
// decision itself reads nothing but its input, so a table test pins it.
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>
#include <vector>

namespace kivo::engine::road {

enum class Route {
  kNone,          // no target for this device on this backend
  kLANDirect,     // the whole send over LAN Direct to the named devices
  kSyncBackends,  // offered to each selected sync backend under its policy
  kSession,       // a send job on the peer's live session
  kHedge,         // one small part: the direct copy at once, a relay copy on a stall
  kDirectFirst,   // sealed once, chunks over the session, the rest through the relay
  kStream,        // the plug-in's streamed send over the session (up to three attempts)
  kRelay,         // the whole send through the peer's relay mailbox
  kAwaitSession,  // a replacement session on the same binding (5 s), then its routes
  kUnreachable,   // a failed target: nothing reaches the device the user named
};

std::string_view RouteName(Route r);

// How far a peer's session is known.
enum class PeerSession {
  kUnknown,      // no device looked at yet (dispatch)
  kNone,         // the backend holds no live session of the device
  kLive,         // a live session, not yet checked (submission)
  kCarries,      // the send check passed, or found another live session
  kCannotCarry,  // the send check found the session lost or its probe timed out
};

struct RouteInput {
  // The item.
  bool explicit_send = false;  // the user's own send: not a restore, not an action
  bool names_devices = false;  // the send names its devices
  // The content can cross networks: no directory whose preparation failed,
  // at most 4096 parts, its files within the cross-network limit.
  bool cross_network = true;
  bool small_part = false;  // one text up to 4 KiB or one PNG up to 32 KiB
  // The device.
  PeerSession session = PeerSession::kUnknown;
  bool relay_planned = false;  // the relay fallback planned the device (no session)
  // The send names the device, it is this backend's own and trusted, and it
  // is not connected: nothing else will reach it.
  bool named_unreached = false;
  // The backend's capabilities.
  bool relay_fallback = false;  // the backend has the relay fallback
  bool hedge_channel = false;   // its plug-in offers the hedge channel
  // The settings.
  bool lan_direct = false;  // LAN Direct is enabled
};

struct RoutePlan {
  Route route = Route::kNone;
  std::vector<Route> fallbacks;  // in order, each tried when the one before declines

  // The route, then its fallbacks.
  std::vector<Route> Order() const;
  bool operator==(const RoutePlan&) const = default;
};

RoutePlan PlanRoute(const RouteInput& in);

}  // namespace kivo::engine::road

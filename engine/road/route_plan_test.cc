/*
 * Pins the decision table of PlanRoute. Each case starts from one shared input, changes the fields
 * it is about, and compares the plan, printed as route names in the order they are tried, with an
 * expected string. A wrong order therefore fails just as a wrong route does. No engine, session or
 * relay has to be built, since the plan depends on the input struct alone.
 */
#include "engine/road/route_plan.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::engine::road {
namespace {

// Goes through Order, so the first name is the chosen route and the rest are its fallbacks. A
// relay route with one await_session fallback prints "relay > await_session"; a plan without
// fallbacks prints one name and no separator.
std::string Names(const RoutePlan& p) {
  std::string out;
  for (Route r : p.Order()) {
    if (!out.empty()) out += " > ";
    out += RouteName(r);
  }
  return out;
}

// An explicit send naming its devices, with LAN Direct on, of content that
// can cross networks; every case changes what it says.
RouteInput Item() {
  // Fields not set here keep their RouteInput defaults: the session is kUnknown and the relay and
  // hedge flags are false. An unchanged Item() thus lands in the dispatch branch of PlanRoute.
  RouteInput in;
  in.explicit_send = true;
  in.names_devices = true;
  in.lan_direct = true;
  return in;
}

TEST(PlanRouteTest, DecidesTheRouteAndItsFallbacks) {
  struct Case {
    const char* name;
    RouteInput in;
    std::string want;
  };
  // Applies the change to a fresh Item(), so no case sees what another one changed.
  auto with = [](auto change) {
    RouteInput in = Item();
    change(in);
    return in;
  };
  const Case cases[] = {
      // Dispatch: the item and the settings.
      {"content that crosses networks goes to the sync backends", Item(), "sync_backends"},
      {"content that cannot cross networks goes over LAN Direct, with nothing after it",
       with([](RouteInput& in) { in.cross_network = false; }), "lan_direct"},
      {"without LAN Direct it is left to the backends (their limits fail it)",
       with([](RouteInput& in) { in.cross_network = false, in.lan_direct = false; }), "sync_backends"},
      {"an automatic send never goes over LAN Direct",
       with([](RouteInput& in) { in.cross_network = false, in.explicit_send = false; }), "sync_backends"},
      {"nor a send to every device",
       with([](RouteInput& in) { in.cross_network = false, in.names_devices = false; }), "sync_backends"},
      // Submission: the device's session and the relay's plans.
      {"a live session takes a send job", with([](RouteInput& in) { in.session = PeerSession::kLive; }), "session"},
      {"a device without a session that the relay planned goes through the relay",
       with([](RouteInput& in) { in.session = PeerSession::kNone, in.relay_planned = true; }), "relay"},
      {"the relay's plan wins over an unreached name",
       with([](RouteInput& in) { in.session = PeerSession::kNone, in.relay_planned = in.named_unreached = true; }),
       "relay"},
      {"a named device nothing reaches gets a failed target",
       with([](RouteInput& in) { in.session = PeerSession::kNone, in.named_unreached = true; }), "unreachable"},
      {"any other device without a session gets no target",
       with([](RouteInput& in) { in.session = PeerSession::kNone; }), "none"},
      // The send job: a session that carries the send.
      {"without the relay the stream alone",
       with([](RouteInput& in) { in.session = PeerSession::kCarries, in.small_part = in.hedge_channel = true; }),
       "stream"},
      {"with the relay the direct-first send, then the stream",
       with([](RouteInput& in) { in.session = PeerSession::kCarries, in.relay_fallback = true; }),
       "direct_first > stream"},
      {"one small part with the hedge channel is hedged first",
       with([](RouteInput& in) {
         // The hedge needs all three flags; the two cases after this one each clear one of them
         // and lose it.
         in.session = PeerSession::kCarries, in.relay_fallback = in.small_part = in.hedge_channel = true;
       }),
       "hedge > direct_first > stream"},
      {"no hedge without the hedge channel",
       with([](RouteInput& in) { in.session = PeerSession::kCarries, in.relay_fallback = in.small_part = true; }),
       "direct_first > stream"},
      {"no hedge of larger content",
       with([](RouteInput& in) { in.session = PeerSession::kCarries, in.relay_fallback = in.hedge_channel = true; }),
       "direct_first > stream"},
      // The send job: a session that cannot carry the send.
      {"the relay first, then a replacement session and its routes",
       with([](RouteInput& in) { in.session = PeerSession::kCannotCarry, in.relay_fallback = true; }),
       "relay > await_session > direct_first > stream"},
      {"without the relay a replacement session only",
       with([](RouteInput& in) { in.session = PeerSession::kCannotCarry; }), "await_session > stream"},
      {"a small part still hedged over the replacement",
       with([](RouteInput& in) {
         // PlanRoute adds relay for relay_fallback, then await_session unconditionally, then what
         // SessionRoutes gives for a carrying session, which makes five names.
         in.session = PeerSession::kCannotCarry, in.relay_fallback = in.small_part = in.hedge_channel = true;
       }),
       "relay > await_session > hedge > direct_first > stream"},
  };
  for (const auto& c : cases) {
    // Puts the case's name into a failure message; EXPECT_EQ then lets the remaining cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(PlanRoute(c.in)), c.want);
  }
}

}  // namespace
}  // namespace kivo::engine::road

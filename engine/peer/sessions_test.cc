/*
 * Exercises the peer check and the life of sessions through a Fixture, with a RemoteSide playing
 * the other device. Prove takes a connection up to the point where it can be checked, Handshake
 * goes on through the check, and Event reports connection states. The registry tests get a
 * connection and token from Allow and feed them to Event, then look at the session, the store and
 * the list of announced devices. Clock and generations are moved by hand, so expiry and restarts
 * need no waiting. Each test builds its own Fixture, so no table entries carry over.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <barrier>
#include <thread>

#include "engine/peer/peer_testutil_test.h"

namespace kivo::engine::peer {
namespace {

using namespace testing;

std::string Conn(int n) { return "conn-" + std::to_string(n); }

TEST(PeerCheckTest, CheckNeedsAProvedHandshakeAndConsumesIt) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  RemoteSide remote(20);
  f.host.AddPeer(remote.key, Fixture::kInstance, true);
  auto h = f.B()->IdentityHello(f.HelloReq(Conn(1)));
  ASSERT_TRUE(h);
  // Checked too early, the handshake is refused but kept, which is why the proof on the same
  // connection still succeeds next.
  EXPECT_EQ(CodeOf(f.B()->CheckPeer(Bg(), f.CheckReq(Conn(1), remote, h->hello))), "invalid_state");
  ASSERT_TRUE(f.B()->IdentityProve(rpc::IdentityProve{Conn(1), remote.HelloText()}));
  auto d = f.B()->CheckPeer(Bg(), f.CheckReq(Conn(1), remote, h->hello));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->decision, "allow");
  EXPECT_EQ(d->peer_id, remote.key.DeviceID());
  ASSERT_TRUE(d->session_token);
  // 32 random bytes written as hex make 64 characters.
  EXPECT_TRUE(encoding::IsLowerHex(*d->session_token, 64));
  EXPECT_TRUE(d->Validate());
  // The first check used the handshake up, so the same request now finds nothing, although it was
  // valid a moment ago.
  EXPECT_EQ(CodeOf(f.B()->CheckPeer(Bg(), f.CheckReq(Conn(1), remote, h->hello))), "not_found");
  // A hello on a connection that holds a session.
  EXPECT_EQ(CodeOf(f.B()->IdentityHello(f.HelloReq(Conn(1)))), "conflict");
}

// Every case completes a valid handshake and then alters the request's direction or attempt, so
// the refusal can come only from the binding check.
TEST(PeerCheckTest, BindingMismatches) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  RemoteSide remote(21);
  f.host.AddPeer(remote.key, Fixture::kInstance, true);
  struct Case {
    std::string name;
    bool with_attempt;
    std::string check_dir;
    // Gets the real attempt id so that a case can build one that surely differs: 64 times 'b', or
    // 'c' if the real one begins with 'b'.
    std::function<std::optional<std::string>(const std::string& attempt)> check_attempt;
  } cases[] = {
      {"direction differs", false, "outgoing", [](const std::string&) { return std::nullopt; }},
      {"attempt named but none claimed", false, "incoming",
       [](const std::string&) { return std::optional<std::string>(std::string(64, 'a')); }},
      {"claimed attempt missing", true, "outgoing", [](const std::string&) { return std::nullopt; }},
      {"another attempt", true, "outgoing",
       [](const std::string& a) { return std::optional<std::string>(std::string(64, a[0] == 'b' ? 'c' : 'b')); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conn = Conn(n++);
    std::string attempt;
    std::string dir = "incoming";
    if (c.with_attempt) {
      attempt = *f.B()->NewAttempt("addr", "", {});
      dir = "outgoing";
    }
    auto ours = f.Prove(conn, remote, dir, c.with_attempt ? std::optional(attempt) : std::nullopt);
    ASSERT_TRUE(ours) << ours.error().Text();
    auto req = f.CheckReq(conn, remote, *ours, dir);
    // Both fields are overwritten after CheckReq has built a matching request; the proof itself
    // stays valid.
    req.direction = c.check_dir;
    req.attempt_id = c.check_attempt(attempt);
    EXPECT_EQ(CodeOf(f.B()->CheckPeer(Bg(), req)), "binding_mismatch");
    // A mismatch consumes the handshake too, so a caller cannot try other directions or attempts
    // on it.
    EXPECT_EQ(f.B()->TableCounts().handshakes, 0u);
  }
}

TEST(PeerCheckTest, PairProofs) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  const std::vector<uint8_t> secret(32, 0x33);
  {
    base::MutexLock l(f.host.mu);
    f.host.pair_secret = secret;
  }
  // The dialled side may not send one.
  RemoteSide remote(22);
  // The proof below is made with the right secret over the right transcript, so it is the
  // direction alone that gets it refused.
  auto a = *f.B()->NewAttempt("addr", "", {});
  auto ours = f.Prove(Conn(1), remote, "outgoing", a);
  ASSERT_TRUE(ours);
  auto req = f.CheckReq(Conn(1), remote, *ours, "outgoing", a);
  auto mine = encoding::Base64UrlDecode(*ours);
  // The transcript takes the dialling side's hello first: ours, then the remote's here, and the
  // other way round for the incoming handshakes below. Swapped, even the right secret would give a
  // proof that does not match.
  auto tr_out = identity::Transcript(1, Binding(), *mine, remote.enc);
  req.peer_pair_proof = encoding::Base64UrlEncode(identity::PairProof(secret, *tr_out));
  EXPECT_EQ(CodeOf(f.B()->CheckPeer(Bg(), req)), "bad_pair_proof");
  // A wrong secret on an incoming handshake.
  RemoteSide joiner(23);
  ours = f.Prove(Conn(2), joiner);
  ASSERT_TRUE(ours);
  req = f.CheckReq(Conn(2), joiner, *ours);
  mine = encoding::Base64UrlDecode(*ours);
  auto tr_in = identity::Transcript(1, Binding(), joiner.enc, *mine);
  // Same length as the real secret but other bytes, so the length test is passed and the proof
  // itself has to fail.
  req.peer_pair_proof = encoding::Base64UrlEncode(identity::PairProof(std::vector<uint8_t>(32, 1), *tr_in));
  EXPECT_EQ(CodeOf(f.B()->CheckPeer(Bg(), req)), "bad_pair_proof");
  // The right one records the device through the ticket; it still waits
  // for approval.
  RemoteSide joiner2(24);
  ours = f.Prove(Conn(3), joiner2);
  ASSERT_TRUE(ours);
  req = f.CheckReq(Conn(3), joiner2, *ours);
  mine = encoding::Base64UrlDecode(*ours);
  auto tr3 = identity::Transcript(1, Binding(), joiner2.enc, *mine);
  req.peer_pair_proof = encoding::Base64UrlEncode(identity::PairProof(secret, *tr3));
  auto d = f.B()->CheckPeer(Bg(), req);
  ASSERT_TRUE(d) << d.error().Text();
  // A correct pair proof shows how the device came in; it does not make it trusted, so there is no
  // token yet.
  EXPECT_EQ(d->decision, "pending");
  EXPECT_FALSE(d->session_token);
  // The binding remembers that the device came through a ticket.
  EXPECT_TRUE(f.host.db->devices().InstanceBinding(joiner2.key.DeviceID(), Fixture::kInstance)->Ticket);
}

TEST(PeerCheckTest, PendingThenAllowedAfterApprovalAndRejectWhenTooManyWait) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  RemoteSide newcomer(25);
  auto d = f.Handshake(Conn(1), newcomer);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->decision.decision, "pending");
  EXPECT_FALSE(d->decision.session_token);
  auto& r = f.host.db->devices();
  const std::string id = newcomer.key.DeviceID();
  // Both steps are needed for "allow": trusting the device alone would leave its binding
  // unauthorised and the next answer pending.
  ASSERT_TRUE(r.TrustDevice(id, r.Device(id)->Revision));
  auto b = r.InstanceBinding(id, Fixture::kInstance);
  ASSERT_TRUE(r.AuthorizeBinding(b->ID, b->Revision));
  RemoteSide again(25);  // a new connection, a new nonce
  d = f.Handshake(Conn(2), again);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->decision.decision, "allow");
  // 64 devices waiting: the next new one is rejected.
  for (int i = 0; i < 63; ++i) {
    auto k = KeyOf(300 + i);
    ASSERT_TRUE(r.AddDevice(k.DeviceID(), k.Public(), ""));
  }
  auto more = KeyOf(400);
  ASSERT_TRUE(r.AddDevice(more.DeviceID(), more.Public(), ""));
  RemoteSide late(26);
  d = f.Handshake(Conn(3), late);
  // The call itself succeeds; the refusal is carried in the decision, with revision 0.
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->decision.decision, "reject");
  EXPECT_EQ(d->decision.trust_revision.v, 0u);
}

TEST(PeerCheckTest, ARevokedDeviceThatComesBackAsksForARefresh) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  RemoteSide remote(27);
  auto& r = f.host.db->devices();
  const std::string id = f.host.AddPeer(remote.key, Fixture::kInstance, true);
  ASSERT_TRUE(r.RevokeDevice(id, r.Device(id)->Revision));
  f.slot.PushState();
  // Before the handshake the pushed state lists the device as rejected; this is the entry that the
  // refresh has to remove.
  ASSERT_EQ(f.plug->States().back().rejected->size(), 1u);
  auto d = f.Handshake(Conn(1), remote);
  ASSERT_TRUE(d);
  // Coming back puts a revoked device in the waiting list, not back among the trusted ones.
  EXPECT_EQ(d->decision.decision, "pending");
  // The refresh asked for by the check does not have to be finished when the check returns, so the
  // test waits before it reads the last state.
  f.slot.WaitRefreshIdle();
  EXPECT_TRUE(f.plug->States().back().rejected->empty());
}

// The address a peer is recorded under. On a connection this side dialled
// it is the dialled one, kept only when it names the node that answered;
// on an accepted connection it is the address the proved peer announced
// for itself, kept when it is a well-formed overlay address, so the side
// that was dialled can dial back after either side restarts.
TEST(PeerCheckTest, TheRecordedAddressIsTheDialledNodeOrTheAcceptedPeersOwn) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  // Node keys of 32 bytes, the length verifiedAddress insists on; the two differ so that a case
  // can name the wrong node.
  const std::vector<uint8_t> node(32, 0x11), other(32, 0x22);
  struct Case {
    std::string name;
    std::string dir;
    std::string address;
    std::optional<std::vector<uint8_t>> arrived;
    std::string want_endpoint;
  } cases[] = {
      {"dialled: names the arriving node", "outgoing", NodeAddress(node), node, NodeAddress(node)},
      {"dialled: names another node", "outgoing", NodeAddress(other), node, "old"},
      {"dialled: no arriving node known", "outgoing", NodeAddress(node), std::nullopt, "old"},
      {"dialled: not an address", "outgoing", "garbage", node, "old"},
      {"accepted: its own address", "incoming", NodeAddress(node), std::nullopt, NodeAddress(node)},
      {"accepted: not an address", "incoming", "garbage", std::nullopt, "old"},
      {"accepted: none announced", "incoming", "", std::nullopt, "old"},
  };
  // n is both the key number and the connection number, so every case gets a device of its own
  // whose endpoint starts as "old". Reading "old" afterwards means that the announced address was
  // not taken.
  int n = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteSide remote(n);
    const std::string id = f.host.AddPeer(remote.key, Fixture::kInstance, true, "old");
    auto ours = f.Prove(Conn(n), remote, c.dir);
    ASSERT_TRUE(ours);
    auto req = f.CheckReq(Conn(n), remote, *ours, c.dir);
    req.hello.address = c.address;
    if (c.arrived) req.remote_node_key = encoding::Base64UrlEncode(*c.arrived);
    auto d = f.B()->CheckPeer(Bg(), req);
    // The check succeeds in every case: an address that cannot be used costs the peer its path,
    // not its session.
    ASSERT_TRUE(d) << d.error().Text();
    auto b = f.host.db->devices().InstanceBinding(id, Fixture::kInstance);
    EXPECT_EQ(std::string(b->Endpoint.begin(), b->Endpoint.end()), c.want_endpoint);
    ++n;
  }
}

struct Allowed {
  std::string conn, token;
};

// Returns an empty token when the handshake fails or is not allowed. The failure is already noted
// or shows in the next event, and no empty optional is dereferenced.
Allowed Allow(Fixture& f, const std::string& conn, const RemoteSide& remote, std::string dir = "incoming") {
  auto d = f.Handshake(conn, remote, dir);
  EXPECT_TRUE(d) << (d ? "" : d.error().Text());
  if (!d || !d->decision.session_token) return {conn, ""};
  return {conn, *d->decision.session_token};
}

TEST(SessionRegistryTest, EventSequencesAndTokens) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  RemoteSide remote(70);
  f.host.AddPeer(remote.key, Fixture::kInstance, true);
  auto s = Allow(f, Conn(1), remote);
  EXPECT_EQ(CodeOf(f.Event("nope", s.token, 1, "connected")), "not_found");
  EXPECT_EQ(CodeOf(f.Event(s.conn, std::string(64, '0'), 1, "connected")), "permission_denied");
  // Clears what the setup announced, so the comparison below sees just what the connect event
  // causes.
  f.host.ClearChanged();
  // Starting at 3 leaves room below for an event that arrives late with number 2.
  ASSERT_TRUE(f.Event(s.conn, s.token, 3, "connected"));
  EXPECT_TRUE(f.B()->Connected(remote.key.DeviceID()));
  EXPECT_EQ(f.host.Changed(), std::vector<std::string>{remote.key.DeviceID()});
  auto bnd = f.host.db->devices().InstanceBinding(remote.key.DeviceID(), Fixture::kInstance);
  EXPECT_EQ(bnd->LastActiveMs, f.host.clock.NowMs());
  EXPECT_TRUE(f.Event(s.conn, s.token, 2, "disconnected"));  // older: ignored
  EXPECT_TRUE(f.B()->Connected(remote.key.DeviceID()));
  EXPECT_TRUE(f.Event(s.conn, s.token, 3, "connected"));  // repeated
  // The number is the same as the last one but the state is not, so this is no repetition and is
  // refused without ending the session.
  EXPECT_EQ(CodeOf(f.Event(s.conn, s.token, 3, "disconnected")), "conflict");
  ASSERT_TRUE(f.Event(s.conn, s.token, 4, "disconnected"));
  EXPECT_FALSE(f.B()->Connected(remote.key.DeviceID()));
  // The number is new and the trust unchanged, so what refuses this event is that the session has
  // ended.
  EXPECT_EQ(CodeOf(f.Event(s.conn, s.token, 5, "connected")), "invalid_state");
  // Ended sessions answer precisely for 120 s, then they are gone.
  f.host.clock.Advance(std::chrono::seconds(121));
  EXPECT_EQ(CodeOf(f.Event(s.conn, s.token, 6, "connected")), "not_found");
}

// The change is made between the check that granted the session and its first connected event, the
// gap in which PeerEvent has to notice it.
TEST(SessionRegistryTest, ConnectedEventsAreRefusedWhenTheWorldMoved) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, const std::string& peer)> change;
    std::string want;
  } cases[] = {
      {"network generation changed",
       [](Fixture& f, const std::string&) {
         base::MutexLock l(f.host.mu);
         ++f.host.net_gen;
       },
       "invalid_state"},
      {"trust revoked",
       [](Fixture& f, const std::string& peer) {
         auto& r = f.host.db->devices();
         ASSERT_TRUE(r.RevokeDevice(peer, r.Device(peer)->Revision));
       },
       "permission_denied"},
      {"this side restarted",
       [](Fixture& f, const std::string&) {
         base::MutexLock l(f.host.mu);
         ++f.host.run_gen;
       },
       "invalid_state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    {
      base::MutexLock l(f.host.mu);
      // Set before the handshake so that the session records a generation other than 0; with 0
      // PeerEvent skips the restart check. The third case then moves it from 4 to 5.
      f.host.run_gen = 4;
    }
    ASSERT_TRUE(f.Load());
    RemoteSide remote(71);
    const std::string peer = f.host.AddPeer(remote.key, Fixture::kInstance, true);
    auto s = Allow(f, Conn(1), remote);
    c.change(f, peer);
    EXPECT_EQ(CodeOf(f.Event(s.conn, s.token, 1, "connected")), c.want);
    // A refused session stays in the table as ended, so later calls still get an exact answer for
    // it.
    auto v = f.B()->Session(s.conn);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->ended);
    EXPECT_FALSE(v->connected);
  }
}

TEST(SessionRegistryTest, DuplicatesKeepTheSessionDialledByTheSmallerID) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  // Find peers on both sides of our id.
  const std::string self = f.host.self.DeviceID();
  // An id follows from its key and cannot be picked, so ten peers are tried and the expected
  // winner is worked out for each.
  for (int n = 80; n < 90; ++n) {
    SCOPED_TRACE(n);
    // Two sides with the same key number are one device with two nonces, so both handshakes pass
    // and compete for the same peer.
    RemoteSide in(n), out(n);
    const std::string peer = f.host.AddPeer(in.key, Fixture::kInstance, true);
    auto a = Allow(f, "in-" + std::to_string(n), in, "incoming");    // dialled by the peer
    auto b = Allow(f, "out-" + std::to_string(n), out, "outgoing");  // dialled by us
    ASSERT_TRUE(f.Event(a.conn, a.token, 1, "connected"));
    const bool we_are_smaller = self < peer;
    auto second = f.Event(b.conn, b.token, 1, "connected");
    // With the smaller id on our side, the live session dialled by the peer has to give way to the
    // one we dialled; otherwise the newcomer is refused and ended.
    if (we_are_smaller) {
      EXPECT_TRUE(second);
      EXPECT_TRUE(f.B()->Session(a.conn)->ended);
      EXPECT_TRUE(f.B()->Session(b.conn)->connected);
    } else {
      EXPECT_EQ(CodeOf(second), "conflict");
      EXPECT_TRUE(f.B()->Session(a.conn)->connected);
      EXPECT_TRUE(f.B()->Session(b.conn)->ended);
    }
    // A later connection dialled by the peer loses to the live one either
    // way: to ours when we have the smaller id, else as the younger of two
    // dialled by the same device.
    RemoteSide third(n);
    auto c = Allow(f, "in2-" + std::to_string(n), third, "incoming");
    EXPECT_EQ(CodeOf(f.Event(c.conn, c.token, 1, "connected")), "conflict");
  }
}

TEST(SessionRegistryTest, AHigherRuntimeGenerationReplacesTheOldSession) {
  Fixture f;
  {
    base::MutexLock l(f.host.mu);
    f.host.run_gen = 1;  // our hellos offer version 2
  }
  ASSERT_TRUE(f.Load());
  // The same device in three runs, with runtime generations 5, 6 and 4.
  RemoteSide before(90, 5), after(90, 6), stale(90, 4);
  const std::string peer = f.host.AddPeer(before.key, Fixture::kInstance, true);
  auto a = Allow(f, Conn(1), before);
  ASSERT_TRUE(f.Event(a.conn, a.token, 1, "connected"));
  auto b = Allow(f, Conn(2), after);
  ASSERT_TRUE(f.Event(b.conn, b.token, 1, "connected"));
  // Both connections were dialled by the peer, so by the dialler rule the older one would have
  // stayed; the higher generation is what ends it.
  EXPECT_TRUE(f.B()->Session(a.conn)->ended);
  EXPECT_TRUE(f.B()->Session(b.conn)->connected);
  // A stale restart is refused at the check.
  EXPECT_EQ(CodeOf(f.Handshake(Conn(3), stale)), "invalid_state");
  (void)peer;
}

TEST(SessionRegistryTest, PushedStateWithoutThePeerEndsItsSessions) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  RemoteSide remote(91);
  const std::string peer = f.host.AddPeer(remote.key, Fixture::kInstance, true);
  auto s = Allow(f, Conn(1), remote);
  ASSERT_TRUE(f.Event(s.conn, s.token, 1, "connected"));
  // Allowed but never connected: a push must end such a session as well, not just the live one.
  auto idle = Allow(f, Conn(2), RemoteSide(91));
  f.host.ClearChanged();
  auto& r = f.host.db->devices();
  ASSERT_TRUE(r.RevokeDevice(peer, r.Device(peer)->Revision));
  f.slot.PushState();
  EXPECT_TRUE(f.B()->Session(s.conn)->ended);
  EXPECT_TRUE(f.B()->Session(idle.conn)->ended);
  EXPECT_FALSE(f.B()->Connected(peer));
  // Two sessions ended but just one was live, and the peer is announced once.
  EXPECT_EQ(f.host.Changed(), std::vector<std::string>{peer});
  // The answer is invalid_state and not permission_denied, because PeerEvent looks at the end mark
  // before it looks at trust.
  EXPECT_EQ(CodeOf(f.Event(idle.conn, idle.token, 1, "connected")), "invalid_state");
}

TEST(SessionRegistryTest, ProcessEndEndsEverySessionAndHandshake) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  std::vector<std::string> peers;
  std::vector<Allowed> sessions;
  for (int n = 92; n < 95; ++n) {
    RemoteSide remote(n);
    peers.push_back(f.host.AddPeer(remote.key, Fixture::kInstance, true));
    sessions.push_back(Allow(f, Conn(n), remote));
    ASSERT_TRUE(f.Event(sessions.back().conn, sessions.back().token, 1, "connected"));
  }
  // A hello without a proof leaves an open handshake, so the empty table at the end proves
  // something.
  ASSERT_TRUE(f.B()->IdentityHello(f.HelloReq("half-open")));
  f.host.ClearChanged();
  std::shared_ptr<plugin::PeerAuthority> auth;
  {
    base::MutexLock l(f.plug->mu);
    auth = f.plug->authority;
  }
  // The plug-in holds the handle as a PeerAuthority. The cast reaches its other interface and
  // throws if the handle does not offer it.
  dynamic_cast<plugin::ProcessEndAware&>(*auth).ProcessEnded();
  for (const auto& s : sessions) EXPECT_TRUE(f.B()->Session(s.conn)->ended);
  auto changed = f.host.Changed();
  // Announcements come sorted by id while the peers were added in key order, so both lists are
  // sorted before comparing.
  std::sort(changed.begin(), changed.end());
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(changed, peers);
  EXPECT_EQ(f.B()->TableCounts().handshakes, 0u);
}

// A peer seen until its session ended reads as seen then, however long
// ago that session came up; the error its path carries stays. A session
// that never connected was no contact and stamps nothing.
TEST(SessionRegistryTest, TheEndOfALiveSessionIsThePeersLastContact) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, const Allowed&, const std::string& peer)> end;
  } cases[] = {
      {"the connection closed",
       [](Fixture& f, const Allowed& s, const std::string&) { ASSERT_TRUE(f.Event(s.conn, s.token, 2, "disconnected")); }},
      {"a later event came from an older network",
       [](Fixture& f, const Allowed& s, const std::string&) {
         {
           base::MutexLock l(f.host.mu);
           ++f.host.net_gen;
         }
         // The session is live and the repeated "connected" has a newer number, so it is checked
         // again and ended by the changed network generation.
         EXPECT_EQ(CodeOf(f.Event(s.conn, s.token, 2, "connected")), "invalid_state");
       }},
      {"the plug-in process ended",
       [](Fixture& f, const Allowed&, const std::string&) {
         std::shared_ptr<plugin::PeerAuthority> auth;
         {
           base::MutexLock l(f.plug->mu);
           auth = f.plug->authority;
         }
         dynamic_cast<plugin::ProcessEndAware&>(*auth).ProcessEnded();
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.Load());
    RemoteSide remote(96);
    const std::string peer = f.host.AddPeer(remote.key, Fixture::kInstance, true);
    auto& roster = f.host.db->devices();
    auto s = Allow(f, Conn(++n), remote);
    // A second session of the same peer that is never reported connected; ending it at the bottom
    // must not move the stamp.
    auto never = Allow(f, Conn(++n), RemoteSide(96));
    ASSERT_TRUE(f.Event(s.conn, s.token, 1, "connected"));
    const int64_t up = f.host.clock.NowMs();
    auto b = roster.InstanceBinding(peer, Fixture::kInstance);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->LastActiveMs, up);
    // Puts an error on the path, with the stamp unchanged, to show that the end of the session
    // keeps it.
    ASSERT_TRUE(roster.ReportBinding(b->ID, up, "lan_unreachable"));
    // Twelve minutes separate the connect time from the end time, so a stamp left over from the
    // connect would be noticed.
    f.host.clock.Advance(std::chrono::minutes(12));
    c.end(f, s, peer);
    EXPECT_TRUE(f.B()->Session(s.conn)->ended);
    b = roster.InstanceBinding(peer, Fixture::kInstance);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->LastActiveMs, f.host.clock.NowMs());
    EXPECT_EQ(b->LastError, "lan_unreachable");
    // Ending what never connected afterwards leaves the stamp alone.
    f.host.clock.Advance(std::chrono::minutes(1));
    (void)f.Event(never.conn, never.token, 1, "disconnected");
    // Still the time of the real end, 720000 ms after the connect, although the clock has gone on
    // by another minute.
    EXPECT_EQ(roster.InstanceBinding(peer, Fixture::kInstance)->LastActiveMs, up + 12 * 60 * 1000);
  }
}

TEST(PeerCheckTest, TrustRevisionAndBindingPolicy) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  auto& r = f.host.db->devices();
  const std::string trusted = f.host.AddPeer(KeyOf(130), Fixture::kInstance, true);
  const std::string pending = f.host.AddPeer(KeyOf(131), Fixture::kInstance, false);
  auto [rev, ok] = f.B()->TrustRevision(trusted);
  EXPECT_TRUE(ok);
  // Worked out from the stored records, so the test holds whatever numbers the setup leaves
  // behind.
  EXPECT_EQ(rev, static_cast<uint64_t>(r.Device(trusted)->Revision +
                                       r.InstanceBinding(trusted, Fixture::kInstance)->AuthRevision));
  EXPECT_EQ(f.B()->TrustRevision(pending), (std::pair<uint64_t, bool>{0, false}));
  EXPECT_EQ(f.B()->TrustRevision("unknown"), (std::pair<uint64_t, bool>{0, false}));
  auto b = r.InstanceBinding(trusted, Fixture::kInstance);
  // Three different directions for text, images and files, so a mix-up between them would show.
  ASSERT_TRUE(r.SetBindingPolicy(b->ID, b->Revision, store::BindingPolicy{"send_only", "receive_only", "disabled"}));
  EXPECT_EQ(f.B()->BindingPolicy(trusted),
            (PeerProcBackend::Directions{"send_only", "receive_only", "disabled"}));
  // An unknown peer gets open directions although TrustRevision has just answered false for it.
  EXPECT_EQ(f.B()->BindingPolicy("unknown"),
            (PeerProcBackend::Directions{"bidirectional", "bidirectional", "bidirectional"}));
}

TEST(SessionRegistryTest, DeviceInfoIsStoredNormalised) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  RemoteSide remote(95);
  const std::string peer = f.host.AddPeer(remote.key, Fixture::kInstance, true);
  auto s = Allow(f, Conn(1), remote);
  // The two callbacks handed to the plug-in are the way in here. The receiver is copied under the
  // plug-in's mutex and called after its release.
  std::function<void(const std::string&, const std::string&, const plugin::DeviceInfo&)> report;
  {
    base::MutexLock l(f.plug->mu);
    report = f.plug->device_info_receiver;
    EXPECT_EQ(f.plug->device_info_provider().os, "linux");
  }
  ASSERT_TRUE(report);
  // A dropped report gives no sign, so each one is followed by a look at the stored device.
  report(s.conn, s.token, {"watch", "linux"});  // not connected yet: ignored
  EXPECT_EQ(f.host.db->devices().Device(peer)->DeviceKind, "");
  ASSERT_TRUE(f.Event(s.conn, s.token, 1, "connected"));
  report(s.conn, std::string(64, '0'), {"phone", "android"});  // wrong token
  EXPECT_EQ(f.host.db->devices().Device(peer)->DeviceKind, "");
  // The token is right and the session live, so this report is stored, but with the values it does
  // not know turned into "unknown".
  report(s.conn, s.token, {"watch", "beos"});
  auto d = f.host.db->devices().Device(peer);
  EXPECT_EQ(d->DeviceKind, "unknown");
  EXPECT_EQ(d->DeviceOS, "unknown");
}

TEST(SessionRegistryTest, IntroductionsNeedALiveSession) {
  // Declared before the Fixture, so it is destroyed after it and the callback's reference stays
  // valid for as long as the Fixture exists.
  std::vector<std::string> got;
  Fixture f(Deps{[&](std::string_view introducer, std::string_view, const std::vector<rpc::Candidate>& c) {
    got.push_back(std::string(introducer) + ":" + std::to_string(c.size()));
    return Status(Ok());
  }});
  ASSERT_TRUE(f.Load());
  RemoteSide remote(96);
  const std::string peer = f.host.AddPeer(remote.key, Fixture::kInstance, true);
  auto s = Allow(f, Conn(1), remote);
  rpc::Introduce req{s.conn, s.token, std::vector<rpc::Candidate>{{KeyOf(97).DeviceID(), "x", "addr"}}};
  // Being allowed is not enough: until the connected event arrives the session may not introduce
  // anybody.
  EXPECT_EQ(CodeOf(f.B()->Introduce(req)), "invalid_state");
  ASSERT_TRUE(f.Event(s.conn, s.token, 1, "connected"));
  EXPECT_TRUE(f.B()->Introduce(req));
  req.session_token = std::string(64, '1');
  EXPECT_EQ(CodeOf(f.B()->Introduce(req)), "permission_denied");
  // One entry for three calls: the two refused ones never reached the callback. The introducer is
  // the session's peer.
  EXPECT_EQ(got, std::vector<std::string>{peer + ":1"});
}

TEST(SessionRegistryTest, AtMost1024Sessions) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  RemoteSide first(98);
  f.host.AddPeer(first.key, Fixture::kInstance, true);
  // None of these sessions is connected or ended and the clock stands still, so they all keep
  // their places and the table fills exactly.
  for (int i = 0; i < 1024; ++i) {
    RemoteSide remote(98);  // one device, new nonces
    auto d = f.Handshake(Conn(1000 + i), remote);
    ASSERT_TRUE(d) << i << " " << d.error().Text();
  }
  // The handshake itself is valid; it fails at the last step, when the session would be stored.
  EXPECT_EQ(CodeOf(f.Handshake(Conn(5000), RemoteSide(98))), "resource_exhausted");
}

// Many plug-in tasks at once: hellos, proofs, checks and events of
// different connections, with pushes in between (for the sanitizers).
TEST(SessionRegistryTest, ConcurrentHandshakesAndEvents) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  constexpr int kThreads = 6, kEach = 12;
  std::vector<std::string> peers;
  // The same key numbers as the RemoteSides in the threads, so each thread plays one trusted
  // device.
  for (int t = 0; t < kThreads; ++t) peers.push_back(f.host.AddPeer(KeyOf(500 + t), Fixture::kInstance, true));
  std::atomic<int> allowed{0};
  // One place more than there are threads: the main thread takes part, so that pushes and
  // handshakes begin together.
  std::barrier start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        RemoteSide remote(500 + t);
        const std::string conn = fmt::format("t{}-{}", t, i);
        auto d = f.Handshake(conn, remote, i % 2 == 0 ? "incoming" : "outgoing");
        if (!d || !d->decision.session_token) continue;  // eight places: some are refused
        ++allowed;
        (void)f.Event(conn, *d->decision.session_token, 1, "connected");
        (void)f.Event(conn, *d->decision.session_token, 2, "disconnected");
      }
    });
  }
  start.arrive_and_wait();
  for (int i = 0; i < 20; ++i) {
    {
      base::MutexLock l(f.host.mu);
      // A different limit in each round makes the pushed states differ from one another.
      f.host.settings.limits.max_total_bytes = 1000 + i;
    }
    f.slot.PushState();
  }
  for (auto& th : threads) th.join();
  // How many get through depends on timing, so no exact number is expected.
  EXPECT_GT(allowed.load(), 0);
  // A thread reports the disconnect right after the connect on the same connection, so whatever
  // the interleaving, no peer may be left connected.
  for (const auto& p : peers) EXPECT_FALSE(f.B()->Connected(p));
}

}  // namespace
}  // namespace kivo::engine::peer

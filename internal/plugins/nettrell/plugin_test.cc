/*
 * Drives the plug-in through its public calls: before Init, over a loopback transport passed to
 * the constructor, between two joined plug-ins, and with a credentials file that Init refuses. The
 * two-plug-in test depends on its order of calls. Engine ports and the receiver are set before
 * Init, the hedge and hand-off callbacks after it, and each side is bound before it is given its
 * peer. The connected event then supplies the connection id and session token that the send must
 * carry. A final table checks which session reason each network error turns into.
 */
#include "internal/plugins/nettrell/plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/session/clip_testutil_test.h"
#include "internal/session/fixture_testutil_test.h"
#include "internal/session/observability.h"
#include "plugin/rpc/errors.h"

namespace kivo::plugins::nettrell {
namespace {

// Init takes a host, but no test here looks at notifications, so they are dropped.
class NullHost : public plugin::Host {
 public:
  void Notify(const Context&, const std::string&) override {}
};

TEST(Plugin, DeclaresItselfAsThePeerSessionBackend) {
  Plugin p({});
  auto s = p.GetSpec();
  EXPECT_EQ(s.id, "builtin.nettrell");
  EXPECT_EQ(s.version, "1");
  EXPECT_EQ(s.api_version, 1);
  EXPECT_EQ(s.capabilities, std::vector<std::string>{"sync_backend"});
  EXPECT_EQ(s.transport_kind, "peer_sessions");
  EXPECT_TRUE(s.settings_sha256.empty());
  EXPECT_TRUE(s.actions.empty());
  EXPECT_FALSE(s.enricher);
  EXPECT_FALSE(s.external_channels);
  EXPECT_FALSE(s.remote_revocation);
  EXPECT_TRUE(p.SupportsPeerRuntimeGeneration());
  EXPECT_TRUE(p.SupportsSendSequence());
}

TEST(Plugin, BeforeInitTheLinkOperationsAnswerTheirLeastForms) {
  Plugin p({});
  // The second value tells whether more records wait; both parts must be empty answers rather than
  // an error.
  auto [records, more] = p.Collect(3);
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(more);
  EXPECT_TRUE(p.LinkSnapshots().empty());
  EXPECT_EQ(rpc::CodeOf(p.ProbePeers(Context::Background(), {}).error()), "unavailable");
  EXPECT_EQ(rpc::CodeOf(p.CheckSendSession(Context::Background(), "x", "y").error()), "unavailable");
  // The source holds a real part, so the count of 0 below shows that Send refuses before it asks
  // the source for anything.
  session::testing::FakeSource src({session::testing::TextPart("x")});
  EXPECT_EQ(rpc::CodeOf(p.Send(Context::Background(), rpc::Send{}, src).error()), "unavailable");
  EXPECT_EQ(src.Authorized(), 0u);
  EXPECT_FALSE(p.SupportsOriginalImages("x"));
  EXPECT_FALSE(p.SupportsLargeFiles("x"));
  // Without sessions: no hand-off, no relayed clip acknowledgement.
  EXPECT_FALSE(p.PeerHandoffCaps("x").live);
  EXPECT_FALSE(p.SendRelayClipAck("x", std::string(32, 'a'), "received"));
  EXPECT_FALSE(p.HedgeAvailable("x", "y"));
  EXPECT_FALSE(p.SendHedgeControl("x", "y", R"({"t":"relay_hedge","id":"c","state":"progress","consumed":1})"));
  EXPECT_EQ(rpc::CodeOf(p.SendRelayHandoffOffer(Context::Background(), "x", {}).error()), "unavailable");
  // One real byte, so the refusal cannot be put down to an empty chunk.
  const uint8_t one = 1;
  EXPECT_EQ(rpc::CodeOf(p.SendRelayChunk(Context::Background(), "x", std::string(32, 'a'), 0, {&one, 1}).error()),
            "unavailable");
  // These two return nothing to check; the test needs them only to come back when Init has not
  // run.
  p.ExpectStop();
  p.WakePeer("x");
  EXPECT_TRUE(p.Close(Context::Background()));
}

TEST(Plugin, AReadyTransportIsUsedAndNeverClosedUnlessStarted) {
  runtime::FakeClock clock;
  session::testing::LoopNet net(clock);
  session::testing::LoopTransport tr(net, "loop-host");
  // Declared after the transport it points to, so the plug-in is destroyed first.
  Plugin p({}, &tr);
  NullHost host;
  ASSERT_TRUE(p.Init(Context::Background(), host, plugin::Config::object()));
  rpc::Bind bind;
  bind.self_id = "me";
  ASSERT_TRUE(p.Bind(Context::Background(), bind));
  // A second Bind is a conflict even when it repeats the same identity.
  EXPECT_EQ(rpc::CodeOf(p.Bind(Context::Background(), bind).error()), "conflict");
  EXPECT_TRUE(p.Close(Context::Background()));
  // Bind alone does not start the transport, and Close must then leave it alone: both counts stay
  // 0.
  EXPECT_EQ(tr.starts.load(), 0);
  EXPECT_EQ(tr.closes.load(), 0);
}

// Two plug-ins on one loopback network, each with an engine stand-in: the
// engine's send call on one reaches the receiver the other engine handed
// over before Init, and the acknowledgement comes back.
TEST(Plugin, TheEnginesSendReachesThePeersReceiverAndIsAcknowledged) {
  using namespace session::testing;
  runtime::FakeClock clock;
  LoopNet net(clock);
  LoopTransport ta(net, "loop-a"), tb(net, "loop-b");
  Plugin a({}, &ta), b({}, &tb);
  auto ea = std::make_shared<FakeEngine>(IdentityFor(1));
  auto eb = std::make_shared<FakeEngine>(IdentityFor(2));
  auto recv = std::make_shared<FakeReceiver>();
  // The engine ports and the receiver go in before Init, unlike the callbacks further down, which
  // are set after it.
  a.SetEnginePort(ea);
  b.SetEnginePort(eb);
  b.SetPeerReceiver(recv);
  NullHost host;
  ASSERT_TRUE(a.Init(Context::Background(), host, plugin::Config::object()));
  ASSERT_TRUE(b.Init(Context::Background(), host, plugin::Config::object()));
  // The engine's hedge handler gets the peer's hedge messages as JSON.
  std::mutex hedge_mu;
  // The handler and the test both take hedge_mu around this list, so a delivery on another thread
  // cannot race with the reads below.
  std::vector<std::string> hedges_on_b;
  b.SetHedgeHandler([&](const std::string&, const std::string&, const std::string& json) {
    std::lock_guard<std::mutex> g(hedge_mu);
    hedges_on_b.push_back(json);
  });
  a.SetHedgeHandler([](const std::string&, const std::string&, const std::string&) {});
  // The engine's hand-off callbacks reach the sessions through the plug-in.
  for (Plugin* p : {&a, &b}) {
    // Only the first callback is real, the other three are null. This has to follow Init: the
    // plug-in passes the callbacks to its Backend and keeps no copy when there is none.
    p->SetRelayHandoffCallbacks(
        {[](const std::string&, const plugin::RelayHandoffOffer&) { return plugin::RelayHandoffAck{}; }, nullptr,
         nullptr, nullptr});
  }
  // Brings one plug-in up: Bind gives it its own identity, then ApplyState names the other device
  // as its single peer. The lambda returns nothing because the ASSERT macros need a void function.
  auto up = [](Plugin& p, const FakeEngine& self, const FakeEngine& other, std::string other_addr) {
    rpc::Bind bind;
    bind.self_id = self.DeviceID();
    ASSERT_TRUE(p.Bind(Context::Background(), bind));
    rpc::StatePeer peer;
    peer.id = other.DeviceID();
    peer.name = "other";
    peer.address = std::move(other_addr);
    peer.trust_revision = rpc::U64{1};
    rpc::SyncState st;
    st.runtime = "active";
    st.peers = std::vector<rpc::StatePeer>{peer};
    ASSERT_TRUE(p.ApplyState(Context::Background(), st));
  };
  up(b, *eb, *ea, "");  // only a dials
  // Side a dials as soon as it has the peer's address, so b's endpoint must be on the network
  // first.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return net.Find("loop-b") != nullptr; }, std::chrono::seconds(10)));
  up(a, *ea, *eb, "loop-b");
  std::optional<rpc::PeerEvent> connected;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        // Keeps a copy of the latest connected event, since its id and token are needed after the
        // wait. The wait ends only when b's engine has had an event too, so that neither side is
        // used half up.
        for (const auto& ev : ea->Events()) {
          if (ev.state == "connected") connected = ev;
        }
        return connected && !eb->Events().empty();
      },
      std::chrono::seconds(10)));
  // The same questions answered false before Init; now the live session with the peer answers
  // them.
  EXPECT_TRUE(a.SupportsOriginalImages(eb->DeviceID()));
  EXPECT_TRUE(a.SupportsLargeFiles(eb->DeviceID()));
  const auto caps = a.PeerHandoffCaps(eb->DeviceID());
  EXPECT_TRUE(caps.live);
  EXPECT_TRUE(caps.relay_handoff);
  EXPECT_TRUE(caps.clip_acks);
  EXPECT_TRUE(caps.chunk_acks);

  FakeSource src({TextPart("copied on a")});
  rpc::Send send;
  send.dispatch_id = std::string(64, 'e');
  send.peer_id = eb->DeviceID();
  // The send is tied to one session: both values come from the event of the connection that is up
  // now.
  send.connection_id = connected->connection_id;
  send.session_token = connected->session_token;
  send.content_handle = "h";
  send.clip = src.ClipFor("0123456789abcdef0123456789abcdef");
  // The engine's hedged send names its hedge in the context: the peer's
  // engine gets the clip's hedge view with it.
  auto res = a.Send(plugin::WithHedge(Context::Background(), std::string(64, 'a')), send, src);
  // Has to be an ASSERT, as the lines below read through the result.
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->state, "sent");
  EXPECT_EQ(res->receipt_stage, "remote_received");
  auto bodies = recv->Bodies();
  // The size is asserted before indexing, and being exactly 1 it also shows that the clip was not
  // delivered twice.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], std::vector<std::string>{"copied on a"});
  auto opens = recv->Opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].clip.wire_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(opens[0].clip.origin, "origin-device");
  ASSERT_EQ(recv->HedgeViews().size(), 1u);
  // Only the length of the view is checked, not its value.
  EXPECT_EQ(recv->HedgeViews()[0].size(), 64u);

  // The hedge channel: a query from A's engine reaches B's as JSON.
  EXPECT_TRUE(a.HedgeAvailable(eb->DeviceID(), connected->connection_id));
  // Availability belongs to one connection, not to the peer: the same peer with another connection
  // id gets false.
  EXPECT_FALSE(a.HedgeAvailable(eb->DeviceID(), "an earlier session"));
  const std::string query = R"({"t":"relay_hedge","id":"0123456789abcdef0123456789abcdef","view":")" +
                            std::string(64, 'a') + R"(","nonce":")" + std::string(32, 'b') + R"(","state":"query"})";
  // Text that is not JSON is refused on the sending side. The first message b records must
  // therefore be the query sent next.
  EXPECT_FALSE(a.SendHedgeControl(eb->DeviceID(), connected->connection_id, "not json"));
  ASSERT_TRUE(a.SendHedgeControl(eb->DeviceID(), connected->connection_id, query));
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(hedge_mu);
        return !hedges_on_b.empty();
      },
      std::chrono::seconds(10)));
  {
    std::lock_guard<std::mutex> g(hedge_mu);
    // Compared as parsed values, so a change in key order or spacing on the way does not matter.
    EXPECT_EQ(nlohmann::json::parse(hedges_on_b[0]), nlohmann::json::parse(query));
  }
  EXPECT_TRUE(a.Close(Context::Background()));
  EXPECT_TRUE(b.Close(Context::Background()));
}

TEST(Plugin, UnusableCredentialsFailInitAndAreRecorded) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/nettrell-plugin-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    // The inner scope closes the stream, so the contents are on file before the mode is changed
    // and Init runs.
    std::ofstream f(dir + "/nettrell.json");
    f << "{}";
  }
  // Sets the mode exactly, whatever the umask: the owner may write, group and others may read.
  ASSERT_EQ(chmod((dir + "/nettrell.json").c_str(), 0644), 0);
  session::testing::RecordingObserver obs;
  Plugin p({});
  // The directory and the observer are set before Init, because the failure under test happens
  // inside it.
  p.SetDir(dir);
  p.Observe(&obs);
  NullHost host;
  auto st = p.Init(Context::Background(), host, plugin::Config::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(rpc::CodeOf(st.error()), "bad_credentials");
  // The failure shows in two places: the caller gets an error code, the observer a failed
  // network_start with its reason.
  EXPECT_TRUE(obs.Saw("network_start", "failed", "unusable_credentials"));
  auto m = obs.Metrics("connection");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(syncdiag::Valid(m[0]));
  EXPECT_TRUE(p.LinkSnapshots().empty());  // still without a Backend
  // rmdir removes only an empty directory, so the file goes first.
  std::remove((dir + "/nettrell.json").c_str());
  rmdir(dir.c_str());
}

TEST(NetError, MapsOverlayFailuresToTheSessionReasons) {
  struct Case {
    Error err;
    const char* reason;
  };
  // The first three errors carry just a message and the last two a known kind, so NetError has to
  // cope with both. Two different messages share io_failure.
  const std::vector<Case> cases = {
      {Error::New("i/o timeout"), "timeout"},
      {Error::New("use of closed network connection"), "io_failure"},
      {Error::New("connection reset by peer"), "io_failure"},
      {Error::Of(ntlnet::kErrInvalidPeerAddress), "invalid_address"},
      {Error::Of(runtime::kCanceled), "cancellation"},
  };
  for (const auto& c : cases) EXPECT_EQ(session::Reason(NetError(c.err)), c.reason) << c.err.Text();
}

}  // namespace
}  // namespace kivo::plugins::nettrell

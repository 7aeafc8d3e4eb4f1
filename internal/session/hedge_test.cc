// The hedge control channel between a device and a scripted peer: when a
// session carries it, what reaches the engine's handler (size, validity and
// the query rate), what the engine may queue and on which session, and the
// hedged flag of clips both ways.
#include <gtest/gtest.h>

#include <future>

#include "internal/session/clip_testutil_test.h"
#include "internal/session/fixture_testutil_test.h"

namespace kivo::session::testing {
namespace {

using base::testing::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Both values consist of hex digits and pass validation; tests that want an invalid message swap
// in "nothex" or "short".
const std::string kView(64, 'a');
const std::string kNonce(32, 'b');
// The peer's full set. The first test leaves out clip_ack in one row and relay_hedge_v1 in
// another, and the channel stays closed both times.
const std::vector<std::string> kHedgeCaps = {"clip_ack", "clip_framed", "relay_hedge_v1"};

wire::HedgeControl Query(std::string id = "clip-1") {
  wire::HedgeControl m;
  m.id = std::move(id);
  m.view = kView;
  m.nonce = kNonce;
  m.state = "query";
  return m;
}

// Joins one device (identity 1) to one scripted peer (identity 9). Connect may run several times
// in a test: it replaces tr, engine, b and peer, while clock, net, obs and got live on, so
// anything counted in obs or got has to allow for earlier rounds.
class Hedges : public ::testing::Test {
 protected:
  Hedges() : net(clock), side(net, "loop-s") {}
  // mu and got are declared after b and so are destroyed before it. Closing b in the destructor
  // body happens while the mutex and vector that the handler uses still exist.
  ~Hedges() override {
    if (peer) (void)peer->conn().Close();
    if (b) (void)b->Close(runtime::Context::Background());
  }
  // A session dialled by the scripted peer announcing `caps`; the
  // device's hello comes back in `theirs`.
  void Connect(std::vector<std::string> caps, bool handler = true, bool disable_clip_ack = false) {
    // The previous backend holds a raw pointer to the transport replaced here, so a test that
    // connects again has to reset b first.
    tr = std::make_unique<LoopTransport>(net, "loop-dev");
    engine = std::make_shared<FakeEngine>(IdentityFor(1));
    b = std::make_unique<Backend>(Config{
        .Observer = &obs, .transport = tr.get(), .DisableClipAck = disable_clip_ack, .clock = &clock});
    b->SetPeerAuthority(engine);
    b->SetPeerReceiver(recv);
    // Installed before the handshake, because the device's hello lists relay_hedge_v1 only when a
    // handler is set. The handler stores copies under mu, and the test reads them through Got
    // while the session may still be running.
    if (handler) {
      b->SetHedgeHandler([this](const std::string& p, const std::string& c, const wire::HedgeControl& m) {
        std::lock_guard<std::mutex> g(mu);
        got.push_back({p, c, m});
      });
    }
    rpc::Bind bind;
    bind.self_id = engine->DeviceID();
    ASSERT_TRUE(b->Bind(runtime::Context::Background(), bind));
    ASSERT_TRUE(side.Start());
    rpc::StatePeer p;
    p.id = id();
    p.trust_revision = rpc::U64{1};
    rpc::SyncState st;
    st.runtime = "active";
    st.peers = std::vector<rpc::StatePeer>{p};
    ASSERT_TRUE(b->ApplyState(runtime::Context::Background(), st));
    // Starts as a failure so that the lambda has a value to overwrite. The dial is repeated for up
    // to 10 seconds, so the test does not depend on the listener being ready the moment ApplyState
    // returns.
    Result<std::unique_ptr<Conn>> c = Fail(Error::New("not dialled"));
    ASSERT_TRUE(WaitUntil(
        [&] {
          c = side.Dial(runtime::Context::Background(), "loop-dev");
          return c.has_value();
        },
        seconds(10)));
    const std::string binding = "binding:loop-dev";
    peer = std::make_unique<ScriptedPeer>(std::move(*c), clock, IdentityFor(9), true,
                                          std::vector<uint8_t>(binding.begin(), binding.end()));
    auto hs = peer->Handshake(true, peer->MyHello(1, caps));
    ASSERT_TRUE(hs);
    theirs = *hs;
    // The peer's side of the handshake can finish before the device has registered the session,
    // hence the wait. conn_id and token are read after it and describe the latest session, which
    // is the one SendOf addresses.
    ASSERT_TRUE(WaitUntil([&] { return !b->SessionOf(id()).empty(); }, seconds(10)));
    conn_id = b->SessionOf(id());
    token = engine->TokenOf(conn_id);
  }
  std::string id() { return IdentityFor(9).DeviceID(); }
  // Connect does not reset this count, and obs keeps its records across reconnects too, so the two
  // stay comparable in tests that connect in a loop.
  int pongs = 0;  // pongs asked for by UpToPong
  size_t Got() {
    std::lock_guard<std::mutex> g(mu);
    return got.size();
  }
  // Sends a ping and reads up to its pong, collecting the frames before
  // it: everything the session wrote before it answered.
  std::vector<std::pair<std::string, std::string>> UpToPong() {
    // The session answers one ping at a time and drops a ping that comes
    // while its last pong is still being sent; its record of that pong
    // comes once it is free again.
    EXPECT_TRUE(WaitUntil([&] { return static_cast<int>(obs.Logs("probe_pong_send").size()) >= pongs; }, seconds(10)));
    ++pongs;
    wire::Ping ping;
    ping.id = "mark";
    EXPECT_TRUE(peer->Send(ping.ToJson()));
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
      auto f = NextFrame(*peer);
      if (!f) {
        // A fatal gtest assertion needs a function returning void, so the failure is recorded and
        // the frames read so far are returned. Callers should still check the size of what they
        // get.
        ADD_FAILURE() << "no pong: " << f.error().Text();
        return out;
      }
      if (f->first == "pong") return out;
      out.push_back(*f);
    }
  }
  // Reads frames (answering pings) up to and including the `n`th of
  // `type`; outgoing acknowledgements and hedge messages leave in queue
  // order, pongs may overtake them.
  std::vector<std::pair<std::string, std::string>> Until(std::string_view type, int n = 1) {
    std::vector<std::pair<std::string, std::string>> out;
    while (n > 0) {
      auto f = NextFrame(*peer);
      if (!f) {
        ADD_FAILURE() << "no " << type << ": " << f.error().Text();
        return out;
      }
      // Pongs are left out of the result, because their place among the queued messages is not
      // fixed.
      if (f->first == "pong") continue;
      out.push_back(*f);
      if (f->first == type) --n;
    }
    return out;
  }
  // Call it after Connect: a send is addressed by the conn_id and token stored there. The wire id
  // given here is the one the peer has to repeat in its ClipAck.
  rpc::Send SendOf(const FakeSource& src, std::string wire_id) {
    rpc::Send s;
    s.dispatch_id = std::string(64, 'e');
    s.peer_id = id();
    s.connection_id = conn_id;
    s.session_token = token;
    s.content_handle = "h1";
    s.clip = src.ClipFor(std::move(wire_id));
    return s;
  }

  struct Got_ {
    std::string peer, conn;
    wire::HedgeControl m;
  };
  runtime::FakeClock clock;
  LoopNet net;
  LoopTransport side;
  RecordingObserver obs;
  std::unique_ptr<LoopTransport> tr;
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<FakeReceiver> recv = std::make_shared<FakeReceiver>();
  std::unique_ptr<Backend> b;
  std::unique_ptr<ScriptedPeer> peer;
  wire::Hello theirs;
  std::string conn_id, token;
  std::mutex mu;
  std::vector<Got_> got;
};

bool Lists(const wire::Hello& h, std::string_view word) {
  return std::find(h.caps.begin(), h.caps.end(), word) != h.caps.end();
}

TEST_F(Hedges, TheChannelNeedsAHandlerClipAcksAndThePeersWord) {
  // offered is what the device's hello lists and depends on the device's own handler and clip
  // acks. available also needs the peer's caps, so a peer without clip_ack gives offered true and
  // available false.
  struct Case {
    std::string name;
    std::vector<std::string> caps;
    bool handler, disable_clip_ack;
    bool offered, available;
  };
  const std::vector<Case> cases = {
      {"both ends with clip acks", kHedgeCaps, true, false, true, true},
      {"no handler", kHedgeCaps, false, false, false, false},
      {"clip acks turned off here", kHedgeCaps, true, true, false, false},
      {"the peer has no clip acks", {"clip_framed", "relay_hedge_v1"}, true, false, true, false},
      {"the peer did not announce it", {"clip_ack", "clip_framed"}, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old pair goes first, peer before backend, because Connect overwrites tr while an old
    // backend would still point to it.
    peer.reset();
    b.reset();
    ASSERT_NO_FATAL_FAILURE(Connect(c.caps, c.handler, c.disable_clip_ack));
    EXPECT_EQ(Lists(theirs, "relay_hedge_v1"), c.offered);
    EXPECT_EQ(b->HedgeAvailable(id(), conn_id), c.available);
    EXPECT_EQ(b->SendHedgeControl(id(), conn_id, Query()), c.available);
    // What arrives on a session without the channel never reaches the
    // engine.
    ASSERT_TRUE(peer->Send(Query().ToJson()));
    (void)UpToPong();
    // The receive loop handles a frame before it reads the next, so once the pong is back the
    // query has been dealt with. A count of 0 therefore means it was dropped, not that it is still
    // on its way.
    EXPECT_EQ(Got(), c.available && c.handler ? 1u : 0u);
    got.clear();
  }
}

TEST_F(Hedges, MessagesAreQueuedOnlyOnTheNamedCurrentSession) {
  ASSERT_NO_FATAL_FAILURE(Connect(kHedgeCaps));
  wire::HedgeControl invalid = Query();
  // Addressed correctly, so the refusal further down can come only from the message's own content.
  invalid.nonce = "short";
  wire::HedgeControl retyped = Query("clip-2");
  retyped.t = "relay_hedgehog";  // stamped "relay_hedge" on the way out
  EXPECT_FALSE(b->HedgeAvailable(id(), "conn-old"));
  EXPECT_FALSE(b->SendHedgeControl(id(), "conn-old", Query("old")));
  EXPECT_FALSE(b->SendHedgeControl("another-peer", conn_id, Query("other")));
  EXPECT_FALSE(b->SendHedgeControl(id(), conn_id, invalid));
  EXPECT_TRUE(b->SendHedgeControl(id(), conn_id, retyped));
  // The first message written is the one queued.
  auto frames = Until("relay_hedge");
  ASSERT_EQ(frames.size(), 1u);
  auto m = wire::HedgeControl::Parse(frames.back().second);
  ASSERT_TRUE(m);
  // Finding this id first shows that neither "old" nor "other" nor the invalid message was written
  // ahead of it.
  EXPECT_EQ(m->id, "clip-2");
  EXPECT_EQ(m->state, "query");
  EXPECT_EQ(m->nonce, kNonce);

  // An ended session carries nothing more.
  (void)peer->conn().Close();
  // The device notices the closed connection in its own time, so the test waits for the channel to
  // go before it checks that sending is refused.
  ASSERT_TRUE(WaitUntil([&] { return !b->HedgeAvailable(id(), conn_id); }, seconds(10)));
  EXPECT_FALSE(b->SendHedgeControl(id(), conn_id, Query()));
}

TEST_F(Hedges, AFullQueueRefusesAtOnceAndLosesNothingQueued) {
  ASSERT_NO_FATAL_FAILURE(Connect(kHedgeCaps));
  // A send whose source holds its body keeps the write turn, so the
  // writer cannot drain the queue meanwhile.
  auto hold = std::make_shared<std::atomic<bool>>(true);
  SrcPart part = TextPart(std::string(100, 't'));
  // While hold is true the source keeps back its body, and Send stays in the middle of its clip
  // until the test stores false.
  part.hold = hold;
  FakeSource src({part});
  // Send runs on its own thread because it returns after the peer's acknowledgement, which this
  // test thread has to write itself.
  auto sent = std::async(std::launch::async, [&] { return b->Send(runtime::Context::Background(), SendOf(src, "w1"), src); });
  // A read from the source shows that Send has started on the clip and owns the write turn.
  // Queueing earlier could let the writer empty the queue and accept more than 33 messages.
  ASSERT_TRUE(WaitUntil([&] { return src.reads.load() > 0; }, seconds(10)));
  // 32 wait in the queue; the writer may take the first one off it at any
  // moment (and then wait for the write turn), so one more may fit, once.
  // The others are refused at once.
  std::vector<std::string> accepted;
  // The ids are recorded instead of assumed: if the writer takes q0 off the queue late, the extra
  // place may go to q36 and not to q32.
  for (int i = 0; i < 40; ++i) {
    const std::string q = "q" + std::to_string(i);
    if (b->SendHedgeControl(id(), conn_id, Query(q))) accepted.push_back(q);
  }
  EXPECT_GE(accepted.size(), 32u);
  EXPECT_LE(accepted.size(), 33u);
  hold->store(false);
  auto clip = ReadClip(*peer);
  ASSERT_TRUE(clip);
  EXPECT_FALSE(clip->header.hedged);
  // The id repeats the "w1" of the send; this acknowledgement is what lets the waiting Send
  // finish.
  ASSERT_TRUE(peer->Send(wire::ClipAck{"w1", "received", ""}.ToJson()));
  auto frames = Until("relay_hedge", static_cast<int>(accepted.size()));
  // Until stops after as many messages as were accepted. Reading on to a pong gives a refused
  // message that was written after all a chance to show up.
  for (const auto& f : UpToPong()) frames.push_back(f);
  std::vector<std::string> written;
  for (const auto& f : frames) {
    if (f.first != "relay_hedge") continue;
    auto m = wire::HedgeControl::Parse(f.second);
    ASSERT_TRUE(m);
    written.push_back(m->id);
  }
  EXPECT_EQ(written, accepted) << "everything queued is written, in order, and nothing refused";
  ASSERT_TRUE(sent.get());
}

TEST_F(Hedges, ReceivedMessagesAreCheckedBeforeTheEngineSeesThem) {
  ASSERT_NO_FATAL_FAILURE(Connect(kHedgeCaps));
  // A frame padded to an exact length with spaces inside the object.
  auto padded = [](const wire::HedgeControl& m, size_t len) {
    // Spaces after the opening brace change the length but not the JSON value, so the 512 and 513
    // byte rows differ in size alone. len must not be below the text's own size, or the unsigned
    // subtraction wraps around.
    std::string text = m.ToJson().dump();
    text.insert(1, len - text.size(), ' ');
    return text;
  };
  // A progress message passes without view and nonce, and since it is not a query the rate limit
  // cannot be what drops it.
  wire::HedgeControl progress;
  progress.id = "clip-p";
  progress.state = "progress";
  progress.consumed = 2048;
  wire::HedgeControl bad_view = Query();
  bad_view.view = "nothex";
  struct Case {
    std::string name, frame;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"513 bytes", padded(progress, 513), false},
      {"512 bytes", padded(progress, 512), true},
      {"not valid", bad_view.ToJson().dump(), false},
      {"not JSON of the record", R"({"t":"relay_hedge","id":7})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    got.clear();
    // Written as a length word and the exact bytes, past the JSON writer, which would not keep the
    // padding or produce the malformed row.
    ASSERT_TRUE(WriteRaw(*peer, Word(static_cast<uint32_t>(c.frame.size())) + c.frame));
    (void)UpToPong();
    ASSERT_EQ(Got(), c.reaches ? 1u : 0u);
    if (c.reaches) {
      EXPECT_EQ(got[0].peer, id());
      EXPECT_EQ(got[0].conn, conn_id);
      // The 512 byte progress message is the single row that gets through, so its 2048 can be
      // checked as a constant.
      EXPECT_EQ(got[0].m.consumed, 2048);
    }
  }
  EXPECT_FALSE(b->SessionOf(id()).empty()) << "dropped messages leave the session up";
}

TEST_F(Hedges, QueriesReachTheEngineAtMostEvery100ms) {
  ASSERT_NO_FATAL_FAILURE(Connect(kHedgeCaps));
  wire::HedgeControl notice = Query();
  notice.state = "committed";
  notice.nonce.clear();
  // Waiting for the pong makes sure that the message is handled at the current fake time, before
  // the test advances the clock for the next one.
  auto send = [&](const wire::HedgeControl& m) {
    ASSERT_TRUE(peer->Send(m.ToJson()));
    (void)UpToPong();
  };
  send(Query("a"));
  clock.Advance(milliseconds(50));
  // Refused at 50 ms, and it does not restart the interval: "c" at 100 ms is measured from "a" at
  // 0. Measured from "b" it would be 50 ms and refused as well.
  send(Query("b"));  // too soon
  send(notice);      // other states are not limited
  send(notice);
  clock.Advance(milliseconds(50));
  send(Query("c"));  // 100 ms after the first accepted one
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& m : got) ids.push_back(m.m.id + ":" + m.m.state);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a:query", "clip-1:committed", "clip-1:committed", "c:query"}));
}

TEST_F(Hedges, ASendWithAHedgeViewIsMarkedHedgedOnlyOnAHedgeSession) {
  for (bool hedge_session : {true, false}) {
    SCOPED_TRACE(hedge_session ? "hedge session" : "plain session");
    peer.reset();
    b.reset();
    ASSERT_NO_FATAL_FAILURE(Connect(hedge_session ? kHedgeCaps : std::vector<std::string>{"clip_ack", "clip_framed"}));
    // Of the four combinations of session and view just one, a view on a hedge session, may set
    // the flag. The other three still have to deliver the clip as a plain one.
    for (bool with_view : {true, false}) {
      FakeSource src({TextPart("hello")});
      const std::string wid = with_view ? "with" : "without";
      runtime::Context ctx = runtime::Context::Background();
      // The view travels in the context, not in rpc::Send, so both sends are built the same way.
      if (with_view) ctx = plugin::WithHedge(ctx, kView);
      auto sent = std::async(std::launch::async, [&] { return b->Send(ctx, SendOf(src, wid), src); });
      auto clip = ReadClip(*peer);
      ASSERT_TRUE(clip);
      EXPECT_EQ(clip->header.hedged, hedge_session && with_view) << wid;
      ASSERT_TRUE(peer->Send(wire::ClipAck{wid, "received", ""}.ToJson()));
      auto r = sent.get();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->receipt_stage, "remote_received");
    }
  }
}

TEST_F(Hedges, AHedgedClipCarriesItsViewToTheEngine) {
  ASSERT_NO_FATAL_FAILURE(Connect(kHedgeCaps));
  for (bool hedged : {true, false}) {
    auto h = ClipHeader(hedged ? "hedged" : "plain", {Fmt(5)}, true);
    h.hedged = hedged;
    ASSERT_TRUE(peer->Send(h.ToJson()));
    // The body follows its header on the same stream: one chunk, then a zero word that ends it.
    ASSERT_TRUE(WriteRaw(*peer, Chunk("hello") + Word(0)));
    // Waiting for each acknowledgement keeps the clips in order, so views[0] belongs to the hedged
    // one and views[1] to the plain one.
    auto frames = Until("clip_ack");
    ASSERT_FALSE(frames.empty());
    auto ack = wire::ClipAck::Parse(frames.back().second);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, "received");
  }
  const auto views = recv->HedgeViews();
  ASSERT_EQ(views.size(), 2u);
  // Rebuilt with the same id and parts as the clip that was sent; the view is computed from the
  // header, so equal headers give equal views.
  auto h = ClipHeader("hedged", {Fmt(5)}, true);
  h.hedged = true;
  EXPECT_EQ(views[0], h.HedgeView());
  EXPECT_EQ(views[0].size(), 64u);
  // The relay's copy of the clip has the same header, never framed.
  auto relay_copy = h;
  relay_copy.framed = false;
  EXPECT_EQ(views[0], relay_copy.HedgeView());
  EXPECT_EQ(views[1], "");
}

TEST_F(Hedges, AHedgedClipTheSessionCannotTakeEndsIt) {
  struct Case {
    std::string name;
    std::vector<std::string> caps;
    std::vector<wire::PartMeta> parts;
  };
  // The size rows lie one byte past 4096 and 32768. Each of the last three rows breaks one
  // condition on a session that does have the channel.
  const std::vector<Case> cases = {
      {"no hedge channel", {"clip_ack", "clip_framed"}, {Fmt(5)}},
      {"text of 4097 bytes", kHedgeCaps, {Fmt(4097)}},
      {"a PNG of 32769 bytes", kHedgeCaps, {Fmt(32769, "image/png")}},
      {"two parts", kHedgeCaps, {Fmt(5), Fmt(5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    b.reset();
    // A new receiver for each row, set before Connect hands it to the backend, so an empty Opens
    // speaks for this clip alone.
    recv = std::make_shared<FakeReceiver>();
    ASSERT_NO_FATAL_FAILURE(Connect(c.caps));
    auto h = ClipHeader("x", c.parts, true);
    h.hedged = true;
    // obs still holds the records of earlier rows. Without this count the wait below could end on
    // an old session_end and check the wrong reason.
    const size_t ended = obs.Logs("session_end").size();
    // The header goes out without a body: it alone has to end the session, before the receiver is
    // opened.
    ASSERT_TRUE(peer->Send(h.ToJson()));
    ASSERT_TRUE(WaitUntil([&] { return b->SessionOf(id()).empty(); }, seconds(10)));
    EXPECT_TRUE(recv->Opens().empty());
    ASSERT_TRUE(WaitUntil([&] { return obs.Logs("session_end").size() > ended; }, seconds(10)));
    EXPECT_EQ(obs.Logs("session_end").back().Reason, "protocol_mismatch");
  }
}

TEST_F(Hedges, AHedgedPNGIsReportedAsItIsRead) {
  ASSERT_NO_FATAL_FAILURE(Connect(kHedgeCaps));
  const std::string png(3000, 'p');
  auto h = ClipHeader("png", {Fmt(static_cast<int64_t>(png.size()), "image/png")}, true);
  h.hedged = true;
  ASSERT_TRUE(peer->Send(h.ToJson()));
  ASSERT_TRUE(WriteRaw(*peer, Chunk(png) + Word(0)));
  std::vector<wire::HedgeControl> progress;
  std::optional<wire::ClipAck> ack;
  // Progress reports and the acknowledgement leave in queue order, so reading up to the
  // acknowledgement collects every report queued before it.
  for (const auto& f : Until("clip_ack")) {
    if (f.first == "relay_hedge") {
      auto m = wire::HedgeControl::Parse(f.second);
      ASSERT_TRUE(m);
      progress.push_back(*m);
    } else if (f.first == "clip_ack") {
      ack = *wire::ClipAck::Parse(f.second);
    }
  }
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->status, "received");
  // The clock stood still: one report, at least 1024 bytes in.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].id, "png");
  EXPECT_EQ(progress[0].state, "progress");
  // How the 3000 bytes are split into reads is not fixed, so a range is checked: at least the 1024
  // needed for a report, at most the whole clip.
  EXPECT_GE(progress[0].consumed, 1024);
  EXPECT_LE(progress[0].consumed, 3000);
}

}  // namespace
}  // namespace kivo::session::testing

/*
 * Tests device information and introductions, first by calling the encoder and the tag scanner
 * directly, then with a scripted peer connected to a device over a loop network. In PeerTalk,
 * Connect pushes the state, dials the device and completes the handshake; after that a test writes
 * raw frames or reads what the device sends. Barrier has to follow written frames before their
 * effect is checked, because its pong comes after the device has handled them. What the device
 * information callback receives is kept in infos under mu.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/session/fixture_testutil_test.h"
#include "internal/session/scripted_peer_testutil_test.h"
#include "internal/session/session.h"

namespace kivo::session::testing {
namespace {

using base::testing::WaitUntil;
using std::chrono::seconds;

// The peer's handshake is given these bytes, built from the address it dialled.
std::vector<uint8_t> BindingOf(const std::string& addr) {
  std::string b = "binding:" + addr;
  return {b.begin(), b.end()};
}

TEST(DeviceInfoTag, ReadsTheTypeLenientlyWithinTheFirst128Bytes) {
  struct Case {
    std::string frame;
    bool want;
  };
  // What matters is where the damage lies: a bad value after "t" is tolerated, while "tru" before
  // it stops the scan. In the padded row the opening and 120 letters fill the 128 bytes, so "t"
  // lies outside them.
  const std::vector<Case> cases = {
      {R"({"t":"device_info"})", true},
      {R"({"kind":7,"t":"device_info","os":})", true},
      {R"({"a":{"b":[1,"x",{"c":null}]},"t":"device_info")", true},
      {R"({"t":"device_\u0069nfo"})", true},
      {R"( { "t" : "device_info" )", true},
      {R"({"t":"ping"})", false},
      {R"({"t":5})", false},
      {R"({})", false},
      {R"([{"t":"device_info"}])", false},
      {R"({"a":tru,"t":"device_info"})", false},
      {R"({"t":"device_info\)", false},
      {R"({"pad":")" + std::string(120, 'x') + R"(","t":"device_info"})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasDeviceInfoTag(c.frame), c.want) << c.frame;
}

TEST(DeviceInfoMessage, AtMost128BytesIsSent) {
  const std::string base = *EncodeDeviceInfo({"", ""});
  // Bytes left once both values are empty. "linux" takes 5 of them, so room - 5 letters give
  // exactly 128 bytes and room - 4 give 129, one too many.
  const size_t room = 128 - base.size();
  auto fits = EncodeDeviceInfo({std::string(room - 5, 'k'), "linux"});
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 128u);
  EXPECT_FALSE(EncodeDeviceInfo({std::string(room - 4, 'k'), "linux"}));
}

class PeerTalk : public ::testing::Test {
 protected:
  PeerTalk() : net(clock), dev(net, "dev", 1, clock), side(net, "loop-s") {
    EXPECT_TRUE(side.Start());
    // Registered before any session exists, because the device sends its information once per
    // session and a later callback could miss it.
    dev.b.SetDeviceInfoCallbacks([] { return DeviceInfo{"computer", "linux"}; },
                                 [this](const std::string& conn, const std::string& token, const DeviceInfo& i) {
                                   std::lock_guard<std::mutex> g(mu);
                                   // Connection id, four characters of the token, kind and os. The
                                   // first test cuts this string by position, so a change of
                                   // format has to be made there as well.
                                   infos.push_back(conn + "|" + token.substr(0, 4) + "|" + i.Kind + "|" + i.OS);
                                 });
  }
  void Connect(std::vector<rpc::StatePeer> extra = {}, bool introduce = false) {
    rpc::StatePeer me;
    me.id = IdentityFor(9).DeviceID();
    me.trust_revision = rpc::U64{1};
    // The session's own peer comes first in the state, so the tests also show that it is left out
    // of the introductions sent to it.
    extra.insert(extra.begin(), me);
    ASSERT_TRUE(dev.Push(extra, true, 0, introduce));
    ASSERT_TRUE(WaitUntil([&] { return dev.obs.Saw("listener_start", "succeeded"); }, seconds(10)));
    auto c = side.Dial(runtime::Context::Background(), dev.addr());
    peer = std::make_unique<ScriptedPeer>(std::move(*c), clock, IdentityFor(9), true, BindingOf(dev.addr()));
    ASSERT_TRUE(peer->Handshake(true));
    ASSERT_TRUE(WaitUntil([&] { return !dev.b.SessionOf(peer->DeviceID()).empty(); }, seconds(10)));
  }
  // Reads frames until one of `type` arrives.
  Result<std::string> Next(std::string_view type) {
    // Frames of other types are read and lost, so a test has to ask for frames in the order in
    // which they arrive.
    for (;;) {
      auto f = peer->Read();
      if (!f) return Fail(f.error());
      if (f->first == type) return f->second;
    }
  }
  // A ping the device must answer after everything sent before it.
  void Barrier(const std::string& id) {
    wire::Ping p;
    p.id = id;
    ASSERT_TRUE(peer->Send(p.ToJson()));
    auto pong = Next("pong");
    ASSERT_TRUE(pong);
    // Comparing the id ties the pong to this ping and not to an earlier one.
    ASSERT_EQ(wire::Pong::Parse(*pong)->id, id);
  }
  std::vector<std::string> Infos() {
    std::lock_guard<std::mutex> g(mu);
    return infos;
  }
  // infos and mu are declared after dev and are destroyed before it, so the device is closed here
  // while its callback can still use them.
  ~PeerTalk() override {
    if (peer) (void)peer->conn().Close();
    (void)dev.b.Close(runtime::Context::Background());
  }

  runtime::FakeClock clock;
  LoopNet net;
  Device dev;
  LoopTransport side;
  std::unique_ptr<ScriptedPeer> peer;
  std::mutex mu;
  std::vector<std::string> infos;
};

TEST_F(PeerTalk, DeviceInfoIsSentOnceAndTakenOnceWhatEverComesFirst) {
  Connect();
  auto mine = Next("device_info");
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, R"({"t":"device_info","kind":"computer","os":"linux"})");
  ASSERT_TRUE(peer->w().WriteFrame(R"({"t":"device_info","kind":5,"os":"linux"})"));  // not a string: ignored
  ASSERT_TRUE(peer->w().WriteFrame(R"({"t":"device_info","kind":"phone",)"));         // broken, tagged: skipped
  ASSERT_TRUE(peer->w().WriteFrame(R"({"t":"device_info","os":"android"})"));
  ASSERT_TRUE(peer->w().WriteFrame(R"({"t":"device_info","kind":"tablet","os":"ios"})"));  // a second one
  Barrier("b1");
  const std::string conn = dev.b.SessionOf(peer->DeviceID());
  // Of the four frames just the third counts: the first two are rejected without using up the
  // session's one chance, and the fourth comes too late.
  ASSERT_EQ(Infos().size(), 1u);
  EXPECT_EQ(Infos()[0].substr(0, conn.size()), conn);
  // The 6 characters skipped are a bar, four of the token and another bar; what follows is the
  // empty kind, a bar and the os.
  EXPECT_EQ(Infos()[0].substr(conn.size() + 6), "|android");  // no kind: an empty one
  EXPECT_FALSE(dev.b.SessionOf(peer->DeviceID()).empty());
}

TEST_F(PeerTalk, IntroductionsGoOutInMessagesOf64) {
  std::vector<rpc::StatePeer> others;
  for (int i = 0; i < 129; i++) {  // with the session's own peer, 130
    rpc::StatePeer p;
    p.id = fmt::format("peer{}", i);
    p.name = fmt::format("n{}", i);
    p.address = fmt::format("loop-p{}", i);
    p.trust_revision = rpc::U64{1};
    others.push_back(p);
  }
  rpc::StatePeer self;
  self.id = dev.id();
  // Has an address, so it can be left out only because of its id; the next entry has no address
  // and is left out for that.
  self.address = "loop-self";
  others.push_back(self);
  rpc::StatePeer hidden;
  hidden.id = "noaddr";
  others.push_back(hidden);
  Connect(others, true);
  std::vector<size_t> sizes;
  std::string first_id;
  for (int m = 0; m < 3; m++) {
    auto f = Next("introduce");
    ASSERT_TRUE(f);
    auto j = wire::OJson::parse(*f);
    sizes.push_back(j["candidates"].size());
    if (m == 0) first_id = j["candidates"][0]["id"];
    for (const auto& c : j["candidates"]) {
      EXPECT_NE(c["id"], dev.id());
      EXPECT_NE(c["id"], "noaddr");
      EXPECT_NE(c["id"], peer->DeviceID());
    }
  }
  // The 129 peers with an address make two full messages and one of a single candidate; the
  // entries left out take up no places.
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 1}));
  EXPECT_EQ(first_id, "peer0");
}

TEST_F(PeerTalk, ReceivedIntroductionsGoToTheEngineAndAreNeverDialled) {
  Connect({}, true);
  ASSERT_TRUE(peer->w().WriteFrame(
      R"({"t":"introduce","candidates":[{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaa","name":"laptop","address":"loop-cand"}]})"));
  // The engine is called from the receive loop before the next frame is read, so after the pong
  // the introduction has been recorded.
  Barrier("b1");
  auto intro = dev.engine->Introductions();
  ASSERT_EQ(intro.size(), 1u);
  EXPECT_EQ(intro[0].connection_id, dev.b.SessionOf(peer->DeviceID()));
  ASSERT_TRUE(intro[0].candidates);
  EXPECT_EQ((*intro[0].candidates)[0].address, "loop-cand");
  // Nothing dials or pairs an introduced device on its own.
  EXPECT_EQ(dev.tr.dials.load(), 0);
  EXPECT_EQ(dev.b.LinkSnapshots().count("aaaaaaaaaaaaaaaaaaaaaaaaaa"), 0u);
}

TEST_F(PeerTalk, IntroductionsAreDroppedWhenTheStateDoesNotAskForThem) {
  Connect({}, false);
  ASSERT_TRUE(peer->w().WriteFrame(
      R"({"t":"introduce","candidates":[{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaa","name":"laptop","address":"loop-cand"}]})"));
  // Without this the check for an empty list could pass simply because the frame had not been read
  // yet.
  Barrier("b1");
  EXPECT_TRUE(dev.engine->Introductions().empty());
}

TEST_F(PeerTalk, AnInvalidIntroductionEndsTheSession) {
  std::string many = R"({"t":"introduce","candidates":[)";
  // 65 candidates, one more than a message may carry. The other frame has no candidates member at
  // all, which is just as invalid.
  for (int i = 0; i < 65; i++) {
    if (i > 0) many += ",";
    many += R"({"id":"c)" + std::to_string(i) + R"(","name":"n","address":"a"})";
  }
  many += "]}";
  for (const std::string& frame : {many, std::string(R"({"t":"introduce"})")}) {
    // The previous frame ended its session, so each frame needs a new one.
    Connect({}, true);
    ASSERT_TRUE(peer->w().WriteFrame(frame));
    ASSERT_TRUE(WaitUntil([&] { return dev.b.SessionOf(peer->DeviceID()).empty(); }, seconds(10))) << frame;
    (void)peer->conn().Close();
  }
  EXPECT_TRUE(dev.engine->Introductions().empty());
}

}  // namespace
}  // namespace kivo::session::testing

// The LAN direct control channel between two devices on the loopback
// carrier: messages reach the other engine's handler tied to the session
// they came on, and a session that lacks the capability, has been
// replaced, or is no longer authorised by the pushed state carries none.
#include <gtest/gtest.h>

#include "internal/session/fixture_testutil_test.h"

namespace kivo::session::testing {
namespace {

using base::testing::WaitUntil;
using std::chrono::seconds;

struct Received {
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, wire::LANControl>> got;
  Backend::LANHandler Handler() {
    return [this](const std::string& peer, const std::string& conn, const wire::LANControl& m) {
      std::lock_guard<std::mutex> g(mu);
      got.emplace_back(peer, conn, m);
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return got.size();
  }
};

wire::LANControl Complete() {
  wire::LANControl m;
  m.t = "lan_complete";
  m.v = 2;  // stamped 1 on the way out
  m.transfer_id = "00112233445566778899aabbccddeeff";
  m.status = "received";
  return m;
}

struct Pair {
  runtime::FakeClock clock;
  LoopNet net{clock};
  Device a{net, "a", 1, clock}, b{net, "b", 2, clock};
  Received ra, rb;
  void Connect(bool a_handler, bool b_handler) {
    if (a_handler) a.b.SetLANDirectHandler(ra.Handler());
    if (b_handler) b.b.SetLANDirectHandler(rb.Handler());
    // Only a dials (b lists it without an address): with crossing dials
    // the first session up can be replaced by the other dial's a moment
    // later, and what these tests send on it would go with it.
    a.Up();
    b.Up({PeerOf(a, "")});
    ASSERT_TRUE(a.Push({PeerOf(b, b.addr())}));
    ASSERT_TRUE(WaitUntil([&] { return !a.b.SessionOf(b.id()).empty() && !b.b.SessionOf(a.id()).empty(); },
                          seconds(20)));
  }
};

TEST(LANChannel, MessagesReachThePeersHandlerOnTheirSession) {
  Pair p;
  p.Connect(true, true);
  auto [conn, capable] = p.a.b.LANDirectSession(p.b.id());
  ASSERT_EQ(conn, p.a.b.SessionOf(p.b.id()));
  EXPECT_TRUE(capable);
  EXPECT_FALSE(p.a.b.LANDirectSessionDone(p.b.id(), conn).Done());
  EXPECT_TRUE(p.a.b.LANDirectSessionDone(p.b.id(), "another").Done());

  auto sent = p.a.b.SendLANDirectControl(runtime::Context::Background(), p.b.id(), conn, Complete());
  ASSERT_TRUE(sent) << sent.error().code() << " " << sent.error().message();
  ASSERT_TRUE(WaitUntil([&] { return p.rb.size() == 1; }, seconds(10)));
  std::lock_guard<std::mutex> g(p.rb.mu);
  const auto& [peer, on, msg] = p.rb.got[0];
  EXPECT_EQ(peer, p.a.id());
  EXPECT_EQ(on, p.b.b.SessionOf(p.a.id()));
  EXPECT_EQ(msg.v, 1);
  EXPECT_EQ(msg.t, "lan_complete");
  EXPECT_EQ(msg.transfer_id, Complete().transfer_id);
}

TEST(LANChannel, RefusesWhatTheSessionCannotCarry) {
  struct Case {
    std::string name;
    bool b_handler;
    std::function<void(Pair&)> change;
    std::function<std::string(Pair&)> conn;
    wire::LANControl msg;
    std::string code;
    bool session_empty, capable;
  };
  auto current = [](Pair& p) { return p.a.b.SessionOf(p.b.id()); };
  wire::LANControl bad = Complete();
  bad.reason = "busy";  // a completion carries nothing else
  const std::vector<Case> cases = {
      {"peer did not announce the channel", false, [](Pair&) {}, current, Complete(), "unsupported", false, false},
      {"an earlier session's id", true, [](Pair&) {}, [](Pair&) { return std::string("conn-old"); }, Complete(),
       "unavailable", false, true},
      {"an invalid message", true, [](Pair&) {}, current, bad, "invalid_argument", false, true},
      {"runtime suspended", true, [](Pair& p) { ASSERT_TRUE(p.a.Push({PeerOf(p.b, p.b.addr())}, false)); }, current,
       Complete(), "unavailable", true, false},
      {"trust revision changed", true,
       [](Pair& p) { ASSERT_TRUE(p.a.Push({PeerOf(p.b, p.b.addr(), 7)})); }, current, Complete(), "unavailable",
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.Connect(true, c.b_handler);
    const std::string conn = c.conn(p);
    c.change(p);
    auto [id, capable] = p.a.b.LANDirectSession(p.b.id());
    EXPECT_EQ(id.empty(), c.session_empty);
    EXPECT_EQ(capable, c.capable);
    if (c.session_empty) {
      EXPECT_TRUE(p.a.b.LANDirectSessionDone(p.b.id(), conn).Done());
    }
    auto st = p.a.b.SendLANDirectControl(runtime::Context::Background(), p.b.id(), conn, c.msg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), c.code);
    EXPECT_EQ(p.rb.size(), 0u);
  }
}

}  // namespace
}  // namespace kivo::session::testing

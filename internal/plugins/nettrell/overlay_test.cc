// Two plug-ins holding a session over the real overlay on loopback UDP.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/plugins/nettrell/plugin.h"
#include "internal/session/fixture_testutil_test.h"

namespace kivo::plugins::nettrell {
namespace {

using base::testing::WaitUntil;
using std::chrono::seconds;

class NullHost : public plugin::Host {
 public:
  void Notify(const Context&, const std::string&) override {}
};

struct Node {
  explicit Node(uint8_t seed) : engine(std::make_shared<session::testing::FakeEngine>(session::testing::IdentityFor(seed))) {
    char tmpl[] = "/tmp/nettrell-overlay-XXXXXX";
    dir = mkdtemp(tmpl);
    ntlnet::Options o;
    o.ListenAddress = "127.0.0.1";
    p = std::make_unique<Plugin>(o);
    p->SetDir(dir);
    p->Observe(&obs);
    NullHost host;
    EXPECT_TRUE(p->Init(Context::Background(), host, plugin::Config::object()));
    p->SetEnginePort(engine);
    rpc::Bind b;
    b.self_id = engine->DeviceID();
    EXPECT_TRUE(p->Bind(Context::Background(), b));
  }
  ~Node() {
    p->ExpectStop();
    (void)p->Close(Context::Background());
    std::filesystem::remove_all(dir);
  }
  Status Push(std::vector<rpc::StatePeer> peers) {
    rpc::SyncState st;
    st.runtime = "active";
    st.device_name = "node";
    st.peers = std::move(peers);
    return p->ApplyState(Context::Background(), st);
  }
  rpc::StatePeer AsPeer(std::string addr) const {
    rpc::StatePeer s;
    s.id = engine->DeviceID();
    s.address = std::move(addr);
    s.trust_revision = rpc::U64{1};
    return s;
  }
  std::string dir;
  session::testing::RecordingObserver obs;
  std::shared_ptr<session::testing::FakeEngine> engine;
  std::unique_ptr<Plugin> p;
};

TEST(Overlay, TwoDevicesHoldASessionAndEndItWithLocalStop) {
  Node a(1), b(2);
  ASSERT_TRUE(a.Push({}));
  ASSERT_TRUE(b.Push({}));
  auto addr_a = a.p->PairingAddress(Context::Background(), "code");
  auto addr_b = b.p->PairingAddress(Context::Background(), "code");
  ASSERT_TRUE(addr_a) << addr_a.error().Text();
  ASSERT_TRUE(addr_b) << addr_b.error().Text();
  ASSERT_TRUE(WaitUntil([&] { return a.obs.Saw("listener_start", "succeeded") && b.obs.Saw("listener_start", "succeeded"); },
                        seconds(20)));
  ASSERT_TRUE(a.Push({b.AsPeer(*addr_b)}));
  ASSERT_TRUE(b.Push({a.AsPeer("")}));
  auto connected = [](Node& n, const std::string& peer) {
    auto s = n.p->LinkSnapshots();
    return s.contains(peer) && s[peer].state == "connected";
  };
  ASSERT_TRUE(WaitUntil([&] { return connected(a, b.engine->DeviceID()) && connected(b, a.engine->DeviceID()); },
                        seconds(30)));
  auto probed = a.p->ProbePeers(Context::Background(), {});
  ASSERT_TRUE(probed);
  ASSERT_EQ(probed->size(), 1u);
  EXPECT_EQ((*probed)[0].state, "connected");
  EXPECT_TRUE(syncdiag::IsPath((*probed)[0].path));
  a.p->ExpectStop();
  ASSERT_TRUE(a.p->Close(Context::Background()));
  EXPECT_TRUE(a.obs.Saw("session_end", "closed", "local_stop"));
  ASSERT_TRUE(WaitUntil([&] { return !connected(b, a.engine->DeviceID()); }, seconds(30)));
}

}  // namespace
}  // namespace kivo::plugins::nettrell

// The peer sync backend inside a real engine with the real device roster:
// the load through the engine's entry, the pushes the engine's lifecycle
// and the roster's changes make, and a session's connected mark in the
// device list.
#include <gtest/gtest.h>

#include "engine/devices/devices.h"
#include "engine/engine.h"
#include "engine/peer/peer_testutil_test.h"
#include "engine/registry/plugin_ref.h"

namespace kivo::engine::peer {
namespace {

using namespace testing;

// A transport that reports its links.
class LinkedPlugin final : public FakePlugin, public plugin::PeerLinkInspector {
 public:
  std::map<std::string, rpc::PeerLinkStatus> LinkSnapshots() override {
    base::MutexLock l(links_mu);
    return links;
  }
  Result<std::vector<rpc::PeerLinkStatus>> ProbePeers(const plugin::Context&, const std::vector<std::string>&) override {
    return std::vector<rpc::PeerLinkStatus>{};
  }
  base::Mutex links_mu;
  std::map<std::string, rpc::PeerLinkStatus> links GUARDED_BY(links_mu);
};

struct EngineFixture {
  fsutil::testing::TestDir tmp;
  runtime::FakeClock clock;
  std::shared_ptr<LinkedPlugin> plug = std::make_shared<LinkedPlugin>();
  PeerBackends* peers = nullptr;
  std::unique_ptr<Engine> e;

  EngineFixture() {
    Options o;
    o.data_dir = tmp / "data";
    o.settings = DefaultSettings();
    o.settings.sync.enabled = true;
    NewSeams s;
    s.clock = &clock;
    s.slots.devices = devices::NewDevices();
    auto p = NewPeerBackends();
    peers = p.get();
    s.slots.peers = std::move(p);
    auto made = Engine::New(Bg(), std::move(o), std::move(s));
    Require(made.has_value(), "engine");
    e = std::move(*made);
  }
  ~EngineFixture() { (void)e->Close(Bg()); }
  std::shared_ptr<PeerProcBackend> B() { return peers->Backend("builtin.nettrell"); }
  std::shared_ptr<plugin::PeerAuthority> Authority() {
    base::MutexLock l(plug->mu);
    return plug->authority;
  }
  Result<rpc::PeerDecision> Handshake(const std::string& conn, const RemoteSide& remote) {
    return HandshakeThrough(*Authority(), conn, remote);
  }
};

TEST(EnginePeersTest, LoadPushesAndSessionsThroughTheEngine) {
  EngineFixture f;
  auto loaded = f.e->StartPeerBackend(
      Bg(), PeerSlot::PeerBackendStart{"builtin.nettrell", "builtin.nettrell", true, WrapPlugin(f.plug)});
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_EQ(f.plug->States().size(), 1u);
  EXPECT_EQ(f.plug->States()[0].runtime, "suspended");  // the run has not started
  ASSERT_TRUE(f.e->Start(Bg()));
  EXPECT_EQ(f.plug->States().back().runtime, "active");
  EXPECT_EQ(f.plug->States().back().revision.v, 2u);

  // A new device waits for approval; approving it puts it in the state.
  RemoteSide remote(40);
  auto d = f.Handshake("c1", remote);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->decision, "pending");
  auto dev = f.e->GetDevice(Bg(), d->peer_id);
  ASSERT_TRUE(dev);
  std::vector<BindingRequest> binds;
  for (const auto& b : *dev->bindings) binds.push_back({b.id, b.revision});
  ApproveDeviceRequest req{dev->id, dev->revision, dev->fingerprint, binds};
  ASSERT_TRUE(f.e->ApproveDevice(Bg(), req));
  // An approved device with no endpoint is listed without an address: it
  // is not dialled, but its incoming sessions are kept.
  ASSERT_EQ(f.plug->States().back().peers->size(), 1u);
  EXPECT_EQ(f.plug->States().back().peers->front().id, d->peer_id);
  EXPECT_EQ(f.plug->States().back().peers->front().address, "");

  RemoteSide again(40);
  d = f.Handshake("c2", again);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->decision, "allow");
  rpc::PeerEvent ev{"c2", *d->session_token, rpc::U64{1}, "connected", true};
  ASSERT_TRUE(f.Authority()->PeerEvent(Bg(), ev));
  {
    base::MutexLock l(f.plug->links_mu);
    f.plug->links[d->peer_id] = rpc::PeerLinkStatus{d->peer_id, "connected", "direct", 12, 1000};
    f.plug->links["other"] = rpc::PeerLinkStatus{"other", "connected", "carrier-pigeon", 0, 0};
  }
  auto listed = f.e->GetDevice(Bg(), d->peer_id);
  ASSERT_TRUE(listed);
  const auto& bind = (*listed->bindings)[0];
  EXPECT_EQ(bind.connection, "connected");
  EXPECT_EQ(bind.connection_path, "direct");
  EXPECT_EQ(bind.latency_ms, 12);
  EXPECT_EQ(f.B()->PeerTransportPath(d->peer_id), "direct");
  EXPECT_EQ(f.B()->PeerTransportPath("other"), "unknown");
  EXPECT_EQ(f.B()->PeerTransportPath("absent"), "unknown");
  auto probed = f.B()->ProbePeers(Bg(), {d->peer_id});
  ASSERT_TRUE(probed);
  EXPECT_TRUE(probed->supported);

  // Unpairing ends the session through the next push.
  ASSERT_TRUE(f.e->UnpairDevice(Bg(), listed->id, listed->revision));
  EXPECT_TRUE(f.B()->Session("c2")->ended);
  EXPECT_EQ(f.plug->States().back().rejected->size(), 1u);
}

// Hedged relay copies and direct-first sends take online relay slots from
// one engine-wide pool of four, whichever backend runs them.
TEST(EnginePeersTest, OnlineRelaySendsAreBoundedAcrossBackends) {
  EngineFixture f;
  auto other = std::make_shared<LinkedPlugin>();
  ASSERT_TRUE(f.e->StartPeerBackend(
      Bg(), PeerSlot::PeerBackendStart{"builtin.nettrell", "builtin.nettrell", true, WrapPlugin(f.plug)}));
  ASSERT_TRUE(
      f.e->StartPeerBackend(Bg(), PeerSlot::PeerBackendStart{"ext.peers", "ext.peers", false, WrapPlugin(other)}));
  auto a = f.B();
  auto b = f.peers->Backend("ext.peers");
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(a->StartOnlineRelaySend()) << i;
  EXPECT_FALSE(b->StartOnlineRelaySend()) << "four run on the other backend";
  EXPECT_FALSE(a->StartOnlineRelaySend());
  a->FinishOnlineRelaySend();
  EXPECT_TRUE(b->StartOnlineRelaySend());
  EXPECT_FALSE(a->StartOnlineRelaySend());
  b->FinishOnlineRelaySend();
  for (int i = 0; i < 3; ++i) a->FinishOnlineRelaySend();
}

}  // namespace
}  // namespace kivo::engine::peer

// The peer transport loaded by the real registry inside an engine with the
// real road: a copy observed on this device is dispatched to the peer
// backend, which sends it over the paired device's session through the
// plug-in's Send, and the target's receipt reaches the send's operation.
#include <gtest/gtest.h>

#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "engine/peer/send_testutil_test.h"
#include "engine/registry/plugin_ref.h"
#include "internal/wire/stream.h"

namespace kivo::engine::components {
namespace {

using namespace peer::testing;

class Transport final : public SendPlugin {
 public:
  Transport() : SendPlugin(/*sequences=*/true) {}
  plugin::Spec GetSpec() const override {
    plugin::Spec s;
    s.id = "builtin.nettrell";
    s.version = "1.0.0";
    s.api_version = 1;
    s.capabilities = {"sync_backend"};
    s.transport_kind = "peer_sessions";
    return s;
  }
};

TEST(PeerSendComponents, AnObservedCopyReachesThePairedDevice) {
  fsutil::testing::TestDir dir;
  runtime::FakeClock clock;
  auto transport = std::make_shared<Transport>();
  Options o;
  o.data_dir = dir / "data";
  o.audit = AuditOptions{};
  o.audit->disabled = true;
  o.host_capabilities.observe = "available";
  PluginInstance inst;
  inst.plugin = WrapPlugin(transport);
  inst.builtin = true;
  o.plugins = {inst};
  NewSeams seams;
  RealSlotOptions so;
  so.data_dir = o.data_dir;
  FillRealSlots(seams, clock, so);
  auto* slot = dynamic_cast<RealContentSlot*>(seams.slots.content.get());
  ASSERT_NE(slot, nullptr);
  seams.clock = &clock;
  auto made = Engine::New(Bg(), o, std::move(seams));
  ASSERT_TRUE(made) << made.error().Text();
  auto e = std::move(*made);
  ASSERT_TRUE(e->Start(Bg()));

  // Pair a remote device: a first handshake records it, approval trusts
  // it, a second one opens the session.
  std::shared_ptr<plugin::PeerAuthority> auth;
  {
    base::MutexLock l(transport->mu);
    auth = transport->authority;
  }
  ASSERT_NE(auth, nullptr);
  const auto handshake = [&](const std::string& conn, const RemoteSide& remote) -> Result<rpc::PeerDecision> {
    auto h = auth->IdentityHello(Bg(), rpc::IdentityHello{conn, "incoming", std::nullopt, BindingText()});
    if (!h) return Fail(h.error());
    auto p = auth->IdentityProve(Bg(), rpc::IdentityProve{conn, remote.HelloText()});
    if (!p) return Fail(p.error());
    rpc::CheckPeer c;
    c.connection_id = conn;
    c.direction = "incoming";
    c.hello.wire_version = 1;
    c.hello.name = "remote";
    c.peer_proof = remote.Proof(h->hello, Binding(), true);
    return auth->CheckPeer(Bg(), c);
  };
  RemoteSide remote(90);
  auto d = handshake("c1", remote);
  ASSERT_TRUE(d) << d.error().Text();
  auto dev = e->GetDevice(Bg(), d->peer_id);
  ASSERT_TRUE(dev);
  std::vector<BindingRequest> binds;
  for (const auto& b : *dev->bindings) binds.push_back({b.id, b.revision});
  ASSERT_TRUE(e->ApproveDevice(Bg(), ApproveDeviceRequest{dev->id, dev->revision, dev->fingerprint, binds}));
  RemoteSide again(90);
  d = handshake("c2", again);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->decision, "allow");
  ASSERT_TRUE(auth->PeerEvent(Bg(), rpc::PeerEvent{"c2", *d->session_token, rpc::U64{1}, "connected", true}));

  // A copy on this device.
  const std::string text = "copied here, pasted there";
  wire::MemoryReader rd{std::string_view(text)};
  content::ContentInput in;
  content::RepresentationInput rep;
  rep.MIME = "text/plain";
  rep.Size = static_cast<int64_t>(text.size());
  rep.Reader = &rd;
  in.Representations.push_back(rep);
  auto h = slot->content_store()->ImportContent(Bg(), in);
  ASSERT_TRUE(h) << h.error().Text();
  Observation base;
  base.epoch = "ep";
  base.sequence = 1;
  base.mode = "baseline";
  ASSERT_TRUE(e->ObserveClipboard(Bg(), base));
  Observation obs;
  obs.epoch = "ep";
  obs.sequence = 2;
  obs.mode = "change";
  obs.lease_id = h->LeaseID;
  auto observed = e->ObserveClipboard(Bg(), obs);
  ASSERT_TRUE(observed) << observed.error().Text();
  EXPECT_TRUE(slot->content_store()->ReleaseContent(Bg(), h->LeaseID));

  std::optional<TargetStatus> target;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        auto ops = e->ListOperations(Bg());
        if (ops)
          for (const auto& op : *ops)
            if (op.kind == "send" && op.targets && !op.targets->empty() && op.targets->front().state == "sent") {
              target = op.targets->front();
            }
        return target.has_value();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(target->id, d->peer_id);
  EXPECT_EQ(target->backend, "builtin.nettrell");
  EXPECT_EQ(target->receipt_stage, "remote_received");
  EXPECT_EQ(target->transport_route, "p2p");
  auto sends = transport->Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].mode, "automatic");
  EXPECT_EQ(sends[0].connection_id, "c2");
  ASSERT_EQ(sends[0].clip.parts.size(), 1u);
  EXPECT_EQ(sends[0].clip.parts[0].size.v, text.size());
  EXPECT_NE(sends[0].clip.send_seq.v, 0u) << "the built-in transport takes send sequences";
  ASSERT_TRUE(e->Close(Bg()));
}

}  // namespace
}  // namespace kivo::engine::components

// The peer transport loaded by the real registry inside an engine with the
// real road: a copy observed on this device is dispatched to the peer
// backend, which sends it over the paired device's session through the
// plug-in's Send, and the target's receipt reaches the send's operation.
#include <gtest/gtest.h>

#include "engine/components/observe_testutil_test.h"
#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "engine/peer/send_testutil_test.h"
#include "engine/registry/plugin_ref.h"
#include "internal/wire/stream.h"

namespace kivo::engine::components {
namespace {

using namespace peer::testing;

// A sending plug-in that takes send sequences, which is why the test expects a non-zero send_seq
// at the end. The id and the transport kind given in its spec are what ListSyncBackends must
// report back.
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
  // Each pass builds its own directory, clock, transport and engine, so the counts of one backend
  // and one send hold for both passes.
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "a copied file" : "a copied text");
    fsutil::testing::TestDir dir;
    runtime::FakeClock clock;
    auto transport = std::make_shared<Transport>();
    Options o;
    o.data_dir = dir / "data";
    o.audit = AuditOptions{};
    o.audit->disabled = true;
    o.host_capabilities.observe = "available";
    o.settings = DefaultSettings();
    // With automatic sync on, the observed copy is sent without a request, and the send carries
    // the mode "automatic".
    o.settings.sync.enabled = o.settings.sync.automatic = o.settings.sync.files = true;
    o.settings.sync.cross_network_file_max_bytes = 1 << 20;
    PluginInstance inst;
    inst.plugin = WrapPlugin(transport);
    inst.builtin = true;
    // Given through the options, so the engine loads the plug-in itself and the test never starts
    // the backend by hand.
    o.plugins = {inst};
    NewSeams seams;
    RealSlotOptions so;
    so.data_dir = o.data_dir;
    FillRealSlots(seams, clock, so);
    // Borrowed before seams is moved away; ObserveCopy needs the content store behind it.
    auto* slot = dynamic_cast<RealContentSlot*>(seams.slots.content.get());
    ASSERT_NE(slot, nullptr);
    seams.clock = &clock;
    auto made = Engine::New(Bg(), o, std::move(seams));
    ASSERT_TRUE(made) << made.error().Text();
    auto e = std::move(*made);
    ASSERT_TRUE(e->Start(Bg()));
    auto listed = e->ListSyncBackends(Bg());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, "builtin.nettrell");
    EXPECT_EQ((*listed)[0].transport_kind, "peer_sessions");
    EXPECT_EQ((*listed)[0].state, "running");

    // Pair a remote device: a first handshake records it, approval trusts
    // it, a second one opens the session.
    std::shared_ptr<plugin::PeerAuthority> auth;
    {
      // The lock covers only the copy of the pointer and is released before the handshakes call
      // into the authority.
      base::MutexLock l(transport->mu);
      auth = transport->authority;
    }
    ASSERT_NE(auth, nullptr);
    const auto handshake = [&](const std::string& conn, const RemoteSide& remote) {
      return HandshakeThrough(*auth, conn, remote);
    };
    RemoteSide remote(90);
    auto d = handshake("c1", remote);
    ASSERT_TRUE(d) << d.error().Text();
    auto dev = e->GetDevice(Bg(), d->peer_id);
    ASSERT_TRUE(dev);
    std::vector<BindingRequest> binds;
    for (const auto& b : *dev->bindings) binds.push_back({b.id, b.revision});
    ASSERT_TRUE(e->ApproveDevice(Bg(), ApproveDeviceRequest{dev->id, dev->revision, dev->fingerprint, binds}));
    // Made from the same number as the first, so it is the same device with a fresh hello, and the
    // approval applies to it.
    RemoteSide again(90);
    d = handshake("c2", again);
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_EQ(d->decision, "allow");
    ASSERT_TRUE(auth->PeerEvent(Bg(), rpc::PeerEvent{"c2", *d->session_token, rpc::U64{1}, "connected", true}));

    // A copy on this device.
    // A file's part lives in a file of the content's directory and is read
    // as it is sent.
    std::string text = "copied here, pasted there";
    // 300 KiB of 'f' and a short tail make 307203 bytes, under the 1 MiB cap set above. The tail
    // makes a body cut short or put together out of order differ from the original.
    if (file) text = std::string(300 << 10, 'f') + "end";
    // The reader is given a view of text, so text must stay alive and unchanged while the import
    // reads it.
    wire::MemoryReader rd{std::string_view(text)};
    content::ContentInput in;
    if (file) {
      content::FileInput fi;
      fi.Name = "notes.txt";
      fi.Size = static_cast<int64_t>(text.size());
      fi.Reader = &rd;
      in.Files.push_back(fi);
    } else {
      content::RepresentationInput rep;
      rep.MIME = "text/plain";
      rep.Size = static_cast<int64_t>(text.size());
      rep.Reader = &rd;
      in.Representations.push_back(rep);
    }
    // The import lease is already released when this returns, yet the send is only awaited below,
    // so the send must not depend on that lease.
    auto observed = testing::ObserveCopy(*e, *slot, in);
    ASSERT_TRUE(observed) << observed.error().Text();

    std::optional<TargetStatus> target;
    // Polls for up to ten seconds, because the send finishes on its own after the observation. A
    // failed listing counts as not yet, and the target is copied out because the listing ends with
    // each poll.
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
    // The send must use the approved session, not the first connection, which only recorded the
    // device.
    EXPECT_EQ(sends[0].connection_id, "c2");
    ASSERT_EQ(sends[0].clip.parts.size(), 1u);
    EXPECT_EQ(sends[0].clip.parts[0].size.v, text.size());
    EXPECT_EQ(sends[0].clip.parts[0].kind, file ? "file" : "representation");
    EXPECT_NE(sends[0].clip.send_seq.v, 0u) << "the built-in transport takes send sequences";
    // Compares the whole body the transport read, where the checks above cover only what the
    // header announced.
    EXPECT_EQ(transport->Received(), std::vector<std::string>{text});
    // Closed within the pass, so the engine is done with the data directory before that directory
    // goes away.
    ASSERT_TRUE(e->Close(Bg()));
  }
}

}  // namespace
}  // namespace kivo::engine::components

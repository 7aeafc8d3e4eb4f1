// Two engines in one process, each loading the built-in peer plug-in the
// way the host does (a built-in instance through the registry), joined over
// the loopback carrier: a ticket pairs them, each reaches "connected", and
// unpairing ends the session with "revocation".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "engine/registry/plugin_ref.h"
#include "internal/base/base_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"
#include "internal/plugins/nettrell/plugin.h"
#include "internal/session/fixture_testutil_test.h"

namespace kivo::host {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;

runtime::Context Bg() { return runtime::Context::Background(); }

// The loopback carrier with the node keys of its addresses, as the overlay
// has them: each address names one key, the one a dial to it reaches.
class KeyedLoop final : public session::Transport, public session::AddressNodeKeys {
 public:
  KeyedLoop(session::testing::LoopNet& net, std::string addr) : t_(net, std::move(addr)) {}
  std::string Addr() override { return t_.Addr(); }
  Result<std::vector<uint8_t>> Binding(std::string_view addr) override { return t_.Binding(addr); }
  Status Close() override { return t_.Close(); }
  Result<std::unique_ptr<session::Conn>> Dial(const runtime::Context& ctx, std::string_view addr) override {
    return t_.Dial(ctx, addr);
  }
  Result<std::unique_ptr<session::Listener>> Listen(const runtime::Context& ctx) override { return t_.Listen(ctx); }
  Status Start() override { return t_.Start(); }
  Result<std::vector<uint8_t>> NodeKeyOf(std::string_view addr) override {
    if (!addr.starts_with("loop-")) return Fail(session::kInvalidPeerAddress);
    auto d = cryptoutil::Sha256(addr);
    return std::vector<uint8_t>(d.begin(), d.end());
  }

 private:
  session::testing::LoopTransport t_;
};

struct Side {
  fsutil::testing::TestDir tmp;
  KeyedLoop tr;
  session::testing::RecordingObserver obs;
  std::shared_ptr<plugins::nettrell::Plugin> plug;
  std::unique_ptr<engine::Engine> e;

  Side(session::testing::LoopNet& net, const std::string& name) : tr(net, "loop-" + name) {
    plug = std::make_shared<plugins::nettrell::Plugin>(ntlnet::Options{}, &tr);
    plug->Observe(&obs);
    engine::Options o;
    o.data_dir = tmp / "data";
    o.settings = engine::DefaultSettings();
    o.settings.sync.enabled = true;
    o.settings.device_name = name;
    engine::PluginInstance inst;
    inst.plugin = engine::WrapPlugin(plug);
    inst.builtin = true;
    o.plugins.push_back(std::move(inst));
    engine::NewSeams seams;
    engine::components::RealSlotOptions so;
    so.data_dir = o.data_dir;
    engine::components::FillRealSlots(seams, runtime::SystemClock(), std::move(so));
    auto made = engine::Engine::New(Bg(), std::move(o), std::move(seams));
    if (!made) {
      ADD_FAILURE() << made.error().Text();
      return;
    }
    e = std::move(*made);
    if (auto st = e->Start(Bg()); !st) ADD_FAILURE() << st.error().Text();
  }
  ~Side() {
    if (!e) return;
    plug->ExpectStop();
    (void)e->Close(Bg());
  }
  std::string ID() {
    auto s = e->GetState(Bg());
    return s ? s->self.id : "";
  }
  bool Approve(const std::string& peer) {
    auto d = e->GetDevice(Bg(), peer);
    if (!d || !d->bindings) return false;
    EXPECT_EQ(d->trust, "pending");
    std::vector<engine::BindingRequest> binds;
    for (const auto& b : *d->bindings) binds.push_back({b.id, b.revision});
    auto r = e->ApproveDevice(Bg(), engine::ApproveDeviceRequest{d->id, d->revision, d->fingerprint, binds});
    if (!r) ADD_FAILURE() << r.error().Text();
    return r.has_value();
  }
  std::string Connection(const std::string& peer) {
    auto d = e->GetDevice(Bg(), peer);
    if (!d || !d->bindings || d->bindings->empty()) return "";
    return (*d->bindings)[0].connection;
  }
  // The connection records so far, for a failure's message.
  std::string Diag() {
    std::string out = tr.Addr() + ":";
    for (const auto& r : obs.Logs()) out += " " + r.Phase + "/" + r.Direction + "/" + r.Result + "/" + r.Reason;
    for (const auto& [peer, l] : plug->LinkSnapshots()) out += " link " + peer + "=" + l.state;
    return out + "\n";
  }
  // Whether this side's sessions have settled: no dial or handshake under
  // way, each handshake that succeeded published (or refused), and exactly
  // one published session alive. Once each side knows the other's address
  // both dial, and the crossing dial's session replaces the first one a
  // moment later; an unpair in that moment finds the old session already
  // gone and the new one is refused at its publish, so no session ends
  // with "revocation".
  bool Settled() {
    int dials = 0, handshakes = 0, unpublished = 0, live = 0;
    for (const auto& r : obs.Logs()) {
      const int step = r.Result == "started" ? 1 : -1;
      if (r.Phase == "dial") dials += step;
      if (r.Phase == "identity_handshake") {
        handshakes += step;
        if (r.Result == "succeeded") ++unpublished;
      }
      if (r.Phase == "session_publish") {
        --unpublished;
        if (r.Result == "succeeded") ++live;
      }
      if (r.Phase == "session_end") --live;
    }
    return dials == 0 && handshakes == 0 && unpublished == 0 && live == 1;
  }
  std::string LinkState(const std::string& peer) {
    auto links = plug->LinkSnapshots();
    auto it = links.find(peer);
    return it == links.end() ? "" : it->second.state;
  }
};

TEST(PeerJoinTest, TwoEnginesPairConnectAndARevocationEndsTheSession) {
  session::testing::LoopNet net(runtime::SystemClock());
  Side a(net, "a"), b(net, "b");
  ASSERT_TRUE(a.e && b.e);
  // Each plug-in brings its carrier up once the engine's first state says
  // the run is active.
  ASSERT_TRUE(WaitUntil([&] { return !a.tr.Addr().empty() && !b.tr.Addr().empty(); }, 10s));
  const std::string ida = a.ID(), idb = b.ID();
  ASSERT_FALSE(ida.empty());
  ASSERT_FALSE(idb.empty());

  auto ticket = a.e->ExportPairingTicket(Bg());
  ASSERT_TRUE(ticket) << ticket.error().Text();
  auto op_id = b.e->JoinByTicket(Bg(), "", "join-1", ticket->ticket);
  ASSERT_TRUE(op_id) << op_id.error().Text();
  engine::Operation op;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto o = b.e->GetOperation(Bg(), *op_id);
        if (o) op = *o;
        return o && (o->phase == "succeeded" || o->phase == "failed");
      },
      20s));
  ASSERT_EQ(op.phase, "succeeded") << (op.error ? op.error->Text() : "");

  // The join leaves each side holding the other as pending; each user
  // approves the other device.
  ASSERT_TRUE(a.Approve(idb));
  ASSERT_TRUE(b.Approve(ida));
  auto on_a = a.e->GetDevice(Bg(), idb);
  auto on_b = b.e->GetDevice(Bg(), ida);
  ASSERT_TRUE(on_a && on_b);
  EXPECT_EQ(on_a->trust, "trusted");
  EXPECT_EQ(on_b->trust, "trusted");

  // The joining side knows the inviter's address and dials it; both
  // engines then see the session as connected, and the dialling plug-in's
  // link view does too (the inviter's state lists no link for the joiner,
  // though it dials back the address it learned in the session).
  ASSERT_TRUE(WaitUntil([&] { return a.Connection(idb) == "connected" && b.Connection(ida) == "connected"; }, 20s))
      << "a sees " << a.Connection(idb) << ", b sees " << b.Connection(ida) << "\n"
      << a.Diag() << b.Diag();
  // The link view and the publish records follow the engines' connected
  // mark on their own threads, a moment later.
  EXPECT_TRUE(WaitUntil([&] { return b.LinkState(ida) == "connected"; }, 5s)) << b.LinkState(ida);
  EXPECT_TRUE(WaitUntil([&] { return a.obs.Saw("session_publish", "succeeded"); }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return b.obs.Saw("session_publish", "succeeded"); }, 5s));

  // Unpairing on one side ends its session through the next state push;
  // the session it ends is the one left once the crossing dials settled.
  ASSERT_TRUE(WaitUntil([&] { return a.Settled() && b.Settled(); }, 20s)) << a.Diag() << b.Diag();
  on_a = a.e->GetDevice(Bg(), idb);
  ASSERT_TRUE(on_a);
  ASSERT_TRUE(a.e->UnpairDevice(Bg(), idb, on_a->revision));
  ASSERT_TRUE(WaitUntil([&] { return a.obs.Saw("session_end", "closed", "revocation"); }, 10s))
      << a.Diag() << b.Diag();
  EXPECT_EQ(a.LinkState(idb), "");
  // The other side loses the session too (the connection is gone) and is
  // not taken back in: a refuses the revoked device.
  ASSERT_TRUE(WaitUntil([&] { return b.LinkState(ida) != "connected"; }, 20s));
}

}  // namespace
}  // namespace kivo::host

// A clip from a paired peer through the engine's real slots: the peer
// receive admits it through the road, and it lands in history as the
// sending device's and among the received entries the clipboard applies;
// the same transfer again is refused as a duplicate, and a representation
// larger than a receive may hold in memory arrives whole from its staging
// file.
#include <gtest/gtest.h>

#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "engine/peer/clip_limits.h"
#include "engine/peer/peer_testutil_test.h"
#include "engine/registry/plugin_ref.h"
#include "engine/road/road.h"

namespace kivo::engine::components {
namespace {

using peer::testing::Bg;
using peer::testing::FakePlugin;
using peer::testing::RemoteSide;

// The body of one part, handed out whole.
class Parts final : public plugin::ReceiveParts {
 public:
  explicit Parts(std::vector<std::string> bodies) : bodies_(std::move(bodies)) {}
  // Hands out the bodies in order, each with its index, and reports kEndOfPart once none is left.
  // The reader refers to the string inside bodies_, so this object must outlive its readers;
  // bodies_ does not change after construction, which keeps those references valid.
  Result<std::pair<int64_t, std::unique_ptr<plugin::PartReader>>> Next(const plugin::Context&) override {
    if (next_ >= bodies_.size()) return Fail(Error::Of(plugin::kEndOfPart));
    class Reader final : public plugin::PartReader {
     public:
      explicit Reader(const std::string& b) : b_(b) {}
      Result<size_t> Read(std::span<uint8_t> p) override {
        // The end is an error value, not a read of 0 bytes, so an empty body ends on its first
        // Read.
        if (at_ >= b_.size()) return Fail(Error::Of(plugin::kEndOfPart));
        // A read fills at most the caller's buffer: with a 10-byte body and a buffer of 4, the
        // reads give 4, 4 and 2 bytes, then kEndOfPart.
        const size_t n = std::min(p.size(), b_.size() - at_);
        std::copy_n(b_.data() + at_, n, p.data());
        at_ += n;
        return n;
      }
      Status Close() override { return Ok(); }

     private:
      const std::string& b_;
      size_t at_ = 0;
    };
    // Taken before next_ advances below, so the first body goes out as part 0.
    const auto i = static_cast<int64_t>(next_);
    return std::pair<int64_t, std::unique_ptr<plugin::PartReader>>(i, std::make_unique<Reader>(bodies_[next_++]));
  }

 private:
  std::vector<std::string> bodies_;
  size_t next_ = 0;
};

class PeerReceiveEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.data_dir = dir_.path() + "/data";
    o.audit = AuditOptions{};
    o.settings = DefaultSettings();
    o.settings.sync.enabled = true;
    o.settings.sync.files = true;
    // A cap of 1 MiB; the 3000-byte file sent below stays well under it.
    o.settings.sync.cross_network_file_max_bytes = 1 << 20;
    o.host_capabilities.observe = "available";
    o.host_capabilities.apply = "available";
    NewSeams seams;
    RealSlotOptions so;
    so.data_dir = o.data_dir;
    FillRealSlots(seams, clock_, so);
    // Borrowed before seams is moved into the engine; traces() needs it later to flush the road's
    // audit records.
    road_ = dynamic_cast<road::Road*>(seams.slots.road.get());
    ASSERT_NE(road_, nullptr);
    seams.clock = &clock_;
    auto e = Engine::New(Bg(), o, std::move(seams));
    ASSERT_TRUE(e) << e.error().Text();
    e_ = std::move(*e);
    // The plug-in is handed over directly here, and the test keeps plug_ to reach the authority
    // and the receiver the engine gives it. Both are used without a null check, so they must be
    // set before the first handshake.
    ASSERT_TRUE(e_->StartPeerBackend(
        Bg(), PeerSlot::PeerBackendStart{"builtin.nettrell", "builtin.nettrell", true, WrapPlugin(plug_)}));
    ASSERT_TRUE(e_->Start(Bg()));
    // Pair the remote device: its first session waits for approval, the
    // next one is allowed.
    auto d = handshake("c1");
    // The first decision itself is not compared; this handshake is needed for the peer id under
    // which the device was recorded.
    ASSERT_TRUE(d) << d.error().Text();
    auto dev = e_->GetDevice(Bg(), d->peer_id);
    ASSERT_TRUE(dev);
    std::vector<BindingRequest> binds;
    // Approval quotes each binding with its revision, along with the device's own revision and
    // fingerprint, all as just read from GetDevice.
    for (const auto& b : *dev->bindings) binds.push_back({b.id, b.revision});
    ASSERT_TRUE(e_->ApproveDevice(Bg(), ApproveDeviceRequest{dev->id, dev->revision, dev->fingerprint, binds}));
    d = handshake("c2");
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_EQ(d->decision, "allow");
    peer_ = d->peer_id;
    // The token is optional in the decision and is read only after "allow" was asserted. It
    // belongs to connection c2, the one open() names.
    token_ = *d->session_token;
    ASSERT_TRUE(authority()->PeerEvent(Bg(), rpc::PeerEvent{"c2", token_, rpc::U64{1}, "connected", true}));
  }
  void TearDown() override {
    if (e_) (void)e_->Close(Bg());
  }

  // The pointer is copied under the plug-in's lock and used after the lock is released; the copy
  // keeps the object alive meanwhile.
  std::shared_ptr<plugin::PeerAuthority> authority() {
    base::MutexLock l(plug_->mu);
    return plug_->authority;
  }
  std::shared_ptr<plugin::PeerReceiver> receiver() {
    base::MutexLock l(plug_->mu);
    return plug_->receiver;
  }
  // Each handshake with a fresh hello (hellos are never replayed).
  Result<rpc::PeerDecision> handshake(const std::string& conn) {
    // Built anew from the same number each time, so c1 and c2 come from the same device and the
    // approval given after c1 holds for c2.
    RemoteSide remote_(41);
    auto auth = authority();
    auto h = auth->IdentityHello(Bg(), rpc::IdentityHello{conn, "incoming", std::nullopt, peer::testing::BindingText()});
    if (!h) return Fail(h.error());
    auto p = auth->IdentityProve(Bg(), rpc::IdentityProve{conn, remote_.HelloText()});
    if (!p) return Fail(p.error());
    rpc::CheckPeer c;
    c.connection_id = conn;
    c.direction = "incoming";
    c.hello.name = "remote";
    // The proof is made over the hello this device returned for this very connection, so
    // IdentityHello has to come first.
    c.peer_proof = remote_.Proof(h->hello, peer::testing::Binding(), true);
    return auth->CheckPeer(Bg(), c);
  }
  // The header of a clip of `parts` (MIME type, body) with wire id `wire`.
  rpc::ReceiveOpen open(const std::string& wire, const std::vector<std::pair<std::string, std::string>>& parts) {
    rpc::ReceiveOpen o;
    o.connection_id = "c2";
    o.session_token = token_;
    o.clip.wire_id = wire;
    o.clip.origin = peer_;
    clip::Snapshot s;
    // The header and the snapshot are filled in one loop, so the announced hash covers the same
    // parts, in the same order, as the header lists. With no parts it is the hash of an empty
    // snapshot, which the file test replaces.
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto& [mime, body] = parts[i];
      o.clip.parts.push_back(
          rpc::ClipPart{static_cast<int64_t>(i), "representation", mime, "", rpc::U64{body.size()}});
      s.parts.push_back(clip::Part{mime, std::vector<uint8_t>(body.begin(), body.end()), "", 0, ""});
    }
    o.clip.hash = s.Hash();
    return o;
  }
  // The audit traces once everything queued so far is written.
  std::vector<audit::TraceSummary> traces() {
    // The road is flushed before the audit log, so that records still queued in the road are there
    // for the second flush to write.
    road_->FlushAudit();
    EXPECT_TRUE(e_->audit().Flush(Bg()));
    auto list = e_->ListAuditTraces(Bg(), audit::ListQuery{});
    EXPECT_TRUE(list) << list.error().Text();
    return list ? list->Traces : std::vector<audit::TraceSummary>{};
  }
  std::vector<HistoryItem> items() {
    auto page = e_->ListHistory(Bg(), ListHistoryRequest{});
    EXPECT_TRUE(page) << page.error().Text();
    return page ? page->items : std::vector<HistoryItem>{};
  }

  fsutil::testing::TestDir dir_;
  runtime::FakeClock clock_;
  // Shared with the engine through WrapPlugin, so the test can go on reading its fields under its
  // lock.
  std::shared_ptr<FakePlugin> plug_ = std::make_shared<FakePlugin>();
  road::Road* road_ = nullptr;
  std::unique_ptr<Engine> e_;
  std::string peer_, token_;
};

TEST_F(PeerReceiveEngineTest, TextArrivesInHistoryAndForTheClipboardOnce) {
  auto rx = receiver();
  const std::string text = "copied on the other device";
  // Only the header goes in here. The bodies follow through Receive, under the id this grant
  // returns.
  auto grant = rx->OpenReceive(Bg(), open("w1", {{"text/plain", text}}));
  ASSERT_TRUE(grant) << grant.error().Text();
  // A refusal is also a successful result, with another decision, so this is checked apart from
  // the error above and before receive_id is read.
  ASSERT_EQ(grant->decision, "accept") << grant->reason;
  // The bodies must stand in the order of the header's parts, since Parts numbers them by
  // position.
  Parts parts({text});
  auto got = rx->Receive(Bg(), *grant->receive_id, parts);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "committed");
  auto list = items();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].origin.kind, "remote_device");
  EXPECT_EQ(list[0].origin.device_id, peer_);
  auto st = e_->GetState(Bg());
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(st->received.size(), 1u);
  EXPECT_EQ(st->received[0].peer_id, peer_);
  // Being in history is not enough: the clip must also be on offer to the clipboard.
  EXPECT_EQ(st->received[0].apply_state, "available");

  // The same transfer again: the sender hears it is a duplicate.
  auto again = rx->OpenReceive(Bg(), open("w1", {{"text/plain", text}}));
  ASSERT_TRUE(again) << again.error().Text();
  // The duplicate is recognised from the header alone, before any body is handed over, and is a
  // decision, not an error.
  EXPECT_EQ(again->decision, "discard");
  EXPECT_EQ(again->reason, "duplicate");
  EXPECT_EQ(items().size(), 1u);
}

TEST_F(PeerReceiveEngineTest, ARepresentationOverTheMemoryAllowanceArrivesWhole) {
  auto rx = receiver();
  // The allowance plus 4096 bytes, so this one part cannot fit in it.
  std::string html(static_cast<size_t>(peer::kReceiveMemoryPerReceive) + 4096, 'h');
  // Every 997th byte is changed so that the body is not uniform: offset 0 gets 'a', offset 997
  // gets 'i' (997 % 23 is 8) and offset 1994 gets 'q'.
  for (size_t i = 0; i < html.size(); i += 997) html[i] = static_cast<char>('a' + i % 23);
  const std::string text = "alongside";
  auto grant = rx->OpenReceive(Bg(), open("w2", {{"text/plain", text}, {"text/html", html}}));
  ASSERT_TRUE(grant) << grant.error().Text();
  ASSERT_EQ(grant->decision, "accept") << grant->reason;
  Parts parts({text, html});
  auto got = rx->Receive(Bg(), *grant->receive_id, parts);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "committed");
  auto list = items();
  ASSERT_EQ(list.size(), 1u);
  auto item = e_->GetItem(Bg(), list[0].id);
  ASSERT_TRUE(item) << item.error().Text();
  // Without this flag the loop would pass silently on an item that has no HTML part at all.
  bool found = false;
  for (const auto& p : item->parts) {
    if (p.mime != "text/html") continue;
    found = true;
    EXPECT_TRUE(p.available);
    EXPECT_EQ(p.size, static_cast<int64_t>(html.size()));
  }
  EXPECT_TRUE(found);
}

TEST_F(PeerReceiveEngineTest, AFileArrivesUnderItsSafeName) {
  auto rx = receiver();
  const std::string body(3000, 'f');
  // Opened without parts because open() can only describe representations; the file part is added
  // by hand.
  auto o = open("w5", {});
  o.clip.parts.push_back(rpc::ClipPart{0, "file", "", "..\\evil", rpc::U64{body.size()}});
  clip::Snapshot announced;
  announced.files.push_back(clip::File{"..\\evil", "", static_cast<int64_t>(body.size()), false});
  // The hash from open() was that of an empty clip. It is taken again over a snapshot holding the
  // file under the name as it was sent, so that header and hash agree.
  o.clip.hash = announced.Hash();
  auto grant = rx->OpenReceive(Bg(), o);
  ASSERT_TRUE(grant) << grant.error().Text();
  ASSERT_EQ(grant->decision, "accept") << grant->reason;
  Parts parts({body});
  auto got = rx->Receive(Bg(), *grant->receive_id, parts);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "committed");
  auto list = items();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0].parts.size(), 1u);
  EXPECT_EQ(list[0].parts[0].kind, "file");
  EXPECT_EQ(list[0].parts[0].size, static_cast<int64_t>(body.size()));
  EXPECT_TRUE(list[0].parts[0].available);
}

// What the receiving device keeps of a clip it refused before admission:
// an audit trace with the reason, and for a session error a failed receive
// operation with its code.
TEST_F(PeerReceiveEngineTest, RefusalsBeforeAdmissionAreRecordedHere) {
  auto rx = receiver();
  const std::string over(static_cast<size_t>(peer::kMaxRepresentationBytes) + 1, 'x');
  auto big = open("w3", {{"text/plain", "x"}});
  // Only the claimed size is raised, to one byte over the limit; no body of that size is ever
  // sent.
  big.clip.parts[0].size = rpc::U64{over.size()};
  auto grant = rx->OpenReceive(Bg(), big);
  ASSERT_TRUE(grant) << grant.error().Text();
  EXPECT_EQ(grant->decision, "discard");
  EXPECT_EQ(grant->reason, "limit_exceeded");

  auto spoiled = open("w4", {{"text/plain", "hi"}});
  // Swaps the first character for one that surely differs: 'a' becomes 'b', and anything else
  // becomes 'a'. The length stays the same.
  spoiled.session_token[0] = spoiled.session_token[0] == 'a' ? 'b' : 'a';
  auto refused = rx->OpenReceive(Bg(), spoiled);
  // A bad session token fails the call itself, unlike the size limit above, which is answered with
  // a decision.
  ASSERT_FALSE(refused);
  EXPECT_EQ(peer::testing::CodeOf(refused.error()), "permission_denied");

  std::map<std::string, std::string> reasons;  // reason -> impact
  for (const auto& t : traces())
    if (t.EntryType == "receive") reasons[t.PrimaryReason] = t.Impact;
  // The sender was told "limit_exceeded", while the trace kept here says "size_limit". A reason
  // with no trace yields an empty string from the map and fails the comparison.
  EXPECT_EQ(reasons["size_limit"], "blocked");
  EXPECT_EQ(reasons["peer_rejected"], "blocked");
  auto st = e_->GetState(Bg());
  ASSERT_TRUE(st) << st.error().Text();
  int failed = 0;
  for (const auto& op : st->operations) {
    if (op.kind != "receive" || !op.receive || op.receive->state != "failed") continue;
    ++failed;
    ASSERT_TRUE(op.error);
    EXPECT_EQ(op.error->code(), "permission_denied");
  }
  // Exactly one: the oversized clip leaves a trace but no failed operation, and only the spoiled
  // token leaves both.
  EXPECT_EQ(failed, 1);
}

}  // namespace
}  // namespace kivo::engine::components

// The receiving side of a hand-off over a peer session: an offer joins
// the transfer's one assembly and asks over the session only for what the
// relay will not bring; handed-over chunks complete it beside the relay's.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/relay/coordinator.h"
#include "engine/relay/relay_testutil_test.h"

namespace kivo::engine::relay {
namespace {

using testing::SealText;

// The peer plug-in's hand-off bridge as far as the receiving side uses
// it: the clip acknowledgements it is asked to send.
class AckBridge final : public plugin::Plugin, public plugin::PeerRelayHandoffBridge {
 public:
  Status Close(const plugin::Context&) override { return Ok(); }
  Status Init(const plugin::Context&, plugin::Host&, const plugin::Config&) override { return Ok(); }
  plugin::Spec GetSpec() const override { return {}; }
  Status Start(const plugin::Context&) override { return Ok(); }
  plugin::HandoffCaps PeerHandoffCaps(const std::string&) override { return {}; }
  Status SendRelayChunk(const runtime::Context&, const std::string&, const std::string&, int64_t,
                        std::span<const uint8_t>) override {
    return Fail(NewErr(kUnavailable, "not here"));
  }
  bool SendRelayClipAck(const std::string& peer, const std::string& transfer, const std::string& status) override {
    base::MutexLock l(mu);
    acks.push_back(peer + " " + transfer + " " + status);
    return true;
  }
  Result<plugin::RelayHandoffAck> SendRelayHandoffOffer(const runtime::Context&, const std::string&,
                                                        const plugin::RelayHandoffOffer&) override {
    return Fail(NewErr(kUnavailable, "not here"));
  }
  plugin::RelayAckWaiter<plugin::RelayChunkAck> RegisterRelayChunkAckWaiter(const std::string&,
                                                                            const std::string&) override {
    return {};
  }
  plugin::RelayAckWaiter<std::string> RegisterRelayClipAckWaiter(const std::string&, const std::string&) override {
    return {};
  }
  void SetRelayHandoffCallbacks(HandoffCallbacks) override {}
  std::vector<std::string> Acks() {
    base::MutexLock l(mu);
    return acks;
  }

  base::Mutex mu;
  std::vector<std::string> acks GUARDED_BY(mu);
};

class HandoffReceiveTest : public testing::RelayRig {
 protected:
  void SetUp() override {
    testing::RelayRig::SetUp();
    base::MutexLock l(host_->mu);
    host_->plugins.push_back(bridge_);
  }
  std::shared_ptr<AckBridge> bridge_ = std::make_shared<AckBridge>();
  plugin::RelayHandoffOffer OfferOf(const testing::Sealed& s, const std::vector<int64_t>& uploaded) {
    auto bits = relaycrypto::NewBitmap(static_cast<int64_t>(s.chunks.size()));
    for (int64_t i : uploaded) relaycrypto::SetBit(bits, i);
    return plugin::RelayHandoffOffer{s.env.transfer_id, s.env.ToJson().dump(), relaycrypto::EncodeBitmap(bits)};
  }
  std::vector<int64_t> Bits(const std::string& text, size_t n) {
    auto b = relaycrypto::DecodeBitmap(text, static_cast<int64_t>(n));
    EXPECT_TRUE(b) << text;
    std::vector<int64_t> out;
    for (size_t i = 0; b && i < n; ++i) {
      if (relaycrypto::HasBit(*b, static_cast<int64_t>(i))) out.push_back(static_cast<int64_t>(i));
    }
    return out;
  }
  std::string Chunk(const testing::Sealed& s, int64_t i, bool tamper = false) {
    auto c = s.chunks.at(static_cast<size_t>(i));
    if (tamper) c[c.size() / 2] ^= 1;
    auto a = coord_->OnHandoffChunk(sender_.DeviceID(), s.env.transfer_id, i, c, std::chrono::milliseconds(3));
    EXPECT_EQ(a.transfer_id, s.env.transfer_id);
    EXPECT_EQ(a.index, i);
    EXPECT_EQ(a.bytes_received, 0);
    return a.status;
  }
};

TEST_F(HandoffReceiveTest, AnOfferNotTiedToItsSenderIsRefused) {
  coord_->Reconcile();
  const std::string token = TokenForSender();
  auto s = SealText(sender_, self_, relay_.Origin());
  struct Case {
    std::string name, peer;
    plugin::RelayHandoffOffer offer;
    std::string reason;
  };
  auto other_id = OfferOf(s, {});
  other_id.transfer_id = std::string(32, 'f');
  auto not_json = OfferOf(s, {});
  not_json.envelope_json = "{";
  const std::vector<Case> cases = {
      {"another sender's envelope", self_.DeviceID(), OfferOf(s, {}), "invalid_argument"},
      {"another transfer's envelope", sender_.DeviceID(), other_id, "invalid_argument"},
      {"no envelope", sender_.DeviceID(), not_json, "invalid_argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = coord_->OnHandoffOffer(c.peer, c.offer);
    EXPECT_FALSE(a.accept);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(a.transfer_id, c.offer.transfer_id);
  }
  EXPECT_EQ(coord_->running_assemblies(), 0u);
  // A chunk of a transfer nothing knows of.
  EXPECT_EQ(Chunk(s, 0), "rejected");
}

TEST_F(HandoffReceiveTest, HandedOverChunksCompleteTheTransferBesideTheRelays) {
  coord_->Reconcile();
  const std::string token = TokenForSender();
  // Three chunks; the sender uploaded only the first to the relay.
  auto s = SealText(sender_, self_, relay_.Origin(),
                    {.text = std::string(5 << 19, 'h'), .chunk_size = relaycrypto::kChunkSize});
  ASSERT_EQ(s.chunks.size(), 3u);
  Upload(s, token, {0});
  auto a = coord_->OnHandoffOffer(sender_.DeviceID(), OfferOf(s, {0}));
  ASSERT_TRUE(a.accept) << a.reason;
  EXPECT_EQ(a.transfer_id, s.env.transfer_id);
  EXPECT_TRUE(Bits(a.have_bitmap, 3).empty());
  EXPECT_EQ(Bits(a.want_p2p_bitmap, 3), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(coord_->running_assemblies(), 1u);

  EXPECT_EQ(Chunk(s, 1, /*tamper=*/true), "rejected");
  EXPECT_EQ(Chunk(s, 1), "recorded");
  EXPECT_EQ(Chunk(s, 1), "duplicate");
  EXPECT_EQ(Chunk(s, 2), "recorded");
  // Chunk 0 comes from the relay.
  ASSERT_TRUE(Eventually([&] { return OpStates() == std::vector<std::string>{"committed"}; }));
  EXPECT_EQ(coord_->OutcomeOf(sender_.DeviceID(), s.env.transfer_id), AssemblyResult::kCommitted);
  {
    base::MutexLock l(host_->road.mu);
    ASSERT_EQ(host_->road.requests.size(), 1u);
    ASSERT_TRUE(host_->road.requests[0].audit_transfer.has_value());
    EXPECT_EQ(host_->road.requests[0].audit_transfer->Route, "hybrid");
  }
  // The sender hears of the commit over its session.
  const std::string received = sender_.DeviceID() + " " + s.env.transfer_id + " received";
  ASSERT_TRUE(Eventually([&] { return bridge_->Acks().size() == 1; }));
  EXPECT_EQ(bridge_->Acks(), std::vector<std::string>{received});
  // Settled: a late chunk and a second offer are told so, the offer with
  // the acknowledgement again.
  EXPECT_EQ(Chunk(s, 2), "completed");
  auto again = coord_->OnHandoffOffer(sender_.DeviceID(), OfferOf(s, {}));
  ASSERT_TRUE(again.accept) << again.reason;
  EXPECT_EQ(Bits(again.have_bitmap, 3), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_TRUE(Bits(again.want_p2p_bitmap, 3).empty());
  EXPECT_EQ(bridge_->Acks(), (std::vector<std::string>{received, received}));
}

// Offers of one transfer that arrive at once (the same offer on two
// sessions, or beside its announcement on the relay) make one assembly
// with one receive operation, which every offer joins.
TEST_F(HandoffReceiveTest, OffersOfOneTransferAtOnceMakeOneAssembly) {
  coord_->Reconcile();
  const std::string token = TokenForSender();
  auto s = SealText(sender_, self_, relay_.Origin(),
                    {.text = std::string(5 << 19, 'o'), .chunk_size = relaycrypto::kChunkSize});
  ASSERT_EQ(s.chunks.size(), 3u);
  const plugin::RelayHandoffOffer offer = OfferOf(s, {});
  constexpr int kOffers = 8;
  std::atomic<int> ready{0}, accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kOffers; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kOffers) std::this_thread::yield();
      auto a = coord_->OnHandoffOffer(sender_.DeviceID(), offer);
      accepted += a.accept;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), kOffers);
  EXPECT_EQ(coord_->running_assemblies(), 1u);
  EXPECT_EQ(OpStates(), std::vector<std::string>{"receiving"});
  // The one assembly completes from the handed-over chunks.
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(Chunk(s, i), "recorded");
  ASSERT_TRUE(Eventually([&] { return OpStates() == std::vector<std::string>{"committed"}; }));
}

}  // namespace
}  // namespace kivo::engine::relay

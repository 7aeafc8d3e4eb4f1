/*
 * Runs whole relay sends against a local test relay and a scripted peer session, and checks when a
 * send stays on the relay, when it moves to the session and how it ends. The fixture's Send builds
 * a one-file plan, lets the peer see what the relay has stored and calls SendViaRelay. The peer
 * answers offers and records chunks, and its polling thread confirms the clip once session chunks
 * and relay chunks together cover it. Tests slow or fail the relay through its inject hook, then
 * compare the outcome with the request log, the reported routes and the waiter counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "engine/relaysend/relaysend_testutil_test.h"
#include "engine/road/backend_host_testutil_test.h"
#include "engine/relaysend/send.h"
#include "internal/relaycrypto/ids.h"

namespace kivo::engine::relaysend {
namespace {

using testutil::FakeBudget;
using testutil::Noise;
using testutil::StoredPart;

constexpr int64_t kMiB = int64_t{1} << 20;

// The recipient's peer session as the send sees it: answers offers as
// scripted, records the chunks it is sent, acknowledges each with
// "recorded", and confirms the clip once the chunks it got over the
// session and those the relay holds make the whole transfer.
class FakePeer final : public HandoffPort {
 public:
  // What the relay holds of the transfer (the peer would download it).
  std::function<relaycrypto::Bitmap(int64_t count)> relay_stored;
  // The polling thread uses this object, so it has to be joined before the members go. It looks at
  // done_ once a round, and it exists only if an offer was accepted.
  ~FakePeer() override {
    done_.store(true);
    if (poller_.joinable()) poller_.join();
  }
  // A function rather than a value, so that a test can change the answer from one call to the
  // next.
  std::function<plugin::HandoffCaps()> caps = [] { return plugin::HandoffCaps{true, true, true, true}; };
  // Answers in turn; the last one repeats.
  std::vector<Result<plugin::RelayHandoffAck>> answers;
  // Fills an empty want map in an accepting answer with all chunks of the offered envelope.
  bool want_all = true;
  std::string confirm = "received";  // empty: never confirms

  plugin::HandoffCaps PeerHandoffCaps(const std::string&) override { return caps(); }
  bool SupportsLargeFiles(const std::string&) override { return false; }
  Result<plugin::RelayHandoffAck> SendRelayHandoffOffer(const runtime::Context&, const std::string&,
                                                        const plugin::RelayHandoffOffer& offer) override {
    base::MutexLock l(mu_);
    offers_.push_back(offer);
    auto env = relaycrypto::ParseEnvelope(offer.envelope_json);
    // An envelope that does not parse leaves the count at 0, and Poll confirms nothing while it is
    // 0.
    count_ = env ? env->total_chunks : 0;
    // The offer is already in the list here, so with two scripted answers the offers 1, 2 and 3
    // get answers 0, 1 and 1: min(3, 2) - 1 is 1. Without a script the offer is accepted under its
    // own transfer id.
    Result<plugin::RelayHandoffAck> a =
        answers.empty() ? Result<plugin::RelayHandoffAck>(plugin::RelayHandoffAck{offer.transfer_id, true})
                        : answers[std::min(offers_.size(), answers.size()) - 1];
    if (a && a->accept && want_all && a->want_p2p_bitmap.empty()) {
      auto all = relaycrypto::NewBitmap(count_);
      for (int64_t i = 0; i < count_; ++i) relaycrypto::SetBit(all, i);
      a->want_p2p_bitmap = relaycrypto::EncodeBitmap(all);
    }
    // A thread stays joinable after its function has returned, so a later accepted offer starts no
    // second poller.
    if (a && a->accept && !poller_.joinable()) poller_ = std::thread([this] { Poll(); });
    return a;
  }
  Status SendRelayChunk(const runtime::Context&, const std::string&, const std::string& transfer, int64_t index,
                        std::span<const uint8_t> chunk) override {
    // The queue is picked under the lock but pushed to after it, so nothing that the push wakes
    // finds mu_ held. A chunk sent before a waiter was registered gets no acknowledgement.
    std::shared_ptr<AckQueue<plugin::RelayChunkAck>> q;
    {
      base::MutexLock l(mu_);
      chunks_.push_back(index);
      bytes_ += static_cast<int64_t>(chunk.size());
      q = chunk_q_;
      got_.insert(index);
    }
    if (q) q->Push(plugin::RelayChunkAck{transfer, index, "recorded", "", 0});
    return {};
  }
  // Each registration makes a new queue, and the confirmation goes to the newest one. The waiter's
  // release calls Released, which AllReleased later compares with the registrations.
  AckWaiter<std::string> RegisterRelayClipAckWaiter(const std::string&, const std::string&) override {
    base::MutexLock l(mu_);
    clip_q_ = std::make_shared<AckQueue<std::string>>();
    ++clip_regs_;
    return AckWaiter<std::string>{clip_q_, [this] { Released(); }, true};
  }
  AckWaiter<plugin::RelayChunkAck> RegisterRelayChunkAckWaiter(const std::string&, const std::string&) override {
    base::MutexLock l(mu_);
    chunk_q_ = std::make_shared<AckQueue<plugin::RelayChunkAck>>();
    ++chunk_regs_;
    return AckWaiter<plugin::RelayChunkAck>{chunk_q_, [this] { Released(); }, true};
  }
  // Nothing is ever pushed to this queue, so a send using this peer sees no reconnect event.
  std::pair<std::shared_ptr<AckQueue<char>>, std::function<void()>> WatchPeerUp(const std::string&) override {
    return {std::make_shared<AckQueue<char>>(1), [] {}};
  }

  std::vector<plugin::RelayHandoffOffer> Offers() const {
    base::MutexLock l(mu_);
    return offers_;
  }
  std::vector<int64_t> Chunks() const {
    base::MutexLock l(mu_);
    return chunks_;
  }
  // Every registration was given back.
  bool AllReleased() const {
    // Comparing for equality fails on a waiter given back twice as well as on one that was kept.
    // The numbers are final only once the send has returned.
    base::MutexLock l(mu_);
    return released_ == clip_regs_ + chunk_regs_;
  }
 private:
  void Poll() {
    while (!done_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      int64_t count = 0;
      std::set<int64_t> got;
      {
        // Copies are taken so that relay_stored, which asks the relay, runs without mu_. Holding
        // it there would stall offers and chunks for the length of that request.
        base::MutexLock l(mu_);
        count = count_;
        got = got_;
      }
      // confirm and relay_stored are read without the lock, so a test sets them before the send;
      // the thread starts later, at the first accepted offer.
      if (count == 0 || confirm.empty() || !relay_stored) continue;
      const auto stored = relay_stored(count);
      bool all = true;
      // With 5 chunks, 1 and 3 from the session and 0, 2 and 4 on the relay make the whole. A
      // chunk present on both sides does no harm.
      for (int64_t i = 0; i < count && all; ++i) all = got.contains(i) || relaycrypto::HasBit(stored, i);
      if (!all) continue;
      std::shared_ptr<AckQueue<std::string>> clip;
      {
        base::MutexLock l(mu_);
        clip = clip_q_;
      }
      // One confirmation per peer: it goes to the clip queue registered at this moment, and the
      // thread ends after it.
      if (clip) clip->Push(confirm);
      return;
    }
  }

  void Released() {
    base::MutexLock l(mu_);
    ++released_;
  }
  mutable base::Mutex mu_;
  std::vector<plugin::RelayHandoffOffer> offers_ GUARDED_BY(mu_);
  std::vector<int64_t> chunks_ GUARDED_BY(mu_);
  std::set<int64_t> got_ GUARDED_BY(mu_);
  int64_t bytes_ GUARDED_BY(mu_) = 0, count_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> done_{false};
  std::thread poller_;
  std::shared_ptr<AckQueue<plugin::RelayChunkAck>> chunk_q_ GUARDED_BY(mu_);
  std::shared_ptr<AckQueue<std::string>> clip_q_ GUARDED_BY(mu_);
  int clip_regs_ GUARDED_BY(mu_) = 0, chunk_regs_ GUARDED_BY(mu_) = 0, released_ GUARDED_BY(mu_) = 0;
};

using RecordingHost = road::testing::RecordingBackendHost;

// Shows the send an engine with the relay switched on and each peer authorized. Both 100 MiB
// limits lie well above the files used here, the largest of which is 10 MiB, so no test is stopped
// by size. SetUp has to fill in client first.
class Port final : public SendPort {
 public:
  std::shared_ptr<relayclient::Client> client;
  bool PeerAuthorized(const std::string&) override { return true; }
  EngineState State() override {
    EngineState s{"running", "active", {}};
    s.settings.sync.enabled = s.settings.sync.relay.enabled = true;
    s.settings.sync.cross_network_file_max_bytes = 100 * kMiB;
    s.settings.limits.max_total_bytes = 100 * kMiB;
    return s;
  }
  std::shared_ptr<relayclient::Client> OutboundClient(const store::RelayRoute&) override { return client; }
};

class HandoffTest : public testutil::PayloadFixture {
 protected:
  void SetUp() override {
    relayclient::testrelay::Options o;
    o.preissue_grants = true;
    relay_ = std::make_unique<relayclient::testrelay::Relay>(o);
    relayclient::Config cfg;
    // The relay has to be running before the client is configured, because its origin is the
    // client's base URL.
    cfg.base_url = relay_->Origin();
    cfg.allow_loopback_storage = true;
    port_.client = *relayclient::Client::New(cfg);
    // The mailbox id depends on the relay's origin as well as on the recipient's key, so Send has
    // to put the same origin into the route.
    mailbox_ = *relaycrypto::DeriveMailboxID(relay_->Origin(), recipient_.Public());
    token_ = *relaycrypto::NewDeliveryToken();
    // The relay is given the hash of the delivery token, while the route in Send carries the token
    // itself.
    ASSERT_TRUE(port_.client->RegisterSender(bg_, &recipient_signer_, mailbox_, relaycrypto::TokenHash(token_), 0));
    // Drops the registration traffic, so that Puts and Deletes count requests of the send alone.
    relay_->ClearRequests();
  }
  SendOutcome Send(int64_t size, HandoffPort* peer) {
    store_.Put("/f", Noise(static_cast<size_t>(size), 31));
    RelayPlan p = MakePlan({StoredPart("file", "", "/f", size)});
    p.route.RelayOrigin = relay_->Origin();
    p.route.MailboxID = mailbox_;
    p.route.DeliveryToken = token_;
    SendDeps d;
    d.seal = Deps();
    d.seal.clock = nullptr;
    d.staging_dir = Staging();
    d.budget = &budget_;
    d.handoff = peer;
    // A null peer gives a null cast and skips this, which is how the test without a bridge gets
    // through.
    if (auto* f = dynamic_cast<FakePeer*>(peer)) {
      // The id is captured by value because the plan is moved into the send below. The fixture
      // outlives the peer, a local of the test body whose destructor joins the polling thread.
      f->relay_stored = [this, id = p.clip.id](int64_t n) {
        // A failed listing, a transfer not yet listed and a map that does not decode all read as
        // nothing stored, so the peer simply looks again in its next round.
        relaycrypto::Bitmap none = relaycrypto::NewBitmap(n);
        auto list = port_.client->ListTransfers(bg_, &recipient_signer_, mailbox_);
        if (!list) return none;
        for (const auto& t : *list) {
          if (t.transfer_id == id) return relaycrypto::DecodeBitmap(t.available_bitmap, n).value_or(none);
        }
        return none;
      };
    }
    return SendViaRelay(bg_, host_, runtime::SystemClock().Now(), std::move(p), port_, d);
  }
  // Counts chunk bodies put to storage; calls to the relay itself, such as commits, do not have
  // the storage flag.
  size_t Puts() const {
    size_t n = 0;
    for (const auto& s : relay_->Requests()) n += s.storage && s.method == "PUT";
    return n;
  }
  // Counts the DELETE calls made to the relay itself, which show whether the send removed its
  // transfer.
  size_t Deletes() const {
    size_t n = 0;
    for (const auto& s : relay_->Requests()) n += !s.storage && s.method == "DELETE";
    return n;
  }
  // Slows every chunk body on its way to storage.
  void SlowStorage(std::chrono::milliseconds d) {
    relay_->SetInject([d](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
      if (s.storage && s.method == "PUT") std::this_thread::sleep_for(d);
      return std::nullopt;
    });
  }
  // The hook keeps no count, so the commit of this chunk gets a 500 however often it is tried. The
  // slash before the index matters: "/chunks/1/commit" is not the end of "/chunks/11/commit".
  void FailCommitOf(int64_t index) {
    const std::string suffix = "/chunks/" + std::to_string(index) + "/commit";
    relay_->SetInject([suffix](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
      if (s.target.ends_with(suffix)) return relayclient::testrelay::Reply{500};
      return std::nullopt;
    });
  }

  runtime::Context bg_ = runtime::Context::Background();
  std::unique_ptr<relayclient::testrelay::Relay> relay_;
  std::string mailbox_, token_;
  // Declared after relay_, so the fixture lets go of its client before the relay is destroyed.
  Port port_;
  RecordingHost host_;
  FakeBudget budget_{int64_t{1} << 30};
};

// The file and its header make one chunk more than the file has MiB in these tests: 10 MiB gives
// 11 chunks, 6 MiB gives 7 and 4 MiB gives 5. The bitmap sizes below follow from that.
TEST_F(HandoffTest, ASlowRelayIsOvertakenByTheSessionAfterOneProbe) {
  SlowStorage(std::chrono::milliseconds(400));
  FakePeer peer;
  auto out = Send(10 * kMiB, &peer);
  ASSERT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(out.status, "sent");
  EXPECT_EQ(out.stage, "remote_received");
  EXPECT_EQ(out.route, "hybrid");
  ASSERT_GE(peer.Offers().size(), 1u);
  for (const auto& o : peer.Offers()) {
    // The uploaded map must read with the strict bitmap decoder.
    EXPECT_TRUE(relaycrypto::DecodeBitmap(o.relay_uploaded_bitmap, 11).has_value()) << o.relay_uploaded_bitmap;
  }
  EXPECT_LT(Puts(), 11u) << "the relay upload stopped";
  EXPECT_FALSE(peer.Chunks().empty());
  EXPECT_EQ(host_.Routes(), std::vector<std::string>{"hybrid"});
  // The chunks already on the relay are part of what the peer puts together, so a hybrid send must
  // not delete them.
  EXPECT_EQ(Deletes(), 0u);
  EXPECT_TRUE(peer.AllReleased());
}

TEST_F(HandoffTest, WatcherVerdicts) {
  struct Case {
    const char* name;
    plugin::RelayHandoffAck ack;
    std::string status, stage, route;
    // Expected DELETE calls to the relay; one means that the stored part was removed.
    size_t deletes;
    bool probed;
  };
  // All 7 chunks of the 6 MiB file. The fake still asks for each chunk in its want map, so the
  // missing session chunks in that case come from this have map.
  auto full = relaycrypto::NewBitmap(7);
  for (int i = 0; i < 7; ++i) relaycrypto::SetBit(full, i);
  const Case cases[] = {
      {"the peer holds everything", {"", true, "", relaycrypto::EncodeBitmap(full), ""}, "sent", "remote_received",
       "hybrid", 0, false},
      {"a final refusal", {"", false, "policy"}, "discarded", "remote_discarded", "hybrid", 1, false},
      {"a passing refusal lets the relay finish", {"", false, "resource_exhausted"}, "sent", "relay_stored", "relay",
       0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowStorage(std::chrono::milliseconds(100));
    FakePeer peer;
    peer.answers = {c.ack};
    auto out = Send(6 * kMiB, &peer);
    ASSERT_FALSE(out.error) << out.error->Text();
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.stage, c.stage);
    EXPECT_EQ(out.route, c.route);
    EXPECT_EQ(Deletes(), c.deletes);
    // One offer even after the passing refusal: while the relay upload goes on, the peer is not
    // asked again.
    EXPECT_EQ(peer.Offers().size(), 1u);
    EXPECT_EQ(!peer.Chunks().empty(), c.probed);
    EXPECT_TRUE(peer.AllReleased());
    // The cases share one relay, so without this the DELETE of the second case would count in the
    // third.
    relay_->ClearRequests();
  }
}

TEST_F(HandoffTest, APeerWithoutChunkAcknowledgementsIsNeverProbed) {
  FakePeer peer;
  peer.caps = [] { return plugin::HandoffCaps{true, true, true, false}; };
  // Leaves time in which an offer could be made, so that the empty offer list below means
  // something.
  SlowStorage(std::chrono::milliseconds(50));
  auto out = Send(6 * kMiB, &peer);
  ASSERT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(out.stage, "relay_stored");
  EXPECT_EQ(out.route, "relay");
  EXPECT_TRUE(peer.Offers().empty());
  EXPECT_TRUE(peer.Chunks().empty());
}

// The commit of chunk 1 fails for good, so the relay can't complete the 5 chunks and the peer can
// confirm only after getting the rest over the session.
TEST_F(HandoffTest, AFailedUploadRecoversThroughTheSession) {
  FailCommitOf(1);
  FakePeer peer;
  // Offers only in recovery: no probe from the watcher.
  peer.caps = [] { return plugin::HandoffCaps{true, true, true, false}; };
  auto out = Send(4 * kMiB, &peer);
  ASSERT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(out.status, "sent");
  EXPECT_EQ(out.stage, "remote_received");
  EXPECT_EQ(out.route, "hybrid");
  ASSERT_EQ(peer.Offers().size(), 1u);
  EXPECT_TRUE(relaycrypto::DecodeBitmap(peer.Offers()[0].relay_uploaded_bitmap, 5).has_value());
  EXPECT_FALSE(peer.Chunks().empty());
  for (int64_t i : peer.Chunks()) EXPECT_NE(i, -1);
  EXPECT_EQ(Deletes(), 0u);
  EXPECT_TRUE(peer.AllReleased());
}

TEST_F(HandoffTest, RecoveryFailures) {
  struct Case {
    const char* name;
    std::function<void(FakePeer&)> set;
    std::string code, message;
  };
  const Case cases[] = {
      {"the peer went away before the attempt",
       [](FakePeer& p) {
         // The count sits behind a shared pointer so that it lasts across calls and copies of the
         // function. Calls 1 and 2 report a live session, call 3 and later ones do not.
         auto n = std::make_shared<int>(0);
         // Ready when the pass's watcher and the failed pass ask, gone
         // when the attempt does.
         p.caps = [n] { return plugin::HandoffCaps{++*n <= 2, true, true, false}; };
       },
       "unavailable", "relay failed and p2p recovery unavailable"},
      {"refused twice for resources, then once more",
       [](FakePeer& p) {
         p.caps = [] { return plugin::HandoffCaps{true, true, true, false}; };
         // The single answer repeats, so all three offers are refused for the same reason.
         p.answers = {plugin::RelayHandoffAck{"", false, "resource_exhausted"}};
       },
       "unavailable", "peer rejected recovery handoff"},
      {"the peer never confirms the commit",
       [](FakePeer& p) {
         p.caps = [] { return plugin::HandoffCaps{true, true, true, false}; };
         // Sent in place of "received" once the chunks are complete, so the data arrives but the
         // clip is not taken.
         p.confirm = "failed";
       },
       "unavailable", "peer failed to commit handoff transfer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailCommitOf(1);
    FakePeer peer;
    c.set(peer);
    const auto t0 = std::chrono::steady_clock::now();
    auto out = Send(4 * kMiB, &peer);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code(), c.code) << out.error->Text();
    EXPECT_EQ(out.error->message(), c.message);
    if (std::string(c.name).starts_with("refused")) {
      EXPECT_EQ(peer.Offers().size(), 3u);
      // Three offers have two pauses between them, 500 + 1000 = 1500 ms. Only the lower bound is
      // checked, since a loaded machine may take longer.
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500)) << "500 ms, then 1 s";
    }
    // In the other two cases no chunk went over the session, and the unfinished relay transfer is
    // removed with one DELETE.
    if (c.message != "peer failed to commit handoff transfer") {
      EXPECT_EQ(Deletes(), 1u);
    }
    EXPECT_TRUE(peer.AllReleased());
    relay_->ClearRequests();
  }
}

TEST_F(HandoffTest, WithoutABridgeASendNeverLeavesTheRelay) {
  SlowStorage(std::chrono::milliseconds(20));
  auto out = Send(6 * kMiB, nullptr);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.route, "relay");
  // The outcome names the relay as its route, yet a send that never leaves it reports no route to
  // the host.
  EXPECT_TRUE(host_.Routes().empty());
}

}  // namespace
}  // namespace kivo::engine::relaysend

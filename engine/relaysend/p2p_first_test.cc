#include "engine/relaysend/p2p_first.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "engine/relaysend/chunk_window.h"
#include "engine/relaysend/offer.h"
#include "engine/relaysend/relaysend_testutil_test.h"
#include "engine/road/backend_host_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/relaycrypto/ids.h"

namespace kivo::engine::relaysend {
namespace {

using testutil::MemPart;
using testutil::Noise;
using testutil::StoredPart;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr std::string_view kConn = "conn-1";

// The peer's session as the send sees it: answers the offer as told,
// records every chunk written to it, acknowledges ("recorded") the chunks
// below `ack_below` and, once it holds every chunk, sends `receipt`.
class Peer final : public HandoffPort {
 public:
  plugin::HandoffCaps caps{true, true, true, true};
  std::optional<Result<plugin::RelayHandoffAck>> answer;  // none: accepted, nothing held
  // The default confirms every chunk. 0 confirms none, and 1 confirms chunk 0 alone, so later
  // chunks count as sent but stay in flight, which is how a test brings about a stall.
  int64_t ack_below = kMaxChunks;
  std::string receipt = "received";  // empty: never
  // Runs after chunk `index` was recorded (before its acknowledgement).
  std::function<void(int64_t index)> on_chunk;
  // Runs after offer number `n` (from 1) was answered.
  std::function<void(int n)> on_offer;

  // Reads under the lock because EndSession can clear `live` from a hook or another task while a
  // send is running.
  plugin::HandoffCaps PeerHandoffCaps(const std::string&) override {
    base::MutexLock l(mu_);
    return caps;
  }
  // Always no, so a send in these tests never relies on the peer taking large files.
  bool SupportsLargeFiles(const std::string&) override { return false; }
  Result<plugin::RelayHandoffAck> SendRelayHandoffOffer(const runtime::Context&, const std::string&,
                                                        const plugin::RelayHandoffOffer& offer) override {
    Result<plugin::RelayHandoffAck> a = Offer(offer);
    int n = 0;
    {
      base::MutexLock l(mu_);
      n = offers_;
    }
    // Runs after the lock is released, because a hook may call PushReceipt, which takes mu_
    // itself. It also runs before the answer goes back, so a receipt pushed here is already queued
    // when the sender sees its offer accepted.
    if (on_offer) on_offer(n);
    return a;
  }
  // Takes the chunk count and signature from the offered envelope; the acknowledgements and the
  // "holds everything" test below depend on that count. An envelope that does not parse leaves the
  // count at 0 and keeps the previous envelope.
  Result<plugin::RelayHandoffAck> Offer(const plugin::RelayHandoffOffer& offer) {
    base::MutexLock l(mu_);
    ++offers_;
    auto env = relaycrypto::ParseEnvelope(offer.envelope_json);
    count_ = env ? env->total_chunks : 0;
    // The signature tells one send from the next. The same offer made again keeps the chunks
    // already held, while a new send starts from none, or the old indexes would make it look
    // complete too early.
    if (env && env->sig != env_.sig) held_.clear();  // another send
    if (env) env_ = *env;
    return Answer(offer);
  }
  // Gives the test's fixed answer if there is one, else accepts. The accepting bitmap is always
  // empty, even for a repeated offer whose chunks are all in held_, so a sender that resends
  // nothing after it is relying on the confirmations it already has.
  Result<plugin::RelayHandoffAck> Answer(const plugin::RelayHandoffOffer& offer) REQUIRES(mu_) {
    if (answer) return *answer;
    return plugin::RelayHandoffAck{offer.transfer_id, true, "",
                                   relaycrypto::EncodeBitmap(relaycrypto::NewBitmap(count_)), ""};
  }
  // Records the chunk, runs the hook, then decides on the acknowledgement, in three separate
  // steps. The lock is dropped around the hook so that it can end the session or change the port's
  // trust while this chunk is still being written.
  Status SendRelayChunk(const runtime::Context&, const std::string&, const std::string& transfer, int64_t index,
                        std::span<const uint8_t> chunk) override {
    {
      base::MutexLock l(mu_);
      chunks_.push_back(index);
      bytes_[index].assign(chunk.begin(), chunk.end());
    }
    if (on_chunk) on_chunk(index);
    std::shared_ptr<AckQueue<plugin::RelayChunkAck>> acks;
    std::shared_ptr<AckQueue<std::string>> clip;
    std::string have;
    bool all = false;
    {
      base::MutexLock l(mu_);
      // The write succeeds but nothing is confirmed, so the sender sees a working session that
      // makes no progress, not an error.
      if (index >= ack_below) return {};
      // Each acknowledgement carries all chunks held so far, not just this one: with 4 chunks, the
      // one for chunk 1 after chunk 0 has bits 0 and 1 set. A set is used so that a chunk written
      // twice still counts once towards count_.
      held_.insert(index);
      auto b = relaycrypto::NewBitmap(count_);
      for (int64_t i : held_) relaycrypto::SetBit(b, i);
      have = relaycrypto::EncodeBitmap(b);
      all = static_cast<int64_t>(held_.size()) == count_;
      // The shared pointers are copied under the lock and used after it, so a queue stays alive
      // even if a new waiter replaces it in between.
      acks = chunk_q_;
      clip = clip_q_;
    }
    // The chunk's confirmation is pushed before the receipt, so the last chunk is confirmed by the
    // time the sender can read that the clip arrived.
    if (acks) acks->Push(plugin::RelayChunkAck{transfer, index, "recorded", have, 0});
    if (all && clip && !receipt.empty()) clip->Push(receipt);
    return {};
  }
  // Each registration replaces the queue, and receipts go to the newest one. With the session gone
  // an empty waiter is returned and the old queue stays in place. The connection named here is the
  // one Args puts in the SessionRef, so the sender sees its own session answering.
  AckWaiter<std::string> RegisterRelayClipAckWaiter(const std::string&, const std::string&) override {
    base::MutexLock l(mu_);
    if (!caps.live) return {};
    clip_q_ = std::make_shared<AckQueue<std::string>>();
    return AckWaiter<std::string>{clip_q_, [] {}, true, std::string(kConn)};
  }
  AckWaiter<plugin::RelayChunkAck> RegisterRelayChunkAckWaiter(const std::string&, const std::string&) override {
    base::MutexLock l(mu_);
    if (!caps.live) return {};
    chunk_q_ = std::make_shared<AckQueue<plugin::RelayChunkAck>>();
    return AckWaiter<plugin::RelayChunkAck>{chunk_q_, [] {}, true, std::string(kConn)};
  }
  // Nobody else keeps this queue, so no signal ever arrives: once a session has ended, the peer
  // does not come back, and a wait for it ends by the clock.
  std::pair<std::shared_ptr<AckQueue<char>>, std::function<void()>> WatchPeerUp(const std::string&) override {
    return {std::make_shared<AckQueue<char>>(1), [] {}};
  }

  // The session goes away: its queues end and the peer is no longer live.
  void EndSession() {
    // Both queues end under the same lock that clears `live`, so a waiter registered afterwards
    // comes back empty and cannot miss the end.
    base::MutexLock l(mu_);
    caps.live = false;
    if (chunk_q_) chunk_q_->EndSession();
    if (clip_q_) clip_q_->EndSession();
  }
  // Sends a receipt at a moment the test picks, whatever chunks are held. It does nothing before a
  // clip waiter is registered, so call it once the send is under way.
  void PushReceipt(const std::string& s) {
    std::shared_ptr<AckQueue<std::string>> q;
    {
      base::MutexLock l(mu_);
      q = clip_q_;
    }
    if (q) q->Push(s);
  }
  int Offers() const {
    base::MutexLock l(mu_);
    return offers_;
  }
  relaycrypto::Envelope Envelope() const {
    base::MutexLock l(mu_);
    return env_;
  }
  std::vector<int64_t> Chunks() const {
    base::MutexLock l(mu_);
    return chunks_;
  }
  // Returns the bytes last written for the index, or an empty vector if the chunk never came,
  // which then fails to open instead of passing unnoticed.
  std::vector<uint8_t> Bytes(int64_t i) const {
    base::MutexLock l(mu_);
    auto it = bytes_.find(i);
    return it == bytes_.end() ? std::vector<uint8_t>{} : it->second;
  }

 private:
  // Guards the members below and `caps`. The other public settings and the hooks have no lock, so
  // a test sets them while no send is running.
  mutable base::Mutex mu_;
  int offers_ GUARDED_BY(mu_) = 0;
  int64_t count_ GUARDED_BY(mu_) = 0;
  relaycrypto::Envelope env_ GUARDED_BY(mu_);
  // Arrival order over the life of the Peer, repeats included. It is never cleared, so a looped
  // test takes its size before the send and looks only at what follows.
  std::vector<int64_t> chunks_ GUARDED_BY(mu_);
  std::map<int64_t, std::vector<uint8_t>> bytes_ GUARDED_BY(mu_);
  std::set<int64_t> held_ GUARDED_BY(mu_);
  std::shared_ptr<AckQueue<plugin::RelayChunkAck>> chunk_q_ GUARDED_BY(mu_);
  std::shared_ptr<AckQueue<std::string>> clip_q_ GUARDED_BY(mu_);
};

using Host = road::testing::RecordingBackendHost;

// The routes reported, each once.
std::set<std::string> RouteSet(const Host& host) {
  const std::vector<std::string> routes = host.Routes();
  return {routes.begin(), routes.end()};
}
// The progress reported, with its stage, in order.
std::vector<std::pair<std::string, road::TransferProgress>> StagedProgress(const Host& host) {
  std::vector<std::pair<std::string, road::TransferProgress>> out;
  for (const auto& c : host.Calls(Host::Kind::kProgress)) out.emplace_back(c.stage, c.progress);
  return out;
}

// Tests set the plain fields before the send starts, since the send reads them from its own tasks
// without a lock. `trusted` is atomic because tests flip it in mid-send, and the count of online
// sends has its own mutex for the same reason.
class Port final : public P2PFirstPort {
 public:
  Port(runtime::Clock& clock, testutil::FakeBudget& budget) : clock_(clock), budget_(budget), marks_(clock) {}
  HandoffPort* bridge = nullptr;
  bool authorized = true;
  std::optional<store::Device> device;
  std::optional<store::RelayRoute> route;
  std::optional<Outbound> out;
  int online_max = 4;
  bool no_budget = false;
  std::atomic<bool> trusted{true};
  std::string staging;
  SealDeps seal;
  std::function<SendOutcome(const RelayPlan&)> via_relay;
  std::function<std::optional<Error>()> relay_policy;

  HandoffPort* Bridge() override { return bridge; }
  bool DeliveryAuthorized(const SessionRef&) override { return authorized; }
  std::optional<store::Device> Device(const std::string&) override { return device; }
  std::optional<store::RelayRoute> Route(const std::string&) override { return route; }
  std::optional<Outbound> OutboundClient(const store::RelayRoute&) override { return out; }
  bool StartOnlineRelaySend() override {
    base::MutexLock l(mu_);
    // A refused start leaves the count alone, so Online() is 0 after a send only if each granted
    // start was matched by one finish. With online_max at 0 the first start is refused, which
    // stands for all slots being taken.
    if (online_ >= online_max) return false;
    ++online_;
    return true;
  }
  void FinishOnlineRelaySend() override {
    base::MutexLock l(mu_);
    --online_;
  }
  StorageBudget* Budget() override { return no_budget ? nullptr : &budget_; }
  // Builds a snapshot that allows the transfer, with limits of 100 MiB, far above the 3 MiB the
  // tests send. The current trust revision repeats the session's, so `trusted` is the one thing a
  // test can change to make the policy check fail.
  PolicySnapshot Policy(const SessionRef& s) override {
    PolicySnapshot p;
    p.trust_now = {s.trust_rev, trusted.load()};
    p.session_trust_rev = s.trust_rev;
    p.binding_sync = true;
    p.engine.lifecycle = "running";
    p.engine.runtime = "active";
    p.engine.settings.sync.enabled = true;
    p.engine.settings.limits.max_total_bytes = 100 * kMiB;
    p.engine.settings.sync.cross_network_file_max_bytes = 100 * kMiB;
    p.backend = {true, true, true, 0};
    p.binding_policy = {"bidirectional", "bidirectional", "bidirectional"};
    return p;
  }
  std::optional<Error> RelayPolicy(const relayclient::Client&, const store::RelayRoute&, int64_t) override {
    return relay_policy ? relay_policy() : std::nullopt;
  }
  P2PSlowMarks& SlowMarks() override { return marks_; }
  SendOutcome SendViaRelay(const runtime::Context&, road::BackendHost&, runtime::TimePoint,
                           RelayPlan plan) override {
    // Counted so that a test can tell a send handed to the relay alone from one that was offered
    // to the peer.
    ++relay_sends;
    return via_relay ? via_relay(plan) : SendOutcome{};
  }
  void WakePeer(const std::string&) override { ++wakes; }
  std::string StagingDir() override { return staging; }
  SealDeps Seal() override { return seal; }
  DeleteRetry Deletes() override { return {}; }
  runtime::Clock& Clock() override { return clock_; }
  std::string DeviceID() override { return "sender-device"; }

  int Online() const {
    base::MutexLock l(mu_);
    return online_;
  }
  std::atomic<int> relay_sends{0}, wakes{0};

 private:
  runtime::Clock& clock_;
  testutil::FakeBudget& budget_;
  P2PSlowMarks marks_;
  mutable base::Mutex mu_;
  int online_ GUARDED_BY(mu_) = 0;
};

// Waits (real time, bounded) until `f` holds.
template <class F>
bool Eventually(F f) {
  // 2000 tries of 5 ms give at least 10 seconds of real time. The fake clock does not move here,
  // so waiting cannot set off one of the send's deadlines.
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

class P2PFirstTest : public testutil::PayloadFixture {
 protected:
  // Looped tests call this again by hand for each case. It renews the logger, the step log, the
  // relay, the client and the route, but leaves the peer's settings and counters, the host's
  // reports and several port switches as they were; a case that changes those must reset them
  // itself.
  void SetUp() override {
    logger_ = std::make_shared<relayclient::testutil::MemoryLogger>();
    {
      base::MutexLock l(log_mu_);
      steps_.clear();
    }
    relayclient::testrelay::Options o;
    o.preissue_grants = true;
    relay_ = std::make_unique<relayclient::testrelay::Relay>(o);
    relayclient::Config cfg;
    cfg.base_url = relay_->Origin();
    cfg.allow_loopback_storage = true;
    cfg.logger = logger_;
    client_ = *relayclient::Client::New(cfg);
    mailbox_ = *relaycrypto::DeriveMailboxID(relay_->Origin(), recipient_.Public());
    token_ = *relaycrypto::NewDeliveryToken();
    // The recipient registers only the hash of the delivery token, while the route below carries
    // the token itself, as the sender must present it.
    ASSERT_TRUE(client_->RegisterSender(bg_, &recipient_signer_, mailbox_, relaycrypto::TokenHash(token_), 0));
    // Drops the registration above from the record, so Puts, Commits and Deletes count the send's
    // own requests.
    relay_->ClearRequests();

    port_.bridge = &peer_;
    store::Device d;
    d.ID = recipient_.DeviceID();
    d.PublicKey = recipient_.Public();
    port_.device = d;
    store::RelayRoute r;
    r.RelayOrigin = relay_->Origin();
    r.MailboxID = mailbox_;
    r.DeliveryToken = token_;
    port_.route = r;
    port_.out = P2PFirstPort::Outbound{client_, 100 * kMiB};
    port_.staging = Staging();
    port_.seal = Deps();
  }

  P2PFirstArgs Args(std::vector<road::PartRec> parts) {
    P2PFirstArgs a;
    a.host = &host_;
    a.log.route = [this](std::string_view route, std::string_view reason) {
      base::MutexLock l(log_mu_);
      steps_.push_back("route " + std::string(route) + " " + std::string(reason));
    };
    // As the send job's log: only the first call counts.
    a.log.first_progress = [this](std::string_view route, std::string_view reason) {
      base::MutexLock l(log_mu_);
      if (std::any_of(steps_.begin(), steps_.end(), [](const std::string& s) { return s.starts_with("first "); })) {
        return;
      }
      steps_.push_back("first " + std::string(route) + " " + std::string(reason));
    };
    // The connection and device must match what Peer's waiters report and what the slow-mark test
    // marks; the revision 3 is passed back by Port::Policy as the current one.
    a.session = SessionRef{recipient_.DeviceID(), std::string(kConn), 3};
    RelayPlan p = MakePlan(std::move(parts));
    a.view = p.view;
    a.key = p.key;
    a.queued_at = clock_.Now();
    return a;
  }
  // A file part of `size` bytes in the part store.
  road::PartRec File(int64_t size) {
    store_.Put("/f", Noise(static_cast<size_t>(size), 7));
    return StoredPart("file", "", "/f", size);
  }
  P2PFirstResult Send(const P2PFirstArgs& a) { return SendP2PFirst(bg_, a, port_); }
  // The send on a task of its own while the test moves the clock.
  std::future<P2PFirstResult> Start(P2PFirstArgs a) {
    // The task uses the arguments after this function has returned, so they are kept in the
    // fixture. A second Start before the first send ends would overwrite them under it.
    args_ = std::move(a);
    return std::async(std::launch::async, [this] { return SendP2PFirst(bg_, args_, port_); });
  }
  // Moves the fake clock on in steps until the send returns. With `first`,
  // the clock stays until `first` holds (or the send returned): what the
  // send waits for on the clock comes after it, and a clock run on while
  // the send still works (seals, writes, confirms) would pass the window's
  // deadlines on a loaded machine.
  P2PFirstResult Drive(std::future<P2PFirstResult>& f, std::function<bool()> first = nullptr) {
    if (first) {
      EXPECT_TRUE(base::testing::WaitUntil(
          [&] { return first() || f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
          std::chrono::seconds(60)));
    }
    // 4000 steps of 250 ms move the clock by 1000 seconds, past the 600 seconds of
    // kP2PFirstDeadline, so a send that waits on the clock gets to its end. The pause of up to 5
    // ms per step gives its tasks real time to react before the next step.
    for (int i = 0; i < 4000; ++i) {
      if (f.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
      clock_.Advance(std::chrono::milliseconds(250));
    }
    // Blocks if the send is still running after the last step, with the clock standing still from
    // then on.
    return f.get();
  }
  // The "local_written" reports of every send so far: each send's chunks
  // all confirmed, its receipt wait begun.
  size_t Written() const {
    size_t n = 0;
    for (const auto& [stage, p] : StagedProgress(host_)) n += stage == "local_written";
    return n;
  }
  std::vector<std::string> Steps() const {
    base::MutexLock l(log_mu_);
    return steps_;
  }
  // Chunk indexes the relay was sent, in the order it saw them.
  std::vector<int64_t> Puts() const {
    std::vector<int64_t> out;
    for (const auto& s : relay_->Requests()) {
      if (!s.storage || s.method != "PUT") continue;
      // Cuts the query off before looking for the last slash, since a query may hold slashes of
      // its own: a target ending in "/7?a=b/c" gives 7.
      std::string t = s.target.substr(0, s.target.find('?'));
      out.push_back(std::stoll(t.substr(t.rfind('/') + 1)));
    }
    return out;
  }
  size_t Commits() const {
    size_t n = 0;
    // Counts requests as the relay saw them, which can be before the sender has read the answer. A
    // test that needs the sender to know of a commit has to wait for a sign from the sender too.
    for (const auto& s : relay_->Requests()) n += !s.storage && s.target.find("/commit") != std::string::npos;
    return n;
  }
  size_t Deletes() const {
    size_t n = 0;
    for (const auto& s : relay_->Requests()) n += !s.storage && s.method == "DELETE";
    return n;
  }
  // Opens what the relay holds as the recipient would.
  Opened FromRelay() {
    // Expects exactly one transfer in the mailbox, since a direct send and its relay copy are one
    // transfer and not two. It can only open a copy that has every chunk, so tests where the peer
    // confirmed some chunks do not call it.
    auto list = client_->ListTransfers(bg_, &recipient_signer_, mailbox_);
    EXPECT_TRUE(list && list->size() == 1);
    if (!list || list->empty()) return {};
    const auto& t = list->front();
    return OpenAsRecipient(relay_->Origin(), t.envelope, [&](int64_t i) {
      auto c = client_->DownloadChunk(bg_, &recipient_signer_, mailbox_, t.transfer_id, i, 8 << 20);
      EXPECT_TRUE(c.has_value()) << "chunk " << i;
      return c.value_or(std::vector<uint8_t>{});
    });
  }
  void ExpectEverythingGivenBack() {
    // The three things a send holds are its storage reservation, its online slot and its spool
    // file, and each must be gone however the send ended.
    EXPECT_EQ(budget_.Reserved(), 0);
    EXPECT_EQ(port_.Online(), 0);
    EXPECT_TRUE(StagedFiles().empty()) << StagedFiles().front();
  }
  std::vector<std::string> AttemptLines() const {
    std::vector<std::string> out;
    for (const auto& r : logger_->Step("p2p_attempt")) out.push_back(testutil::Line(r));
    return out;
  }

  runtime::Context bg_ = runtime::Context::Background();
  std::shared_ptr<relayclient::testutil::MemoryLogger> logger_ =
      std::make_shared<relayclient::testutil::MemoryLogger>();
  std::unique_ptr<relayclient::testrelay::Relay> relay_;
  std::shared_ptr<relayclient::Client> client_;
  std::string mailbox_, token_;
  testutil::FakeBudget budget_{int64_t{1} << 30};
  Peer peer_;
  Host host_;
  // Keeps references to the clock and the budget, so it is declared after budget_ and is destroyed
  // before it.
  Port port_{clock_, budget_};
  P2PFirstArgs args_;
  mutable base::Mutex log_mu_;
  std::vector<std::string> steps_ GUARDED_BY(log_mu_);
};

TEST_F(P2PFirstTest, WhatIsDeclinedGoesToThePlainStreamWithNothingHeld) {
  struct Case {
    std::string name;
    std::function<void(std::vector<road::PartRec>&)> set;
    int offers;  // offers made before the decline
  };
    // Each case breaks one condition of an otherwise acceptable 3 MiB file. The text and PNG sizes
    // are the largest that are still declined; the next test takes both up again one byte larger,
    // at 4097 and 32769, where the send accepts them.
    const Case cases[] = {
      {"an original image", [](auto& p) { p = {MemPart("image/jpeg", Noise(300'000))}; }, 0},
      {"one text of 4096 bytes", [](auto& p) { p = {MemPart("text/plain", std::string(4096, 'x'))}; },
       0},
      {"one PNG of 32768 bytes", [](auto& p) { p = {MemPart("image/png", Noise(32768))}; }, 0},
      {"no hand-off bridge", [this](auto&) { port_.bridge = nullptr; }, 0},
      {"a peer without chunk acknowledgements", [this](auto&) { peer_.caps.chunk_acks = false; }, 0},
      {"a peer no longer authorised", [this](auto&) { port_.authorized = false; }, 0},
      {"no relay route", [this](auto&) { port_.route.reset(); }, 0},
      {"no outbound client", [this](auto&) { port_.out.reset(); }, 0},
      {"content at the relay's payload limit",
       [this](auto& p) { port_.out->max_bytes = p[0].desc.size; }, 0},
      {"a route limit one byte below the ciphertext",
       [this](auto& p) {
         // 3 MiB + header in 1 MiB chunks: 4 chunks of 16-byte tags.
         auto clip = WireClipOf(Args(p).view, "sender-device");
         // The header's length is part of the ciphertext, so the clip is built with the same
         // device name that Port::DeviceID returns. The header pushes 3 MiB into a fourth chunk,
         // which gives 4 * 16 = 64 bytes of tags: the ciphertext is stream + 64 and the limit is
         // set to stream + 63.
         const int64_t stream = static_cast<int64_t>(relaycrypto::EncodePlaintextHeader(clip)->size()) + 3 * kMiB;
         port_.route->MaxBytes = stream + 4 * 16 - 1;
       },
       0},
      {"four online relay sends running", [this](auto&) { port_.online_max = 0; }, 0},
      {"no storage budget", [this](auto&) { port_.no_budget = true; }, 0},
      {"a spool directory that cannot be made",
       [this](auto&) {
         std::filesystem::create_directories(dir_.path() + "/inbox");
         // A regular file in the middle of the path makes creating the directory below it fail.
         // The stream is a temporary, so the file is written and closed before the send begins.
         std::ofstream(dir_.path() + "/blocker") << "x";
         port_.staging = dir_.path() + "/blocker/kivo-recv";
       },
       0},
      {"an offer refused as unavailable",
       [this](auto&) { peer_.answer = plugin::RelayHandoffAck{"", false, "unavailable", "", ""}; }, 1},
      {"an offer refused as unsupported",
       [this](auto&) { peer_.answer = plugin::RelayHandoffAck{"", false, "unsupported", "", ""}; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh state per case.
    peer_.caps = {true, true, true, true};
    peer_.answer.reset();
    port_.bridge = &peer_;
    port_.authorized = true;
    SetUp();
    port_.online_max = 4;
    port_.no_budget = false;
    std::vector<road::PartRec> parts{File(3 * kMiB)};
    const int before = peer_.Offers();
    // Applied after SetUp, which would otherwise restore the route, the client and the staging
    // directory the case has just changed.
    c.set(parts);
    auto r = Send(Args(parts));
    EXPECT_FALSE(r.handled);
    EXPECT_FALSE(r.outcome.error) << r.outcome.error->Text();
    EXPECT_EQ(peer_.Offers() - before, c.offers);
    EXPECT_TRUE(peer_.Chunks().empty());
    ExpectEverythingGivenBack();
  }
  EXPECT_TRUE(Puts().empty());
}

TEST_F(P2PFirstTest, ThePeerTakesEveryChunkOverTheSessionAndConfirms) {
  struct Case {
    std::string name;
    road::PartRec part;
    int64_t chunks;
  };
  // The header takes room in the chunk stream, so a file that fills its chunks exactly needs one
  // more: 1 MiB is 4 chunks of 256 KiB plus a fifth, and 3 MiB is 3 chunks of 1 MiB plus a fourth.
  const Case cases[] = {
      {"a text of 4097 bytes", MemPart("text/plain", std::string(4097, 'x')), 1},
      {"a PNG of 32769 bytes", MemPart("image/png", Noise(32769)), 1},
      {"a file of 1 MiB in 256 KiB chunks", File(kMiB), 5},
      {"a file of 3 MiB in 1 MiB chunks", File(3 * kMiB), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const size_t seen = peer_.Chunks().size();
    auto a = Args({c.part});
    auto r = Send(a);
    ASSERT_TRUE(r.handled);
    EXPECT_FALSE(r.outcome.error) << r.outcome.error->Text();
    EXPECT_EQ(r.outcome.status, "sent");
    EXPECT_EQ(r.outcome.stage, "remote_received");
    EXPECT_EQ(r.outcome.route, "p2p");
    const auto chunks = peer_.Chunks();
    ASSERT_EQ(static_cast<int64_t>(chunks.size() - seen), c.chunks);
    for (int64_t i = 0; i < c.chunks; ++i) EXPECT_EQ(chunks[seen + i], i) << "in index order, each once";
    EXPECT_TRUE(Puts().empty()) << "nothing went to the relay";
    EXPECT_EQ(Steps(), (std::vector<std::string>{"route p2p chunk_window", "first p2p receiver_bytes"}));
    const auto prog = StagedProgress(host_);
    ASSERT_FALSE(prog.empty());
    EXPECT_EQ(prog.back().second.bytes_sent, c.part.desc.size) << "every payload byte, no header or tags";
    EXPECT_EQ(prog.back().second.total_bytes, c.part.desc.size);
    // Send never moves the fake clock, so the times and the rate in the record are exactly 0 and
    // the whole line can be compared.
    EXPECT_EQ(AttemptLines(), (std::vector<std::string>{
                                  "debug sync.relay_send duration_us=0 offer_us=0 total_chunks=" +
                                  std::to_string(c.chunks) + " p2p_chunks=" + std::to_string(c.chunks) +
                                  " verified_bps=0 switch_reason=none relay_step=p2p_attempt result=succeeded"}));
    // The chunks open as the recipient would open them.
    auto o = OpenAsRecipient(relay_->Origin(), peer_.Envelope(), [&](int64_t i) { return peer_.Bytes(i); });
    ASSERT_EQ(o.spans.parts.size(), 1u);
    EXPECT_EQ(static_cast<int64_t>(o.spans.parts[0].size()), c.part.desc.size);
    ExpectEverythingGivenBack();
  }
}

TEST_F(P2PFirstTest, AStalledSessionContinuesOverTheRelayHeldChunksLast) {
  peer_.ack_below = 0;  // the session takes chunks but never confirms one
  peer_.receipt.clear();
  // Leaving 5000 bytes free gives the header room inside the third chunk, so there are three
  // chunks here and not the four of a full 3 MiB.
  auto f = Start(Args({File(3 * kMiB - 5000)}));  // three 1 MiB chunks
  ASSERT_TRUE(Eventually([&] { return peer_.Chunks().size() == 2; })) << "two chunks out, then the window is full";
  // Moved only after both chunks are out; a clock run on earlier would use up the progress wait
  // before the window had filled.
  clock_.Advance(kWindowProgressWait);  // the stall
  ASSERT_TRUE(Eventually([&] { return Commits() == 1; }))
      << "the chunk not in flight goes first; steps: " << ::testing::PrintToString(Steps())
      << " puts: " << ::testing::PrintToString(Puts()) << " relay requests: " << relay_->Requests().size();
  // Chunks 0 and 1 are still in flight to the peer and may yet be confirmed, so the copy holds
  // them back and uploads only chunk 2 until a second wait passes without progress.
  EXPECT_EQ(Puts(), (std::vector<int64_t>{2}));
  clock_.Advance(kWindowProgressWait);  // a second stall lets the held chunks go
  auto r = Drive(f);
  ASSERT_TRUE(r.handled);
  EXPECT_FALSE(r.outcome.error) << r.outcome.error->Text();
  EXPECT_EQ(r.outcome.status, "sent");
  EXPECT_EQ(r.outcome.stage, "relay_stored");
  EXPECT_EQ(r.outcome.route, "relay");
  auto puts = Puts();
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0], 2);
  // Compared as a set, because the two released chunks may reach the relay in either order.
  EXPECT_EQ(std::set<int64_t>(puts.begin(), puts.end()), (std::set<int64_t>{0, 1, 2}));
  EXPECT_EQ(Deletes(), 0u) << "the stored copy is kept";
  auto o = FromRelay();
  EXPECT_EQ(o.spans.parts.size(), 1u);
  const auto steps = Steps();
  // No "first" step appears, because the peer confirmed nothing and so no receiver bytes were ever
  // reported.
  EXPECT_EQ(steps, (std::vector<std::string>{"route p2p chunk_window", "route relay progress_stall"}));
  EXPECT_TRUE(RouteSet(host_).contains("relay"));
  ExpectEverythingGivenBack();
}

TEST_F(P2PFirstTest, AReceiptAfterAHybridCopyKeepsTheRelayCopy) {
  peer_.ack_below = 1;  // chunk 0 confirmed, then the session stalls
  peer_.receipt.clear();
  auto f = Start(Args({File(3 * kMiB - 5000)}));
  // Three chunks get out here, not two: confirming chunk 0 frees a place in the window, and chunk
  // 2 takes it. Chunks 1 and 2 are then the ones in flight when the clock moves.
  ASSERT_TRUE(Eventually([&] { return peer_.Chunks().size() == 3; }));
  clock_.Advance(kWindowProgressWait);
  // The stall must have started the copy before the next one can release
  // the chunks it holds back.
  ASSERT_TRUE(Eventually([&] { return Steps().size() == 3; })) << "the copy starts on the stall";
  clock_.Advance(kWindowProgressWait);  // release chunks 1 and 2
  ASSERT_TRUE(Eventually([&] { return Commits() == 2; }));
  // The relay counts a commit before its answer reaches the copy; the sender
  // reports the hybrid route only once the copy has that answer, and only a
  // copy it knows to be committed is kept when the receipt comes.
  ASSERT_TRUE(Eventually([&] { return RouteSet(host_).contains("hybrid"); }));
  peer_.PushReceipt("received");
  auto r = Drive(f);
  ASSERT_TRUE(r.handled);
  EXPECT_FALSE(r.outcome.error) << r.outcome.error->Text();
  EXPECT_EQ(r.outcome.status, "sent");
  EXPECT_EQ(r.outcome.stage, "remote_received");
  EXPECT_EQ(r.outcome.route, "hybrid");
  auto puts = Puts();
  EXPECT_EQ(std::set<int64_t>(puts.begin(), puts.end()), (std::set<int64_t>{1, 2})) << "a confirmed chunk stays off";
  EXPECT_EQ(Deletes(), 0u);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"route p2p chunk_window", "first p2p receiver_bytes",
                                               "route hybrid progress_stall"}));
  ExpectEverythingGivenBack();
}

TEST_F(P2PFirstTest, ASessionThatEndsMidWindowLeavesTheRestToTheRelay) {
  peer_.ack_below = 0;
  // Ends the session from inside the first chunk's write, so the break comes with a chunk out and
  // unconfirmed.
  peer_.on_chunk = [this](int64_t) { peer_.EndSession(); };
  // No clock is needed: the end of the session is an event and not a deadline, and it also frees
  // the chunk in flight for the relay at once, so all three go without a second wait.
  auto r = Send(Args({File(3 * kMiB - 5000)}));
  ASSERT_TRUE(r.handled);
  EXPECT_FALSE(r.outcome.error) << r.outcome.error->Text();
  EXPECT_EQ(r.outcome.status, "sent");
  EXPECT_EQ(r.outcome.stage, "relay_stored");
  EXPECT_EQ(r.outcome.route, "relay");
  EXPECT_EQ(Puts().size(), 3u);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"route p2p chunk_window", "route relay disconnected"}));
  EXPECT_EQ(AttemptLines(), (std::vector<std::string>{
                                "warn sync.relay_send duration_us=0 offer_us=0 total_chunks=3 p2p_chunks=0 "
                                "verified_bps=0 switch_reason=disconnected relay_step=p2p_attempt result=failed "
                                "relay_code=unavailable"}));
  auto o = FromRelay();
  EXPECT_EQ(o.spans.parts.size(), 1u);
  ExpectEverythingGivenBack();
}

TEST_F(P2PFirstTest, OfferAnswersThatDecide) {
  struct Case {
    std::string reason;
    std::string status, stage, route;
    std::string error;  // the error's text, empty for none
  };
  // Unlike "unavailable" and "unsupported", these answers settle the send, so the caller must not
  // fall back to the plain stream. The first two are the receiver's decision and carry no error;
  // "busy" is an error without a status.
  const Case cases[] = {
      {"policy", "discarded", "remote_discarded", "p2p", ""},
      {"limit_exceeded", "discarded", "remote_discarded", "p2p", ""},
      {"busy", "", "", "", "peer refused the transfer assembly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    SetUp();
    peer_.answer = plugin::RelayHandoffAck{"", false, c.reason, "", ""};
    auto r = Send(Args({File(3 * kMiB)}));
    ASSERT_TRUE(r.handled);
    EXPECT_EQ(r.outcome.status, c.status);
    EXPECT_EQ(r.outcome.stage, c.stage);
    EXPECT_EQ(r.outcome.route, c.route);
    EXPECT_EQ(r.outcome.error ? r.outcome.error->message() : "", c.error);
    if (r.outcome.error) {
      EXPECT_EQ(OfferRefusalReason(*r.outcome.error), c.reason);
    }
    EXPECT_TRUE(peer_.Chunks().empty());
    ExpectEverythingGivenBack();
  }
  EXPECT_TRUE(Puts().empty());
}

TEST_F(P2PFirstTest, ATrustChangeMidWindowEndsTheSendFailed) {
  peer_.ack_below = 1;
  // Trust goes away while chunk 0 is being written, and the chunk is still confirmed afterwards.
  // The window therefore has room for more, so a second chunk is kept back by the policy check and
  // not by a full window.
  peer_.on_chunk = [this](int64_t) { port_.trusted = false; };
  auto r = Send(Args({File(3 * kMiB)}));
  ASSERT_TRUE(r.handled);
  EXPECT_EQ(r.outcome.status, "failed");
  ASSERT_TRUE(r.outcome.error);
  EXPECT_EQ(r.outcome.error->code(), "permission_denied");
  EXPECT_EQ(r.outcome.error->message(), "peer binding no longer allows this transfer");
  EXPECT_EQ(peer_.Chunks().size(), 1u) << "no chunk moves after the check fails";
  EXPECT_TRUE(Puts().empty());
  ExpectEverythingGivenBack();
}

TEST_F(P2PFirstTest, APeerThatStalledOnThisConnectionGoesStraightToTheRelay) {
  struct Case {
    std::string name;
    SendOutcome relay;
    bool handled;
  };
  // A relay send that ends with an error and no status has decided nothing, so the send reports
  // itself as not handled and the caller may still use the plain stream.
  const Case cases[] = {
      {"stored", SendOutcome{"sent", "relay_stored", "relay", false, std::nullopt}, true},
      {"failed without a decision", SendOutcome{"", "", "", false, NewErr(kUnavailable, "relay down")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Has to name the same device and connection as the session in Args, or the send would make
    // its offer as usual.
    port_.SlowMarks().Mark(recipient_.DeviceID(), std::string(kConn));
    port_.via_relay = [&](const RelayPlan& p) {
      EXPECT_EQ(p.route.MailboxID, mailbox_);
      EXPECT_EQ(p.peer_pk, recipient_.Public());
      return c.relay;
    };
    const int offers = peer_.Offers();
    auto r = Send(Args({File(3 * kMiB)}));
    EXPECT_EQ(r.handled, c.handled);
    if (c.handled) {
      EXPECT_EQ(r.outcome.stage, "relay_stored");
    }
    EXPECT_EQ(peer_.Offers(), offers) << "no offer to a peer cooling down";
    EXPECT_EQ(Steps(), (std::vector<std::string>{"route relay recent_stall"}));
    ExpectEverythingGivenBack();
  }
  // A mark on another connection does not cool this one down.
  port_.SlowMarks().Mark(recipient_.DeviceID(), "conn-0");
  // The clock has not moved since the loop marked this connection, so the direct send expected
  // below is due to the newer mark on the other connection and not to time running out.
  const int sends = port_.relay_sends.load();
  auto r = Send(Args({File(3 * kMiB)}));
  EXPECT_EQ(r.outcome.route, "p2p");
  EXPECT_EQ(port_.relay_sends.load(), sends);
}

TEST_F(P2PFirstTest, AMissingReceiptIsAskedForAgainOverTheSession) {
  peer_.receipt.clear();  // every chunk confirmed, no clip acknowledgement
  // The first offer opens the send and the second is the sender asking again once its receipt wait
  // has passed, so answering only the second shows that the question was repeated.
  peer_.on_offer = [this](int n) {
    if (n == 2) peer_.PushReceipt("received");
  };
  auto f = Start(Args({File(kMiB)}));
  // The clock starts once all chunks are confirmed. From there 12 steps of 250 ms use up the 3
  // seconds of kReceiptWait, and none of that time counts against the chunk window.
  auto r = Drive(f, [this] { return Written() == 1; });
  ASSERT_TRUE(r.handled);
  EXPECT_FALSE(r.outcome.error) << r.outcome.error->Text();
  EXPECT_EQ(r.outcome.status, "sent");
  EXPECT_EQ(r.outcome.stage, "remote_received");
  EXPECT_EQ(r.outcome.route, "p2p");
  EXPECT_EQ(peer_.Offers(), 2) << "the stored offer is sent again";
  EXPECT_EQ(peer_.Chunks().size(), 5u) << "no chunk is sent twice";
  bool written = false;
  for (const auto& [stage, p] : StagedProgress(host_)) written = written || (stage == "local_written" && p.bytes_sent == kMiB);
  EXPECT_TRUE(written) << "all chunks confirmed is reported as written";
  EXPECT_TRUE(Puts().empty());
  ExpectEverythingGivenBack();
}

// Every chunk went directly and the receiver's acknowledgement is late:
// the direct attempt's record tells what the receipt said, once, and a
// late "received" is no failed attempt.
TEST_F(P2PFirstTest, ADirectAttemptWhoseReceiptIsLateIsRecordedWithThatReceipt) {
  struct Case {
    std::string name;
    std::string late;  // the receiver's answer after the second offer; empty: none ever
    std::string status, stage, code;  // the send's outcome; code: its error's, empty for none
    std::string result, relay_code;   // the attempt record's; relay_code empty: none
  };
  // "discarded" counts as a successful attempt, as the peer did get the clip and answered for it.
  // A "failed" receipt or none at all makes the attempt a failed one, with the code of the send's
  // own error.
  const Case cases[] = {
      {"received", "received", "sent", "remote_received", "", "succeeded", ""},
      {"discarded", "discarded", "discarded", "remote_discarded", "", "succeeded", ""},
      {"not committed", "failed", "failed", "", "unavailable", "failed", "unavailable"},
      {"never", "", "", "", "timeout", "failed", "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    peer_.receipt.clear();  // nothing when the last chunk is confirmed
    const int before = peer_.Offers();
    const size_t chunks = peer_.Chunks().size();
    // Offers are counted across cases, so the second offer of this send is number before + 2. The
    // answer is copied into the hook, which therefore does not depend on the loop's variable.
    peer_.on_offer = [this, before, late = c.late](int n) {
      if (n - before == 2 && !late.empty()) peer_.PushReceipt(late);
    };
    const size_t written = Written();
    auto f = Start(Args({File(kMiB)}));
    // Every chunk confirmed before the receipt wait runs out.
    auto r = Drive(f, [&] { return Written() > written; });
    peer_.on_offer = nullptr;
    ASSERT_TRUE(r.handled);
    EXPECT_EQ(r.outcome.status, c.status);
    EXPECT_EQ(r.outcome.stage, c.stage);
    EXPECT_EQ(r.outcome.error ? r.outcome.error->code() : "", c.code);
    EXPECT_EQ(peer_.Chunks().size() - chunks, 5u) << "every chunk went directly, once";
    const auto recs = logger_->Step("p2p_attempt");
    ASSERT_EQ(recs.size(), 1u) << "one direct attempt, one record";
    EXPECT_EQ(recs[0].Get("result"), c.result);
    EXPECT_EQ(recs[0].Get("relay_code"), c.relay_code);
    EXPECT_EQ(recs[0].Has("relay_code"), !c.relay_code.empty());
    EXPECT_EQ(recs[0].level, c.result == "failed" ? relayclient::LogLevel::kWarn : relayclient::LogLevel::kDebug);
    EXPECT_EQ(recs[0].Get("switch_reason"), "none");
    EXPECT_EQ(recs[0].Get("p2p_chunks"), "5");
    // It waited for the receipt at least the receipt wait.
    EXPECT_GE(std::stoll(recs[0].Get("duration_us")),
              std::chrono::duration_cast<std::chrono::microseconds>(kReceiptWait).count());
    EXPECT_TRUE(Puts().empty());
    ExpectEverythingGivenBack();
  }
}

TEST_F(P2PFirstTest, ARelayCopyRefusedWithTheSessionGoneEndsWithTheRelaysAnswer) {
  peer_.ack_below = 0;
  peer_.on_chunk = [this](int64_t) { peer_.EndSession(); };
  relay_->SetInject([](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
    // Only the request that creates the transfer is refused, with HTTP status 413, so the copy
    // fails before any chunk is uploaded and the sender turns back to the peer, whose session is
    // already gone.
    if (s.method == "POST" && s.target.ends_with("/transfers")) return relayclient::testrelay::Reply{413};
    return std::nullopt;
  });
  auto f = Start(Args({File(3 * kMiB)}));
  // The session's end turns the send to the relay before any deadline.
  auto r = Drive(f, [this] { return Steps().size() >= 2; });
  ASSERT_TRUE(r.handled);
  ASSERT_TRUE(r.outcome.error);
  EXPECT_EQ(r.outcome.status, "");
  EXPECT_EQ(r.outcome.route, "relay");
  // The relay's refusal is what the caller gets, not the lost session, since it was the relay that
  // gave the last definite answer.
  EXPECT_EQ(r.outcome.error->code(), "limit_exceeded");
  EXPECT_EQ(r.outcome.error->message(), "relay refused the encrypted payload size");
  EXPECT_EQ(port_.wakes.load(), 1) << "recovery asks the plug-in to wake the peer";
  EXPECT_EQ(Steps(), (std::vector<std::string>{"route p2p chunk_window", "route relay disconnected",
                                               "route p2p relay_failed"}));
  EXPECT_EQ(Deletes(), 0u) << "a refused creation leaves nothing to delete";
  ExpectEverythingGivenBack();
}

TEST_F(P2PFirstTest, ATrustChangeWhileTheRelayCopyUploadsEndsTheSendAndDeletesTheCopy) {
  peer_.ack_below = 0;
  peer_.on_chunk = [this](int64_t) { peer_.EndSession(); };
  // The relay takes the transfer but holds every chunk upload.
  relay_->SetInject([](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
    if (s.storage && s.method == "PUT") return relayclient::testrelay::Reply{200, {}, "", true, false};
    return std::nullopt;
  });
  auto f = Start(Args({File(3 * kMiB)}));
  // The file has four chunks, so the fourth waits for a free worker. Waiting for three uploads
  // makes sure that the transfer exists on the relay before trust is withdrawn; a change any
  // earlier could leave nothing to delete.
  ASSERT_TRUE(Eventually([&] { return Puts().size() == 3; })) << "three workers hold one chunk each";
  // The uploads hang, so no chunk result can end the send; it has to notice the change by checking
  // the policy while they are still out, and then stop the workers before it returns.
  port_.trusted = false;
  auto r = Drive(f);
  ASSERT_TRUE(r.handled);
  ASSERT_TRUE(r.outcome.error);
  EXPECT_EQ(r.outcome.status, "");
  EXPECT_EQ(r.outcome.error->code(), "permission_denied");
  EXPECT_EQ(r.outcome.error->message(), "peer binding no longer allows this transfer");
  EXPECT_EQ(Deletes(), 1u) << "the unfinished copy is deleted as its sender";
  ExpectEverythingGivenBack();
}

}  // namespace
}  // namespace kivo::engine::relaysend

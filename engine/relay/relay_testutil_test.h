// Fixtures of the relay coordinator's tests: a Host over a real history
// database with a fake receive road, this device and a trusted sender, the
// test relay on loopback, and a sender that seals clips into this device's
// mailbox as the send side would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <numeric>

#include "engine/peer/receive_testutil_test.h"
#include "engine/relay/coordinator.h"
#include "internal/base/base_testutil_test.h"
#include "internal/clip/snapshot.h"
#include "internal/relaycrypto/frames.h"
#include "internal/relaycrypto/ids.h"
#include "internal/relayclient/testrelay/test_relay.h"
#include "internal/store/store.h"
#include "internal/wire/clip_header.h"
#include "plugin/plugin.h"

namespace kivo::engine::relay::testing {

// The seed is 32 consecutive byte values from `start`, so KeyOf(1) uses 1 to 32 and KeyOf(80) uses
// 80 to 111. The same start gives the same identity on each run; two devices of a test need
// different starts.
inline identity::Identity KeyOf(uint8_t start) {
  std::vector<uint8_t> s(32);
  std::iota(s.begin(), s.end(), start);
  return *identity::Identity::FromSeed(s);
}

// Keeps each record as a key-to-value map and drops its level and message, so tests match on
// attributes alone. Debug counts as enabled, so a caller that asks first still logs its debug
// records.
class MemLogger final : public relayclient::Logger {
 public:
  bool DebugEnabled() const override { return true; }
  void Log(relayclient::LogLevel, std::string_view, std::span<const relayclient::LogAttr> attrs) override {
    std::map<std::string, std::string> m;
    for (const auto& a : attrs) m[a.key] = a.value;
    base::MutexLock l(mu);
    records.push_back(std::move(m));
  }
  // Records of one step with one result.
  int Count(std::string_view step, std::string_view result, std::string_view code = {}) {
    // An empty `code` matches any code. A key the record lacks reads as "" and is added to it by
    // operator[], so it may show up empty in TearDown's dump. Counts only grow while the logger
    // lives: to see a new event, take the count first and wait for it to be exceeded.
    base::MutexLock l(mu);
    int n = 0;
    for (auto& r : records) {
      if (r["relay_step"] == step && r["result"] == result && (code.empty() || r["relay_code"] == code)) ++n;
    }
    return n;
  }
  base::Mutex mu;
  std::vector<std::map<std::string, std::string>> records GUARDED_BY(mu);
};

// The coordinator's Host with its state in public fields: a test changes settings or reads what
// was recorded while holding `mu`. The coordinator owns it once bound, so a pointer to it is good
// only as long as that coordinator lives.
class FakeHost final : public Host {
 public:
  FakeHost(const std::string& dir, identity::Identity self, runtime::Clock& clock)
      : self_(std::move(self)), clock_(clock), dir_(dir) {
    // The database lies in `dir` and is opened, not recreated: a second host over the same
    // directory finds the devices and outcomes the first one stored. All else in this class is
    // memory and starts afresh.
    auto st = store::Store::Open(dir + "/kivo.db", clock);
    EXPECT_TRUE(st.has_value());
    db_ = std::move(*st);
    std::filesystem::create_directories(dir + "/inbox");
    road.SetInbox(dir + "/inbox/kivo-recv");
    auto [c, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    run_ = c;
    end_run_ = cancel;
  }
  // Cancels the context that each View carries, so work started under it is told to end when the
  // coordinator lets go of its host.
  ~FakeHost() override { end_run_(); }

  // One lock covers the whole copy, so settings, network state and lifecycle in a View belong to
  // the same moment.
  View Read() override {
    base::MutexLock l(mu);
    return View{settings, net_up, lifecycle, run_};
  }
  const identity::Identity& Identity() override { return self_; }
  store::Store& DB() override { return *db_; }
  runtime::Clock& Clock() override { return clock_; }
  std::string InboxDir() override { return dir_ + "/inbox"; }
  int64_t DedupTTLMs() override { return 3'600'000; }
  int DedupMax() override { return 1000; }
  void Log(LogLevel, std::string_view message, std::vector<LogAttr>) override {
    base::MutexLock l(mu);
    logs.emplace_back(message);
  }
  std::shared_ptr<relayclient::Logger> RelayLogger() override { return relay_log; }
  std::string AuthorizedPeerBackend(std::string_view device) override {
    base::MutexLock l(mu);
    auto it = backends.find(std::string(device));
    return it == backends.end() ? "" : it->second;
  }
  std::vector<std::shared_ptr<plugin::Plugin>> PeerPlugins() override {
    base::MutexLock l(mu);
    return plugins;
  }
  void DeviceChanged(std::string_view device) override {
    base::MutexLock l(mu);
    changed.emplace_back(device);
  }
  peer::ReceiveRoad* Road() override { return &road; }
  // The five values are joined by single spaces into one string, so a test can compare a whole
  // notice, and their order, in one check.
  void HedgeNotice(std::string_view backend, std::string_view peer, std::string_view transfer, std::string_view view,
                   std::string_view state) override {
    base::MutexLock l(mu);
    notices.push_back(std::string(backend) + " " + std::string(peer) + " " + std::string(transfer) + " " +
                      std::string(view) + " " + std::string(state));
  }
  void WaitStarted(const runtime::Context&) override {}
  std::shared_ptr<RelayAuthProvider> RelayAuth() override {
    base::MutexLock l(mu);
    return auth;
  }
  std::shared_ptr<relayclient::Client> InjectedClient() override {
    base::MutexLock l(mu);
    return injected;
  }
  void AdjustClientConfig(relayclient::Config& c) override {
    std::function<void(relayclient::Config&)> hook;
    {
      // The hook is copied out and run after `mu` is released, so it may itself take `mu` or call
      // the host's other methods.
      base::MutexLock l(mu);
      hook = adjust;
    }
    if (hook) hook(c);
  }

  // A device stored with `trust`, its content accepted through "peer-1".
  void AddPeer(const identity::Identity& id, bool trusted = true) {
    auto d = db_->devices().AddDevice(id.DeviceID(), id.Public(), "peer", 64);
    ASSERT_TRUE(d.has_value());
    if (trusted) {
      // Trusting names the revision that AddDevice just returned. With `trusted` false the device
      // stays untrusted in the store but still gets its backend below.
      ASSERT_TRUE(db_->devices().TrustDevice(id.DeviceID(), d->Revision).has_value());
    }
    base::MutexLock l(mu);
    backends[id.DeviceID()] = "peer-1";
  }
  int LogCount(std::string_view message) {
    base::MutexLock l(mu);
    return static_cast<int>(std::count(logs.begin(), logs.end(), std::string(message)));
  }

  base::Mutex mu;
  Settings settings GUARDED_BY(mu);
  bool net_up GUARDED_BY(mu) = true;
  std::string lifecycle GUARDED_BY(mu) = "running";
  std::map<std::string, std::string> backends GUARDED_BY(mu);
  std::vector<std::shared_ptr<plugin::Plugin>> plugins GUARDED_BY(mu);
  std::shared_ptr<RelayAuthProvider> auth GUARDED_BY(mu);
  // The host's injected relay client and its configuration hook.
  std::shared_ptr<relayclient::Client> injected GUARDED_BY(mu);
  std::function<void(relayclient::Config&)> adjust GUARDED_BY(mu);
  std::vector<std::string> logs GUARDED_BY(mu);
  std::vector<std::string> changed GUARDED_BY(mu);
  // "backend peer transfer view state" per hedge notice.
  std::vector<std::string> notices GUARDED_BY(mu);
  // Not guarded by `mu`: its records have their own lock, road.mu.
  peer::testing::FakeRoad road;
  // A new host brings a new, empty log, so after RelayRig::Restart() the counts start from zero
  // again.
  std::shared_ptr<MemLogger> relay_log = std::make_shared<MemLogger>();

 private:
  const identity::Identity self_;
  runtime::Clock& clock_;
  const std::string dir_;
  std::unique_ptr<store::Store> db_;
  runtime::Context run_ = runtime::Context::Background();
  runtime::CancelFunc end_run_;
};

// A clip sealed for `recipient` at `origin`: the envelope and its chunks.
struct Sealed {
  relaycrypto::Envelope env;
  std::vector<std::vector<uint8_t>> chunks;
  // The hash the header claims, which is SealOptions::hash when a test sets one, even if the
  // content does not match it.
  std::string hash;
};

// The defaults give a clip that is consistent throughout. Setting header_id, hash or announced
// makes the sealed header contradict the envelope or the body, which the receiver can find out
// only after opening it.
struct SealOptions {
  std::string text = "hello from the relay";
  std::string mime = "text/plain";  // the one part's type
  std::string transfer_id;  // "": a fresh one
  std::string header_id;    // "": the transfer id
  std::string hash;         // "": the snapshot's hash
  int64_t chunk_size = 0;   // 0: one chunk
  bool hedged = false;
  int64_t announced = -1;   // the part's size in the header; -1: the text's
};

// Builds the plaintext as header followed by the text, cuts it into chunks, seals each and then
// signs an envelope over the result. Nothing is sent: RelayRig::Upload does that.
inline Sealed SealText(const identity::Identity& sender, const identity::Identity& recipient,
                       const std::string& origin, const SealOptions& o = {}) {
  Sealed s;
  const std::string tid = o.transfer_id.empty() ? wire::NewID() : o.transfer_id;
  clip::Snapshot snap;
  snap.parts.push_back(clip::Part{o.mime, std::vector<uint8_t>(o.text.begin(), o.text.end()), {}, 0, {}});
  s.hash = o.hash.empty() ? snap.Hash() : o.hash;
  wire::Clip h;
  h.id = o.header_id.empty() ? tid : o.header_id;
  h.origin = sender.DeviceID();
  // Real time, not the rig's fake clock; that clock starts at the system time, so the two agree
  // until a test advances it.
  h.ts = runtime::SystemClock().NowMs();
  h.hash = s.hash;
  h.hedged = o.hedged;
  // Only a negative `announced` means the text's own size; 0 is announced as 0. The body below
  // holds the whole text either way.
  h.parts.push_back(
      wire::PartMeta{"fmt", o.mime, o.announced >= 0 ? o.announced : static_cast<int64_t>(o.text.size()), 0});
  auto header = relaycrypto::EncodePlaintextHeader(h);
  EXPECT_TRUE(header.has_value());
  std::vector<uint8_t> plain = *header;
  plain.insert(plain.end(), o.text.begin(), o.text.end());
  const int64_t cs = o.chunk_size > 0 ? o.chunk_size : static_cast<int64_t>(plain.size());
  // Rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3. The header is counted too, so a text
  // of exactly one chunk size needs more than one chunk.
  const int64_t n = (static_cast<int64_t>(plain.size()) + cs - 1) / cs;
  std::vector<uint8_t> cek(32, 0x42);
  // The cipher takes the transfer, both devices and the chunk count, so the count must be settled
  // before the first chunk is sealed.
  auto cipher = relaycrypto::ChunkCipher::New(cek, tid, sender.DeviceID(), recipient.DeviceID(), n);
  EXPECT_TRUE(cipher.has_value());
  const int64_t now = runtime::SystemClock().NowMs();
  relaycrypto::EnvelopeSealInput in{.origin = origin,
                                    .transfer_id = tid,
                                    .recipient_public_key = recipient.Public(),
                                    .created_ms = now,
                                    .expires_ms = now + 600'000,
                                    .chunk_size = cs,
                                    .total_chunks = n,
                                    .content_key = cek};
  for (int64_t i = 0; i < n; ++i) {
    const size_t at = static_cast<size_t>(i * cs);
    // The last chunk takes what is left: of 10 bytes in chunks of 4, chunk 2 starts at 8 and holds
    // 2.
    const size_t len = std::min(plain.size() - at, static_cast<size_t>(cs));
    auto c = *cipher->SealChunk(i, std::span<const uint8_t>(plain.data() + at, len));
    // Counts sealed bytes, not plaintext, and must read the size before the ciphertext is moved
    // away below.
    in.total_ciphertext_bytes += static_cast<int64_t>(c.ciphertext.size());
    in.chunk_hashes.push_back(c.hash);
    s.chunks.push_back(std::move(c.ciphertext));
  }
  relaycrypto::IdentitySigner signer(sender);
  // Sealed last, since the envelope needs the hash of each chunk and the total gathered in the
  // loop.
  auto env = relaycrypto::SealEnvelope(&signer, in);
  EXPECT_TRUE(env.has_value());
  s.env = *env;
  return s;
}

// This device (B) with its coordinator, a trusted sender (A) and the
// relay. A's delivery token is registered in B's mailbox as the send side
// would have it from B's profile.
class RelayRig : public ::testing::Test {
 protected:
  // The order matters: the directory must exist before the host opens its database there, and the
  // sender is stored before startCoordinator() gives the host away.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kivo-relay-" + wire::NewID());
    std::filesystem::create_directories(dir_);
    host_ = new FakeHost(dir_.string(), self_, clock_);
    host_->AddPeer(sender_);
    startCoordinator();
    mailbox_ = *relaycrypto::DeriveMailboxID(relay_.Origin(), self_.Public());
    relayclient::Config sc;
    sc.base_url = relay_.Origin();
    sender_client_ = *relayclient::Client::New(sc);
  }
  void TearDown() override {
    // The records must be read before the reset below, which destroys the host together with its
    // log pointer.
    if (HasFailure() && coord_) {
      // What the relay steps said, to read a failure by.
      base::MutexLock l(host_->relay_log->mu);
      for (auto& r : host_->relay_log->records) {
        std::string line;
        for (auto& [k, v] : r) line += k + "=" + v + " ";
        ADD_FAILURE() << line;
      }
    }
    // Ends the coordinator and its host, and so closes the database, before the directory under it
    // is removed.
    coord_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Lets a derived fixture change the options. It runs on each startCoordinator(), so also after a
  // Restart().
  virtual void tweak(Options&) {}

  // The engine restarts: a new coordinator and host over the same store
  // (A is still trusted there). Reconcile starts it.
  void Restart() {
    // The old host must be gone before a new one opens the same database. Until the next line
    // `host_` dangles, and any pointer a test took from the old host stays invalid.
    coord_.reset();
    host_ = new FakeHost(dir_.string(), self_, clock_);
    {
      base::MutexLock l(host_->mu);
      // Only the backend is set again, since it lives in memory; AddPeer() would add a device that
      // the store already has.
      host_->backends[sender_.DeviceID()] = "peer-1";
    }
    startCoordinator();
  }

  // B's profile for A, as A would have received it.
  std::string TokenForSender() {
    auto [p, ok] = coord_->ProvideProfile(sender_.DeviceID(), false);
    EXPECT_TRUE(ok);
    return p.delivery_token;
  }
  // A uploads a sealed clip into B's mailbox (chunks listed in `upload`,
  // all when empty).
  void Upload(const Sealed& s, const std::string& token, std::vector<int64_t> upload = {}) {
    // The envelope goes first, as the chunks are uploaded under its transfer id. This announces
    // nothing to the receiver: a test follows with Refresh(), an event or a restart of the
    // coordinator. An empty list means all chunks, so it cannot ask for none.
    auto ctx = runtime::Context::Background();
    auto created = sender_client_->CreateTransfer(ctx, mailbox_, token, nullptr, s.env);
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    if (upload.empty()) {
      for (int64_t i = 0; i < static_cast<int64_t>(s.chunks.size()); ++i) upload.push_back(i);
    }
    for (auto i : upload) UploadChunk(s, token, i);
  }
  void UploadChunk(const Sealed& s, const std::string& token, int64_t i) {
    // `i` must be an index into s.chunks; it is not checked.
    auto up = sender_client_->UploadChunk(runtime::Context::Background(), mailbox_, token, s.env.transfer_id, i,
                                          s.chunks[static_cast<size_t>(i)], nullptr);
    ASSERT_TRUE(up.has_value()) << up.error().Text();
  }
  int Requests(std::string_view method, std::string_view suffix) {
    int n = 0;
    for (auto& r : relay_.Requests()) {
      // Matches the end of the target, so "/ack" counts acknowledgements of any transfer, while a
      // full "/transfers/" path with its id counts one. Requests answered by an injected failure
      // count too.
      if (!r.storage && r.method == method && r.target.ends_with(suffix)) ++n;
    }
    return n;
  }
  void SetMaxBytes(int64_t v) {
    base::MutexLock l(host_->mu);
    host_->settings.sync.relay.max_bytes = v;
  }
  size_t Admissions() {
    base::MutexLock l(host_->road.mu);
    return host_->road.requests.size();
  }
  // The states come in the order of the road's operation ids, which need not be that of arrival.
  // Compare the whole list only when all states are expected to be equal; otherwise count them.
  std::vector<std::string> OpStates() {
    std::vector<std::string> out;
    base::MutexLock l(host_->road.mu);
    for (auto& [id, op] : host_->road.ops) out.push_back(op.init.state);
    return out;
  }
  template <class P>
  static bool Eventually(P&& p) {
    // Waits up to ten seconds of real time. The fake clock does not move meanwhile, so a condition
    // that depends on it must advance it inside the predicate, which runs again and again.
    return base::testing::WaitUntil(std::forward<P>(p), std::chrono::seconds(10));
  }

  void startCoordinator() {
    {
      base::MutexLock l(host_->mu);
      host_->settings.sync.enabled = true;
      host_->settings.sync.relay.enabled = true;
      host_->settings.sync.relay.url = relay_.Origin();
      host_->settings.limits.max_total_bytes = int64_t{1} << 30;
    }
    Options o;
    // The relay client keeps real time (owner signatures, heartbeats);
    // the coordinator's own waits run on the fake clock.
    o.configure_client = [](relayclient::Config& c) { c.clock = nullptr; };
    // Runs on the fake clock: a test that advances 5 s per try passes this pause after twelve
    // tries.
    o.periodic_poll = std::chrono::seconds(60);
    // Called after the defaults are set, so a fixture can override any of them.
    tweak(o);
    coord_ = std::make_unique<Coordinator>(std::move(o));
    // Ownership passes here, so `host_` must be a host that no coordinator has had before;
    // afterwards it is only a borrowed pointer.
    coord_->BindRelayHost(std::unique_ptr<Host>(host_));
  }

  relayclient::testrelay::Relay relay_;
  runtime::FakeClock clock_{runtime::SystemClock().Now()};
  identity::Identity self_ = KeyOf(1);
  identity::Identity sender_ = KeyOf(80);
  std::filesystem::path dir_;
  FakeHost* host_ = nullptr;  // owned by the coordinator
  std::unique_ptr<Coordinator> coord_;
  std::string mailbox_;
  std::shared_ptr<relayclient::Client> sender_client_;
};

}  // namespace kivo::engine::relay::testing

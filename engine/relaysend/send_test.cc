/*
 * Runs SendViaRelay and RunRelayJob against a test relay, then checks the outcome, the requests
 * the relay saw and the bytes the recipient can open. A test builds a plan addressed to the
 * mailbox registered in SetUp, changes the fake port, the plan or the relay's replies, and sends.
 * The relay's request log lasts for the whole test, so it is cleared wherever later counts must
 * start from zero. The fixture sets no hand-off port, so these sends stay on the relay. Injected
 * replies cause failures and also let a test act at an exact point of a transfer.
 */
#include "engine/relaysend/send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/relaysend/relaysend_testutil_test.h"
#include "engine/road/backend_host_testutil_test.h"
#include "internal/relaycrypto/ids.h"

namespace kivo::engine::relaysend {
namespace {

using testutil::FakeBudget;
using testutil::MemPart;
using testutil::Noise;
using testutil::StoredPart;

// Plays the cancellation cause that SendDeps::superseded recognises. A test that cancels its
// context with this kind takes the superseded path; a plain cancel does not match it.
inline constexpr ErrorKind kTestSuperseded{"peer send superseded by an explicit send"};

using RecordingHost = road::testing::RecordingBackendHost;

// The progress reported, in order.
std::vector<road::TransferProgress> ProgressOf(const RecordingHost& host) {
  std::vector<road::TransferProgress> out;
  for (const auto& c : host.Calls(RecordingHost::Kind::kProgress)) out.push_back(c.progress);
  return out;
}

// The defaults pass the admission checks, so a test changes one field to provoke one refusal.
// Copying it is cheap and shares the client pointer, which lets a test save the port and put it
// back.
class FakePort final : public SendPort {
 public:
  bool authorized = true;
  EngineState state;
  std::shared_ptr<relayclient::Client> client;
  FakePort() {
    state.lifecycle = "running";
    state.runtime = "active";
    state.settings.sync.enabled = true;
    state.settings.sync.relay.enabled = true;
    // 100 MiB, well above the largest file sent here (12 MiB), so the size limits stay out of the
    // way until a test lowers them.
    state.settings.sync.cross_network_file_max_bytes = int64_t{100} << 20;
    state.settings.limits.max_total_bytes = int64_t{100} << 20;
  }
  bool PeerAuthorized(const std::string&) override { return authorized; }
  EngineState State() override { return state; }
  // The same client serves whatever route is asked for; a null one plays a route without origin or
  // credential.
  std::shared_ptr<relayclient::Client> OutboundClient(const store::RelayRoute&) override { return client; }
};

class SendTest : public testutil::PayloadFixture {
 protected:
  // Options() is virtual and is called here rather than in a constructor, so a derived fixture's
  // override is in effect when the relay is built.
  void SetUp() override {
    relay_ = std::make_unique<relayclient::testrelay::Relay>(Options());
    relayclient::Config cfg;
    cfg.base_url = relay_->Origin();
    cfg.allow_loopback_storage = true;
    cfg.storage_resolve = {};
    client_ = *relayclient::Client::New(cfg);
    // The mailbox follows from the relay's origin and the recipient's key. Plan() puts the same
    // value in the route, so the sender writes where Receive() reads.
    mailbox_ = *relaycrypto::DeriveMailboxID(relay_->Origin(), recipient_.Public());
    token_ = *relaycrypto::NewDeliveryToken();
    // The relay gets the token's hash while the plan carries the token itself; the two must belong
    // together for a delivery to be accepted. A failure here ends SetUp and the test body does not
    // run.
    ASSERT_TRUE(client_->RegisterSender(bg_, &recipient_signer_, mailbox_, relaycrypto::TokenHash(token_), 0));
    port_.client = client_;
    // Drops the registration from the log, since several tests expect that a refused send left no
    // request at all.
    relay_->ClearRequests();
  }
  virtual relayclient::testrelay::Options Options() { return {}; }

  RelayPlan Plan(std::vector<road::PartRec> parts) {
    RelayPlan p = MakePlan(std::move(parts));
    p.route.DeviceID = p.peer_id;
    p.route.RelayOrigin = relay_->Origin();
    p.route.MailboxID = mailbox_;
    p.route.DeliveryToken = token_;
    return p;
  }
  // With handoff null the route cannot become "hybrid", and without delete_retry.start_work a
  // failed clean-up deletion is not repeated, so tests can count exact DELETE requests.
  SendDeps Deps() {
    SendDeps d;
    // The qualification is needed: this method hides the base's Deps(), and an unqualified call
    // would find this one again.
    d.seal = PayloadFixture::Deps();
    // The relay checks envelopes against the real time.
    d.seal.clock = nullptr;
    d.staging_dir = Staging();
    d.budget = &budget_;
    d.superseded = [](const Error& e) { return e.Is(kTestSuperseded); };
    return d;
  }
  // The plan comes in by value, so a caller that passes an lvalue keeps its copy and can still
  // read the clip's id after the send.
  SendOutcome Send(RelayPlan plan, const runtime::Context& ctx) {
    return SendViaRelay(ctx, host_, runtime::SystemClock().Now(), std::move(plan), port_, Deps());
  }
  SendOutcome Send(RelayPlan plan) { return Send(std::move(plan), bg_); }

  // `suffix` may match anywhere in the target: "/transfers" also finds
  // ".../transfers/<id>/chunks/0/commit". `storage` must be equal, so the default leaves out the
  // uploads to storage and true selects just those.
  std::vector<relayclient::testrelay::Seen> Requests(std::string_view method, std::string_view suffix,
                                                     bool storage = false) const {
    std::vector<relayclient::testrelay::Seen> out;
    for (auto& s : relay_->Requests()) {
      if (s.method == method && s.storage == storage && s.target.find(suffix) != std::string::npos) out.push_back(s);
    }
    return out;
  }
  // What the recipient finds in its mailbox, opened.
  Opened Receive(int64_t* listed = nullptr) {
    auto list = client_->ListTransfers(bg_, &recipient_signer_, mailbox_);
    EXPECT_TRUE(list.has_value());
    // Zero stands both for an empty mailbox and for a failed listing; the latter has already
    // failed the expectation above.
    if (listed) *listed = list ? static_cast<int64_t>(list->size()) : 0;
    // With nothing to open, the caller gets a default Opened, whose parts it must check before
    // indexing.
    if (!list || list->empty()) return {};
    const auto& t = list->front();
    return OpenAsRecipient(relay_->Origin(), t.envelope, runtime::SystemClock().Now(), [&](int64_t i) {
      // The last argument caps a chunk at 8 MiB, above the 1 MiB chunks of the large file read
      // back here. A failed download records a failure and yields an empty chunk.
      auto c = client_->DownloadChunk(bg_, &recipient_signer_, mailbox_, t.transfer_id, i, 8 << 20);
      EXPECT_TRUE(c.has_value()) << "chunk " << i;
      return c.value_or(std::vector<uint8_t>{});
    });
  }
  // `total` is the content alone, without the plaintext header or the seal: 20 for the
  // 20-character text below. Reports may repeat a value, but must not go back or pass the total,
  // and the last one must reach it.
  void ExpectMonotonicToTotal(int64_t total) {
    auto p = ProgressOf(host_);
    // Returns from this helper alone, not from the calling test; it protects the back() call at
    // the end.
    ASSERT_FALSE(p.empty());
    for (size_t i = 1; i < p.size(); ++i) EXPECT_GE(p[i].bytes_sent, p[i - 1].bytes_sent);
    for (const auto& x : p) {
      EXPECT_LE(x.bytes_sent, total);
      EXPECT_EQ(x.total_bytes, total);
    }
    EXPECT_EQ(p.back().bytes_sent, total);
  }

  runtime::Context bg_ = runtime::Context::Background();
  // Members are destroyed in reverse order, so the relay, declared before the client and the port,
  // outlives what they hold.
  std::unique_ptr<relayclient::testrelay::Relay> relay_;
  // Used for the recipient's side as well, so it stays in place when a test gives port_ another
  // client.
  std::shared_ptr<relayclient::Client> client_;
  std::string mailbox_, token_;
  FakePort port_;
  RecordingHost host_;
  FakeBudget budget_{int64_t{1} << 30};
};

TEST_F(SendTest, ASmallTextTravelsInsideTheCreation) {
  ASSERT_TRUE(client_->InlineMaxBytes().second) << "registration taught the client the inline limit";
  auto out = Send(Plan({MemPart("text/plain; charset=utf-8", "hello over the relay")}));
  // The streamed text is evaluated on failure alone, so the empty optional is not dereferenced
  // when the send succeeds.
  ASSERT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(out.status, "sent");
  EXPECT_EQ(out.stage, "relay_stored");
  EXPECT_EQ(out.route, "relay");
  ASSERT_EQ(Requests("POST", "/transfers").size(), 1u);
  EXPECT_EQ(Requests("POST", "/transfers")[0].Header("Content-Type"), "application/vnd.kivo.relay-inline-v1");
  EXPECT_TRUE(Requests("PUT", "/storage/", true).empty());
  auto got = Receive();
  ASSERT_EQ(got.spans.parts.size(), 1u);
  EXPECT_EQ(std::string(got.spans.parts[0].begin(), got.spans.parts[0].end()), "hello over the relay");
  // The envelope lives for ten minutes: 600,000 ms from creation to expiry.
  EXPECT_EQ(got.v.envelope.expires_ms - got.v.envelope.created_ms, 600'000);
  ExpectMonotonicToTotal(20);
}

// A 10,000-byte image is far below the inline limit of 65,536 and still goes direct, because
// inline creation is for text. Text of 70,000 bytes passes that limit but fits the direct one.
// With direct at 0, or at 50,000 for the same text, the creation is plain JSON, followed by one
// storage PUT and one commit.
TEST_F(SendTest, SingleChunksChooseDirectOrPresignedByTheKnownLimits) {
  struct Case {
    const char* name;
    std::string mime;
    int64_t size;
    int64_t inline_max, direct_max;
    std::string type;  // of the creation request
    bool puts;
  };
  const Case cases[] = {
      {"an image within the direct limit", "image/png", 10'000, 65'536, 2'097'168,
       "application/vnd.kivo.relay-direct-v1", false},
      {"text over the inline limit goes direct", "text/plain", 70'000, 65'536, 2'097'168,
       "application/vnd.kivo.relay-direct-v1", false},
      {"direct uploads off", "image/png", 10'000, 65'536, 0, "application/json", true},
      {"text over both", "text/plain", 70'000, 1'000, 50'000, "application/json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relayclient::testrelay::Options o;
    o.inline_max = c.inline_max;
    o.direct_max = c.direct_max;
    relay_->SetOptions(o);
    relayclient::Config cfg;
    cfg.base_url = relay_->Origin();
    cfg.allow_loopback_storage = true;
    // A fresh client for each case, so the limits learned in the case before cannot decide this
    // one's path.
    port_.client = *relayclient::Client::New(cfg);
    // A registration teaches the fresh client the relay's limits.
    ASSERT_TRUE(port_.client->RegisterSender(bg_, &recipient_signer_, mailbox_, relaycrypto::TokenHash(token_), 0));
    relay_->ClearRequests();
    const std::string body = Noise(static_cast<size_t>(c.size), 11);
    auto plan = Plan({MemPart(c.mime, body)});
    // The transfer takes the clip's id, so each case needs its own: 31 zeros and the case's index,
    // 0 to 3. The subtraction works because `c` is a reference into the array; a copy would have
    // an unrelated address.
    plan.view.id = plan.clip.id = std::string(31, '0') + std::to_string(&c - cases);
    auto out = Send(plan);
    ASSERT_FALSE(out.error) << out.error->Text();
    EXPECT_EQ(out.stage, "relay_stored");
    std::vector<relayclient::testrelay::Seen> creates;
    for (auto& r : Requests("POST", "/transfers")) {
      // Requests() also returns the commit, whose path contains "/transfers"; the exact ending
      // keeps the creation alone.
      if (r.target.ends_with("/transfers")) creates.push_back(r);
    }
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].Header("Content-Type"), c.type);
    EXPECT_EQ(Requests("PUT", "/storage/", true).size(), c.puts ? 1u : 0u);
    EXPECT_EQ(Requests("POST", "/commit").size(), c.puts ? 1u : 0u);
    // Empties the mailbox for the next case, and shows that the transfer is stored under the
    // clip's id.
    ASSERT_TRUE(client_->DeleteTransferAsOwner(bg_, &recipient_signer_, mailbox_, plan.clip.id));
  }
}

class ManyChunksTest : public SendTest {
 protected:
  relayclient::testrelay::Options Options() override {
    relayclient::testrelay::Options o;
    o.preissue_grants = true;
    return o;
  }
};

TEST_F(ManyChunksTest, AtMostThreeChunkPutsRunAtOnceAndTheRecipientGetsEveryByte) {
  std::atomic<int> inside{0}, peak{0};
  relay_->SetInject([&](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
    if (s.storage && s.method == "PUT") {
      const int now = ++inside;
      int seen = peak.load();
      // Raises the peak without a lock: a failed exchange reloads `seen`, and the loop ends once
      // the peak is at least `now`.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Long enough for the other workers to arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      --inside;
    }
    return std::nullopt;
  });
  // 7,352,377 bytes: seven full chunks of 1 MiB and a partial eighth, which also holds the little
  // that the header and seal add. Hence the eight PUTs and eight commits below.
  const int64_t size = 7 * (int64_t{1} << 20) + 12'345;
  const std::string file = Noise(static_cast<size_t>(size), 21);
  store_.Put("/s/big", file);
  auto out = Send(Plan({StoredPart("file", "", "/s/big", size)}));
  ASSERT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(out.status, "sent");
  EXPECT_EQ(out.stage, "relay_stored");
  EXPECT_EQ(out.route, "relay");
  EXPECT_EQ(Requests("PUT", "/storage/", true).size(), 8u);
  EXPECT_EQ(Requests("POST", "/commit").size(), 8u);
  // Equality checks both sides: no more than kUploadWorkers run at once, and the uploads really
  // overlap.
  EXPECT_EQ(peak.load(), 3);
  auto got = Receive();
  ASSERT_EQ(got.spans.parts.size(), 1u);
  EXPECT_EQ(got.v.envelope.chunk_size, int64_t{1} << 20);
  // Compared as a bool, so a mismatch does not print seven megabytes.
  EXPECT_TRUE(std::string(got.spans.parts[0].begin(), got.spans.parts[0].end()) == file);
  ExpectMonotonicToTotal(size);
  EXPECT_TRUE(StagedFiles().empty());
}

TEST_F(ManyChunksTest, AFailedChunkStopsTheOthersAndDeletesTheTransfer) {
  std::atomic<int> commits{0};
  relay_->SetInject([&](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
    // Returns before the counter, so `commits` holds requests for chunks other than the failing
    // one.
    if (s.method == "POST" && s.target.ends_with("/chunks/1/commit")) return relayclient::testrelay::Reply{500};
    if (s.method == "POST" && s.target.ends_with("/commit")) ++commits;
    return std::nullopt;
  });
  const int64_t size = 12 * (int64_t{1} << 20);
  store_.Put("/s/big", Noise(static_cast<size_t>(size), 5));
  auto out = Send(Plan({StoredPart("file", "", "/s/big", size)}));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), "unavailable") << out.error->Text();
  EXPECT_TRUE(out.status.empty() && out.stage.empty() && out.route.empty());
  EXPECT_LT(commits.load(), 12) << "the other workers stop after their current chunk";
  EXPECT_EQ(Requests("DELETE", "/transfers/").size(), 1u);
  // Starts at -1 so that the 0 expected below must have been written by Receive().
  int64_t listed = -1;
  Receive(&listed);
  EXPECT_EQ(listed, 0);
}

// Both cases end as "cancelled"; what differs is the clean-up. Once every body is in storage the
// transfer is kept although no commit succeeded, while an earlier cancel deletes it.
TEST_F(ManyChunksTest, ASupersededSendKeepsATransferWhoseChunksWereAllPut) {
  struct Case {
    const char* name;
    bool all_put;  // every chunk's body reaches storage before the cancel
    bool deleted;
  };
  for (const Case& c : {Case{"superseded after every put", true, false}, Case{"superseded earlier", false, true}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = runtime::Context::WithCancelCause(bg_);
    std::atomic<int> puts{0}, commits{0};
    // The init-capture gives the lambda its own copy of `cancel`, a structured binding, which some
    // compilers refuse to capture through [&].
    relay_->SetInject([&, cancel = cancel](const relayclient::testrelay::Seen& s)
                          -> std::optional<relayclient::testrelay::Reply> {
      // Cancels during the first PUT, before that body is stored, so the set of bodies cannot be
      // complete.
      if (!c.all_put && s.storage && s.method == "PUT" && ++puts == 1) cancel(Error::Of(kTestSuperseded));
      if (c.all_put && s.method == "POST" && s.target.ends_with("/commit")) {
        // A commit is asked only after its body was put: once all three
        // have arrived, every body is stored, and the cancel comes.
        if (++commits == 3) cancel(Error::Of(kTestSuperseded));
        // Holds the early commits until the third arrives, so no 503 can stop a worker that has
        // yet to put its body. This needs one worker per chunk: three of each. The wait ends after
        // about five seconds (500 times 10 ms) if a commit never comes.
        for (int i = 0; i < 500 && commits.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return relayclient::testrelay::Reply{503};
      }
      return std::nullopt;
    });
    // The 1000 bytes left free make room for the header and seal, which would otherwise spill into
    // a fourth chunk.
    const int64_t size = 3 * (int64_t{1} << 20) - 1000;  // three chunks
    store_.Put("/s/f", Noise(static_cast<size_t>(size), 9));
    auto plan = Plan({StoredPart("file", "", "/s/f", size)});
    // The first case leaves its transfer on the relay, so the second must use another id.
    plan.view.id = plan.clip.id = std::string(31, '0') + (c.all_put ? "a" : "b");
    auto out = Send(plan, ctx);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code(), "cancelled");
    EXPECT_EQ(Requests("DELETE", "/transfers/").size(), c.deleted ? 1u : 0u);
    relay_->ClearRequests();
  }
}

TEST_F(SendTest, AdmissionChecksRefuseBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void(FakePort&, RelayPlan&, bool& cancel)> set;
    std::string code, message;
    bool retryable = false;
  };
  // The plan below holds two files of 10 bytes and a text of 1, 21 in total, so a total limit of
  // 20 is one short and a file limit of 9 refuses either file. A cross-network limit of 15 admits
  // each file alone but not their sum of 20.
  const Case cases[] = {
      {"a rejection wins even over a cancelled context",
       [](FakePort&, RelayPlan& p, bool& cancel) {
         p.rejection = NewErr(kUnsupported, "no originals");
         cancel = true;
       },
       "unsupported", "no originals"},
      {"cancelled", [](FakePort&, RelayPlan&, bool& cancel) { cancel = true; }, "cancelled", ""},
      {"no longer authorized", [](FakePort& f, RelayPlan&, bool&) { f.authorized = false; }, "permission_denied",
       "peer is no longer authorized"},
      {"engine not running", [](FakePort& f, RelayPlan&, bool&) { f.state.lifecycle = "stopping"; },
       "invalid_state", "the engine is not running"},
      {"suspended", [](FakePort& f, RelayPlan&, bool&) { f.state.runtime = "suspended"; }, "suspended",
       "the host suspended networking"},
      {"sync off", [](FakePort& f, RelayPlan&, bool&) { f.state.settings.sync.enabled = false; }, "sync_disabled",
       "sync is paused"},
      {"relay sync off", [](FakePort& f, RelayPlan&, bool&) { f.state.settings.sync.relay.enabled = false; },
       "sync_disabled", "sync is paused"},
      {"over the total limit", [](FakePort& f, RelayPlan&, bool&) { f.state.settings.limits.max_total_bytes = 20; },
       "limit_exceeded", "the content is over the configured size limit"},
      {"a file over the file limit", [](FakePort& f, RelayPlan&, bool&) { f.state.settings.limits.max_file_bytes = 9; },
       "limit_exceeded", "a file is over the configured size limit"},
      {"no cross-network files at all",
       [](FakePort& f, RelayPlan&, bool&) { f.state.settings.sync.cross_network_file_max_bytes = 0; },
       "limit_exceeded", "files exceed the cross-network file limit"},
      {"files add up over the cross-network limit",
       [](FakePort& f, RelayPlan&, bool&) { f.state.settings.sync.cross_network_file_max_bytes = 15; },
       "limit_exceeded", "files exceed the cross-network file limit"},
      {"no relay client for the route", [](FakePort& f, RelayPlan&, bool&) { f.client = nullptr; }, "unavailable",
       "relay route or credential is unavailable", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases change the port in place; without this copy a refusal would carry over and hide the
    // next case's own check.
    FakePort saved = port_;
    store_.Put("/a", "0123456789");
    store_.Put("/b", "0123456789");
    auto plan = Plan({StoredPart("file", "", "/a", 10), StoredPart("file", "", "/b", 10), MemPart("text/plain", "t")});
    bool cancel = false;
    c.set(port_, plan, cancel);
    auto [ctx, stop] = runtime::Context::WithCancel(bg_);
    if (cancel) stop();
    auto out = Send(plan, ctx);
    stop();
    port_ = saved;
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code(), c.code);
    // The cancelled case leaves its message empty, so just its code is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(out.error->message(), c.message);
    }
    EXPECT_EQ(out.error->retryable(), c.retryable);
    EXPECT_TRUE(relay_->Requests().empty());
    EXPECT_EQ(store_.Open(), 0);
  }
}

TEST_F(SendTest, ADirectoryPartCountsNothingAgainstThePositiveCrossNetworkLimit) {
  // The file uses up the limit exactly, which is allowed. Were the 500-byte manifest counted too,
  // the sum would be 510 and the send refused.
  port_.state.settings.sync.cross_network_file_max_bytes = 10;
  store_.Put("/a", "0123456789");
  auto dir = MemPart(std::string(road::kMimeDirectoryManifest), std::string(500, '{'));
  auto out = Send(Plan({StoredPart("file", "", "/a", 10), dir}));
  EXPECT_FALSE(out.error) << out.error->Text();
}

// Zero and negative settings give the 25 MiB default. 200 << 20 is 209,715,200 and is cut to the
// cap; 10 << 20 lies between and passes unchanged.
TEST(RelayLimitTest, TheSettingIsDefaultedAndCapped) {
  EXPECT_EQ(RelayLimitOf(0), 26'214'400);
  EXPECT_EQ(RelayLimitOf(-1), 26'214'400);
  EXPECT_EQ(RelayLimitOf(200 << 20), 104'857'600);
  EXPECT_EQ(RelayLimitOf(10 << 20), 10 << 20);
}

TEST_F(SendTest, PayloadAndSealedSizeChecksAgainstTheEffectiveLimit) {
  const std::string body = Noise(100'000, 2);
  auto plan = Plan({MemPart("image/png", body)});
  // Measured with the real encoder, because the header's size depends on the clip and the limits
  // below must be exact to the byte.
  const int64_t header = static_cast<int64_t>(relaycrypto::EncodePlaintextHeader(plan.clip)->size());
  struct Case {
    int64_t limit;
    std::string message;  // empty: sent
  };
  // At 99,999 the content alone is too large. From 100,000 + header the content passes, but
  // sealing adds 16 bytes, so +15 is one short and +16 fits exactly. The accepted case must stay
  // last: the log is not cleared in the loop, and the refused cases expect it empty.
  const Case cases[] = {
      {99'999, "content exceeds relay size limit"},
      {100'000 + header, "encrypted payload exceeds relay limit"},
      {100'000 + header + 15, "encrypted payload exceeds relay limit"},
      {100'000 + header + 16, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto p = plan;
    p.effective_max = c.limit;
    auto out = Send(p);
    if (c.message.empty()) {
      EXPECT_FALSE(out.error) << out.error->Text();
      continue;
    }
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code(), "limit_exceeded");
    EXPECT_EQ(out.error->message(), c.message);
    EXPECT_TRUE(relay_->Requests().empty());
  }
}

TEST_F(SendTest, AnOriginalImageIsStagedDuringTheSendAndGoneAfter) {
  std::vector<std::string> during;
  relay_->SetInject([&](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
    // The sender is waiting for this reply, so the listing shows the staging directory in the
    // middle of the send.
    if (s.method == "POST" && s.target.ends_with("/transfers")) during = StagedFiles();
    return std::nullopt;
  });
  store_.Put("/j", Noise(50'000, 4));
  auto out = Send(Plan({StoredPart("representation", "image/jpeg", "/j", 50'000)}));
  ASSERT_FALSE(out.error) << out.error->Text();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(during[0].starts_with("outgoing-relay-image-"));
  EXPECT_TRUE(StagedFiles().empty());
  // The space reserved for the staged copy must be given back as well as the file removed.
  EXPECT_EQ(budget_.Reserved(), 0);
}

TEST_F(SendTest, ReservedCopies) {
  struct Case {
    const char* name;
    int status;      // of the reserved creation; 0: accepted
    bool withdrawn;  // the cancel action is withdrawn again
  };
  // Only the 404 withdraws the cancel action. After a 409 or 503 the caller keeps it, and can
  // still cancel whatever the relay may hold under that id.
  const Case cases[] = {{"accepted", 0, false}, {"refused 404", 404, true}, {"conflict 409", 409, false},
                        {"unavailable 503", 503, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->SetInject([&](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
      if (c.status != 0 && s.target.ends_with("/reserved-transfers")) return relayclient::testrelay::Reply{c.status};
      return std::nullopt;
    });
    std::vector<bool> handed;  // true: an action, false: withdrawn
    std::function<void()> cancel;
    auto plan = Plan({MemPart("text/plain", "hedged text")});
    plan.clip.hedged = true;
    // The last digit of the status gives distinct ids: 0, 4, 9 and 3.
    plan.view.id = plan.clip.id = std::string(31, '0') + std::to_string(c.status % 10);
    // Called with an action to hand it over and with an empty function to withdraw it; `cancel`
    // keeps the last real action.
    plan.reservation_cleanup = [&](std::function<void()> fn) {
      handed.push_back(static_cast<bool>(fn));
      if (fn) cancel = fn;
    };
    auto out = Send(plan);
    EXPECT_EQ(!out.error, c.status == 0);
    ASSERT_GE(handed.size(), 1u);
    EXPECT_TRUE(handed[0]) << "the cancel action is handed over before the creation";
    EXPECT_EQ(handed.size() == 2 && !handed[1], c.withdrawn);
    EXPECT_EQ(Requests("POST", "/reserved-transfers").size(), 1u);
    if (c.status == 0) {
      EXPECT_EQ(out.stage, "relay_stored");
      // Leaves the caller's cancel as the one source of the DELETE counted next.
      relay_->ClearRequests();
      cancel();
      auto del = Requests("DELETE", "/transfers/");
      ASSERT_EQ(del.size(), 1u);
      EXPECT_EQ(del[0].Header("X-Kivo-Relay-Reservation-Cancel"), "1");
    }
    relay_->ClearRequests();
  }
  // 3 MiB does not fit in a single chunk, and a reserved copy that needs more than one is refused
  // as an invalid plan.
  auto two = Plan({MemPart("text/plain", Noise(3 << 20))});
  two.clip.hedged = true;
  two.reservation_cleanup = [](std::function<void()>) {};
  auto out = Send(two);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), "invalid_state");
  EXPECT_EQ(out.error->message(), "invalid reserved Relay plan");
}

TEST_F(SendTest, AReservedCopyWhoseCommitFailsReportsTheBodyStored) {
  relay_->SetInject([&](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
    if (s.target.ends_with("/commit")) return relayclient::testrelay::Reply{503};
    return std::nullopt;
  });
  // An image: not text-only, so no inline creation; reserved creation is
  // presigned, the single body is put, and its commit fails.
  auto plan = Plan({MemPart("image/png", Noise(5000))});
  plan.clip.hedged = true;
  plan.reservation_cleanup = [](std::function<void()>) {};
  auto out = Send(plan);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.relay_complete);
  EXPECT_TRUE(Requests("DELETE", "/transfers/").empty()) << "the reservation is the caller's";

  auto plain = Plan({MemPart("image/png", Noise(5000))});
  plain.view.id = plain.clip.id = std::string(32, 'e');
  // Commits occur on the presigned path, so this send must take it too. The client is new and
  // unregistered, so it has not learned the relay's limits, and inline creation is switched off.
  port_.client = *relayclient::Client::New(relayclient::Config{.base_url = relay_->Origin(),
                                                               .allow_loopback_storage = true,
                                                               .disable_inline = true});
  out = Send(plain);
  ASSERT_TRUE(out.error);
  // The body was stored this time as well, but the flag is reported for reserved sends alone.
  EXPECT_FALSE(out.relay_complete);
  EXPECT_EQ(Requests("DELETE", "/transfers/").size(), 1u) << "an ordinary send deletes its transfer";
}

}  // namespace
}  // namespace kivo::engine::relaysend

namespace kivo::engine::relaysend {
namespace {

using ReportingHost = road::testing::RecordingBackendHost;

// Expected reports are in order: the route comes before the status, and a send that fails
// admission reports no route, just its target and the error's code where it has one.
TEST_F(SendTest, TheRelayJobReportsItsOutcome) {
  struct Case {
    const char* name;
    bool authorized;
    bool supersede;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"stored on the relay", true, false, {"route relay", "sent relay_stored"}},
      {"refused", false, false, {"failed permission_denied"}},
      {"superseded before it began", true, true, {"superseded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port_.authorized = c.authorized;
    // A new host per case, so Summary() holds the reports of one job.
    ReportingHost host;
    auto [ctx, cancel] = runtime::Context::WithCancelCause(bg_);
    // Cancelled before the job starts, so the superseded case ends at admission and creates no
    // transfer.
    if (c.supersede) cancel(Error::Of(kTestSuperseded));
    auto plan = Plan({MemPart("text/plain", "job")});
    plan.view.id = plan.clip.id = std::string(31, '0') + (c.supersede ? "1" : c.authorized ? "2" : "3");
    RunRelayJob(ctx, host, runtime::SystemClock().Now(), plan, port_, Deps());
    cancel(Error::Of(kTestSuperseded));
    EXPECT_EQ(host.Summary(), c.want);
  }
}

}  // namespace
}  // namespace kivo::engine::relaysend

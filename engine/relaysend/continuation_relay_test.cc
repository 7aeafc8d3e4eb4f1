/*
 * Runs ContinuationRelay against a test relay and checks what the relay was asked, what progress
 * was published and what was logged. The fixture seals one three-chunk payload into a spool, and
 * Args turns it into start arguments with chosen held and confirmed chunks. The relay and the
 * logger keep their records between copies, so tests with several cases clear the requests or
 * compare counts. The last test covers the log records of direct attempts and the rate they
 * report.
 */
#include "engine/relaysend/continuation_relay.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/relaysend/relaysend_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/relaycrypto/ids.h"

namespace kivo::engine::relaysend {
namespace {

using testutil::Noise;
using testutil::StoredPart;

constexpr int64_t kMiB = int64_t{1} << 20;

// One sealed payload serves all the copies of a test. Args hands out a bare pointer to the spool,
// so a copy must end before the fixture does.
class ContinuationRelayTest : public testutil::PayloadFixture {
 protected:
  void SetUp() override {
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
    // The relay gets the hash of the token while Args passes the token itself; both must come from
    // the same token_ and mailbox_.
    ASSERT_TRUE(client_->RegisterSender(bg_, &recipient_signer_, mailbox_, relaycrypto::TokenHash(token_), 0));

    // A three-chunk payload sealed into its spool.
    store_.Put("/f", Noise(3 * kMiB - 5000, 41));
    plan_ = MakePlan({StoredPart("file", "", "/f", 3 * kMiB - 5000)});
    auto header = relaycrypto::EncodePlaintextHeader(plan_.clip);
    const int64_t stream = static_cast<int64_t>(header->size()) + PayloadBytes(plan_.clip);
    auto layout = RelayChunkLayout(stream);
    // The tests name chunks 0 to 2 and build bitmaps of three bits, so a layout with another count
    // has to stop the set-up here.
    ASSERT_EQ(layout->count, 3);
    auto spool = SpoolBodies(layout->chunk_size, layout->count, stream, Staging());
    ASSERT_TRUE(spool.has_value());
    spool_ = std::move(*spool);
    auto deps = Deps();
    deps.clock = nullptr;
    auto sealed = SealRelayPayload(
        bg_, relay_->Origin(), *header, layout->chunk_size, plan_, layout->count,
        [&](int64_t i, std::span<const uint8_t> b) { return spool_->Write(i, b); }, deps);
    ASSERT_TRUE(sealed.has_value());
    env_ = sealed->envelope;
    ASSERT_EQ(StagedFiles().size(), 1u);
    EXPECT_TRUE(StagedFiles()[0].starts_with("outgoing-relay-"));
    // Drops the requests of the set-up, so the tests see only those of the copy.
    relay_->ClearRequests();
  }
  // Both lists hold chunk indexes from 0 to 2. No clock is set, so the copy runs on the system
  // clock unless the test fills one in.
  ContinuationRelay::Args Args(std::set<int64_t> held = {}, std::vector<int64_t> have = {}) {
    ContinuationRelay::Args a;
    a.client = client_;
    a.route.MailboxID = mailbox_;
    a.route.DeliveryToken = token_;
    a.env = env_;
    a.spool = spool_.get();
    a.remote_have = relaycrypto::NewBitmap(3);
    for (int64_t i : have) relaycrypto::SetBit(a.remote_have, i);
    a.held = std::move(held);
    return a;
  }
  // The chunk indexes the relay's storage received. They are sorted because the workers finish in
  // no fixed order, and duplicates stay in, so a chunk sent twice would show.
  std::vector<int64_t> PutIndexes() const {
    std::vector<int64_t> out;
    for (const auto& s : relay_->Requests()) {
      if (!s.storage || s.method != "PUT") continue;
      // /storage/<transfer>/<index>[?...]
      std::string t = s.target.substr(0, s.target.find('?'));
      // With the query cut off, a target ending in /2 gives index 2.
      out.push_back(std::stoll(t.substr(t.rfind('/') + 1)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t Deletes() const {
    size_t n = 0;
    // Each match adds one; storage requests are left out, so this counts deletions asked of the
    // relay itself.
    for (const auto& s : relay_->Requests()) n += !s.storage && s.method == "DELETE";
    return n;
  }
  relaycrypto::Bitmap All() const {
    auto b = relaycrypto::NewBitmap(3);
    for (int i = 0; i < 3; ++i) relaycrypto::SetBit(b, i);
    return b;
  }

  // The copy's "relay_upload" records as "<level> <message> key=value ...".
  std::vector<std::string> UploadLines() const {
    std::vector<std::string> out;
    for (const auto& r : logger_->Step("relay_upload")) out.push_back(testutil::Line(r));
    return out;
  }

  runtime::Context bg_ = runtime::Context::Background();
  std::shared_ptr<relayclient::testutil::MemoryLogger> logger_ =
      std::make_shared<relayclient::testutil::MemoryLogger>();
  runtime::FakeClock clock_;
  std::unique_ptr<relayclient::testrelay::Relay> relay_;
  std::shared_ptr<relayclient::Client> client_;
  std::string mailbox_, token_;
  RelayPlan plan_;
  std::unique_ptr<RelayBodies> spool_;
  relaycrypto::Envelope env_;
};

TEST_F(ContinuationRelayTest, UploadsWhatThePeerLacksAndTheRecipientCanOpenIt) {
  // Chunk 1 is confirmed from the start, which makes the route hybrid and leaves chunks 0 and 2 to
  // upload.
  auto copy = ContinuationRelay::Start(bg_, Args({}, {1}));
  EXPECT_EQ(copy->route(), "hybrid");
  auto r = copy->Wait();
  EXPECT_FALSE(r.err) << r.err->Text();
  EXPECT_TRUE(r.cleanup);
  EXPECT_TRUE(copy->Committed());
  EXPECT_EQ(PutIndexes(), (std::vector<int64_t>{0, 2})) << "a confirmed chunk is never uploaded";
  auto p = copy->progress()->TryPop();
  ASSERT_TRUE(p.has_value());
  // Bit 1 comes from the starting bitmap and bits 0 and 2 from the uploads, so the bitmap is full
  // after two chunks.
  EXPECT_EQ(*p, All()) << "only the newest progress bitmap waits";
  // Two chunks published progress, yet a single value was waiting: Replace does not queue them up.
  EXPECT_FALSE(copy->progress()->TryPop());
  copy->Stop(true);
  EXPECT_EQ(Deletes(), 0u) << "a kept transfer stays";

  // Stopped without a Wait, so the upload may be cut off at any step; the route is known
  // regardless, as Start settles it.
  auto fresh = ContinuationRelay::Start(bg_, Args());
  EXPECT_EQ(fresh->route(), "relay");
  fresh->Stop(false);
}

TEST_F(ContinuationRelayTest, HeldChunksWaitForTheReleaseAndAreSkippedOnceConfirmed) {
  // The copy's list is 1, 0, 2 with a worker for each: the first uploads at once while the other
  // two wait for the release.
  auto copy = ContinuationRelay::Start(bg_, Args({0, 2}));
  // Chunk 1 goes up; the held ones wait.
  for (int i = 0; i < 500 && PutIndexes().size() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above gives chunk 1 up to 2.5 seconds to arrive; after that, 50 ms must pass without
  // a held chunk following it.
  EXPECT_NEVER(PutIndexes() != (std::vector<int64_t>{1}), std::chrono::milliseconds(50));
  // The peer confirms chunk 2 before the release.
  auto v = relaycrypto::NewBitmap(3);
  relaycrypto::SetBit(v, 2);
  // Must come before the release, or the worker holding chunk 2 could upload it before seeing the
  // confirmation.
  copy->SetVerified(v);
  copy->Release();
  auto r = copy->Wait();
  EXPECT_FALSE(r.err);
  // Chunk 0 was released unconfirmed and goes up; chunk 2 was confirmed during the wait and does
  // not.
  EXPECT_EQ(PutIndexes(), (std::vector<int64_t>{0, 1}));
  auto p = copy->progress()->TryPop();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, All()) << "a skipped chunk still counts as done";
}

TEST_F(ContinuationRelayTest, AllConfirmedMeanwhileUploadsNothingButReportsProgress) {
  auto copy = ContinuationRelay::Start(bg_, Args({0, 1, 2}));
  // Once the transfer exists the copy lists its chunks and waits for the
  // release of the held ones; the peer confirms them all meanwhile.
  for (int i = 0; i < 500 && relay_->Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Gives the copy time to list its chunks. Chunks confirmed before that would be left off the
  // list, and with an empty list no progress would be published for the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  copy->SetVerified(All());
  copy->Release();
  auto r = copy->Wait();
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(PutIndexes().empty());
  // Full progress does not mean that the relay holds anything: no chunk was committed here.
  EXPECT_FALSE(copy->Committed());
  auto p = copy->progress()->TryPop();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, All());
}

// Each case makes the relay refuse one kind of request, then checks the error Wait reports and
// whether Stop sends a deletion.
TEST_F(ContinuationRelayTest, FailuresAndWhatStopDeletes) {
  struct Case {
    const char* name;
    std::string suffix;  // of the refused request
    int status;
    bool cleanup;
    std::string code, message;
    size_t deletes;
  };
  // Creation answered with 404 made no transfer, so nothing is deleted. After 503 or 409 one may
  // exist, and a failed commit comes after a successful creation, so these ask for one deletion
  // each.
  const Case cases[] = {
      {"creation refused by the relay", "/transfers", 404, false, "not_found", "", 0},
      {"creation unavailable", "/transfers", 503, true, "unavailable", "", 1},
      {"creation conflict", "/transfers", 409, true, "conflict", "", 1},
      {"every commit fails", "/commit", 500, true, "unavailable", "", 1},
      {"too large", "/commit", 413, true, "limit_exceeded", "relay refused the encrypted payload size", 1},
      {"rate limited", "/commit", 429, true, "resource_exhausted", "relay quota or rate limit reached", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->SetInject([&](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
      // Only POST requests are refused, told apart by the end of their target, so chunk uploads
      // and deletions still go through.
      if (s.method == "POST" && s.target.ends_with(c.suffix)) return relayclient::testrelay::Reply{c.status};
      return std::nullopt;
    });
    auto copy = ContinuationRelay::Start(bg_, Args());
    auto r = copy->Wait();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.cleanup, c.cleanup);
    EXPECT_EQ(r.err->code(), c.code) << r.err->Text();
    // An empty message in the table means that the text is not checked, only the code.
    if (!c.message.empty()) {
      EXPECT_EQ(r.err->message(), c.message);
    }
    relay_->SetInject(nullptr);
    copy->Stop(false);
    // Stop ran in the foreground, so its deletion is already in the list.
    EXPECT_EQ(Deletes(), c.deletes);
    relay_->ClearRequests();
  }
}

TEST_F(ContinuationRelayTest, APolicyRefusalBeforeTheTransferLeavesNothingToDelete) {
  auto a = Args();
  // Refuses at the first call, which comes before the transfer is created.
  a.policy = [] { return std::optional<Error>(NewErr(kUnavailable, "relay route changed during transfer")); };
  auto copy = ContinuationRelay::Start(bg_, a);
  auto r = copy->Wait();
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.cleanup);
  EXPECT_EQ(r.err->message(), "relay route changed during transfer");
  copy->Stop(false);
  // Neither a creation nor a deletion was sent: the result had cleanup false, so Stop returned
  // early.
  EXPECT_TRUE(relay_->Requests().empty());
}

TEST_F(ContinuationRelayTest, ABackgroundStopDeletesAsPeerWorkOnlyWhenTheEngineGrantsIt) {
  struct Case {
    const char* name;
    bool background, has_work, grant;
    int works;  // units of peer work begun and ended
  };
  const Case cases[] = {
      {"background, granted", true, true, true, 1},
      {"background, the engine is stopping", true, true, false, 0},
      {"background without peer work", true, false, false, 0},
      {"at once", false, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callbacks refer to these counters from the deletion's own thread, so a case that is
    // granted work must not end before ended has been raised.
    std::atomic<int> began{0}, ended{0};
    auto a = Args();
    if (c.has_work) {
      a.delete_retry.start_work = [&, grant = c.grant] {
        // Counts granted work only; a refused request leaves began at zero.
        if (grant) ++began;
        return grant;
      };
      a.delete_retry.end_work = [&] { ++ended; };
    }
    auto copy = ContinuationRelay::Start(bg_, a);
    // The upload has to succeed first, so that a transfer exists for Stop to delete.
    ASSERT_FALSE(copy->Wait().err);
    copy->Stop(false, c.background);
    if (c.works > 0) {
      // end_work runs after the deletion, so once it is counted the request has been made and the
      // check of Deletes below is settled.
      ASSERT_TRUE(base::testing::WaitUntil([&] { return ended.load() == c.works; }, std::chrono::seconds(10)));
    } else {
      EXPECT_EQ(Deletes(), 1u) << "deleted before Stop returned";
    }
    // In the last case work would be granted but is never asked for, because a stop in the
    // foreground does not call start_work.
    EXPECT_EQ(began.load(), c.works);
    EXPECT_EQ(ended.load(), c.works);
    EXPECT_EQ(Deletes(), 1u);
    relay_->ClearRequests();
  }
}

TEST_F(ContinuationRelayTest, EveryEndOfTheUploadWritesOneRelayUploadRecord) {
  // A context that is cancelled before the copy starts, so the upload ends without listing any
  // chunks.
  const auto cancelled = [] {
    auto [c, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    cancel();
    return c;
  }();
  struct Case {
    const char* name;
    std::vector<int64_t> have;
    int commit_status;  // 0: the relay accepts
    bool refuse_policy, cancel;
    std::string line;
  };
  // The worker count is the number of missing chunks, at most three. chunks_duration_us appears
  // only where chunks were listed, so it is absent when nothing was missing, when the policy
  // refused and when the context was cancelled.
  const Case cases[] = {
      {"all uploaded", {}, 0, false, false,
       "debug sync.relay_send duration_us=0 total_chunks=3 relay_chunks=3 workers=3 chunks_duration_us=0 "
       "relay_step=relay_upload result=succeeded"},
      {"one confirmed", {2}, 0, false, false,
       "debug sync.relay_send duration_us=0 total_chunks=3 relay_chunks=2 workers=2 chunks_duration_us=0 "
       "relay_step=relay_upload result=succeeded"},
      {"nothing missing", {0, 1, 2}, 0, false, false,
       "debug sync.relay_send duration_us=0 total_chunks=3 relay_chunks=0 workers=0 relay_step=relay_upload "
       "result=succeeded"},
      {"a commit refused as too large", {0, 1}, 413, false, false,
       "warn sync.relay_send duration_us=0 total_chunks=3 relay_chunks=1 workers=1 chunks_duration_us=0 "
       "relay_step=relay_upload result=failed relay_code=limit_exceeded http_status=413"},
      {"policy refusal", {}, 0, true, false,
       "warn sync.relay_send duration_us=0 total_chunks=3 relay_chunks=0 workers=0 relay_step=relay_upload "
       "result=failed relay_code=unavailable"},
      {"cancelled", {}, 0, false, true,
       "debug sync.relay_send duration_us=0 total_chunks=3 relay_chunks=0 workers=0 relay_step=relay_upload "
       "result=cancelled relay_code=cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->SetInject([&](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
      if (c.commit_status != 0 && s.method == "POST" && s.target.ends_with("/commit")) {
        return relayclient::testrelay::Reply{c.commit_status};
      }
      return std::nullopt;
    });
    auto a = Args({}, c.have);
    // The fake clock is never moved, so every duration in the expected lines is zero.
    a.clock = &clock_;
    if (c.refuse_policy) {
      a.policy = [] { return std::optional<Error>(NewErr(kUnavailable, "relay route is unavailable")); };
    }
    auto before = logger_->Step("relay_upload").size();
    auto copy = ContinuationRelay::Start(c.cancel ? cancelled : bg_, a);
    (void)copy->Wait();
    copy->Stop(true);
    auto lines = UploadLines();
    // The logger keeps the records of earlier cases, so the count is compared with the one taken
    // before this copy.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), c.line);
    relay_->SetInject(nullptr);
  }
}

TEST(RelayLogTest, DirectAttemptRecords) {
  const auto bg = runtime::Context::Background();
  const auto us = [](int64_t n) { return std::chrono::microseconds(n); };
  relayclient::testutil::MemoryLogger log;
  // 3,000,000 bytes in 1500 ms give the 2,000,000 bytes per second expected in the first line.
  P2PAttemptRecord r{us(1'500'250), us(40'000), 5, 3, 3'000'000, std::chrono::milliseconds(1500), "progress_stall"};
  LogP2PAttempt(bg, &log, nullptr, r);
  r.switch_reason = "offer_timeout";
  // With no verified bytes the rate is zero, although the record still carries the 1500 ms.
  r.verified_bytes = 0;
  relayclient::Error timeout = relayclient::Error::Other(NewErr(kTimeout, "peer did not answer the offer"));
  LogP2PAttempt(bg, &log, &timeout, r);
  std::vector<std::string> lines;
  for (const auto& rec : log.Records()) lines.push_back(testutil::Line(rec));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "debug sync.relay_send duration_us=1500250 offer_us=40000 total_chunks=5 p2p_chunks=3 "
                       "verified_bps=2000000 switch_reason=progress_stall relay_step=p2p_attempt result=succeeded",
                       "warn sync.relay_send duration_us=1500250 offer_us=40000 total_chunks=5 p2p_chunks=3 "
                       "verified_bps=0 switch_reason=offer_timeout relay_step=p2p_attempt result=failed "
                       "relay_code=timeout",
                   }));
  // Without debug records nothing is written, not even a failure.
  relayclient::testutil::MemoryLogger quiet(false);
  // The same failing record as above, so only the logger can account for the silence.
  LogP2PAttempt(bg, &quiet, &timeout, r);
  EXPECT_TRUE(quiet.Records().empty());

  struct Bps {
    int64_t bytes;
    runtime::Duration d;
    int64_t want;
  };
  // 1000 bytes in 3 ms would be 333,333.3 per second, and the fraction is dropped. Zero or
  // negative bytes or time give zero, so a zero duration does not lead to a division by zero.
  const Bps rates[] = {{1000, std::chrono::milliseconds(3), 333'333},  // truncated
                       {0, std::chrono::seconds(1), 0},
                       {1000, runtime::Duration::zero(), 0},
                       {-5, std::chrono::seconds(1), 0},
                       {1000, -std::chrono::seconds(1), 0}};
  for (const auto& b : rates) EXPECT_EQ(VerifiedBps(b.bytes, b.d), b.want) << b.bytes;
}

}  // namespace
}  // namespace kivo::engine::relaysend

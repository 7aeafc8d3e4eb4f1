/*
 * Checks how an offer's answer is read, how its deadline works and which peers count as ready. A
 * scripted session either returns a fixed answer or blocks until the offer's context ends. The
 * table test runs each kind of answer through OfferHandoff and compares outcome, status, error and
 * the slow mark. The deadline test drives a fake clock from a second thread while the offer blocks
 * on the main one.
 */
#include "engine/relaysend/offer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/errors.h"
#include "engine/relaysend/send.h"
#include "internal/base/base_testutil_test.h"

namespace kivo::engine::relaysend {
namespace {

// A session that answers offers as scripted; `block` waits for the
// offer's context to end and returns its error.
class OfferPeer final : public HandoffPort {
 public:
  plugin::HandoffCaps caps{true, true, true, true};
  bool large_files = false;
  Result<plugin::RelayHandoffAck> answer = plugin::RelayHandoffAck{"tr-1", true, "", "", ""};
  bool block = false;
  std::atomic<int> offers{0};

  plugin::HandoffCaps PeerHandoffCaps(const std::string&) override { return caps; }
  bool SupportsLargeFiles(const std::string&) override { return large_files; }
  Result<plugin::RelayHandoffAck> SendRelayHandoffOffer(const runtime::Context& ctx, const std::string&,
                                                        const plugin::RelayHandoffOffer&) override {
    ++offers;
    if (block) {
      base::Mutex mu;
      base::CondVar cv;
      // The callback takes the mutex before it signals, so the signal can't fall between the
      // loop's check and its wait. The registration is declared after mu and cv and is therefore
      // destroyed before them.
      auto reg = ctx.OnDone([&] {
        base::MutexLock l(mu);
        cv.SignalAll();
      });
      base::MutexLock l(mu);
      while (!ctx.Done()) cv.Wait(mu);
      return Fail(*ctx.Err());
    }
    return answer;
  }
  Status SendRelayChunk(const runtime::Context&, const std::string&, const std::string&, int64_t,
                        std::span<const uint8_t>) override {
    return Fail(NewErr(kUnavailable, "no chunks here"));
  }
  // Empty waiters are enough here, since OfferHandoff uses only the offer call and takes the
  // session's queue from its arguments.
  AckWaiter<std::string> RegisterRelayClipAckWaiter(const std::string&, const std::string&) override { return {}; }
  AckWaiter<plugin::RelayChunkAck> RegisterRelayChunkAckWaiter(const std::string&, const std::string&) override {
    return {};
  }
  std::pair<std::shared_ptr<AckQueue<char>>, std::function<void()>> WatchPeerUp(const std::string&) override {
    return {nullptr, nullptr};
  }
};

plugin::RelayHandoffAck Accept(std::string have) { return {"tr-1", true, "", std::move(have), ""}; }
plugin::RelayHandoffAck Refuse(std::string reason) { return {"tr-1", false, std::move(reason), "", ""}; }

TEST(OfferHandoffTest, AnswersAndWhatTheyLeadTo) {
  auto have = relaycrypto::NewBitmap(3);
  relaycrypto::SetBit(have, 1);
  const std::string have_text = relaycrypto::EncodeBitmap(have);
  struct Case {
    const char* name;
    Result<plugin::RelayHandoffAck> answer;
    bool first, session_ended;
    // An empty code means that no error is expected at all.
    std::string outcome, status, code, message;
    // accepted expects the have map to be returned, and marked expects one slow mark, which needs
    // both a timeout and a first attempt.
    bool accepted, marked;
  };
  const Case cases[] = {
      {"accepted", Accept(have_text), true, false, "none", "", "", "", true, false},
      {"accepted with a broken bitmap", Accept("AAAA"), true, false, "offer_failed", "failed", "unavailable",
       "invalid peer handoff bitmap", false, false},
      {"the session ended meanwhile", Accept(have_text), true, true, "disconnected", "", "unavailable",
       "peer session changed during handoff", false, false},
      {"refused by policy", Refuse("policy"), true, false, "none", "discarded", "", "", false, false},
      {"refused as discarded", Refuse("discarded"), true, false, "none", "discarded", "", "", false, false},
      {"refused as too large", Refuse("limit_exceeded"), true, false, "none", "discarded", "", "", false, false},
      {"refused as not allowed", Refuse("permission_denied"), true, false, "none", "discarded", "", "", false, false},
      {"refused for another reason", Refuse("resource_exhausted"), true, false, "offer_refused", "", "unavailable",
       "peer refused the transfer assembly", false, false},
      {"a session timeout on the first attempt", Fail(NewErr(kTimeout, "no answer")), true, false, "offer_timeout",
       "", "timeout", "no answer", false, true},
      {"a session timeout later", Fail(NewErr(kTimeout, "no answer")), false, false, "offer_timeout", "", "timeout",
       "no answer", false, false},
      {"another offer error", Fail(NewErr(kUnavailable, "session closed")), true, false, "offer_failed", "",
       "unavailable", "session closed", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfferPeer peer;
    peer.answer = c.answer;
    int marks = 0;
    OfferArgs a;
    a.peer = "dev-a";
    a.offer.transfer_id = "tr-1";
    a.total_chunks = 3;
    a.first_attempt = c.first;
    a.session = std::make_shared<AckQueue<plugin::RelayChunkAck>>();
    // Ending the session before the call has the same effect as an end during the offer, because
    // OfferHandoff looks at it after the answer is in.
    if (c.session_ended) a.session->EndSession();
    a.mark_slow = [&] { ++marks; };
    auto r = OfferHandoff(runtime::Context::Background(), peer, a);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.have.has_value(), c.accepted);
    if (c.accepted) {
      // The map has to come back bit for bit, here with chunk 1 of 3 set, as the chunk window
      // starts from it.
      EXPECT_EQ(*r.have, have);
    }
    EXPECT_EQ(marks, c.marked ? 1 : 0);
    if (c.code.empty()) {
      EXPECT_FALSE(r.err.has_value());
    } else {
      ASSERT_TRUE(r.err.has_value());
      EXPECT_EQ(r.err->code(), c.code);
      EXPECT_EQ(r.err->message(), c.message);
    }
  }
  // The reason survives the round trip through the error. The next check uses the same message
  // under another kind, which must not be taken for a refusal.
  EXPECT_EQ(OfferRefusalReason(OfferRefusal("unsupported")), "unsupported");
  EXPECT_FALSE(OfferRefusalReason(NewErr(kUnavailable, "peer refused the transfer assembly")));
}

TEST(OfferHandoffTest, TheOfferHasThreeSeconds) {
  runtime::FakeClock clock;
  OfferPeer peer;
  peer.block = true;
  int marks = 0;
  OfferArgs a;
  a.peer = "dev-a";
  a.total_chunks = 3;
  a.first_attempt = true;
  a.mark_slow = [&] { ++marks; };
  a.clock = &clock;
  std::thread mover([&] {
    // The fake clock moves only when told to. Once the offer is counted, the start time has been
    // read and the deadline set, so advancing now can't shift either of them.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return peer.offers.load() == 1; }, std::chrono::seconds(10)));
    // 2999 ms and then 1 ms end exactly on the 3 s deadline, and took has to come out as the full
    // 3 s.
    clock.Advance(kOfferTimeout - std::chrono::milliseconds(1));
    clock.Advance(std::chrono::milliseconds(1));
  });
  auto r = OfferHandoff(runtime::Context::Background(), peer, a);
  mover.join();
  EXPECT_EQ(r.outcome, "offer_timeout");
  EXPECT_EQ(marks, 1) << "a timed-out first offer marks the peer slow";
  EXPECT_EQ(r.took, kOfferTimeout);

  // The attempt's own context ended: a plain failure, no mark.
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  peer.block = false;
  // On a live context this error would read as a timeout and mark the peer. The ended context
  // turns it into a plain failure, and marks stays at 1 from the first half.
  peer.answer = Fail(Error::Of(runtime::kDeadlineExceeded));
  auto gone = OfferHandoff(ctx, peer, a);
  EXPECT_EQ(gone.outcome, "offer_failed");
  EXPECT_EQ(marks, 1);
}

TEST(PeerReadyTest, AllFourAnswersAndLargeFiles) {
  // One byte over the limit is the smallest size that counts as large, since PeerReady compares
  // with "greater than".
  const int64_t big = kLargeFileBytes + 1;
  road::PartRec file;
  file.desc.kind = std::string(road::kKindFile);
  file.desc.size = big;
  struct Case {
    const char* name;
    plugin::HandoffCaps caps;
    bool large_part, large_files, ready;
  };
  // Each of the four "no" rows turns off a single answer, so each answer is shown to be required
  // by itself. The last two rows differ only in large-file support.
  const Case cases[] = {
      {"all yes", {true, true, true, true}, false, false, true},
      {"no live session", {false, true, true, true}, false, false, false},
      {"no hand-off", {true, false, true, true}, false, false, false},
      {"no clip acknowledgements", {true, true, false, true}, false, false, false},
      {"no chunk acknowledgements", {true, true, true, false}, false, false, false},
      {"a large file to a peer without large files", {true, true, true, true}, true, false, false},
      {"a large file to a peer with large files", {true, true, true, true}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfferPeer peer;
    peer.caps = c.caps;
    peer.large_files = c.large_files;
    std::vector<road::PartRec> parts;
    // Without a large part the list is empty, and the large-file answer, false in those rows, must
    // not matter.
    if (c.large_part) parts.push_back(file);
    EXPECT_EQ(PeerReady(peer, "dev-a", parts), c.ready);
  }
}

}  // namespace
}  // namespace kivo::engine::relaysend

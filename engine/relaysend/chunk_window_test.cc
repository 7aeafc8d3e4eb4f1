#include "engine/relaysend/chunk_window.h"

#include <gtest/gtest.h>

#include "internal/runtime/context.h"

namespace kivo::engine::relaysend {
namespace {

using std::chrono::seconds;

constexpr int64_t kTotal = 5;
// Four full chunks of 100 plaintext bytes and a last one of 50.
int64_t Sealed(int64_t i) { return (i == kTotal - 1 ? 50 : 100) + kSealTagBytes; }

relaycrypto::Bitmap Bits(std::initializer_list<int64_t> set) {
  auto b = relaycrypto::NewBitmap(kTotal);
  for (int64_t i : set) relaycrypto::SetBit(b, i);
  return b;
}

struct Seen {
  int progress = 0, releases = 0;
  std::vector<std::map<int64_t, int64_t>> copies;
  std::vector<relaycrypto::Bitmap> confirmed;
};

struct WindowFixture {
  runtime::TimePoint t0{std::chrono::milliseconds(1'700'000'000'000)};
  Seen seen;
  P2PAttempt attempt;
  std::unique_ptr<ChunkWindow> w;
  explicit WindowFixture(relaycrypto::Bitmap have = Bits({}), bool first = true) {
    ChunkWindow::Hooks h;
    h.progress = [this] { ++seen.progress; };
    h.confirmed = [this](const relaycrypto::Bitmap& b) { seen.confirmed.push_back(b); };
    h.start_copy = [this](const std::map<int64_t, int64_t>& held) { seen.copies.push_back(held); };
    h.release_copy = [this] { ++seen.releases; };
    w = std::make_unique<ChunkWindow>("tr-1", kTotal, std::move(have), Sealed, first, t0, h);
  }
  void Issue(int64_t want) {
    auto i = w->NextToIssue(false);
    ASSERT_TRUE(i.has_value());
    ASSERT_EQ(*i, want);
    w->Issued(*i);
  }
  std::string Ack(int64_t index, std::string status, std::string have = "", int64_t bytes = 0,
                  std::string transfer = "tr-1", runtime::Duration at = seconds(1)) {
    return w->ApplyAck({std::move(transfer), index, std::move(status), std::move(have), bytes}, t0 + at, attempt);
  }
};

TEST(ChunkWindowTest, IssuesWhatThePeerLacksTwoAtATimeOneWriteAtATime) {
  WindowFixture f(Bits({1}));
  EXPECT_EQ(f.w->remaining(), 4);
  EXPECT_FALSE(f.w->NextToIssue(true)) << "a write in flight blocks the next";
  f.Issue(0);
  f.Issue(2);  // 1 is the peer's already
  EXPECT_FALSE(f.w->NextToIssue(false)) << "two chunks wait for their acknowledgement";
  EXPECT_EQ(f.Ack(0, "recorded", relaycrypto::EncodeBitmap(Bits({0, 1}))), "");
  EXPECT_EQ(f.w->remaining(), 3);
  f.Issue(3);
  EXPECT_FALSE(f.w->all_issued());
  EXPECT_EQ(f.Ack(2, "duplicate", relaycrypto::EncodeBitmap(Bits({0, 1, 2}))), "");
  f.Issue(4);
  EXPECT_TRUE(f.w->all_issued());
  EXPECT_EQ(f.Ack(3, "recorded", relaycrypto::EncodeBitmap(Bits({0, 1, 2, 3}))), "");
  EXPECT_FALSE(f.w->NextToIssue(false)) << "nothing past the last chunk";
  EXPECT_EQ(f.Ack(4, "recorded", relaycrypto::EncodeBitmap(Bits({0, 1, 2, 3, 4})), 0, "tr-1", seconds(2)), "");
  EXPECT_EQ(f.w->remaining(), 0);
  EXPECT_TRUE(f.w->in_flight().empty());
  // Chunks 0, 2, 3 (100 bytes each) and 4 (50) were confirmed in this attempt.
  EXPECT_EQ(f.attempt.verified_bytes, 350);
  EXPECT_EQ(f.attempt.verified_for, seconds(2));
  EXPECT_EQ(f.w->verify_deadline(), f.t0 + seconds(2) + kWindowVerifyWait);
  ASSERT_EQ(f.seen.confirmed.size(), 4u);
  EXPECT_EQ(f.seen.confirmed.back(), Bits({0, 1, 2, 3, 4}));
  EXPECT_EQ(f.seen.progress, 4);
}

TEST(ChunkWindowTest, AcknowledgementsByStatus) {
  struct Case {
    const char* name;
    plugin::RelayChunkAck ack;
    std::string status;  // the receipt status it gives
    int64_t remaining;
    int progress;
    std::string outcome;
  };
  const std::string both = relaycrypto::EncodeBitmap(Bits({0, 1}));
  const Case cases[] = {
      {"another transfer", {"tr-2", 0, "completed", "", 0}, "", 5, 0, "none"},
      {"a chunk not in flight", {"tr-1", 3, "discarded", "", 0}, "", 5, 0, "none"},
      {"completed", {"tr-1", 0, "completed", "", 0}, "", 0, 0, "none"},
      {"discarded", {"tr-1", 0, "discarded", "", 0}, "discarded", 5, 0, "none"},
      {"rejected", {"tr-1", 1, "rejected", "", 0}, "failed", 5, 0, "chunk_failed"},
      {"recorded, both confirmed", {"tr-1", 0, "recorded", both, 0}, "", 3, 1, "none"},
      {"recorded without its own bit", {"tr-1", 0, "recorded", relaycrypto::EncodeBitmap(Bits({1})), 0}, "", 5, 0,
       "none"},
      {"recorded with a broken bitmap", {"tr-1", 0, "recorded", "!!", 0}, "", 5, 0, "none"},
      {"progress", {"tr-1", 0, "progress", "", 60}, "", 5, 1, "none"},
      {"progress of the whole chunk", {"tr-1", 0, "progress", "", 116}, "", 5, 0, "none"},
      {"no progress", {"tr-1", 0, "progress", "", 0}, "", 5, 0, "none"},
      {"an unknown status", {"tr-1", 0, "queued", both, 0}, "", 5, 0, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowFixture f;
    f.Issue(0);
    f.Issue(1);
    EXPECT_EQ(f.w->ApplyAck(c.ack, f.t0 + seconds(1), f.attempt), c.status);
    EXPECT_EQ(f.w->remaining(), c.remaining);
    EXPECT_EQ(f.seen.progress, c.progress);
    EXPECT_EQ(f.attempt.outcome, c.outcome);
  }
  // A confirmation after the peer reported the transfer complete leaves
  // nothing unconfirmed rather than a negative count.
  {
    WindowFixture f;
    f.Issue(0);
    f.Issue(1);
    EXPECT_EQ(f.Ack(0, "completed"), "");
    EXPECT_EQ(f.Ack(1, "recorded", relaycrypto::EncodeBitmap(Bits({0, 1}))), "");
    EXPECT_EQ(f.w->remaining(), 0);
  }
  // Progress counts only when the peer reports more than before.
  WindowFixture f;
  f.Issue(0);
  EXPECT_EQ(f.Ack(0, "progress", "", 60), "");
  EXPECT_EQ(f.Ack(0, "progress", "", 60), "");
  EXPECT_EQ(f.Ack(0, "progress", "", 80), "");
  EXPECT_EQ(f.seen.progress, 2);
  EXPECT_EQ(f.w->in_flight().at(0), 80);
}

TEST(ChunkWindowTest, DeadlinesAndStalls) {
  struct Case {
    const char* name;
    bool first;
    CopyState copy;
    bool write_in_flight;
    runtime::Duration now;  // since the window opened
    bool fails;
    runtime::Duration want;  // the deadline, since the window opened
    size_t copies;
    int releases;
    std::string outcome;
  };
  const Case cases[] = {
      {"before the stall", true, CopyState::kNone, false, seconds(1), false, seconds(3), 0, 0, "none"},
      {"first attempt stalls: the copy starts", true, CopyState::kNone, false, seconds(3), false, seconds(6), 1, 0,
       "progress_stall"},
      {"a write in flight still counts on the first attempt", true, CopyState::kNone, true, seconds(3), false,
       seconds(6), 1, 0, "progress_stall"},
      {"a later attempt stalls", false, CopyState::kNone, false, seconds(3), true, {}, 0, 0, "none"},
      {"a later attempt waits for its write", false, CopyState::kNone, true, seconds(3), false, seconds(30), 0, 0,
       "none"},
      {"the copy failed", true, CopyState::kFailed, false, seconds(3), true, {}, 0, 0, "none"},
      {"the copy failed, a write in flight", true, CopyState::kFailed, true, seconds(4), false, seconds(30), 0, 0,
       "none"},
      {"the copy runs: held chunks go", true, CopyState::kRunning, false, seconds(3), false, seconds(6), 0, 1, "none"},
      {"the copy stored: held chunks go", false, CopyState::kStored, false, seconds(5), false, seconds(8), 0, 1,
       "none"},
      {"confirmation is due first", true, CopyState::kRunning, false, seconds(29), false, seconds(30), 0, 1, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowFixture f(Bits({}), c.first);
    f.Issue(0);
    auto d = f.w->Deadline(f.t0 + c.now, c.write_in_flight, c.copy, f.attempt);
    if (c.fails) {
      ASSERT_FALSE(d.has_value());
      EXPECT_TRUE(d.error().Is(runtime::kDeadlineExceeded));
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(*d - f.t0, c.want);
    }
    ASSERT_EQ(f.seen.copies.size(), c.copies);
    if (c.copies > 0) {
      EXPECT_EQ(f.seen.copies[0], (std::map<int64_t, int64_t>{{0, 0}})) << "the chunk in flight is held back";
    }
    EXPECT_EQ(f.seen.releases, c.releases);
    EXPECT_EQ(f.attempt.outcome, c.outcome);
  }
  // The copy stored everything: 3 s later the window ends on the relay.
  WindowFixture f;
  f.w->CopyStored(f.t0 + seconds(1));
  auto d = f.w->Deadline(f.t0 + seconds(1), false, CopyState::kStored, f.attempt);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d - f.t0, seconds(3));
  f.w->WriteDone(f.t0 + seconds(2));
  d = f.w->Deadline(f.t0 + seconds(2), false, CopyState::kStored, f.attempt);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d - f.t0, seconds(4)) << "the relay deadline is earlier than the moved progress deadline";
}

}  // namespace
}  // namespace kivo::engine::relaysend

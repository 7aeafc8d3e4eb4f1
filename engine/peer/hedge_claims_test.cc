/*
 * Runs HedgeClaims against a real store in a temporary directory, with a fake clock that moves
 * only when a test advances it. Each test builds its own Fixture, which records notices and failed
 * marks as strings. The tests take claims by hand in place of a delivery, then check results,
 * table size and answers both while the claim is held and after it is released.
 */
#include "engine/peer/hedge_claims.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/fsutil/test_dir.h"
#include "internal/store/store.h"

namespace kivo::engine::peer {
namespace {

using road::ReceiveResult;

const std::string kView(64, 'a');
const std::string kOther(64, 'b');

// Members are destroyed in reverse order, so h goes before db, whose history it points to, and db
// goes before the directory holding its file.
struct Fixture {
  fsutil::testing::TestDir dir;
  runtime::FakeClock clock;
  std::unique_ptr<store::Store> db;
  std::vector<std::string> notices, failures;
  std::shared_ptr<HedgeClaims> h;
  Fixture() {
    auto st = store::Store::Open(dir.path() + "/kivo.db", clock);
    EXPECT_TRUE(st.has_value());
    db = std::move(*st);
    HedgeClaims::Deps d;
    d.history = &db->history();
    d.clock = &clock;
    d.ttl_ms = 60'000;
    d.max_entries = 1000;
    d.audit_gen = [] { return int64_t{9}; };
    d.notice = [this](std::string_view b, std::string_view p, std::string_view t, std::string_view v,
                      std::string_view s) {
      notices.push_back(std::string(b) + " " + std::string(p) + " " + std::string(t) + " " +
                        std::string(v.substr(0, 4)) + " " + std::string(s));
    };
    d.mark_failed = [this](std::string_view b) { failures.emplace_back(b); };
    h = HedgeClaims::New(d);
  }
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  }
  // Writes a mark for dev-a and clip-1 as a delivery would. The view is stored as given, so the
  // caller adds the "hedge:" prefix when a commit is meant.
  void Mark(const std::string& view) {
    store::Dedup d;
    d.Key = store::DedupKey{"dev-a", "clip-1", view};
    d.NowMs = Now();
    d.TTLMs = 60'000;
    d.Max = 1000;
    ASSERT_TRUE(db->history().PutDedup(d).has_value());
  }
};

// Follows the route bits of one entry: direct makes 1, relay makes 3, and the releases bring it to
// 2 and then 0, when the entry is erased and its context cancelled.
TEST(HedgeClaimsTest, EachRouteClaimsOnceAndTheLastReleaseEndsTheClaim) {
  Fixture f;
  auto direct = f.h->Claim("dev-a", "clip-1", kView, kHedgeRouteDirect);
  ASSERT_EQ(direct.result, ReceiveResult::kAdmitted);
  EXPECT_EQ(direct.audit_gen, 9);
  auto relay = f.h->Claim("dev-a", "clip-1", kView, kHedgeRouteRelay);
  ASSERT_EQ(relay.result, ReceiveResult::kAdmitted) << "the other route claims too; the delivery decides";
  EXPECT_EQ(relay.claim, direct.claim) << "both routes deliver under one lock";
  EXPECT_EQ(f.h->Claim("dev-a", "clip-1", kView, kHedgeRouteDirect).result, ReceiveResult::kInFlight);
  // The relay bit is taken too, yet the answer is a conflict and not in flight, because the view
  // is compared before the routes.
  EXPECT_EQ(f.h->Claim("dev-a", "clip-1", kOther, kHedgeRouteRelay).result, ReceiveResult::kViewConflict);
  direct.release();
  direct.release();  // once only
  EXPECT_EQ(f.h->Claims(), 1u);
  EXPECT_FALSE(relay.ctx->Done());
  relay.release();
  EXPECT_EQ(f.h->Claims(), 0u);
  EXPECT_TRUE(relay.ctx->Done()) << "the routes' shared context ends with the claim";
  // A route may claim again once it let go.
  auto again = f.h->Claim("dev-a", "clip-1", kView, kHedgeRouteDirect);
  EXPECT_EQ(again.result, ReceiveResult::kAdmitted);
  again.release();
}

// Covers a discard in both its forms: first the flag on the live entry, then the stored mark once
// the entry is gone.
TEST(HedgeClaimsTest, ADiscardRefusesTheOtherCopyAndTellsTheSenderOnce) {
  Fixture f;
  auto direct = f.h->Claim("dev-a", "clip-1", kView, kHedgeRouteDirect);
  ASSERT_EQ(direct.result, ReceiveResult::kAdmitted);
  f.h->Discard("dev-a", "clip-1", "builtin.nettrell");
  EXPECT_TRUE(direct.discarded->load());
  EXPECT_TRUE(direct.ctx->Done()) << "both routes' receives stop";
  EXPECT_EQ(f.h->Claim("dev-a", "clip-1", kView, kHedgeRouteRelay).result, ReceiveResult::kDiscarded);
  // The first call has recorded the discard, so this one returns early and no second notice is
  // added.
  f.h->Discard("dev-a", "clip-1", "builtin.nettrell");
  EXPECT_EQ(f.notices, (std::vector<std::string>{"builtin.nettrell dev-a clip-1 aaaa discarded"}));
  EXPECT_EQ(f.h->Answer("dev-a", "clip-1", kView), "discarded");
  // The discard is already recorded, so this last release may erase the entry.
  direct.release();
  EXPECT_EQ(f.h->Claims(), 0u);
  // The mark keeps refusing a late copy after the claim is gone, for its lifetime.
  EXPECT_EQ(f.h->Claim("dev-a", "clip-1", kView, kHedgeRouteRelay).result, ReceiveResult::kDiscarded);
  EXPECT_EQ(f.h->Answer("dev-a", "clip-1", kView), "discarded");
  // The mark lives 60 seconds; at 61 it no longer counts and the same transfer is admitted as new.
  f.clock.Advance(std::chrono::seconds(61));
  auto late = f.h->Claim("dev-a", "clip-1", kView, kHedgeRouteRelay);
  EXPECT_EQ(late.result, ReceiveResult::kAdmitted);
  late.release();
  EXPECT_TRUE(f.failures.empty());
}

// Plays the part of a delivery: take the claim's lock, write the commit mark, then set the
// committed flag. From then on the flag stops a discard, and the mark answers queries after the
// release.
TEST(HedgeClaimsTest, ACommittedHedgeIgnoresDiscardsAndAnswersCommitted) {
  Fixture f;
  auto direct = f.h->Claim("dev-a", "clip-1", kView, kHedgeRouteDirect);
  ASSERT_EQ(direct.result, ReceiveResult::kAdmitted);
  EXPECT_EQ(f.h->Answer("dev-a", "clip-1", kView), "pending");
  {
    base::MutexLock commit(*direct.claim);  // the delivery commits under the claim
    EXPECT_EQ(f.h->Answer("dev-a", "clip-1", kView), "pending") << "a query never waits for a commit";
    f.Mark("hedge:" + kView);
    direct.mark_committed();
  }
  // Returns on the committed flag before touching the discarded flag, so nothing is cancelled or
  // told.
  f.h->Discard("dev-a", "clip-1", "builtin.nettrell");
  EXPECT_FALSE(direct.discarded->load());
  EXPECT_TRUE(f.notices.empty());
  direct.release();
  EXPECT_EQ(f.h->Claims(), 0u);
  EXPECT_EQ(f.h->Answer("dev-a", "clip-1", kView), "committed") << "after the claim is gone too";
  EXPECT_EQ(f.h->Answer("dev-a", "clip-1", kOther), "unknown") << "only the mark of the view asked about counts";
  EXPECT_EQ(f.h->Answer("dev-a", "clip-2", kView), "unknown");
  // A late copy claims a fresh entry that starts committed.
  auto late = f.h->Claim("dev-a", "clip-1", kView, kHedgeRouteRelay);
  // The only mark is the commit of this same view, which is no conflict; it passes into the new
  // entry as its committed flag.
  ASSERT_EQ(late.result, ReceiveResult::kAdmitted);
  EXPECT_TRUE(late.committed->load());
  // A claim under another view answers "unknown".
  EXPECT_EQ(f.h->Answer("dev-a", "clip-1", kOther), "unknown");
  late.release();
}

// Checks the refusals that come before an entry is made. The conflict leaves no entry behind, so
// the 64 claims below start from an empty table.
TEST(HedgeClaimsTest, RefusalsOfTheTable) {
  Fixture f;
  // Another view recorded for the transfer.
  f.Mark("ordinary-view");
  EXPECT_EQ(f.h->Claim("dev-a", "clip-1", kView, kHedgeRouteDirect).result, ReceiveResult::kViewConflict);
  // 64 claims at once; the 65th is refused.
  std::vector<road::PeerPort::HedgeClaim> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(f.h->Claim("dev-b", "clip-" + std::to_string(i), kView, kHedgeRouteDirect));
    ASSERT_EQ(held.back().result, ReceiveResult::kAdmitted) << i;
  }
  // Ids run from clip-0 to clip-63, so clip-64 is one past the limit, while clip-3 below already
  // has its entry and skips the limit.
  EXPECT_EQ(f.h->Claim("dev-b", "clip-64", kView, kHedgeRouteDirect).result, ReceiveResult::kRefused);
  EXPECT_EQ(f.h->Claim("dev-b", "clip-3", kView, kHedgeRouteRelay).result, ReceiveResult::kAdmitted)
      << "a claimed transfer still takes its other route";
  // The loop releases this claim a second time, which does nothing. Its entry goes from routes 3
  // to 2 and is the one left.
  held[3].release();
  for (auto& c : held) c.release();
  EXPECT_EQ(f.h->Claims(), 1u) << "clip-3's relay route still holds it";
  // Without a store every claim is refused.
  auto none = HedgeClaims::New({});
  EXPECT_EQ(none->Claim("dev-a", "clip-1", kView, kHedgeRouteDirect).result, ReceiveResult::kRefused);
}

}  // namespace
}  // namespace kivo::engine::peer

// The storage budget as a user meets it, through the engine's clipboard
// road with the real components: a history that fills the budget still
// takes new copies (their commits evict the oldest items), a copy larger
// than the whole budget is refused, and committed content gives its
// reservation back once its lease goes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"
#include "internal/wire/stream.h"

namespace kivo::engine::components {
namespace {

using fsutil::testing::TestDir;

runtime::Context Bg() { return runtime::Context::Background(); }

constexpr int64_t kBudget = 1'000'000;

class BudgetComponentsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (e_) (void)e_->Close(Bg());
  }

  // An engine whose whole storage budget is kBudget bytes, with the
  // history's automatic clean-up as `auto_cleanup` says.
  void Open(bool auto_cleanup) {
    Options o;
    o.data_dir = dir_.path() + "/data";
    o.audit = AuditOptions{};
    o.audit->disabled = true;
    o.settings = DefaultSettings();
    o.settings.history.auto_cleanup = auto_cleanup;
    o.settings.limits.max_total_bytes = kBudget;
    o.resources.max_stored_bytes = kBudget;
    NewSeams seams;
    seams.clock = &clock_;
    FillRealSlots(seams, clock_, RealSlotOptions{});
    slot_ = dynamic_cast<RealContentSlot*>(seams.slots.content.get());
    ASSERT_NE(slot_, nullptr);
    auto e = Engine::New(Bg(), o, std::move(seams));
    ASSERT_TRUE(e) << e.error().Text();
    e_ = std::move(*e);
    ASSERT_TRUE(e_->Start(Bg()));
    ASSERT_EQ(slot_->history()->BudgetLimit(), kBudget);
    Observation base;
    base.epoch = "ep";
    base.sequence = seq_;
    base.mode = "baseline";
    ASSERT_TRUE(e_->ObserveClipboard(Bg(), base));
  }

  // Imports `size` bytes of text as the clipboard host does.
  Result<content::ContentHandle> Import(int64_t size, char fill) {
    const std::string text(static_cast<size_t>(size), fill);
    wire::MemoryReader rd{std::string_view(text)};
    content::ContentInput in;
    in.Representations.push_back(content::RepresentationInput{"text/plain", size, &rd});
    return slot_->content_store()->ImportContent(Bg(), in);
  }

  // Copies `size` bytes of text: import, observation, release of the
  // import's lease. The new item's id, or the refusal.
  Result<std::string> Copy(int64_t size, char fill) {
    clock_.Advance(std::chrono::seconds(1));
    auto h = Import(size, fill);
    if (!h) return Fail(h.error());
    Observation o;
    o.epoch = "ep";
    o.sequence = ++seq_;
    o.mode = "change";
    o.lease_id = h->LeaseID;
    auto r = e_->ObserveClipboard(Bg(), o);
    EXPECT_TRUE(slot_->content_store()->ReleaseContent(Bg(), h->LeaseID));
    if (!r) return Fail(r.error());
    if (r->history_id.empty()) return Fail(NewErr(kInternal, "not committed: " + r->disposition));
    return r->history_id;
  }

  std::vector<std::string> Items() {
    std::vector<std::string> ids;
    auto page = e_->ListHistory(Bg(), ListHistoryRequest{});
    EXPECT_TRUE(page) << page.error().Text();
    if (page) {
      for (const auto& i : page->items) ids.push_back(i.id);
    }
    return ids;
  }

  // No content object holds a reservation any more.
  void ExpectNothingReserved() {
    EXPECT_EQ(slot_->content_store()->ContentCount(), 0u);
    EXPECT_EQ(slot_->content_store()->Stored(), 0);
    EXPECT_EQ(slot_->history()->Reserved(), 0);
  }

  TestDir dir_;
  runtime::FakeClock clock_;
  RealContentSlot* slot_ = nullptr;
  std::unique_ptr<Engine> e_;
  uint64_t seq_ = 1;
};

TEST_F(BudgetComponentsTest, FullHistoryTakesANewCopyAndItsCommitEvictsTheOldest) {
  ASSERT_NO_FATAL_FAILURE(Open(/*auto_cleanup=*/true));
  auto a = Copy(300'000, 'a');
  ASSERT_TRUE(a) << a.error().Text();
  auto b = Copy(300'000, 'b');
  ASSERT_TRUE(b) << b.error().Text();
  // Committed content keeps no reservation once its lease is gone: a
  // history of 600,000 bytes leaves 400,000 of the 1,000,000 free.
  ASSERT_NO_FATAL_FAILURE(ExpectNothingReserved());
  EXPECT_EQ(slot_->history()->Bytes(), 600'000);
  auto c = Copy(390'000, 'c');
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(Items(), (std::vector<std::string>{*c, *b, *a})) << "it fitted: nothing evicted";
  ASSERT_NO_FATAL_FAILURE(ExpectNothingReserved());

  // 990,000 bytes of history: the next copy fits only once the oldest
  // items go, which its commit does.
  auto d = Copy(500'000, 'd');
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(Items(), (std::vector<std::string>{*d, *c}));
  EXPECT_EQ(slot_->history()->Bytes(), 890'000);
  ASSERT_NO_FATAL_FAILURE(ExpectNothingReserved());

  // More than the whole budget: refused at import, and nothing is evicted.
  auto huge = Import(kBudget + 1, 'h');
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().code(), kResourceExhausted) << huge.error().Text();
  EXPECT_EQ(Items(), (std::vector<std::string>{*d, *c}));
  ASSERT_NO_FATAL_FAILURE(ExpectNothingReserved());
}

TEST_F(BudgetComponentsTest, HistoryKeptByHandIsNeverEvictedForACopy) {
  ASSERT_NO_FATAL_FAILURE(Open(/*auto_cleanup=*/false));
  auto a = Copy(600'000, 'a');
  ASSERT_TRUE(a) << a.error().Text();
  // Without automatic clean-up the history keeps its room: a copy that
  // only eviction could make fit is refused at import.
  auto b = Import(500'000, 'b');
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code(), kResourceExhausted) << b.error().Text();
  auto c = Copy(390'000, 'c');
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(Items(), (std::vector<std::string>{*c, *a}));
  ASSERT_NO_FATAL_FAILURE(ExpectNothingReserved());
}

}  // namespace
}  // namespace kivo::engine::components

// The engine's history calls with the history component in the real
// content slot: gates, delegation, and the events the engine publishes.
#include <filesystem>

#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "engine/history/history_testutil_test.h"

namespace kivo::engine::history::testing {
namespace {

// An engine over {root}/data without an audit trail.
Options EngineOptions(const TestDir& root) {
  Options o;
  // The path depends on the root alone, so a second engine made with the same root opens the data
  // the first one left.
  o.data_dir = root.path() + "/data";
  o.audit = AuditOptions{};
  o.audit->disabled = true;
  return o;
}

// Members are destroyed in reverse order, so the engine goes before the clock it holds by address
// and before the directory its data lies in. Keep `e_` declared last.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o = EngineOptions(dir_);
    NewSeams seams;
    seams.clock = &clock_;
    auto slot = components::NewRealContentSlot(clock_);
    // The raw pointer has to be taken before the move, which empties `slot`. It only borrows:
    // ownership goes on with the seams into the engine, and each SetUp points it at the new slot.
    slot_ = slot.get();
    seams.slots.content = std::move(slot);
    auto e = Engine::New(Bg(), o, std::move(seams));
    ASSERT_TRUE(e) << e.error().Text();
    e_ = std::move(*e);
  }
  void TearDown() override {
    // `e_` is null when SetUp failed to make an engine. Some tests have already closed theirs, so
    // the result of this further Close is ignored.
    if (e_) (void)e_->Close(Bg());
  }
  TestDir dir_;
  runtime::FakeClock clock_;
  components::RealContentSlot* slot_ = nullptr;
  std::unique_ptr<Engine> e_;
};

TEST_F(FacadeTest, CommitListReadUpdateDeleteThroughTheEngine) {
  // Subscribing comes before the commit, so the commit's own event is the first one Next returns.
  auto sub = e_->SubscribeEvents(Bg());
  ASSERT_TRUE(sub);
  auto c = e_->CommitHistory(Bg(), TextCommit("through the engine"));
  ASSERT_TRUE(c) << c.error().Text();
  auto ev = (*sub)->Next(Bg());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, kEventHistory);
  ASSERT_EQ(ev->objects.size(), 1u);
  EXPECT_EQ(ev->objects[0].id, c->history_id);

  auto page = e_->ListHistory(Bg(), ListHistoryRequest{});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].id, c->history_id);

  // Cursors carry this engine's instance id.
  ASSERT_TRUE(e_->CommitHistory(Bg(), TextCommit("second")));
  // With two items and a limit of 1, the first page holds "second", the newest, and its cursor
  // leads to a page holding the earlier commit `c`.
  auto first = e_->ListHistory(Bg(), ListHistoryRequest{1, "", {}});
  ASSERT_TRUE(first);
  auto next = e_->ListHistory(Bg(), ListHistoryRequest{1, first->next_cursor, {}});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->items.at(0).id, c->history_id);

  auto it = e_->GetItem(Bg(), c->history_id);
  ASSERT_TRUE(it);
  auto up = e_->UpdateItem(Bg(), UpdateItemRequest{c->history_id, it->revision, std::vector<std::string>{"t"}, {}});
  ASSERT_TRUE(up) << up.error().Text();
  // The update yields a new revision, and the delete must present that one rather than
  // `it->revision`, which the update has outdated.
  ASSERT_TRUE(e_->DeleteItem(Bg(), DeleteItemRequest{c->history_id, up->revision}));
  auto gone = e_->GetItem(Bg(), c->history_id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), kNotFound);
}

TEST_F(FacadeTest, ACursorOfAnEarlierEngineIsExpired) {
  ASSERT_TRUE(e_->CommitHistory(Bg(), TextCommit("a")));
  ASSERT_TRUE(e_->CommitHistory(Bg(), TextCommit("b")));
  auto first = e_->ListHistory(Bg(), ListHistoryRequest{1, "", {}});
  ASSERT_TRUE(first);
  ASSERT_TRUE(e_->Close(Bg()));
  // The old engine is destroyed before SetUp opens the same directory again. Both items are still
  // stored there, but the new engine has another instance id, so the cursor is refused as expired.
  e_.reset();
  SetUp();
  auto again = e_->ListHistory(Bg(), ListHistoryRequest{1, first->next_cursor, {}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), kResourceExpired);
}

TEST_F(FacadeTest, ClosedEngineAndApplyChecks) {
  // The engine was never started, yet the error names the missing id: that check runs before the
  // one for the running state.
  auto apply = e_->BeginApplyHistory(Bg(), ApplyHistoryRequest{});
  ASSERT_FALSE(apply);
  EXPECT_EQ(apply.error().message(), "HistoryID is required");
  auto c = e_->CommitHistory(Bg(), TextCommit("x"));
  ASSERT_TRUE(c);
  // Not running: refused before any ticket could be made.
  auto not_running = e_->BeginApplyHistory(Bg(), ApplyHistoryRequest{false, c->history_id, "", 0});
  ASSERT_FALSE(not_running);
  EXPECT_EQ(not_running.error().code(), kInvalidState);
  ASSERT_TRUE(e_->Close(Bg()));
  auto closed = e_->ListHistory(Bg(), ListHistoryRequest{});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), kClosed);
}

TEST_F(FacadeTest, TheRunningSweepExpiresAnItemAndPublishesIt) {
  // The size matters to the last check: a body kept inline would leave the blob directory empty
  // from the start, and the check would prove no removal.
  auto c = e_->CommitHistory(Bg(), TextCommit(std::string(300000, 'e')));
  ASSERT_TRUE(c);
  const std::string blob = slot_->history()->blobs().dir();
  auto it = e_->GetItem(Bg(), c->history_id);
  ASSERT_TRUE(it);
  // The item falls due 1000 ms from the fake clock's present time, so the single advance by the
  // sweep interval below must cover at least that much. The nullopt leaves the list that the first
  // test sets to "t" out of this update.
  ASSERT_TRUE(e_->UpdateItem(Bg(), UpdateItemRequest{c->history_id, it->revision, std::nullopt,
                                                     clock_.NowMs() + 1000}));
  ASSERT_TRUE(e_->Start(Bg()));
  // Subscribing only now keeps the events of the commit and the update out of this subscription,
  // so the first event read is the sweep's.
  auto sub = e_->SubscribeEvents(Bg());
  ASSERT_TRUE(sub);
  clock_.Advance(kHistorySweepInterval);
  // Advancing the fake clock sets off the sweep without real waiting. The sweep's work is counted
  // in this group, so waiting here lets it finish before the store and the blob directory are
  // examined.
  e_->op_wg().Wait();
  auto ev = (*sub)->Next(Bg());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, kEventHistory);
  ASSERT_EQ(ev->objects.size(), 1u);
  EXPECT_EQ(ev->objects[0].id, c->history_id);
  // This asks the history component directly, so the item's absence is seen in the store itself
  // and not through the engine's gates.
  EXPECT_FALSE(slot_->history()->GetItem(c->history_id));
  EXPECT_TRUE(std::filesystem::is_empty(blob));
  ASSERT_TRUE(e_->Stop(Bg()));
}

// Without the content store (the least content slot) the directory calls
// answer "unavailable"; a closed engine refuses them through its gates first.
TEST(FacadeLeastTest, DirectoryCallsWithoutTheContentStore) {
  TestDir dir;
  runtime::FakeClock clock;
  NewSeams seams;
  seams.clock = &clock;
  auto e = Engine::New(Bg(), EngineOptions(dir), std::move(seams));
  ASSERT_TRUE(e) << e.error().Text();
  // No such lease or item exists, yet the answer is "unavailable" and not "expired" or "not
  // found": the absent content store is noticed before any lookup.
  EXPECT_EQ((*e)->DirectoryPaths(Bg(), "lease").error().code(), kUnavailable);
  EXPECT_EQ((*e)->DirectoryReferences(Bg(), "lease").error().code(), kUnavailable);
  EXPECT_EQ((*e)->ListHistoryFolder(Bg(), "h_1", 200).error().code(), kUnavailable);
  ASSERT_TRUE((*e)->Close(Bg()));
  EXPECT_EQ((*e)->DirectoryPaths(Bg(), "lease").error().code(), kClosed);
  EXPECT_EQ((*e)->ListHistoryFolder(Bg(), "h_1", 200).error().code(), kClosed);
}

}  // namespace
}  // namespace kivo::engine::history::testing

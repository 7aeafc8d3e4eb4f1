// What an import of earlier-version history leaves for later storage
// budgets, with the history in the real content slot.
#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "engine/history/history_testutil_test.h"

namespace kivo::engine::history::testing {
namespace {

// An import raises the stored-bytes floor far above any user limit; a
// later normal engine must still keep to the user's storage.max_bytes.
TEST(ImportFloorTest, TheUsersStorageLimitGovernsAfterAnImport) {
  TestDir dir;
  runtime::FakeClock clock;
  auto open = [&](bool migration, int64_t max_bytes, components::RealContentSlot*& slot) {
    Options o;
    o.data_dir = dir.path() + "/data";
    o.migration_mode = migration;
    o.audit = AuditOptions{};
    o.audit->disabled = true;
    o.settings = DefaultSettings();
    o.settings.storage.max_bytes = max_bytes;
    o.settings.history.retention_days = 0;  // the record is years old
    NewSeams seams;
    seams.clock = &clock;
    auto s = components::NewRealContentSlot(clock);
    slot = s.get();
    seams.slots.content = std::move(s);
    return Engine::New(Bg(), o, std::move(seams));
  };
  components::RealContentSlot* slot = nullptr;
  {
    auto e = open(true, kGiB, slot);
    ASSERT_TRUE(e) << e.error().Text();
    auto r = (*e)->ImportHistory(Bg(), Rec("r", {In("text/plain", "imported")}));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE((*e)->Close(Bg()));
  }
  auto e = open(false, kGiB, slot);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_GT((*e)->storage_floor(), 8 * kGiB);
  EXPECT_EQ(slot->history()->BudgetLimit(), kGiB);
  // The imported item is kept, and import calls are refused outside migration.
  auto page = (*e)->ListHistory(Bg(), ListHistoryRequest{});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), 1u);
  auto late = (*e)->ImportHistory(Bg(), Rec("r2", {In("text/plain", "x")}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), kInvalidState);
  ASSERT_TRUE((*e)->Close(Bg()));
}

}  // namespace
}  // namespace kivo::engine::history::testing

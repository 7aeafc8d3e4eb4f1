// Sending a restored history item on, once per restore.
#include <gtest/gtest.h>

#include "engine/road/road_testutil_test.h"

namespace kivo::engine::road {
namespace {

using testing::Bg;
using testing::Obs;
using testing::Rig;
using testing::TestBackend;

ContentObj Stored(std::string text) {
  ContentObj o;
  PartRec p;
  p.desc = PartDescriptor{"representation", "text/plain", "", static_cast<int64_t>(text.size())};
  p.data = std::make_shared<const std::string>(std::move(text));
  o.total = p.desc.size;
  o.parts.push_back(std::move(p));
  return o;
}

void SetOnRestore(Rig& rig, bool on) {
  auto st = rig.e->GetState(Bg());
  UpdateSettingsRequest up;
  up.expected_revision = st->settings.revision;
  up.value = st->settings.value;
  up.value.sync.on_restore = on;
  ASSERT_TRUE(rig.e->UpdateSettings(Bg(), up).has_value());
}

// Restores `id` through a history apply that ends with `outcome`; returns
// the token and a lease on the restored content.
std::pair<std::string, std::string> Restore(Rig& rig, const std::string& id, uint64_t seq,
                                            const std::string& outcome = "applied") {
  auto t = rig.road->BeginApplyHistory(*rig.e, Bg(), ApplyHistoryRequest{true, id, "e", seq}, "explicit");
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Text());
  if (!t) return {};
  ApplyResult res{t->token, outcome, "", "", 0, "", ""};
  if (outcome == "applied") {
    res.epoch = "e";
    res.sequence = seq + 1;
  }
  EXPECT_TRUE(rig.e->ReportApplyResult(Bg(), res).has_value());
  return {t->token, t->lease_id};
}

TEST(RestoreSync, SendsTheRestoredItemOncePerRestore) {
  auto backend = std::make_shared<TestBackend>("b.one");
  Rig rig({backend});
  SetOnRestore(rig, true);
  rig.history->Store("h1", Stored("old words"));
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  auto [token, lease] = Restore(rig, "h1", 1);
  auto r = rig.e->SyncRestoredHistory(Bg(), token, lease);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->local_applied);
  EXPECT_EQ(r->sync_disposition, "queued");
  EXPECT_FALSE(r->operation_id.empty());
  EXPECT_FALSE(r->sync_error.has_value());
  EXPECT_EQ(backend->submits.load(), 1);
  EXPECT_FALSE(rig.history->SyncStates("h1").empty());  // the item is linked to the send
  EXPECT_EQ(rig.history->items.load(), 0);               // nothing new is stored
  auto again = rig.e->SyncRestoredHistory(Bg(), token, lease);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), kConflict);
  EXPECT_EQ(again.error().message(), "no successful unsent history restore for this token");
  EXPECT_EQ(backend->submits.load(), 1);
  rig.content->Release(lease);
  EXPECT_EQ(rig.content->Live(), 0u);
}

TEST(RestoreSync, OutcomesInsideTheResult) {
  auto backend = std::make_shared<TestBackend>("b.one");
  Rig rig({backend});
  rig.history->Store("h", Stored("x"));
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  uint64_t seq = 1;

  // OnRestore off: not requested, and the token is used up all the same.
  auto [t1, l1] = Restore(rig, "h", seq++);
  auto off = rig.e->SyncRestoredHistory(Bg(), t1, l1);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->sync_disposition, "not_requested");
  EXPECT_EQ(rig.e->SyncRestoredHistory(Bg(), t1, l1).error().code(), kConflict);
  SetOnRestore(rig, true);

  // An apply that did not end "applied" restored nothing.
  auto [t2, l2] = Restore(rig, "h", seq, "failed");
  EXPECT_EQ(rig.e->SyncRestoredHistory(Bg(), t2, l2).error().code(), kConflict);

  // An item blocked from syncing is dispatched with sync off: no operation.
  {
    base::MutexLock l(rig.history->mu);
    rig.history->blocked.insert("h");
  }
  auto [t3, l3] = Restore(rig, "h", seq++);
  auto blocked = rig.e->SyncRestoredHistory(Bg(), t3, l3);
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->sync_disposition, "not_requested");
  EXPECT_TRUE(blocked->operation_id.empty());
  {
    base::MutexLock l(rig.history->mu);
    rig.history->blocked.clear();
  }

  // A lease that is gone, and an item deleted since: "failed" with the cause.
  auto [t4, l4] = Restore(rig, "h", seq++);
  rig.content->Release(l4);
  auto gone = rig.e->SyncRestoredHistory(Bg(), t4, l4);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->sync_disposition, "failed");
  ASSERT_TRUE(gone->sync_error.has_value());
  EXPECT_EQ(gone->sync_error->code(), kResourceExpired);
  auto [t5, l5] = Restore(rig, "h", seq++);
  rig.history->Forget("h");
  auto deleted = rig.e->SyncRestoredHistory(Bg(), t5, l5);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->sync_disposition, "failed");
  EXPECT_EQ(deleted->sync_error->code(), kNotFound);
  EXPECT_EQ(backend->submits.load(), 0);
  for (const auto& l : {l1, l2, l3, l5}) rig.content->Release(l);
  EXPECT_EQ(rig.content->Live(), 0u);
}

}  // namespace
}  // namespace kivo::engine::road

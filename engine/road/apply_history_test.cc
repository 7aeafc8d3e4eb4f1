// Applying stored history items to the clipboard through apply tickets.
#include <gtest/gtest.h>

#include "engine/road/road_internal.h"
#include "engine/road/road_testutil_test.h"

namespace kivo::engine::road {
namespace {

using testing::Bg;
using testing::Obs;
using testing::Rig;

// Drives history applies through a test rig: items are stored, a baseline is observed, a ticket is
// begun, and the host's report is played back by hand. Sequence numbers carry the state from step
// to step, so each request must name the last one the road accepted. The tests check the ticket,
// the baseline, the notifications and diagnostics, and the count of live content, which shows
// whether a reference was left behind. StoredObj builds the single-part items they store.
ContentObj StoredObj(std::string mime, std::string data) {
  ContentObj o;
  PartRec p;
  p.desc = PartDescriptor{"representation", std::move(mime), "", static_cast<int64_t>(data.size())};
  p.data = std::make_shared<const std::string>(std::move(data));
  o.total = p.desc.size;
  o.parts.push_back(std::move(p));
  return o;
}

// Sends back the whole current value with one field changed, under the revision just read. A
// failed ASSERT here returns from this helper, not from the calling test.
void SetSync(Rig& rig, bool enabled) {
  auto st = rig.e->GetState(Bg());
  UpdateSettingsRequest up;
  up.expected_revision = st->settings.revision;
  up.value = st->settings.value;
  up.value.sync.enabled = enabled;
  ASSERT_TRUE(rig.e->UpdateSettings(Bg(), up).has_value());
}

// Follows one restore through three sequence numbers: 1 is the baseline, 2 the reported write, 3
// the read-back that must count as unchanged.
TEST(ApplyHistory, TicketForAStoredItemMovesTheBaselineWithoutEcho) {
  Rig rig;
  rig.history->Store("h1", StoredObj("text/plain", "stored words"));
  ASSERT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline"))->disposition, kDispBaseline);
  // Sync paused: restoring one's own history is still allowed, and pausing
  // sync does not cancel a history apply.
  SetSync(rig, false);
  auto t = rig.road->BeginApplyHistory(*rig.e, Bg(), ApplyHistoryRequest{true, "h1", "e", 1}, "explicit");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  ContentPtr leased = rig.content->FindLease(t->lease_id, false);
  ASSERT_TRUE(leased);
  EXPECT_EQ(leased->id, t->content_id);
  EXPECT_EQ(*leased->parts[0].data, "stored words");
  auto st = rig.e->GetState(Bg());
  ASSERT_TRUE(st->active_apply.has_value());
  EXPECT_EQ(st->active_apply->kind, "history");
  EXPECT_EQ(st->active_apply->history_id, "h1");
  EXPECT_TRUE(st->active_apply->receipt_id.empty());
  // Same arguments as the first call, so the open ticket is the only reason left to refuse.
  EXPECT_EQ(rig.road->BeginApplyHistory(*rig.e, Bg(), ApplyHistoryRequest{true, "h1", "e", 1}, "explicit")
                .error()
                .code(),
            kInUse);
  // Sync goes back on before the report, so the observation at sequence 3 is judged with sync
  // enabled.
  SetSync(rig, true);

  // Stands for the host reading the clipboard after its write; the report takes its baseline key
  // from this lease.
  const std::string readback = rig.content->Text(rig.inst(), "stored words");
  ASSERT_TRUE(rig.e->ReportApplyResult(Bg(), ApplyResult{t->token, "applied", readback, "e", 2, "", ""}));
  {
    base::MutexLock l(rig.pipeline->mu);
    EXPECT_EQ(rig.pipeline->notified, std::vector<std::string>{"clipboard.pasted:h1"});
  }
  auto products = rig.Products();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].name, kProductHistoryApplied);
  // The "explicit" origin given at the start comes out as "local".
  EXPECT_EQ(products[0].source_kind, "local");
  auto diags = rig.Diags("apply");
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].result, "succeeded");
  EXPECT_FALSE(rig.e->GetState(Bg())->active_apply.has_value());

  // The restored content read back is not a new copy.
  const std::string next = rig.content->Text(rig.inst(), "stored words");
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e", 3, "change", next))->disposition, kDispUnchanged);
  // The read-back must not be stored as a new history item.
  EXPECT_EQ(rig.history->items.load(), 0);
  // Only the leases hold the loaded content: once they end, nothing is left.
  rig.content->Release(t->lease_id);
  rig.content->Release(readback);
  rig.content->Release(next);
  EXPECT_EQ(rig.content->Live(), 0u);
}

// Every refusal must give back what it loaded. The html case matters most here: its item is loaded
// before the host's formats rule it out.
TEST(ApplyHistory, RefusalsLeaveNoTicketAndNoReference) {
  Rig rig;
  rig.history->Store("text", StoredObj("text/plain", "t"));
  rig.history->Store("html", StoredObj("text/html", "<b>t</b>"));
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  struct Case {
    const char* name;
    ApplyHistoryRequest req;
    std::string_view code;
  };
  // The road stands at ("e", 1) for all of these, and no case opens a ticket, so they do not
  // affect one another.
  const Case cases[] = {
      {"no id", {false, "", "e", 1}, kInvalidArgument},
      {"unknown item", {false, "gone", "e", 1}, kNotFound},
      {"older observation", {false, "text", "e", 0}, kConflict},
      {"other epoch", {false, "text", "f", 1}, kConflict},
      {"nothing the host writes", {false, "html", "e", 1}, kUnsupported},
  };
  for (const auto& c : cases) {
    auto t = rig.road->BeginApplyHistory(*rig.e, Bg(), c.req, "explicit");
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_EQ(t.error().code(), c.code) << c.name;
    // Checked inside the loop so that a leak is reported under the name of its case.
    EXPECT_EQ(rig.content->Live(), 0u) << c.name;
  }
  ASSERT_TRUE(rig.e->SetRuntimeState(Bg(), kRuntimeSuspended).has_value());
  // The empty epoch would not match "e" either, so getting kSuspended shows that the engine's
  // state is checked before the observation.
  auto suspended = rig.road->BeginApplyHistory(*rig.e, Bg(), ApplyHistoryRequest{false, "text", "", 0}, "");
  ASSERT_FALSE(suspended.has_value());
  EXPECT_EQ(suspended.error().code(), kSuspended);
  EXPECT_EQ(suspended.error().message(), "the host suspended the engine");
  EXPECT_FALSE(rig.e->GetState(Bg())->active_apply.has_value());
  EXPECT_EQ(rig.content->Live(), 0u);
  // No ticket was opened, so there is no apply diagnostic either.
  EXPECT_TRUE(rig.Diags("apply").empty());
}

TEST(ApplyHistory, OnlyAUserRestoreThatAppliedIsAProductEvent) {
  Rig rig;
  rig.history->Store("h", StoredObj("text/plain", "again"));
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  // Not a user's restore: applied, but no product event.
  auto t = rig.road->BeginApplyHistory(*rig.e, Bg(), ApplyHistoryRequest{false, "h", "e", 1}, "remote_device");
  ASSERT_TRUE(t.has_value());
  // Moves the road to sequence 2, which the next request has to name.
  ASSERT_TRUE(rig.e->ReportApplyResult(Bg(), ApplyResult{t->token, "applied", "", "e", 2, "", ""}));
  // A user's restore that failed: none either.
  t = rig.road->BeginApplyHistory(*rig.e, Bg(), ApplyHistoryRequest{true, "h", "e", 2}, "remote_device");
  ASSERT_TRUE(t.has_value());
  // A failed outcome needs no epoch or sequence. The road stays at 2, so the third request names 2
  // again.
  ASSERT_TRUE(rig.e->ReportApplyResult(Bg(), ApplyResult{t->token, "failed", "", "", 0, "", "denied"}));
  EXPECT_TRUE(rig.Products().empty());
  // A user's restore that applied names where the item came from.
  t = rig.road->BeginApplyHistory(*rig.e, Bg(), ApplyHistoryRequest{true, "h", "e", 2}, "remote_device");
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(rig.e->ReportApplyResult(Bg(), ApplyResult{t->token, "applied", "", "e", 3, "", ""}));
  auto products = rig.Products();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].source_kind, "remote");
  auto diags = rig.Diags("apply");
  // One diagnostic for each of the three tickets, in order; the failed one keeps the host's own
  // code.
  ASSERT_EQ(diags.size(), 3u);
  EXPECT_EQ(diags[1].result, "failed");
  EXPECT_EQ(diags[1].code, "denied");
}

TEST(ApplyHistory, SourceKindFromOrigin) {
  // The last two pairs cover the fallback: an empty origin and one the mapping does not list.
  const std::pair<const char*, const char*> cases[] = {
      {"action", "action"},         {"explicit", "local"},      {"local_system", "local"},
      {"external", "external"},     {"migration", "migration"}, {"remote_device", "remote"},
      {"", "unknown"},              {"plugin", "unknown"},
  };
  for (const auto& [origin, want] : cases) EXPECT_EQ(HistorySourceKind(origin), want) << origin;
}

}  // namespace
}  // namespace kivo::engine::road

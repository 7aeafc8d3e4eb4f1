#include "app/desktop/internal/desktopui/audit/audit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/audit/audit_testutil_test.h"

namespace kivo::desktopui {
namespace {

using namespace testing;

// --- queries ---

TEST(AuditQuery, FiltersBecomeOneQueryAndKey) {
  const int64_t now = 1'700'000'000'000;
  struct Case {
    std::string nav, range, search, target;
    std::string impact, origin, kind;
    int64_t since;
    std::string key;
  };
  const Case cases[] = {
      {"", "", "", "", "", "", "", now - 7 * 86'400'000LL, "all|7d||"},
      {"failed", "24h", "  abc ", " dev1\t", "failed", "", "", now - 86'400'000LL, "failed|24h|abc|dev1"},
      {"synced", "30d", "", "", "synced", "", "", now - 30 * 86'400'000LL, "synced|30d||"},
      {"blocked", "all", "", "", "blocked", "", "", 0, "blocked|all||"},
      {"unknown", "7d", "   ", "", "unknown", "", "", now - 7 * 86'400'000LL, "unknown|7d||"},
      {"received", "bogus", "", "", "", "remote", "", 0, "received|bogus||"},
      {"system", "all", "", "", "", "", "system", 0, "system|all||"},
      {"perf", "all", "", "", "", "", "", 0, "perf|all||"},
      {"nonsense", "all", "", "", "", "", "", 0, "nonsense|all||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nav + "/" + c.range);
    viewState v;
    v.auditTrail.nav = c.nav;
    v.auditTrail.timeRange = c.range;
    v.auditTrail.search = c.search;
    v.auditTrail.targetFilter = c.target;
    api::AuditListQuery q = auditQuery(auditViewOf(v), now);
    EXPECT_EQ(q.impact, c.impact);
    EXPECT_EQ(q.origin, c.origin);
    EXPECT_EQ(q.kind, c.kind);
    EXPECT_EQ(q.since_ms, c.since);
    EXPECT_EQ(q.until_ms, 0);
    EXPECT_EQ(q.limit, 50);
    EXPECT_TRUE(q.cursor.empty());
    EXPECT_EQ(auditQueryKey(auditViewOf(v)), c.key);
    // Empty values are written back as their defaults when read.
    EXPECT_FALSE(v.auditTrail.nav.empty());
    EXPECT_FALSE(v.auditTrail.timeRange.empty());
  }
  viewState v;
  v.auditTrail.nav = "system";
  EXPECT_EQ(auditTabValue(auditViewOf(v)), "system");
  v.auditTrail.nav = "perf";
  EXPECT_EQ(auditTabValue(auditViewOf(v)), "perf");
  v.auditTrail.nav = "received";
  EXPECT_EQ(auditTabValue(auditViewOf(v)), "copy");
}

// --- the continuations' steps, without a worker ---

std::shared_ptr<const AuditTraceDetail> DetailOf(const std::string& id, const std::string& sync = "ok") {
  auto d = decodeAuditDetail(json{{"trace", Trace(id, sync)}, {"steps", json::array()}});
  EXPECT_TRUE(d.has_value());
  return std::make_shared<const AuditTraceDetail>(*d);
}

AuditListResult ListOf(const std::vector<std::string>& ids, const std::string& cursor = "") {
  auto r = decodeAuditList(Page(ids, cursor));
  EXPECT_TRUE(r.has_value());
  return *r;
}

TEST(AuditContinuation, ListAnswersApplyOnlyWhileCurrent) {
  viewState v;
  auto& s = v.auditTrail;
  s.loading = true;
  const std::string key = auditQueryKey(auditViewOf(v));
  s.lastQueryKey = key;

  // An answer from before an invalidation changes nothing at all.
  applyAuditList(auditViewOf(v), {s.readRevision + 1, key, false}, ListOf({"a"}));
  EXPECT_TRUE(s.loading);
  EXPECT_FALSE(s.loaded);
  EXPECT_TRUE(s.traces.empty());

  // An answer for filters since changed ends the loading and nothing else.
  applyAuditList(auditViewOf(v), {s.readRevision, "failed|7d||", false}, ListOf({"a"}));
  EXPECT_FALSE(s.loading);
  EXPECT_FALSE(s.loaded);
  EXPECT_FALSE(s.listFailed);
  EXPECT_TRUE(s.traces.empty());

  // The current answer: traces, cursor, availability, the first trace selected.
  applyAuditList(auditViewOf(v), {s.readRevision, key, false}, ListOf({"a", "b"}, "c1"));
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.nextCursor, "c1");
  EXPECT_EQ(s.availability.retention_days, 30);
  ASSERT_EQ(s.traces.size(), 2u);
  EXPECT_EQ(s.selectedID, "a");

  // A failure keeps what was there.
  applyAuditList(auditViewOf(v), {s.readRevision, key, false}, Fail(Error::New("down")));
  EXPECT_TRUE(s.listFailed);
  EXPECT_EQ(s.traces.size(), 2u);
  EXPECT_EQ(s.nextCursor, "c1");

  // A further page appends and keeps the cache; a first page replaces and
  // empties it.
  s.cacheDetail("b", DetailOf("b"), false);
  applyAuditList(auditViewOf(v), {s.readRevision, key, true}, ListOf({"c"}));
  EXPECT_FALSE(s.listFailed);
  EXPECT_EQ(s.traces.size(), 3u);
  EXPECT_TRUE(s.detailCache.contains("b"));
  EXPECT_EQ(s.nextCursor, "");
  applyAuditList(auditViewOf(v), {s.readRevision, key, false}, ListOf({"a"}));
  EXPECT_EQ(s.traces.size(), 1u);
  EXPECT_TRUE(s.detailCache.empty());
  EXPECT_TRUE(s.detailCacheOrder.empty());
}

TEST(AuditContinuation, ASelectionThatLeftTheListMovesToTheFirstUnlessReturning) {
  viewState v;
  auto& s = v.auditTrail;
  const std::string key = auditQueryKey(auditViewOf(v));
  s.selectedID = "gone";
  s.detail = DetailOf("gone");
  s.detailLoadedID = "gone";
  applyAuditList(auditViewOf(v), {0, key, false}, ListOf({"x", "y"}));
  EXPECT_EQ(s.selectedID, "x");
  EXPECT_EQ(s.detail, nullptr);  // the deselection dropped what was shown
  EXPECT_EQ(s.detailLoadedID, "");

  // Following a lineage link to a trace outside the list keeps it selected.
  s.selectedID = "linked";
  s.returnTraceID = "x";
  applyAuditList(auditViewOf(v), {0, key, false}, ListOf({"x", "y"}));
  EXPECT_EQ(s.selectedID, "linked");

  // An empty answer with nothing selected selects nothing.
  viewState w;
  applyAuditList(auditViewOf(w), {0, auditQueryKey(auditViewOf(w)), false}, ListOf({}));
  EXPECT_EQ(w.auditTrail.selectedID, "");
}

TEST(AuditContinuation, DetailAnswersCacheAlwaysButShowOnlyTheSelected) {
  viewState v;
  auto& s = v.auditTrail;
  s.selectedID = "b";
  s.detailLoading = true;
  s.detailLoadingID = "b";
  s.detailRequestSeq = 2;  // request 1 was for "a", request 2 for "b"
  v.audit.detailLoadingSince = runtime::TimePoint(1s);

  auto a = decodeAuditDetail(json{{"trace", Trace("a")}});
  ASSERT_TRUE(a.has_value());
  applyAuditDetail(auditViewOf(v), {0, 1, "a"}, *a, true);
  EXPECT_TRUE(s.detailCache.contains("a"));
  EXPECT_EQ(s.detail, nullptr);
  EXPECT_TRUE(s.detailLoading) << "an older answer leaves the newer request's loading marks";
  EXPECT_EQ(s.detailLoadingID, "b");

  applyAuditDetail(auditViewOf(v), {0, 2, "b"}, Fail(Error::New("gone")), false);
  EXPECT_FALSE(s.detailLoading);
  EXPECT_EQ(s.detailLoadingID, "");
  EXPECT_EQ(v.audit.detailLoadingSince, runtime::TimePoint{});
  EXPECT_TRUE(s.detailFailed);
  EXPECT_FALSE(s.detailCache.contains("b"));

  // Selecting the cached one shows it at once, with its history flag.
  selectAuditTrace(auditViewOf(v), "a");
  EXPECT_FALSE(s.detailFailed);
  ASSERT_NE(s.detail, nullptr);
  EXPECT_EQ(s.detail->trace.trace_id, "a");
  EXPECT_TRUE(s.detailHistoryAvailable);
  EXPECT_EQ(s.detailLoadedID, "a");

  // A stale revision is dropped whole.
  applyAuditDetail(auditViewOf(v), {7, 3, "a"}, Fail(Error::New("late")), false);
  EXPECT_FALSE(s.detailFailed);
  EXPECT_NE(s.detail, nullptr);
}

TEST(AuditContinuation, CachedSyncsStillUnderWayAreReadAgain) {
  for (const char* sync : {"pending", "in_flight", "ok", "failed"}) {
    SCOPED_TRACE(sync);
    viewState v;
    auto& s = v.auditTrail;
    s.cacheDetail("t", DetailOf("t", sync), false);
    selectAuditTrace(auditViewOf(v), "t");
    ASSERT_NE(s.detail, nullptr);
    bool again = std::string(sync) == "pending" || std::string(sync) == "in_flight";
    EXPECT_EQ(s.detailLoadedID.empty(), again);
  }
  // Selecting a trace that is not cached keeps the previous detail on show.
  viewState v;
  v.auditTrail.cacheDetail("a", DetailOf("a"), false);
  selectAuditTrace(auditViewOf(v), "a");
  selectAuditTrace(auditViewOf(v), "z");
  ASSERT_NE(v.auditTrail.detail, nullptr);
  EXPECT_EQ(v.auditTrail.detail->trace.trace_id, "a");
  selectAuditTrace(auditViewOf(v), "");
  EXPECT_EQ(v.auditTrail.detail, nullptr);
}

TEST(AuditCache, KeepsSixtyFourAndSparesTheSelectedAndTheJustStored) {
  auditTrailState s;
  for (int i = 0; i < 64; ++i) s.cacheDetail(fmt::format("t{}", i), DetailOf("x"), false);
  EXPECT_EQ(s.detailCache.size(), 64u);
  s.cacheDetail("t3", DetailOf("x"), true);  // a known id keeps its place
  EXPECT_EQ(s.detailCacheOrder.size(), 64u);
  EXPECT_EQ(s.detailCacheOrder.front(), "t0");

  s.cacheDetail("t64", DetailOf("x"), false);
  EXPECT_EQ(s.detailCacheOrder.size(), 64u);
  EXPECT_FALSE(s.detailCache.contains("t0"));

  s.selectedID = "t1";
  s.cacheDetail("t65", DetailOf("x"), false);
  EXPECT_EQ(s.detailCacheOrder.size(), 64u);
  EXPECT_EQ(s.detailCacheOrder.front(), "t2");
  EXPECT_TRUE(s.detailCache.contains("t1")) << "the selected trace stays, unlisted";
  EXPECT_EQ(s.detailCache.size(), 65u);

  s.cacheDetail("", DetailOf("x"), false);
  EXPECT_EQ(s.detailCache.size(), 65u);
  s.clearDetailCache();
  EXPECT_TRUE(s.detailCache.empty());
}

// --- through the worker and the local API ---

TEST(AuditLoading, FirstPageSelectsAndReadsTheDetailWithItsHistoryItem) {
  AuditWindow w;
  w.service.List("limit=50", Page({"t1", "t2"}, "cur1"));
  w.service.Detail("t1", json{{"trace", Trace("t1", "ok", "h1")}, {"steps", json::array()}});
  w.service.History("h1");
  auto& s = w.view.auditTrail;

  loadAudit(auditViewOf(w.view), false, "");
  EXPECT_TRUE(s.loading);
  loadAudit(auditViewOf(w.view), true, "");  // one list read at a time, forced or not
  ASSERT_TRUE(w.Idle());
  ASSERT_TRUE(w.FramesUntil([&] { return s.detail != nullptr; }));
  EXPECT_EQ(s.selectedID, "t1");
  EXPECT_EQ(s.detailLoadedID, "t1");
  EXPECT_TRUE(s.detailHistoryAvailable);
  EXPECT_EQ(s.nextCursor, "cur1");
  EXPECT_EQ(w.service.Count("/v1/audit/traces?"), 1u);
  EXPECT_EQ(w.service.Count("/v1/history/h1"), 1u);
  const std::string list = w.service.Targets().front();
  EXPECT_NE(list.find(fmt::format("since_ms={}", w.clock.NowMs() - 7 * 86'400'000LL)), std::string::npos) << list;

  // Unforced with nothing changed: no read; a dirty list reads again.
  loadAudit(auditViewOf(w.view), false, "");
  loadAuditDetail(auditViewOf(w.view), "t1", false);
  EXPECT_FALSE(s.loading);
  EXPECT_FALSE(s.detailLoading);
  w.view.audit.dirty = true;
  loadAudit(auditViewOf(w.view), false, "");
  EXPECT_TRUE(s.loading);
  ASSERT_TRUE(w.Idle());
  EXPECT_EQ(w.service.Count("/v1/audit/traces?"), 2u);
}

TEST(AuditLoading, ATraceWithoutAnItemOrWhoseItemIsGoneHasNoHistory) {
  AuditWindow w;
  w.service.List("limit=50", Page({"t1", "t2"}));
  w.service.Detail("t1", json{{"trace", Trace("t1", "ok", "deleted-item")}});
  w.service.Detail("t2", json{{"trace", Trace("t2")}});
  auto& s = w.view.auditTrail;
  loadAudit(auditViewOf(w.view), false, "");
  ASSERT_TRUE(w.FramesUntil([&] { return s.detail != nullptr && !s.detailLoading; }));
  EXPECT_FALSE(s.detailHistoryAvailable);
  EXPECT_EQ(w.service.Count("/v1/history/"), 1u);

  selectAuditTrace(auditViewOf(w.view), "t2");
  loadAuditDetail(auditViewOf(w.view), "t2", false);
  ASSERT_TRUE(w.FramesUntil([&] { return s.detailLoadedID == "t2"; }));
  EXPECT_FALSE(s.detailHistoryAvailable);
  EXPECT_EQ(w.service.Count("/v1/history/"), 1u) << "no history read for a trace without an item";
}

TEST(AuditLoading, AnAnswerForChangedFiltersIsDroppedAndTheNewFiltersLoad) {
  AuditWindow w;
  w.service.List("limit=50", Page({"all1"}));
  w.service.List("impact=failed", Page({"f1"}));
  auto& s = w.view.auditTrail;
  w.service.Hold("/v1/audit/traces?");
  loadAudit(auditViewOf(w.view), false, "");
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service.Waiting() == 1; }, 10s));
  s.nav = "failed";  // the user switches while the read runs
  w.service.ReleaseAll();
  ASSERT_TRUE(w.FramesUntil([&] { return !s.loading; }));
  EXPECT_FALSE(s.loaded);
  EXPECT_FALSE(s.listFailed);
  EXPECT_TRUE(s.traces.empty());

  loadAudit(auditViewOf(w.view), false, "");  // the next frame's call
  ASSERT_TRUE(w.Idle());
  ASSERT_EQ(s.traces.size(), 1u);
  EXPECT_EQ(s.traces[0].trace_id, "f1");
  const auto lists = w.service.Targets();
  ASSERT_GE(lists.size(), 2u);
  EXPECT_NE(lists[1].find("impact=failed"), std::string::npos) << lists[1];
}

TEST(AuditLoading, AnInvalidationDropsEveryReadInFlight) {
  AuditWindow w;
  w.service.List("limit=50", Page({"a1"}));
  w.service.Detail("a1", json{{"trace", Trace("a1")}});
  auto& s = w.view.auditTrail;
  w.service.Hold("/v1/audit/traces?");
  loadAudit(auditViewOf(w.view), false, "");
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service.Waiting() == 1; }, 10s));
  s.nextCursor = "old";
  invalidateAuditReads(auditViewOf(w.view));
  EXPECT_FALSE(s.loading);
  EXPECT_TRUE(w.view.audit.dirty);
  EXPECT_EQ(s.nextCursor, "");
  w.service.ReleaseAll();
  // The stale answer must not land: wait until the worker is idle again
  // by queueing a read behind it and watching that one arrive.
  loadAudit(auditViewOf(w.view), false, "");
  ASSERT_TRUE(w.Idle());
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(w.service.Count("/v1/audit/traces?"), 2u);
  ASSERT_TRUE(w.FramesUntil([&] { return s.detailLoadedID == "a1"; }));
}

TEST(AuditLoading, LoadMoreAppendsAndReloadsTheSelectedDetail) {
  AuditWindow w;
  w.service.List("limit=50", Page({"p1a", "p1b"}, "next1"));
  w.service.List("cursor=next1", Page({"p2a"}));
  w.service.Detail("p1a", json{{"trace", Trace("p1a")}});
  w.service.Detail("p1b", json{{"trace", Trace("p1b")}});
  auto& s = w.view.auditTrail;
  loadAudit(auditViewOf(w.view), false, "");
  ASSERT_TRUE(w.FramesUntil([&] { return s.detailLoadedID == "p1a" && !s.detailLoading; }));
  selectAuditTrace(auditViewOf(w.view), "p1b");
  loadAuditDetail(auditViewOf(w.view), "p1b", false);
  ASSERT_TRUE(w.FramesUntil([&] { return s.detailLoadedID == "p1b" && !s.detailLoading; }));
  ASSERT_EQ(s.detailCache.size(), 2u);
  const size_t reads = w.service.Count("/v1/audit/traces/p1b");

  loadAudit(auditViewOf(w.view), true, s.nextCursor);
  ASSERT_TRUE(w.FramesUntil([&] { return !s.loading && s.traces.size() == 3; }));
  EXPECT_EQ(s.nextCursor, "");
  EXPECT_EQ(s.detailCache.size(), 2u);
  ASSERT_TRUE(w.Idle());
  EXPECT_EQ(w.service.Count("/v1/audit/traces/p1b"), reads + 1) << "an applied page reloads the selected detail";

  // A change event then asks for the first page again, which replaces all.
  markAuditDirty(w.live);
  EXPECT_TRUE(w.live.core->auditChanged.Full());
  w.view.audit.dirty = w.live.core->auditChanged.Take();  // what the frame's poll does
  loadAudit(auditViewOf(w.view), false, "");
  ASSERT_TRUE(w.Idle());
  EXPECT_EQ(s.traces.size(), 2u);
  EXPECT_EQ(s.nextCursor, "next1");
}

TEST(AuditLoading, AFailedDetailShowsAsFailedUntilTheSelectionMoves) {
  AuditWindow w;
  w.service.List("limit=50", Page({"bad", "good"}));
  w.service.Detail("good", json{{"trace", Trace("good")}});
  auto& s = w.view.auditTrail;
  loadAudit(auditViewOf(w.view), false, "");
  ASSERT_TRUE(w.FramesUntil([&] { return s.detailFailed; }));
  EXPECT_EQ(s.detail, nullptr);
  ASSERT_TRUE(w.Idle());
  selectAuditTrace(auditViewOf(w.view), "good");
  EXPECT_FALSE(s.detailFailed);
  loadAuditDetail(auditViewOf(w.view), "good", false);
  ASSERT_TRUE(w.FramesUntil([&] { return s.detailLoadedID == "good"; }));
}

TEST(AuditLoading, ADetailReadForAnotherTraceMarksWhenItStarted) {
  AuditWindow w;
  w.service.Detail("a", json{{"trace", Trace("a")}});
  auto& s = w.view.auditTrail;
  s.selectedID = "a";
  w.service.Hold("/v1/audit/traces/a");
  loadAuditDetail(auditViewOf(w.view), "a", false);
  EXPECT_EQ(w.view.audit.detailLoadingSince, w.clock.Now());
  EXPECT_TRUE(s.detailLoading);
  loadAuditDetail(auditViewOf(w.view), "a", false);  // the same id in flight: nothing more
  EXPECT_EQ(s.detailRequestSeq, 1u);
  w.service.ReleaseAll();
  ASSERT_TRUE(w.FramesUntil([&] { return s.detailLoadedID == "a"; }));
  // A refresh of the trace on show does not dim it.
  loadAuditDetail(auditViewOf(w.view), "a", true);
  EXPECT_EQ(w.view.audit.detailLoadingSince, runtime::TimePoint{});
  ASSERT_TRUE(w.Idle());
}

}  // namespace
}  // namespace kivo::desktopui

#include "app/desktop/internal/desktopui/mirror/live_browsing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;
using testing::Window;

std::vector<int64_t> offsets(const std::vector<historyCheckpoint>& cps) {
  std::vector<int64_t> out;
  for (const auto& c : cps) out.push_back(c.offset);
  return out;
}

TEST(HistoryCheckpoints, RememberInsertsInOrderReplacesAndThins) {
  std::vector<historyCheckpoint> cps{{0, ""}, {100, "c100"}};
  cps = rememberHistoryCheckpoint(cps, 50, "c50");
  EXPECT_EQ(offsets(cps), (std::vector<int64_t>{0, 50, 100}));
  cps = rememberHistoryCheckpoint(cps, 100, "c100b");
  EXPECT_EQ(offsets(cps), (std::vector<int64_t>{0, 50, 100}));
  EXPECT_EQ(cps[2].cursor, "c100b");
  cps = rememberHistoryCheckpoint(cps, 150, "c150");
  EXPECT_EQ(offsets(cps).back(), 150);

  std::vector<historyCheckpoint> many;
  for (int i = 0; i < 128; ++i) many = rememberHistoryCheckpoint(many, i * 50, fmt::format("c{}", i));
  ASSERT_EQ(many.size(), 128u);
  many = rememberHistoryCheckpoint(many, 128 * 50, "c128");
  ASSERT_EQ(many.size(), 65u);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(many[i].offset, static_cast<int64_t>(i * 2 * 50)) << i;
  EXPECT_EQ(many.back().offset, 128 * 50);
}

// --- the window reader, on the stand-in ---

struct Reader : ::testing::Test {
  Reader() : service(std::make_shared<testing::FakeService>()), client("/nonexistent.sock") {
    client.WrapTransport([s = service](std::shared_ptr<api::Transport>) { return s; });
  }
  // The cursors of pages 1..n (page k starts at offset 50k).
  std::vector<historyCheckpoint> pageCursors(int n) {
    std::vector<historyCheckpoint> cps{{0, ""}};
    std::string cursor;
    for (int k = 1; k <= n; ++k) {
      historySearchRequest r;
      r.cursor = cursor;
      auto page = client.SearchHistory(ctx, r.toJson());
      EXPECT_TRUE(page);
      cursor = page->next_cursor;
      cps.push_back({k * 50, cursor});
    }
    return cps;
  }
  static std::string firstID(const historyWindow& w) { return w.page.hits.empty() ? "" : w.page.hits.front().item.id; }

  runtime::Context ctx = runtime::Context::Background();
  std::shared_ptr<testing::FakeService> service;
  api::Client client;
};

TEST_F(Reader, PageAboveStartsAtTheNearestCheckpointBelowItsTarget) {
  service->Add(300);  // i300 at offset 0 ... i1 at offset 299
  const uint64_t rev = service->revision();
  auto cps = pageCursors(3);
  struct Case {
    int64_t offset;
    std::vector<historyCheckpoint> checkpoints;
    int64_t wantOffset;
    size_t wantSearches;
  } cases[] = {
      {50, {cps[0]}, 0, 1},
      {120, {cps[0], cps[1]}, 50, 1},  // from the checkpoint at 50
      {120, {cps[0]}, 50, 2},          // no checkpoint at 50: from 0, collecting from 50 on
      {150, {cps[0], cps[1], cps[2]}, 100, 1},
  };
  for (const auto& c : cases) {
    service->ClearLog();
    historySearchRequest req;
    auto w = readHistoryWindow(ctx, client, false, true, c.offset, 50, rev, req, {}, c.checkpoints);
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(w->offset, c.wantOffset) << c.offset;
    EXPECT_EQ(firstID(*w), fmt::format("i{}", 300 - c.wantOffset)) << c.offset;
    EXPECT_EQ(w->page.hits.size(), 50u);
    EXPECT_EQ(service->Searches(), c.wantSearches) << c.offset;
  }
}

TEST_F(Reader, ANextPageOfAnotherRevisionIsRefused) {
  service->Add(100);
  auto cps = pageCursors(1);
  const uint64_t rev = service->revision();
  service->Add(1);
  historySearchRequest req;
  req.cursor = cps[1].cursor;
  auto w = readHistoryWindow(ctx, client, true, false, 0, 50, rev, req, {}, {});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kChangedDuringPagination));
}

TEST_F(Reader, AReloadKeepsTheWindowOnThePageOfItsAnchors) {
  service->Add(300);
  historySearchRequest req;
  // Anchors on the third page (offsets 100..149), no checkpoints yet: read
  // from the top; the first two pages only give their checkpoints.
  auto w = readHistoryWindow(ctx, client, false, false, 100, 50, 0, req, {"i195", "i190"}, {});
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->offset, 100);
  EXPECT_EQ(firstID(*w), "i200");
  EXPECT_EQ(offsets(w->checkpoints), (std::vector<int64_t>{0, 50, 100}));
  // Anchors that no longer exist: the last page of the result.
  w = readHistoryWindow(ctx, client, false, false, 0, 50, 0, req, {"gone"}, {});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->offset, 250);
  EXPECT_EQ(firstID(*w), "i50");
  EXPECT_EQ(w->page.next_cursor, "");
}

TEST_F(Reader, AReloadDeepDownReadsFromTheCheckpointNotFromTheTop) {
  service->Add(12'000);
  auto cps = pageCursors(200);  // checkpoints down to offset 10,000
  historySearchRequest req;
  service->Add(3);  // new clips on top: the rows looked at move down by 3
  service->ClearLog();
  auto w = readHistoryWindow(ctx, client, false, false, 10'000, 500, 0, req, {"i2000", "i1990"}, cps);
  ASSERT_TRUE(w) << w.error().Text();
  // i2000 sat at 10,000; the cursors are positional in the snapshot they
  // began, so the window is the same run of rows.
  EXPECT_EQ(firstID(*w), "i2000");
  EXPECT_EQ(w->page.hits.size(), 500u);
  EXPECT_EQ(w->offset, 10'000);
  EXPECT_LE(service->Searches(), 11u) << "ten pages of window, not two hundred above it";
  EXPECT_EQ(w->checkpoints.front().offset, 0) << "the checkpoints above are kept";
}

TEST_F(Reader, AReloadWhoseCursorTheRestartedServiceRefusesShowsTheTopWithinABound) {
  service->Add(12'000);
  auto cps = pageCursors(200);
  historySearchRequest req;
  service->Restart();
  service->ClearLog();
  auto w = readHistoryWindow(ctx, client, false, false, 10'000, 500, 0, req, {"i2000"}, cps);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->offset, 0);
  EXPECT_EQ(firstID(*w), "i12000");
  EXPECT_EQ(service->Searches(), 1u + kRecoverySearchPages) << "one refused cursor, then a bounded read from the top";
  // Near the top the same read finds the anchors again.
  service->ClearLog();
  w = readHistoryWindow(ctx, client, false, false, 100, 50, 0, req, {"i11900"}, rememberHistoryCheckpoint({}, 100, cps[2].cursor));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->offset, 100);
  EXPECT_EQ(firstID(*w), "i11900");
}

TEST_F(Reader, AReloadFailsWhenTheRevisionMovesBetweenItsPages) {
  historySearchRequest req;
  // The history changes right after the reload's second page.
  auto editing = std::make_shared<testing::FakeService>();
  editing->Add(300);
  api::Client c2("/nonexistent.sock");
  bool edited = false;
  struct Hooked : api::Transport {
    std::shared_ptr<testing::FakeService> s;
    bool* edited;
    Result<std::unique_ptr<api::Response>> RoundTrip(const runtime::Context& ctx, const api::Request& req) override {
      auto r = s->RoundTrip(ctx, req);
      if (!*edited && s->Searches() == 2) {
        *edited = true;
        s->Add(1);
      }
      return r;
    }
  };
  auto hooked = std::make_shared<Hooked>();
  hooked->s = editing;
  hooked->edited = &edited;
  c2.WrapTransport([hooked](std::shared_ptr<api::Transport>) { return hooked; });
  auto w = readHistoryWindow(ctx, c2, false, false, 100, 50, 0, req, {"i195"}, {});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kChangedDuringReconciliation));
}

// --- the loader and the scroll trigger, in a window ---

TEST(HistoryLoad, AFirstLoadShowsTheTopSelectsTheFirstAndKnowsItsService) {
  Window w;
  w.service->Add(120);
  w.Settle();
  EXPECT_TRUE(w.live.history.loaded);
  EXPECT_TRUE(w.live.history.connected);
  EXPECT_EQ(w.view.entries.size(), 50u);
  EXPECT_EQ(w.view.entries.front().id, "i120");
  EXPECT_EQ(w.view.entries.front().title, "clip 120");
  EXPECT_EQ(w.view.selected, "i120");
  EXPECT_EQ(w.live.history.lastResultKind, "cold");
  EXPECT_EQ(w.live.history.serviceID, "inst-1");
  EXPECT_FALSE(w.live.history.cursor.empty());
  EXPECT_TRUE(w.view.list.pendingScrollTop);
  EXPECT_EQ(w.live.config.Config.Desktop.Language, "en") << "the snapshot came with the window";
  EXPECT_EQ(w.view.currentLanguage(), "en");
  EXPECT_EQ(w.live.history.items.size(), 50u);
}

TEST(HistoryLoad, IdleRevalidatesEveryThirtySecondsWithTwoSmallReads) {
  Window w;
  w.service->Add(20);
  w.Settle();
  const uint64_t applied = w.live.history.appliedSerial;
  w.service->ClearLog();
  w.clock.Advance(29s);
  w.Settle();
  EXPECT_TRUE(w.service->Log().empty()) << "nothing is due before 30 s";
  EXPECT_EQ(w.live.core->wake->due(), std::optional(w.live.history.nextRefresh)) << "one timer for the revalidation";
  w.clock.Advance(1s);
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/status"), 1u);
  EXPECT_EQ(w.service->Count("GET /v1/history?limit=1"), 1u);
  EXPECT_EQ(w.service->Count("GET /v1/history/i20"), 1u) << "the selected item is re-read";
  EXPECT_EQ(w.service->Searches(), 0u);
  EXPECT_EQ(w.live.history.appliedSerial, applied);
}

// Left alone, the window is woken once per revalidation: its timer. A
// revalidation that reads what the window already shows posts nothing.
// (The first one shows its snapshot again: the first was projected before
// the configured language was known.) A window read while some search
// indexes were unavailable shows that notice, and keeps it: the same window
// revalidated is still the one read without them; the first revalidation
// after such a read took the notice away, a result and a wake-up of its own.
TEST(HistoryLoad, AnIdleWindowIsWokenOnlyByItsRevalidations) {
  const std::string notice = "部分内容的搜索索引不可用。元数据仍可浏览。";
  for (const bool incomplete : {false, true}) {
    SCOPED_TRACE(incomplete ? "index incomplete" : "index complete");
    Window w;
    w.service->Add(20);
    w.service->SetIndexIncomplete(incomplete);
    w.Settle();
    w.clock.Advance(30s);
    w.Settle();
    // A new clip: the next revalidation reads the window again, as a new
    // query's load would, and the window is left alone after it.
    w.service->Add(1);
    w.clock.Advance(30s);
    w.Settle();
    ASSERT_EQ(w.view.entries.front().id, "i21");
    const std::string shown = incomplete ? notice : "";
    ASSERT_EQ(w.live.history.readError, shown);
    w.service->ClearLog();
    const int before = w.redraw->count();
    for (int second = 1; second <= 65; ++second) {
      w.clock.Advance(1s);
      w.Settle();
      if (second == 29) {
        EXPECT_EQ(w.redraw->count(), before) << "nothing before the first revalidation";
      }
      EXPECT_EQ(w.live.history.readError, shown) << second << " s";
    }
    EXPECT_EQ(w.service->Count("GET /v1/history?limit=1"), 2u) << "two revalidations in 65 s";
    EXPECT_EQ(w.service->Searches(), 0u) << "the same window, not read again";
    EXPECT_EQ(w.redraw->count() - before, 2);
    EXPECT_FALSE(w.live.history.loading);
    EXPECT_EQ(w.live.core->wake->due(), std::optional(w.live.history.nextRefresh))
        << "the next revalidation stays timed";
  }
}

// The notice belongs to the window read: a window read again with every
// index there drops it, a failed read shows the failure, and the read after
// the failure that keeps the window brings its notice back.
TEST(HistoryLoad, TheIndexNoticeFollowsTheWindowShown) {
  const std::string notice = "部分内容的搜索索引不可用。元数据仍可浏览。";
  Window w;
  w.service->Add(20);
  w.service->SetIndexIncomplete(true);
  w.Settle();
  ASSERT_EQ(w.live.history.readError, notice);
  w.service->Refuse("GET /v1/status", 503, "unavailable");
  w.clock.Advance(30s);
  w.Settle();
  EXPECT_EQ(w.live.history.readError, "无法完成搜索。请稍后重试。");
  w.service->ClearRefusals();
  w.clock.Advance(2s);
  w.Settle();
  EXPECT_EQ(w.live.history.readError, notice) << "the same window, read without those indexes";
  w.service->SetIndexIncomplete(false);
  w.service->Add(1);  // a new clip: the window is read again
  w.clock.Advance(30s);
  w.Settle();
  ASSERT_EQ(w.view.entries.front().id, "i21");
  EXPECT_EQ(w.live.history.readError, "");
}

// A revalidation that reads anything the window would show differently is
// shown at once: its result wakes the window beside its timer. A peer's
// "last seen" text counts as well: the same status reads differently once
// a minute has passed.
TEST(HistoryLoad, ARevalidationThatReadsAChangeShowsItAtOnce) {
  auto peerSeen = [](const Window& w) {
    for (const auto& d : w.view.devices) {
      if (d.id == "d1") return d.lastSeen;
    }
    return std::string("(no row)");
  };
  auto status = [](const std::string& name, int64_t lastSeen) {
    return nlohmann::json{{"id", "inst-1"},
                {"name", name},
                {"peers", nlohmann::json::array({{{"id", "d1"}, {"name", "a"}, {"last_seen", lastSeen}}})},
                {"pending", nlohmann::json::array()}};
  };
  struct Case {
    const char* name;
    int64_t seenAfter;  // the peer's last seen, seconds after the start; never seen when 0
    std::function<void(Window&)> change;
    std::function<bool(const Window&, const std::string& seenAtStart)> shown;
  };
  const std::vector<Case> cases{
      {"a new tag", 0, [](Window& w) { w.service->SetTags({"work", "urgent"}); },
       [](const Window& w, const std::string&) {
         return std::ranges::any_of(w.view.tags, [](const historyTag& t) { return t.id == "urgent"; });
       }},
      {"a renamed device", 0, [&](Window& w) { w.service->Answer("/v1/status", status("renamed", 0)); },
       [](const Window& w, const std::string&) {
         return !w.view.devices.empty() && w.view.devices.front().name == "renamed";
       }},
      {"a peer seen a minute ago", 20, [](Window&) {},
       [&](const Window& w, const std::string& seenAtStart) {
         return !peerSeen(w).empty() && peerSeen(w) != seenAtStart;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    w.service->Add(20);
    const int64_t now = runtime::ToUnixMs(w.clock.Now()) / 1000;
    w.service->Answer("/v1/status", status("fake", c.seenAfter == 0 ? 0 : now + c.seenAfter));
    w.Settle();
    w.clock.Advance(30s);  // the first revalidation, in the configured language
    w.Settle();
    w.service->ClearLog();
    const std::string seenAtStart = peerSeen(w);
    ASSERT_NE(seenAtStart, "(no row)");
    ASSERT_FALSE(c.shown(w, seenAtStart));
    // The next revalidation reads the same (the peer seen 40 s ago still
    // reads as 30 s before): no result.
    const int before = w.redraw->count();
    w.clock.Advance(30s);
    w.Settle();
    ASSERT_EQ(w.service->Count("GET /v1/history?limit=1"), 1u);
    ASSERT_EQ(w.redraw->count() - before, 1);
    ASSERT_EQ(peerSeen(w), seenAtStart);
    c.change(w);
    w.clock.Advance(30s);
    w.Settle();
    EXPECT_EQ(w.service->Count("GET /v1/history?limit=1"), 2u);
    EXPECT_TRUE(c.shown(w, seenAtStart)) << peerSeen(w);
    EXPECT_GE(w.redraw->count() - before, 3) << "the timer and the result (and what the change starts)";
  }
}

// Twenty items settled past the first revalidation (whose snapshot shows
// again: the first was projected before the configured language was known),
// the next one started with the snapshot's last read held.
void startARevalidationThatIsHeld(Window& w) {
  w.service->Add(20);
  w.Settle();
  w.clock.Advance(30s);
  w.Settle();
  w.service->ClearLog();
  w.service->Hold("GET /v1/candidates");
  w.clock.Advance(30s);
  pollMirror(w.live, w.view);
  ASSERT_NE(w.live.history.quietOffer, 0u) << "the revalidation offered to end quietly";
  ASSERT_TRUE(WaitUntil([&] { return w.service->Waiting() == 1; }, 10s));
}

// A frame while a quiet revalidation still reads (the window may have
// moved on) withdraws its offer: the load posts its result as any other,
// which is applied against the window as it is now, and the load ends, so
// the next revalidation comes, quiet again.
TEST(HistoryLoad, AFrameWhileARevalidationReadsGetsItsResult) {
  Window w;
  startARevalidationThatIsHeld(w);
  w.view.selectEntry("i15");
  pollMirror(w.live, w.view);
  w.service->Open();
  w.Settle();
  EXPECT_FALSE(w.live.history.loading);
  EXPECT_EQ(w.live.snapshot.shown().before.selected, "i15") << "applied against the window as it is";
  const int before = w.redraw->count();
  w.clock.Advance(30s);
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/history?limit=1"), 2u);
  EXPECT_EQ(w.redraw->count() - before, 1) << "the next one is quiet again";
}

// A change that starts while a quiet revalidation reads (a plug-in's
// settings saved) may land after what it compared was read: the frame that
// ends it quietly reads again at once, as its result would have asked.
TEST(HistoryLoad, AChangeBegunWhileARevalidationReadsIsReadAgainAtOnce) {
  Window w;
  startARevalidationThatIsHeld(w);
  startBusy(w.live, {}, true);
  w.service->Open();
  ASSERT_TRUE(WaitUntil([&] { return w.live.runningTasks() == 0; }, 10s));
  ASSERT_EQ(w.live.core->results.size(), 0u) << "it read what was shown and posted nothing";
  stopBusy(w.live);
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/history?limit=1"), 2u) << "read again, not 30 s later";
  EXPECT_EQ(w.live.snapshot.shown().epoch, w.live.snapshot.epoch());
}

// A new query reads its window whatever the history's revision is: it
// asks for no revision first (a round trip before every search), while a
// revalidation of the same query still does (above).
TEST(HistoryLoad, ANewQueryAsksForNoRevisionBeforeItsSearch) {
  Window w;
  w.service->Add(30);
  w.Settle();
  w.service->ClearLog();
  w.view.query = "clip 2";
  w.Settle();
  EXPECT_EQ(w.live.history.displayedQuery, historySearchQuery(w.view, w.clock.Now()));
  EXPECT_EQ(w.live.history.lastResultKind, "refine");
  ASSERT_FALSE(w.view.entries.empty());
  for (const auto& e : w.view.entries) EXPECT_NE(e.title.find('2'), std::string::npos) << e.id;
  EXPECT_EQ(w.service->Count("GET /v1/history?limit=1"), 0u) << ::testing::PrintToString(w.service->Log());
  EXPECT_GE(w.service->Searches(), 1u);
}

TEST(HistoryLoad, ANewClipIsReadWithTheNextChangeSignal) {
  Window w;
  w.service->Add(20);
  w.Settle();
  ASSERT_TRUE(WaitUntil([&] { return w.service->OpenStreams() == 1; }, 10s));
  w.service->Add(1);
  w.service->Push({"history"});
  ASSERT_TRUE(w.FramesUntil([&] { return !w.view.entries.empty() && w.view.entries.front().id == "i21"; }));
  EXPECT_EQ(w.view.entries.size(), 21u);
  const auto ids = w.ids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 21u) << "nothing twice";
}

TEST(HistoryLoad, PagingDownKeepsFiveHundredAndAReloadDeepDownCostsTheWindowOnly) {
  Window w;
  w.service->Add(12'000);
  w.Settle();
  // Scroll to the bottom of the window frame after frame until 10,000 deep.
  while (w.live.history.windowOffset + static_cast<int64_t>(w.view.entries.size()) < 10'500) {
    int n = static_cast<int>(w.view.entries.size());
    w.live.history.browse(w.live, historyRowsOf(w.view), n - 20, n - 1, n);
    ASSERT_TRUE(w.live.history.loading);
    w.Settle();
    ASSERT_EQ(w.live.history.readError, "");
  }
  EXPECT_EQ(w.view.entries.size(), kHistoryWindowMax);
  EXPECT_EQ(w.live.history.windowOffset, 10'000);
  EXPECT_EQ(w.view.entries.front().id, "i2000");
  const auto before = w.ids();
  w.view.selectEntry(w.view.entries[10].id);
  // A new clip: the window is re-read in place.
  w.service->ClearLog();
  w.service->Add(1);
  w.live.history.nextRefresh = {};
  w.Settle();
  EXPECT_EQ(w.ids(), before) << "the same rows, nothing missing or twice";
  EXPECT_LE(w.service->Searches(), 11u) << "from the nearest checkpoint, not 200 pages from the top";
  EXPECT_GE(w.service->Searches(), 10u);
  EXPECT_EQ(w.live.history.readError, "");

  // The service restarts: its cursors are refused; a bounded read from the
  // top finds nothing of the window, so the top shows and the selection stays.
  const std::string selected = w.view.selected;
  w.service->ClearLog();
  w.service->Restart();
  ASSERT_TRUE(WaitUntil([&] { return w.live.core->recovery.Full(); }, 10s));
  w.Settle();
  EXPECT_EQ(w.live.history.windowOffset, 0);
  EXPECT_EQ(w.view.entries.front().id, "i12001");
  EXPECT_EQ(w.view.selected, selected);
  ASSERT_TRUE(w.live.history.retained.has_value());
  EXPECT_EQ(w.live.history.retained->id, selected);
  EXPECT_LE(w.service->Searches(), 1u + kRecoverySearchPages);
  EXPECT_EQ(w.live.history.serviceID, "inst-2");
  const auto ids = w.ids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(HistoryLoad, TheScrollTriggerMovesTheWindowOnlyNearItsEdges) {
  Window w;
  w.service->Add(110);
  w.Settle();
  ASSERT_EQ(w.view.entries.size(), 50u);
  struct Case {
    int first, last, count;
    bool loads;
  } cases[] = {
      {-1, -1, 0, false},   // an empty list never moves
      {10, 39, 50, false},  // far from the end
      {10, 40, 50, true},   // 40 + 10 >= 50
      {10, 39, 49, true},
  };
  for (const auto& c : cases) {
    w.live.history.browse(w.live, historyRowsOf(w.view), c.first, c.last, c.count);
    EXPECT_EQ(w.live.history.loading, c.loads) << c.first << ".." << c.last << " of " << c.count;
    w.live.invalidateSearch();
    w.Settle();
    // Back to the first page for the next case.
    w.view.entries.resize(std::min<size_t>(w.view.entries.size(), 50));
  }
  // Near the top of a window that starts below 0, the page above loads.
  w.live.history.windowOffset = 50;
  w.live.history.browse(w.live, historyRowsOf(w.view), 0, 20, 50);
  EXPECT_TRUE(w.live.history.loading);
  w.Settle();
  EXPECT_EQ(w.live.history.windowOffset, 0);
  EXPECT_EQ(w.view.entries.front().id, "i110");
  // Not while the window is at the top, not before pageRetry.
  w.live.history.browse(w.live, historyRowsOf(w.view), 0, 20, 50);
  EXPECT_FALSE(w.live.history.loading);
  w.live.history.pageRetry = w.clock.Now() + 1s;
  w.live.history.browse(w.live, historyRowsOf(w.view), 30, 49, 50);
  EXPECT_FALSE(w.live.history.loading);
}

TEST(HistoryLoad, AnAppendWithoutACursorOrForAnotherSearchDoesNothing) {
  Window w;
  w.service->Add(30);
  w.Settle();
  ASSERT_TRUE(w.live.history.cursor.empty());
  w.service->ClearLog();
  w.live.history.load(w.live, historyRowsOf(w.view), true);
  EXPECT_FALSE(w.live.history.loading);
  EXPECT_FALSE(w.live.core->searchSlots.Full()) << "the permit came back";
  w.service->Add(100);
  w.live.history.nextRefresh = {};
  w.Settle();
  ASSERT_FALSE(w.live.history.cursor.empty());
  w.view.query = "other";
  w.live.history.load(w.live, historyRowsOf(w.view), true);
  EXPECT_FALSE(w.live.history.loading);
}

TEST(HistoryLoad, AFailedAppendMarksTheWindowForAFullReadAndWaitsTwoSeconds) {
  Window w;
  w.service->Add(100);
  w.Settle();
  const auto before = w.ids();
  w.service->Add(1);  // no event: the next page sees another revision
  w.live.history.browse(w.live, historyRowsOf(w.view), 30, 49, 50);
  w.Settle();
  EXPECT_EQ(w.ids(), before);
  EXPECT_EQ(w.live.history.readError, "无法完成搜索。请稍后重试。");
  EXPECT_TRUE(w.live.history.historyInvalid);
  EXPECT_EQ(w.live.history.pageRetry, w.clock.Now() + 2s);
  w.service->ClearLog();
  w.live.core->changed.Post();  // a change signal does not hurry the retry
  w.Settle();
  EXPECT_TRUE(w.service->Log().empty());
  w.clock.Advance(2s);
  w.Settle();
  EXPECT_EQ(w.live.history.readError, "");
  EXPECT_EQ(w.view.entries.front().id, "i101");
}

TEST(HistoryLoad, AnInvalidSearchSaysSoAndARefusedStatusLeavesTheServiceUnreachable) {
  Window w;
  w.service->Add(5);
  w.service->Refuse("POST /v1/history/search", 400, "invalid_argument");
  w.Settle();
  EXPECT_EQ(w.live.history.readError, "搜索条件无效或超过限制。");
  EXPECT_FALSE(w.live.history.loaded);
  w.service->ClearRefusals();
  w.service->Refuse("GET /v1/status", 503, "unavailable");
  w.clock.Advance(2s);
  w.Settle();
  EXPECT_EQ(w.live.history.readError, "无法完成搜索。请稍后重试。");
  EXPECT_FALSE(w.live.history.connected);
}

TEST(HistoryLoad, TheSelectedItemDeletedElsewhereIsDroppedWithoutAnError) {
  Window w;
  w.service->Add(120);
  w.Settle();
  // Page down so that the selection can leave the window.
  w.view.selectEntry("i120");
  w.live.history.browse(w.live, historyRowsOf(w.view), 30, 49, 50);
  w.Settle();
  ASSERT_EQ(w.view.entries.size(), 100u);
  w.service->Remove("i120");
  w.live.history.nextRefresh = {};
  w.Settle();
  EXPECT_EQ(w.live.history.readError, "");
  EXPECT_FALSE(w.live.history.retained.has_value());
  EXPECT_FALSE(w.live.history.items.contains("i120"));
  // One read of the record (the detail reader reads its content apart).
  EXPECT_EQ(w.service->CountExact("GET /v1/history/i120"), 1u);
}

TEST(HistoryLoad, AFavouriteThatLostItsTagIsNoLongerRetained) {
  Window w;
  w.service->Add(3, {"favorite"});
  w.view.nav = "pinned";
  w.Settle();
  ASSERT_EQ(w.view.entries.size(), 3u);
  w.view.selectEntry("i2");
  w.service->Edit("i2", [](testing::FakeItem& i) { i.tags.clear(); });
  w.live.history.nextRefresh = {};
  w.Settle();
  EXPECT_FALSE(w.live.history.retained.has_value());
  EXPECT_EQ(w.ids(), (std::vector<std::string>{"i3", "i1"}));
}

TEST(HistoryLoad, AQueryChangeDiscardsTheLoadInFlightAndTheNextWaitsForItsPermit) {
  Window w;
  w.service->Add(30);
  w.Settle();
  EXPECT_EQ(w.live.history.lastResultKind, "cold");
  // The old load's request outlives its cancel, so its task keeps the
  // permit until the test lets it go.
  w.service->HoldThroughCancel("GET /v1/status");
  w.live.history.nextRefresh = {};
  pollMirror(w.live, w.view);
  ASSERT_TRUE(w.live.history.loading);
  ASSERT_TRUE(WaitUntil([&] { return w.service->Waiting() == 1; }, 10s));
  const uint64_t generation = w.live.history.loadGeneration;
  w.view.query = "clip 2";
  pollMirror(w.live, w.view);
  EXPECT_GT(w.live.history.loadGeneration, generation) << "the old load was dropped";
  EXPECT_TRUE(w.live.history.foregroundLoading);
  // Its task still holds the permit: the new load waits for it to end.
  EXPECT_TRUE(w.live.core->searchSlots.Full());
  pollMirror(w.live, w.view);
  EXPECT_FALSE(w.live.history.loading) << "a frame after it took no permit back for a load";
  EXPECT_EQ(w.service->Count("GET /v1/status"), 2u) << "one held, none new";
  w.service->Open();
  w.Settle();
  EXPECT_EQ(w.live.history.displayedQuery, historySearchQuery(w.view, w.clock.Now()));
  EXPECT_EQ(w.live.history.lastResultKind, "refine");
  ASSERT_FALSE(w.view.entries.empty());
  for (const auto& e : w.view.entries) EXPECT_NE(e.title.find('2'), std::string::npos) << e.id;
  EXPECT_FALSE(w.live.history.foregroundLoading);
  // Another navigation scope.
  w.view.nav = "pinned";
  w.Settle();
  EXPECT_EQ(w.live.history.lastResultKind, "scope");
  EXPECT_TRUE(w.view.entries.empty());
  EXPECT_EQ(w.view.selected, "");
}

TEST(HistoryLoad, ASupersededSnapshotReadGivesItsPermitBackAtOnce) {
  Window w;
  w.service->Add(30);
  w.Settle();
  // The snapshot read after a page outlives its cancel: its task keeps
  // running after the next key supersedes it (and the window's end waits
  // for it: whatever fails, the holds end before that).
  struct OpenAtEnd {
    testing::FakeService& service;
    ~OpenAtEnd() { service.Open(); }
  } openAtEnd{*w.service};
  w.service->HoldThroughCancel("GET /v1/config");
  w.view.query = "clip 1";
  pollMirror(w.live, w.view);
  ASSERT_TRUE(WaitUntil([&] { return w.service->Waiting() == 1; }, 10s));
  pollMirror(w.live, w.view);
  ASSERT_EQ(w.live.history.displayedQuery, historySearchQuery(w.view, w.clock.Now()))
      << "the page came before its snapshot";
  ASSERT_FALSE(w.live.history.loading);
  ASSERT_TRUE(w.live.core->searchSlots.Full()) << "the snapshot's task holds the permit";
  // The next load is held at its first read, so that both tasks run.
  w.service->HoldThroughCancel("GET /v1/status");
  const size_t statusReads = w.service->Count("GET /v1/status");
  w.view.query = "clip 2";
  pollMirror(w.live, w.view);
  EXPECT_TRUE(w.live.history.loading) << "the next key's load started in the frame that superseded the old one";
  EXPECT_EQ(w.live.history.query, historySearchQuery(w.view, w.clock.Now()));
  ASSERT_TRUE(WaitUntil([&] { return w.service->Count("GET /v1/status") == statusReads + 1; }, 10s));
  // The old task ends while the new one is held: the permit it gave back
  // once is not given back again, so the new load keeps it and no third
  // load runs beside it.
  w.service->Open("GET /v1/config");
  // Left running: the new load and the status read beside its search.
  ASSERT_TRUE(WaitUntil([&] { return w.live.runningTasks() == 2; }, 10s));
  EXPECT_TRUE(w.live.core->searchSlots.Full()) << "the running load still holds the permit";
  w.view.query = "clip 3";
  pollMirror(w.live, w.view);
  pollMirror(w.live, w.view);
  EXPECT_FALSE(w.live.history.loading) << "the next frame took no permit back for a load";
  EXPECT_EQ(w.service->Count("GET /v1/status"), statusReads + 1) << "no load started beside the held one";
  w.service->Open();
  w.Settle();
  EXPECT_EQ(w.live.history.displayedQuery, historySearchQuery(w.view, w.clock.Now()));
  ASSERT_FALSE(w.view.entries.empty());
  for (const auto& e : w.view.entries) EXPECT_NE(e.title.find('3'), std::string::npos) << e.id;
}

TEST(HistoryLoad, ANewQueryReadsTheStatusBesideItsSearch) {
  Window w;
  w.service->Add(30);
  w.Settle();
  // With the status read held, the search is asked all the same.
  w.service->Hold("GET /v1/status");
  const size_t searches = w.service->Searches();
  w.view.query = "clip 2";
  pollMirror(w.live, w.view);
  ASSERT_TRUE(
      WaitUntil([&] { return w.service->Waiting() == 1 && w.service->Searches() == searches + 1; }, 10s))
      << "the search was asked while the status read was held";
  w.service->Open();
  w.Settle();
  EXPECT_EQ(w.live.history.displayedQuery, historySearchQuery(w.view, w.clock.Now()));
  ASSERT_FALSE(w.view.entries.empty());
  for (const auto& e : w.view.entries) EXPECT_NE(e.title.find('2'), std::string::npos) << e.id;
  // A failed status read fails the load even though its search answered.
  const std::optional<HistorySearchQuery> shownQuery = w.live.history.displayedQuery;
  w.service->Refuse("GET /v1/status", 503, "unavailable");
  w.view.query = "clip 3";
  w.Settle();
  EXPECT_EQ(w.live.history.displayedQuery, shownQuery) << "nothing of the failed load is shown";
  EXPECT_FALSE(w.live.history.readError.empty());
  for (const auto& e : w.view.entries) EXPECT_NE(e.title.find('2'), std::string::npos) << e.id;
}

TEST(HistoryLoad, APendingSelectionIsSelectedWhenItsEntryArrives) {
  Window w;
  w.service->Add(10);
  w.live.history.pendingSelectID = "i4";
  w.Settle();
  EXPECT_EQ(w.view.selected, "i4");
  EXPECT_TRUE(w.view.detailOpen);
  EXPECT_EQ(w.view.list.pendingScrollID, "i4");
  EXPECT_FALSE(w.view.list.pendingScrollTop);
  EXPECT_EQ(w.live.history.pendingSelectID, "");
}

TEST(HistoryLoad, AnExpiredItemForcesTheWindowRead) {
  Window w;
  w.service->Add(5);
  w.Settle();
  w.live.history.items["i3"].expires_at_ms = runtime::ToUnixMs(w.clock.Now());
  w.service->ClearLog();
  w.live.history.nextRefresh = {};
  w.Settle();
  EXPECT_EQ(w.service->Searches(), 1u);
}

TEST(HistoryLoad, TheQuickPanelsFirstLoadShowsRowsBeforeTheSnapshot) {
  Window w;
  w.service->Add(10);
  HistorySearchQuery q;
  q.tag_match = "all";
  w.view.queryOverride = q;
  w.service->Hold("GET /v1/status");
  pollMirror(w.live, w.view);
  ASSERT_TRUE(w.FramesUntil([&] { return w.view.entries.size() == 10; })) << "rows while the status is held";
  EXPECT_EQ(w.live.history.serviceID, "");
  w.service->Open();
  w.Settle();
  EXPECT_EQ(w.live.history.serviceID, "inst-1");
}

}  // namespace
}  // namespace kivo::desktopui

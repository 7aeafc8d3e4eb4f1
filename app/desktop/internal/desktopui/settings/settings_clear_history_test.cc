#include "app/desktop/internal/desktopui/settings/settings_clear_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "internal/localapi/errors.h"
#include "internal/localapi/testserver/test_server.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A history of the service over a real socket: pages by position, deletes
// at a revision (409 "conflict" for a stale one, 404 for a missing item).
struct History {
  struct Item {
    uint64_t revision = 1;
    int64_t createdMs = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Item> items;  // ordered by id: the listing order
  int inFlight = 0, maxInFlight = 0;      // deletions
  int requests = 0, maxRequests = 0;      // every request, listings too
  int listingsBesideDeletions = 0;        // pages asked while deletions were out
  int waitFor = 0;  // the first deletes wait (bounded) until this many are in flight
  int started = 0;
  bool reached = false;  // waitFor were in flight at once
  std::map<std::string, int> bumpOnce;  // ids whose revision moves once before their delete
  std::string failId;                    // a delete of it fails with 500
  bool repeatCursor = false;             // a page asked with a cursor names that cursor as its next
  std::function<void()> onDelete;        // called (unlocked) as each delete arrives
  std::chrono::milliseconds delay{0};    // each delete takes this long once in flight
  // The first delete after a page that has a next one is held (bounded)
  // until the next page is asked: a run that asks it while deletions are
  // still out is then seen doing so, however the threads are scheduled.
  bool holdForNextPage = false;
  bool holdNext = false;  // the next delete is held
  int listings = 0;
  std::string hangOn;  // requests whose "METHOD target" starts with it are never answered until Release
  int hung = 0;        // such requests held now
  bool released = false;

  void Release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
  int Hung() {
    std::lock_guard l(mu);
    return hung;
  }

  // Items still stored: a deletion the run gave up on may still be answered.
  size_t Left() {
    std::lock_guard l(mu);
    return items.size();
  }

  static std::string param(const std::string& target, const std::string& name) {
    auto p = target.find(name + "=");
    if (p == std::string::npos) return "";
    auto e = target.find('&', p);
    return target.substr(p + name.size() + 1, e == std::string::npos ? std::string::npos : e - p - name.size() - 1);
  }

  api::testing::Reply handle(const api::testing::RecordedRequest& r) {
    std::unique_lock l(mu);
    maxRequests = std::max(maxRequests, ++requests);
    struct Done {
      History* h;
      ~Done() { --h->requests; }
    } done{this};
    const std::string& t = r.target;
    if (!hangOn.empty() && (r.method + " " + t).rfind(hangOn, 0) == 0) {
      ++hung;
      cv.wait(l, [&] { return released; });
      --hung;
      return api::testing::JsonReply(503, R"({"error":"late","reason":"unavailable"})");
    }
    if (r.method == "GET" && t.rfind("/v1/history?", 0) == 0) {
      if (inFlight > 0) ++listingsBesideDeletions;
      ++listings;
      cv.notify_all();
      int limit = std::stoi(param(t, "limit"));
      std::string cursor = param(t, "cursor");
      int64_t before = param(t, "before").empty() ? 0 : std::stoll(param(t, "before"));
      json page{{"items", json::array()}, {"revision", 1}};
      std::string last;
      for (const auto& [id, it] : items) {
        if (!cursor.empty() && id <= cursor) continue;
        if (before != 0 && it.createdMs >= before) continue;
        if (static_cast<int>(page["items"].size()) == limit) {
          page["next_cursor"] = last;
          holdNext = holdForNextPage;
          break;
        }
        page["items"].push_back({{"id", id}, {"revision", it.revision}, {"kind", "text"}, {"created_at_ms", it.createdMs}});
        last = id;
      }
      if (repeatCursor && !cursor.empty() && page.contains("next_cursor")) page["next_cursor"] = cursor;
      return api::testing::JsonReply(200, page.dump());
    }
    std::string id = t.substr(std::strlen("/v1/history/"));
    id = id.substr(0, id.find('?'));
    auto it = items.find(id);
    if (r.method == "GET") {
      if (it == items.end()) return api::testing::JsonReply(404, R"({"error":"gone","reason":"not_found"})");
      return api::testing::JsonReply(200, json{{"id", id}, {"revision", it->second.revision}, {"kind", "text"}}.dump());
    }
    if (onDelete) {
      l.unlock();
      onDelete();
      l.lock();
      it = items.find(id);
    }
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    cv.notify_all();
    if (inFlight >= waitFor) reached = true;
    if (++started <= waitFor) cv.wait_for(l, 10s, [&] { return reached; });
    if (holdNext) {
      holdNext = false;
      const int asked = listings;
      cv.wait_for(l, 10s, [&] { return listings > asked; });
      it = items.find(id);
    }
    if (delay > 0ms) {
      l.unlock();
      std::this_thread::sleep_for(delay);
      l.lock();
      it = items.find(id);
    }
    struct Leave {
      History* h;
      ~Leave() { --h->inFlight; }
    } leave{this};
    if (id == failId) return api::testing::JsonReply(500, R"({"error":"disk","reason":"internal"})");
    if (it == items.end()) return api::testing::JsonReply(404, R"({"error":"gone","reason":"not_found"})");
    if (auto b = bumpOnce.find(id); b != bumpOnce.end() && b->second-- > 0) ++it->second.revision;
    if (std::to_string(it->second.revision) != param(t, "revision")) {
      return api::testing::JsonReply(409, R"({"error":"changed","reason":"conflict"})");
    }
    items.erase(it);
    return api::testing::JsonReply(200, "{}");
  }
};

struct ClearRun {
  History h;
  api::testing::TestServer server{[this](const api::testing::RecordedRequest& r) { return h.handle(r); }};
  api::Client client{server.path()};
  void Fill(int n, int64_t createdMs = 1000) {
    for (int i = 0; i < n; ++i) h.items[fmt::format("i{:05d}", i)] = {1, createdMs};
  }
  clearHistoryOutcome Clear(int64_t before, std::vector<std::pair<int64_t, int64_t>>* progress = nullptr,
                            const runtime::Context& ctx = runtime::Context::Background()) {
    return clearHistoryRun(ctx, client, before, [&](int64_t d, int64_t l) {
      if (progress) progress->push_back({d, l});
    });
  }
};

// Page by page with eight requests out at any time, the next page asked
// while the last deletions of the one before are still out (no pause at a
// page's end), and its progress told once a page has all its answers.
TEST(SettingsClearHistory, DeletesPageByPageWithEightInFlight) {
  ClearRun r;
  r.Fill(450);
  r.h.items["late"] = {1, 5000};  // arrived after the run started: stays
  r.h.waitFor = kClearInFlight;   // proves the deletions overlap
  // A deletion of each page but the last is still out when the next page
  // is asked (a run that paused at a page's end would ask it only after
  // the hold's ten seconds, with nothing out).
  r.h.holdForNextPage = true;
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto out = r.Clear(2000, &progress);
  ASSERT_TRUE(out.error) << out.error.error().Text();
  EXPECT_EQ(out.deleted, 450);
  EXPECT_EQ(out.total, 450);
  EXPECT_EQ(r.h.items.size(), 1u);
  EXPECT_TRUE(r.h.items.count("late"));
  EXPECT_EQ(r.h.maxInFlight, kClearInFlight);
  EXPECT_EQ(r.h.maxRequests, kClearInFlight);  // a listing takes one of the eight
  EXPECT_EQ(r.h.listingsBesideDeletions, 2);   // pages 2 and 3
  ASSERT_EQ(progress.size(), 3u);              // one a page
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_LE(progress[i].first, progress[i].second) << i;
    EXPECT_GE(progress[i].first, 200) << i;  // told once a whole page is answered
    if (i > 0) {
      EXPECT_LE(progress[i - 1], progress[i]) << i;
    }
  }
  EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{450, 450}));
}

TEST(SettingsClearHistory, ConflictsAreRereadAndGoneItemsCount) {
  ClearRun r;
  r.Fill(5);
  r.h.bumpOnce["i00001"] = 1;  // edited elsewhere: deleted at its new revision
  auto out = r.Clear(2000);
  ASSERT_TRUE(out.error) << out.error.error().Text();
  EXPECT_EQ(out.deleted, 5);
  EXPECT_TRUE(r.h.items.empty());

  // Edited twice: the second conflict stops the run.
  ClearRun twice;
  twice.Fill(5);
  twice.h.bumpOnce["i00002"] = 2;
  auto stopped = twice.Clear(2000);
  ASSERT_FALSE(stopped.error);
  EXPECT_EQ(api::ReasonOf(stopped.error), "conflict");
  EXPECT_EQ(stopped.total, 5);
  EXPECT_LE(stopped.deleted, 4);
  EXPECT_TRUE(twice.h.items.count("i00002"));
}

TEST(SettingsClearHistory, AFailureStopsTheRunWithItsCounts) {
  ClearRun r;
  r.Fill(3);
  r.h.failId = "i00000";
  auto out = r.Clear(2000);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.total, 3);
  EXPECT_LE(out.deleted, 2);
  EXPECT_TRUE(r.h.items.count("i00000"));

  ClearRun empty;
  auto none = empty.Clear(2000);
  EXPECT_TRUE(none.error);
  EXPECT_EQ(none.total, 0);
}

// A run ends rather than going on for ever: at a listing whose cursor does
// not move, and with its context, whether that ends before the run, or
// while its deletions are in flight.
TEST(SettingsClearHistory, AStuckCursorOrAnEndedContextEndsTheRun) {
  ClearRun stuck;
  stuck.Fill(450);
  stuck.h.repeatCursor = true;
  auto out = stuck.Clear(2000);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.error.error().Text(), "history cursor did not advance");
  EXPECT_EQ(out.total, 400);  // two pages listed, the third never asked
  EXPECT_EQ(out.deleted, 400);
  EXPECT_EQ(stuck.h.items.size(), 50u);

  ClearRun before;
  before.Fill(5);
  auto [ended, endIt] = runtime::Context::WithCancel(runtime::Context::Background());
  endIt();
  auto none = before.Clear(2000, nullptr, ended);
  ASSERT_FALSE(none.error);
  EXPECT_TRUE(none.error.error().Is(runtime::kCanceled));
  EXPECT_EQ(none.total, 0);
  EXPECT_EQ(before.h.items.size(), 5u);

  ClearRun during;
  during.Fill(450);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::atomic<int> deletes{0};
  during.h.onDelete = [&, cancel = cancel] {
    if (deletes.fetch_add(1) == 20) cancel();
  };
  auto cut = during.Clear(2000, nullptr, ctx);
  ASSERT_FALSE(cut.error);
  EXPECT_EQ(cut.total, 200);  // no page after the one in progress
  EXPECT_LT(cut.deleted, 200);
  // What it counts is gone (a deletion in flight may be gone uncounted:
  // its answer never came), and the pages after it were never touched.
  EXPECT_LE(static_cast<int64_t>(during.h.Left()), 450 - cut.deleted);
  EXPECT_GE(during.h.Left(), 250u);
}

// Over a real socket, a service that never answers (the first listing, or
// every deletion) holds the run only until a request's limit, on the run's
// clock: the requests out are cut then, and the run says what it did.
TEST(SettingsClearHistory, AServiceThatNeverAnswersHoldsTheRunOnlyUntilARequestsLimit) {
  struct Case {
    const char* hangOn;
    int hung;  // requests out once the run waits
    int64_t total;
  } cases[] = {
      {"GET /v1/history?", 1, 0},
      {"DELETE /v1/history/", kClearInFlight, kClearPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hangOn);
    ClearRun r;
    r.Fill(450);
    r.h.hangOn = c.hangOn;
    runtime::FakeClock clock;
    const runtime::Context ctx = runtime::Context::BackgroundWithClock(clock);
    clearHistoryOutcome out;
    std::atomic<bool> done{false};
    std::thread run([&, ctx = ctx] {
      out = r.Clear(2000, nullptr, ctx);
      done = true;
    });
    EXPECT_TRUE(base::testing::WaitUntil([&] { return r.h.Hung() == c.hung; }, 10s)) << r.h.Hung();
    clock.Advance(kClearRequestLimit - 1s);
    std::this_thread::sleep_for(50ms);  // room for a run that would end early
    EXPECT_FALSE(done.load());
    clock.Advance(1s);
    EXPECT_TRUE(base::testing::WaitUntil([&] { return done.load(); }, 10s));
    r.h.Release();  // a run still waiting ends now, and the server can stop
    run.join();
    ASSERT_FALSE(out.error);
    EXPECT_TRUE(out.error.error().Is(runtime::kDeadlineExceeded)) << out.error.error().Text();
    EXPECT_EQ(out.total, c.total);
    EXPECT_EQ(out.deleted, 0);
    EXPECT_EQ(r.h.Left(), 450u);
  }
}

// From the storage page: a second call while a run is under way starts no
// other, and the run's end says what it did in its one toast.
TEST(SettingsClearHistory, OnTheWindowOneRunAtATimeAndItsToastSaysWhatItDid) {
  struct Case {
    int items;
    std::string text;  // its source text
  } cases[] = {
      {0, "没有可清空的历史记录。"},
      {1, "已删除 %d 条历史记录。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::MutationWindow w;
    w.fake().Add(c.items);
    clearAllHistory(w.view());
    ASSERT_TRUE(w.view().settingsPages.storage.clearing);
    clearAllHistory(w.view());
    ASSERT_TRUE(w.win.FramesUntil([&] { return !w.view().settingsPages.storage.clearing; }));
    EXPECT_EQ(w.fake().Count("GET /v1/history?before="), 1u);  // one run listed once (not the reload after it)
    EXPECT_EQ(w.fake().Count("DELETE /v1/history/"), static_cast<size_t>(c.items));
    const revorir::toastRecord* t = w.Toast("history-clear");
    ASSERT_NE(t, nullptr);
    // In the window's language, which its configuration (read meanwhile)
    // may have set after the toast was shown.
    EXPECT_THAT(t->title, ::testing::AnyOf(fmt::sprintf(c.text, c.items), fmt::sprintf(w.view().tr(c.text), c.items)));
    EXPECT_EQ(w.view().settingsPages.storage.clearDeleted, c.items);
  }
}

// On the window's own clock: a run whose deletions are no longer answered
// waits a request's limit, then stops them, says what it did in its toast
// and lets the button start another.
TEST(SettingsClearHistory, OnTheWindowARunEndsAtARequestsLimitWithItsCounts) {
  testing::MutationWindow w;
  w.fake().Add(5);
  w.fake().Hold("DELETE /v1/history/");
  clearAllHistory(w.view());
  ASSERT_TRUE(w.view().settingsPages.storage.clearing);
  // Every item listed has its deletion out, one slot each, before the
  // clock moves (each request's limit starts when it is sent).
  ASSERT_TRUE(w.win.FramesUntil([&] { return w.fake().Count("DELETE /v1/history/") == 5; }));
  w.win.clock.Advance(kClearRequestLimit - 1s);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);  // room for a run that would end early
    pollMirror(w.win.live, w.view());
  }
  EXPECT_TRUE(w.view().settingsPages.storage.clearing);
  EXPECT_EQ(w.Toast("history-clear"), nullptr);
  const size_t sent = w.fake().Count("DELETE /v1/history/");
  w.win.clock.Advance(1s);
  ASSERT_TRUE(w.win.FramesUntil([&] { return !w.view().settingsPages.storage.clearing; }));
  const revorir::toastRecord* t = w.Toast("history-clear");
  ASSERT_NE(t, nullptr);
  // In the window's language, which its configuration (read meanwhile)
  // may have set after the toast was shown.
  const std::string text = "清空历史失败。已处理 %d/%d 条，请重试。";
  EXPECT_THAT(t->title, ::testing::AnyOf(fmt::sprintf(text, 0, sent), fmt::sprintf(w.view().tr(text), 0, sent)));
  EXPECT_EQ(w.fake().Count("DELETE /v1/history/"), sent);  // none sent again
}

// A large history takes longer than any fixed time: a run whose service
// keeps answering, each page within a request's limit, goes on past ten
// minutes and clears every item.
TEST(SettingsClearHistory, OnTheWindowARunThatIsAnsweredGoesOnPastTenMinutes) {
  testing::MutationWindow w;
  constexpr int kItems = 20 * kClearPage;
  w.fake().Add(kItems);
  w.win.Settle();
  const std::string listing = "GET /v1/history?before=";
  w.fake().Hold(listing);
  clearAllHistory(w.view());
  ASSERT_TRUE(w.view().settingsPages.storage.clearing);
  // Each page is answered 50 s after it is asked for (the clock moves
  // only once the next listing is out, so no request waits longer).
  auto elapsed = 0s;
  size_t asked = 0;
  while (elapsed <= 660s) {
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] { return w.fake().Count(listing) > asked && w.fake().Waiting() > 0; }, 10s))
        << "no listing waiting after " << elapsed.count() << " s";
    asked = w.fake().Count(listing);
    w.win.clock.Advance(50s);
    elapsed += 50s;
    // This page is answered (its first deletion shows it), and the next
    // one, asked once this page is handed out, waits again.
    const size_t deletions = w.fake().Count("DELETE /v1/history/");
    w.fake().ReleaseWaiting();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return w.fake().Count("DELETE /v1/history/") > deletions; }, 10s));
    pollMirror(w.win.live, w.view());
  }
  EXPECT_TRUE(w.view().settingsPages.storage.clearing) << "the run ended before its history was cleared";
  w.fake().Open();
  ASSERT_TRUE(w.win.FramesUntil([&] { return !w.view().settingsPages.storage.clearing; }));
  const revorir::toastRecord* t = w.Toast("history-clear");
  ASSERT_NE(t, nullptr);
  const std::string text = "已删除 %d 条历史记录。";
  EXPECT_THAT(t->title, ::testing::AnyOf(fmt::sprintf(text, kItems), fmt::sprintf(w.view().tr(text), kItems)));
  EXPECT_EQ(w.fake().Count("DELETE /v1/history/"), static_cast<size_t>(kItems));
}

// The run never waits for the window to take its progress: with the
// window's result queue full (a long frame, or none drawn for a while)
// every page is still deleted, and once the window draws again the run's
// end says what it did.
TEST(SettingsClearHistory, OnTheWindowTheRunGoesOnWhileTheWindowTakesNoResults) {
  testing::MutationWindow w;
  w.fake().Add(450);
  w.win.Settle();
  while (w.win.live.core->results.TryPush([] {})) {
  }
  clearAllHistory(w.view());
  ASSERT_TRUE(w.view().settingsPages.storage.clearing);
  EXPECT_TRUE(base::testing::WaitUntil([&] { return w.fake().Count("DELETE /v1/history/") >= 450; }, 10s))
      << w.fake().Count("DELETE /v1/history/") << " deletions sent";
  ASSERT_TRUE(w.win.FramesUntil([&] { return !w.view().settingsPages.storage.clearing; }));
  const revorir::toastRecord* t = w.Toast("history-clear");
  ASSERT_NE(t, nullptr);
  const std::string text = "已删除 %d 条历史记录。";
  EXPECT_THAT(t->title, ::testing::AnyOf(fmt::sprintf(text, 450), fmt::sprintf(w.view().tr(text), 450)));
  // Its counts too, though the progress it told meanwhile found no room.
  EXPECT_EQ(w.view().settingsPages.storage.clearDeleted, 450);
  EXPECT_EQ(w.view().settingsPages.storage.clearListed, 450);
}

}  // namespace
}  // namespace kivo::desktopui

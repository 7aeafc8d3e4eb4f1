// The readers' pool under load and after it: what a writer reads beside
// readers that hold every pooled connection, what the store gives back
// once a burst of reads is over, and that giving it back is safe beside
// reads, a writer and the store's close.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/base_testutil_test.h"
#include "internal/runtime/context.h"
#include "internal/store/store.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

// Readers that hold every connection of the pool: each list read stops as
// its first statement starts, until released.
struct HeldReaders {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  int held = 0;
  // Every connection opened meanwhile that may write.
  std::vector<sqlite3*> writers;
};
HeldReaders* g_held = nullptr;

int TrapListReads(sqlite3* db, const char**, const void*) {
  if (g_held != nullptr && sqlite3_db_readonly(db, "main") == 0) g_held->writers.push_back(db);
  if (g_held == nullptr || sqlite3_db_readonly(db, "main") != 1) return SQLITE_OK;
  sqlite3_trace_v2(
      db, SQLITE_TRACE_STMT,
      [](unsigned, void* arg, void* stmt, void*) {
        auto* h = static_cast<HeldReaders*>(arg);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (sql == nullptr || std::string_view(sql).find("coalesce(max(seq), 0) FROM clip_items") == std::string_view::npos) {
          return 0;
        }
        std::unique_lock l(h->mu);
        if (!h->hold) return 0;
        h->held++;
        h->cv.notify_all();
        h->cv.wait(l, [h] { return !h->hold; });
        return 0;
      },
      g_held);
  return SQLITE_OK;
}

HistoryItem TextItem(int i, const std::string& text) {
  HistoryItem it;
  it.ID = fmt::format("i{}", i);
  it.Kind = "text";
  it.OriginKind = "explicit";
  it.CreatedMs = it.UpdatedMs = 1000 + i;
  it.TotalBytes = static_cast<int64_t>(text.size());
  it.Parts.push_back(HistoryPart{"rep", "text/plain", "", it.TotalBytes, Bytes(text.begin(), text.end()), "", "", ""});
  it.SearchDocs.push_back(SearchDocument{text, text, "", ""});
  it.SearchReady = true;
  return it;
}

// Starts as many list reads as the pool has connections and returns once
// each holds one, stopped in its first statement (TrapListReads).
std::vector<std::thread> HoldEveryReader(Store& store, HeldReaders& held) {
  std::vector<std::thread> readers;
  for (int i = 0; i < kReadConnections; i++) {
    readers.emplace_back([&store] {
      HistoryQuery q;
      q.Limit = 100;
      EXPECT_TRUE(store.history().ListHistory(q));
    });
  }
  std::unique_lock l(held.mu);
  held.cv.wait(l, [&] { return held.held == kReadConnections; });
  return readers;
}

void LetReadersGo(HeldReaders& held, std::vector<std::thread>& readers) {
  {
    std::lock_guard l(held.mu);
    held.hold = false;
  }
  held.cv.notify_all();
  for (auto& r : readers) r.join();
}

// A writer reads the history's totals after each of its commits, holding
// the history's own lock; history pages and searches beside it keep every
// connection of the readers' pool busy. The totals must answer while all
// of those are held, not once one comes free.
TEST(StoreTotals, AnswerWhileReadersHoldEveryPooledConnection) {
  HeldReaders held;
  g_held = &held;
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(TrapListReads));
  TestDir dir;
  auto s = Store::Open(dir.path() + "/kivo.db");
  ASSERT_TRUE(s) << s.error().Text();
  Store& store = **s;
  ASSERT_TRUE(store.history().InsertHistory(TextItem(1, "hello")));
  std::vector<std::thread> readers = HoldEveryReader(store, held);
  std::atomic<bool> answered{false};
  Result<HistoryTotalsResult> totals = Fail(Error::New("not read"));
  std::thread writer([&] {
    totals = store.history().HistoryTotals();
    answered = true;
  });
  const bool in_time = base::testing::WaitUntil([&] { return answered.load(); }, std::chrono::seconds(30));
  LetReadersGo(held, readers);
  writer.join();
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(TrapListReads));
  g_held = nullptr;
  EXPECT_TRUE(in_time) << "the totals waited for a reader's connection";
  ASSERT_TRUE(totals) << totals.error().Text();
  EXPECT_EQ(totals->Items, 1);
  EXPECT_EQ(totals->Bytes, 5);
  ASSERT_TRUE(store.Close());
}

// After a burst the store gives back what its connections hold: of the
// reader connections the burst opened one stays, the writer's cache is
// emptied, and reads afterwards work as before, opening what they need.
TEST(StoreMemory, ReleaseClosesIdleReadersButOneAndEmptiesTheCaches) {
  HeldReaders held;
  g_held = &held;
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(TrapListReads));
  TestDir dir;
  const std::string path = dir.path() + "/kivo.db";
  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().Text();
  Store& store = **s;
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(store.history().InsertHistory(TextItem(i, fmt::format("words of item {} {}", i, std::string(2000, 'x')))));
  }
  ASSERT_EQ(held.writers.size(), 1u);
  sqlite3* writer = held.writers[0];
  ASSERT_EQ(store.ReadConnectionsOpen(), 1);

  std::vector<std::thread> readers = HoldEveryReader(store, held);
  LetReadersGo(held, readers);
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(TrapListReads));
  g_held = nullptr;
  ASSERT_EQ(store.ReadConnectionsOpen(), kReadConnections);
  auto cache_used = [&] {
    int cur = 0, high = 0;
    sqlite3_db_status(writer, SQLITE_DBSTATUS_CACHE_USED, &cur, &high, 0);
    return cur;
  };
  const int filled = cache_used();

  EXPECT_EQ(store.ReleaseMemory(), kReadConnections - 1);
  EXPECT_EQ(store.ReadConnectionsOpen(), 1);
  EXPECT_LT(cache_used(), filled / 4) << "the writer's cache went from " << filled;
  HistoryQuery q;
  q.Limit = 100;
  auto page = store.history().ListHistory(q);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Items.size(), 100u);
  EXPECT_EQ(store.ReadConnectionsOpen(), 1);
  SearchRead sr;
  sr.Limit = 10;
  sr.Filter.Terms = {"item"};
  auto found = store.search().SearchHistory(runtime::Context::Background(), sr);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Hits.size(), 10u);
  ASSERT_TRUE(store.Close());
}

// The release runs whenever a burst ends, so it may meet any read, a write
// and the store's close at once. Beside readers on every kind of
// connection (the pool's pages, items and searches, more of them than the
// pool holds; the counts' own; the single rows'), a writer, and a close
// that comes while all of them run, every call answers, or fails with the
// closed error once the close has begun; the pool, shrunk again and again
// under its leases and its waiters, keeps handing out connections; a
// release after the close does nothing; and the closed pool keeps none.
TEST(StoreMemory, ReleaseBesideReadersAWriterAndTheClose) {
  TestDir dir;
  auto s = Store::Open(dir.path() + "/kivo.db");
  ASSERT_TRUE(s) << s.error().Text();
  Store& store = **s;
  std::atomic<int> next{0};
  auto write = [&] {
    const int i = next++;
    return store.history().InsertHistory(TextItem(i, fmt::format("words of item {}", i)));
  };
  for (int i = 0; i < 50; i++) ASSERT_TRUE(write());

  const runtime::Context ctx = runtime::Context::Background();
  auto done = [](const auto& r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  struct Call {
    const char* name;
    int threads;
    std::function<Status()> run;
  };
  const std::vector<Call> calls = {
      {"list", 2,
       [&] {
         HistoryQuery q;
         q.Limit = 20;
         return done(store.history().ListHistory(q));
       }},
      {"item", 1, [&] { return done(store.history().GetHistory("i7", 0, true)); }},
      {"search", 2,
       [&] {
         SearchRead r;
         r.Limit = 10;
         r.Filter.Terms = {"item"};
         return done(store.search().SearchHistory(ctx, r));
       }},
      {"count", 1, [&] { return done(store.search().CountHistorySearches(ctx, {SearchFilter{.Terms = {"words"}}}, 0)); }},
      {"totals", 1, [&] { return done(store.history().HistoryTotals()); }},
      {"write", 1, [&] { return done(write()); }},
  };

  std::atomic<bool> closing{false};
  std::vector<std::atomic<int>> answered(calls.size());
  std::mutex errors_mu;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (size_t k = 0; k < calls.size(); k++) {
    for (int t = 0; t < calls[k].threads; t++) {
      threads.emplace_back([&, k] {
        for (;;) {
          Status r = calls[k].run();
          if (r) {
            answered[k]++;
            continue;
          }
          // Set before the close begins: a closed error before it is a fault.
          if (closing.load() && r.error().Is(sqlite::kClosed)) return;
          std::lock_guard l(errors_mu);
          errors.push_back(fmt::format("{}: {}", calls[k].name, r.error().Text()));
          return;
        }
      });
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> releases{0};
  std::atomic<int> closed_by_release{0};
  std::thread releaser([&] {
    while (!stop.load()) {
      closed_by_release += store.ReleaseMemory();
      releases++;
      std::this_thread::yield();
    }
  });

  auto failed = [&] {
    std::lock_guard l(errors_mu);
    return !errors.empty();
  };
  const bool busy = base::testing::WaitUntil(
      [&] {
        if (failed()) return true;
        for (const auto& n : answered) {
          if (n.load() < 20) return false;
        }
        return releases.load() >= 200 && closed_by_release.load() >= 10;
      },
      std::chrono::seconds(120));
  closing = true;
  EXPECT_TRUE(store.Close());
  for (auto& t : threads) t.join();
  const int after_close = releases.load();
  const int closed_before = closed_by_release.load();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return releases.load() >= after_close + 50; }, std::chrono::seconds(30)));
  stop = true;
  releaser.join();

  EXPECT_TRUE(busy) << "releases " << releases.load() << ", reader connections closed " << closed_by_release.load();
  for (size_t k = 0; k < calls.size(); k++) EXPECT_GE(answered[k].load(), 20) << calls[k].name;
  EXPECT_TRUE(errors.empty()) << fmt::format("{}", fmt::join(errors, "\n"));
  EXPECT_EQ(closed_by_release.load(), closed_before) << "a release after the close closed a connection";
  EXPECT_EQ(store.ReadConnectionsOpen(), 0);
}

}  // namespace
}  // namespace kivo::store::testing

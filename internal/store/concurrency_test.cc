// The store used from several threads at once: searches on the read-only
// connection while writes and index flushes run on the main one, parallel
// send-sequence numbers, the index compaction beside writes, and a search
// cancelled while its statement runs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/store/store.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

using Concurrency = StoreTest;

// What the test's threads found wrong, read on the test's own thread once
// they are joined.
class Failures {
 public:
  void operator()(std::string e) {
    std::lock_guard l(mu_);
    list_.push_back(std::move(e));
  }
  std::vector<std::string> Taken() {
    std::lock_guard l(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

TEST_F(Concurrency, SearchesReadWhileWritesAndFlushesRun) {
  constexpr int kItems = 300;
  std::atomic<bool> writing{true};
  std::atomic<int> searches{0};
  Failures fail;
  std::thread writer([&] {
    for (int i = 0; i < kItems; ++i) {
      auto r = store_->history().InsertHistory(
          TextItem(fmt::format("i{}", i), i + 1, fmt::format("shared needle {}", i)));
      if (!r) fail("insert: " + r.error().Text());
      if (i % 37 == 0) {
        if (auto f = store_->search().FlushSearchIndex(); !f) fail("flush: " + f.error().Text());
      }
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      // At least a few searches, and on until the writer is done.
      for (int n = 0; writing || n < 5; ++n) {
        SearchRead r;
        r.Limit = 20;
        r.Filter.Terms = {t == 0 ? "needle" : "ne"};
        auto res = store_->search().SearchHistory(runtime::Context::Background(), r);
        if (!res) {
          fail("search: " + res.error().Text());
          continue;
        }
        ++searches;
        for (size_t k = 1; k < res->Hits.size(); ++k) {
          const auto& a = res->Hits[k - 1].Item;
          const auto& b = res->Hits[k].Item;
          if (std::pair(a.OrderMs, a.Seq) <= std::pair(b.OrderMs, b.Seq)) fail("hits out of order");
        }
        for (const auto& h : res->Hits) {
          if (h.Preview.find("needle") == std::string::npos) fail("hit without the term: " + h.Preview);
        }
        if (static_cast<int64_t>(res->Hits.size()) > res->MaxSeq) fail("more hits than items");
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  const std::vector<std::string> errors = fail.Taken();
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_GE(searches.load(), 10);
  auto counts = store_->search().CountHistorySearches(runtime::Context::Background(),
                                                      {SearchFilter{.Terms = {"needle"}}}, 0);
  ASSERT_TRUE(counts) << counts.error().Text();
  EXPECT_EQ(counts->Counts, std::vector<int64_t>{kItems});
}

// Counts of terms read afresh leave their sets to the search index's
// writer thread, which encodes them beside later counts and writes them
// beside the history's own writes; a close while it may still be at work
// writes the rest. After the reopen every set is there, and the counts
// continued from them are exact.
// The idle compaction's steps take the write lock one at a time: commits
// and searches go on between them, every committed text is found at once,
// and the merges that run meanwhile lose nothing.
TEST_F(Concurrency, CompactionRunsBesideWritesAndSearches) {
  auto text = [](int i) {
    std::string t = fmt::format("solo{}zz", i);
    for (int j = 0; j < 12; ++j) t += fmt::format(" w{}x{}", (i * 13 + j * 7) % 500, j);
    return t;
  };
  constexpr int kBefore = 400;
  constexpr int kBeside = 200;
  for (int i = 0; i < kBefore; ++i) Insert(TextItem(fmt::format("i{}", i), i + 1, text(i)));
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  std::atomic<bool> writing{true};
  std::atomic<int64_t> steps{0};
  Failures fail;
  std::thread compactor([&] {
    // On until the writer is done, a few steps a call.
    while (writing) {
      auto r = store_->search().CompactIndexes(runtime::Context::Background(), 4);
      if (!r) {
        fail("compact: " + r.error().Text());
        return;
      }
      steps += r->merge_steps;
    }
  });
  auto found = [&](int i) {
    SearchRead r;
    r.Limit = 5;
    r.Filter.Terms = {fmt::format("solo{}zz", i)};
    auto res = store_->search().SearchHistory(runtime::Context::Background(), r);
    if (!res) return std::string("search: ") + res.error().Text();
    if (res->Hits.size() != 1 || res->Hits[0].Item.ID != fmt::format("i{}", i)) {
      return fmt::format("solo{}zz: {} hits", i, res->Hits.size());
    }
    return std::string();
  };
  for (int i = kBefore; i < kBefore + kBeside; ++i) {
    auto r = store_->history().InsertHistory(TextItem(fmt::format("i{}", i), i + 1, text(i)));
    if (!r) fail("insert: " + r.error().Text());
    if (std::string e = found(i); !e.empty()) fail(e);
  }
  writing = false;
  compactor.join();
  const std::vector<std::string> errors = fail.Taken();
  ASSERT_TRUE(errors.empty()) << errors.front();
  for (bool done = false; !done;) {
    auto r = store_->search().CompactIndexes(runtime::Context::Background());
    ASSERT_TRUE(r) << r.error().Text();
    steps += r->merge_steps;
    done = r->done;
  }
  EXPECT_GT(steps.load(), 0);
  for (int i = 0; i < kBefore + kBeside; ++i) EXPECT_EQ(found(i), "");
}

TEST_F(Concurrency, TermSetsAreSavedBesideCountsAndWritesAndByTheClose) {
  constexpr int kItems = 300;  // above the documents a set read afresh needs to be saved
  for (int i = 0; i < kItems; ++i) {
    ASSERT_TRUE(
        store_->history().InsertHistory(TextItem(fmt::format("i{}", i), i + 1, fmt::format("shared needle {}", i))));
  }
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  const std::vector<std::string> terms = {"needle", "shared", "eedl", "hare"};
  std::atomic<int> added{0};
  Failures fail;
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      auto r = store_->history().InsertHistory(
          TextItem(fmt::format("n{}", i), kItems + i + 1, fmt::format("late shared needle {}", i)));
      if (!r) fail("insert: " + r.error().Text());
      ++added;
    }
  });
  for (const auto& t : terms) {
    auto r = store_->search().CountHistorySearches(runtime::Context::Background(), {SearchFilter{.Terms = {t}}}, 0);
    if (!r) fail("count: " + r.error().Text());
  }
  writer.join();
  const std::vector<std::string> errors = fail.Taken();
  ASSERT_TRUE(errors.empty()) << errors.front();
  Reopen();
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_term_sets"), static_cast<int64_t>(terms.size()));
  for (const auto& t : terms) {
    auto r = store_->search().CountHistorySearches(runtime::Context::Background(), {SearchFilter{.Terms = {t}}}, 0);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Counts, std::vector<int64_t>{kItems + added.load()}) << t;
  }
}

TEST_F(Concurrency, SendSequenceFromParallelCallersHasNoDuplicatesOrGaps) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto n = store_->NextSendSequence(runtime::Context::Background());
        ASSERT_TRUE(n) << n.error().Text();
        got[t].push_back(*n);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (const auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));  // each caller sees its numbers rise
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
  Reopen();
  EXPECT_EQ(*store_->NextSendSequence(runtime::Context::Background()), kThreads * kEach + 1u);
}

// Every connection opened from now on, so a test can reach the store's own.
std::vector<sqlite3*>* g_opened = nullptr;
int RecordConnection(sqlite3* db, const char**, const void*) {
  if (g_opened != nullptr) g_opened->push_back(db);
  return SQLITE_OK;
}

TEST(StoreCancel, EndingTheContextStopsARunningSearch) {
  std::vector<sqlite3*> opened;
  g_opened = &opened;
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(RecordConnection));
  TestDir dir;
  auto s = Store::Open(dir.path() + "/kivo.db");
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(RecordConnection));
  g_opened = nullptr;
  ASSERT_TRUE(s) << s.error().Text();
  Store& store = **s;
  for (int i = 0; i < 300; ++i) {
    HistoryItem it;
    it.ID = "i" + std::to_string(i);
    it.Kind = "text";
    it.OriginKind = "explicit";
    it.CreatedMs = it.UpdatedMs = i + 1;
    it.SearchDocs = {SearchDocument{"common words " + std::to_string(i), "common words " + std::to_string(i), "", ""}};
    it.SearchReady = true;
    ASSERT_TRUE(store.history().InsertHistory(it));
  }
  // The search connection is the read-only one. Its first statement that
  // reads the index ends the context from inside the running statement (the
  // trace callback runs on the searching thread as the statement starts).
  sqlite3* search = nullptr;
  for (sqlite3* db : opened) {
    if (sqlite3_db_readonly(db, "main") == 1) search = db;
  }
  ASSERT_NE(search, nullptr);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  struct Trip {
    runtime::CancelFunc cancel;
    std::atomic<int> fired{0};
  } trip{cancel};
  sqlite3_trace_v2(
      search, SQLITE_TRACE_STMT,
      [](unsigned, void* arg, void* stmt, void*) {
        auto* t = static_cast<Trip*>(arg);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (sql != nullptr && std::string_view(sql).find("history_search_docs") != std::string_view::npos &&
            t->fired++ == 0) {
          t->cancel();
        }
        return 0;
      },
      &trip);
  SearchRead r;
  r.Limit = 50;
  r.Filter.Terms = {"wo"};  // two characters: every document is scanned by containment
  auto res = store.search().SearchHistory(ctx, r);
  sqlite3_trace_v2(search, 0, nullptr, nullptr);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(runtime::kCanceled)) << res.error().Text();
  EXPECT_GT(trip.fired.load(), 0);
  // The connection is usable again at once.
  auto again = store.search().SearchHistory(runtime::Context::Background(), r);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Hits.size(), 50u);
  ASSERT_TRUE(store.Close());
}

// A write that waits for the database's lock (here held by another
// process's connection) holds the main connection meanwhile. The reads that
// need no write lock (the history revision every status asks for, a page,
// an item, a search) answer while it waits, not after it gives up.
TEST_F(Concurrency, ReadsAnswerWhileAWriteWaitsForTheLock) {
  Insert(TextItem("first", 1, "alpha beta"));
  ASSERT_TRUE(store_->devices().AddDevice("d1", Bytes{1, 2, 3}, "Phone"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<bool> started{false}, finished{false};
  Status written = Ok();
  std::thread writer([&] {
    started = true;
    auto r = store_->history().InsertHistory(TextItem("second", 2, "gamma delta"));
    if (!r) written = Fail(r.error());
    finished = true;
  });
  while (!started) std::this_thread::yield();
  // Ordering only, not a deadline: lets the writer reach the lock before
  // the reads start (it then waits for up to the 5 s busy timeout).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto rev = store_->history().HistoryRevision();
  HistoryQuery q;
  q.Limit = 10;
  auto page = store_->history().ListHistory(q);
  auto item = store_->history().GetHistory("first", 0, true);
  SearchRead sr;
  sr.Limit = 10;
  sr.Filter.Terms = {"alpha"};
  auto found = store_->search().SearchHistory(runtime::Context::Background(), sr);
  // The device roster, which every state snapshot lists.
  auto devices = store_->devices().Devices();
  auto device = store_->devices().Device("d1");
  auto bindings = store_->devices().ListedBindings();
  const bool writer_done_before_reads = finished.load();

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  writer.join();
  EXPECT_FALSE(writer_done_before_reads) << "the reads waited until the write gave up";
  EXPECT_TRUE(written) << written.error().Text();
  ASSERT_TRUE(rev) << rev.error().Text();
  EXPECT_EQ(*rev, 1u);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].ID, "first");
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->ID, "first");
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->Hits.size(), 1u);
  ASSERT_TRUE(devices) << devices.error().Text();
  ASSERT_EQ(devices->size(), 1u);
  ASSERT_TRUE(device) << device.error().Text();
  EXPECT_EQ(device->ReportedName, "Phone");
  ASSERT_TRUE(bindings) << bindings.error().Text();
  // Once written, the new item is seen by every read path.
  auto after = store_->history().ListHistory(q);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Items.size(), 2u);
  auto rev2 = store_->history().HistoryRevision();
  ASSERT_TRUE(rev2);
  EXPECT_EQ(*rev2, 2u);
}

// The history revision is kept between writes so that readers need no
// lock: beside a writer (inserts, tag changes and deletes), a reader
// never sees a revision ahead of the items it can list, nor one going back;
// the writer reads its own revision right after each write; at the end the
// kept revision is the row's.
TEST_F(Concurrency, RevisionReadersBesideAWriterNeverRunAheadOfTheItemsNorFallBehind) {
  constexpr int kItems = 120;
  std::atomic<bool> writing{true};
  Failures fail;
  // Every write raises the revision by one; the items listed at each
  // revision follow from the order of the writes.
  std::vector<size_t> live_at{0};
  for (int i = 0; i < kItems; ++i) {
    live_at.push_back(live_at.back() + 1);
    if (i % 7 == 3) live_at.push_back(live_at.back());
    if (i % 10 == 9) live_at.push_back(live_at.back() - 1);
  }
  std::thread writer([&] {
    for (int i = 0; i < kItems; ++i) {
      auto r = store_->history().InsertHistory(TextItem(fmt::format("i{}", i), i + 1, fmt::format("text {}", i)));
      if (!r) {
        fail("insert: " + r.error().Text());
        break;
      }
      uint64_t rev = r->Revision;
      if (i % 7 == 3) {
        const std::string id = fmt::format("i{}", i);
        auto item = store_->history().GetHistory(id, 0, false);
        if (!item) {
          fail("get: " + item.error().Text());
          break;
        }
        auto u = store_->history().UpdateHistory(id, item->Revision, std::vector<std::string>{"kept"}, std::nullopt,
                                                 i + 1);
        if (!u) {
          fail("update: " + u.error().Text());
          break;
        }
        rev = u->Revision;
      }
      if (i % 10 == 9) {
        auto d = store_->history().DeleteHistory(fmt::format("i{}", i - 5), 0);
        if (!d) {
          fail("delete: " + d.error().Text());
          break;
        }
        rev = d->Revision;
      }
      auto own = store_->history().HistoryRevision();
      if (!own || *own != rev) fail(fmt::format("the writer read {} after writing {}", own ? *own : 0, rev));
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      for (int n = 0; writing || n < 3; ++n) {
        auto rev = store_->history().HistoryRevision();
        if (!rev) {
          fail("revision: " + rev.error().Text());
          return;
        }
        if (*rev < last) fail(fmt::format("the revision went back from {} to {}", last, *rev));
        last = *rev;
        HistoryQuery q;
        q.Limit = kItems + 10;
        auto page = store_->history().ListHistory(q);
        if (!page) {
          fail("list: " + page.error().Text());
          return;
        }
        // The page was read after the revision: never at an older one, and
        // with exactly the items of its own.
        if (page->Revision < *rev || page->Revision >= live_at.size()) {
          fail(fmt::format("revision {} read before its items (page at {})", *rev, page->Revision));
        } else if (page->Items.size() != live_at[page->Revision]) {
          fail(fmt::format("page at {} lists {} items", page->Revision, page->Items.size()));
        }
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  for (const auto& e : fail.Taken()) ADD_FAILURE() << e;

  auto kept = store_->history().HistoryRevision();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, live_at.size() - 1);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &other), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT revision FROM history_state WHERE id = 1", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(static_cast<uint64_t>(sqlite3_column_int64(st, 0)), *kept);
  sqlite3_finalize(st);
  sqlite3_close(other);
}

// A write held inside its transaction: a trigger on the revision row calls
// hold_write(), which waits while `held` is set (saying it was reached) or
// fails the write while `fail` is set. Every connection opened while it is
// installed gets the function and a trace that counts reads of the
// revision row. One object for the whole program: the store's connections
// keep the function and the trace until the fixture closes them.
struct WriteHold {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, held = false, fail = false;
  std::atomic<int> revision_reads{0};
};
WriteHold& Hold() {
  static WriteHold h;
  return h;
}
void HoldWrite(sqlite3_context* ctx, int, sqlite3_value**) {
  WriteHold& h = Hold();
  std::unique_lock l(h.mu);
  if (h.fail) return sqlite3_result_error(ctx, "the held write fails", -1);
  h.reached = true;
  h.cv.notify_all();
  h.cv.wait(l, [&] { return !h.held; });
  sqlite3_result_null(ctx);
}
int CountRevisionReads(unsigned, void*, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql != nullptr && std::string_view(sql).starts_with("SELECT revision FROM history_state")) {
    Hold().revision_reads++;
  }
  return 0;
}
int InstallHold(sqlite3* db, const char**, const void*) {
  sqlite3_create_function(db, "hold_write", 0, SQLITE_UTF8, nullptr, HoldWrite, nullptr, nullptr);
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, CountRevisionReads, nullptr);
  return SQLITE_OK;
}

// While a write runs, status, searches and lists take the revision it
// leaves committed without a query, so they never queue on one connection
// behind each other; a write that fails after raising the revision leaves
// the committed one, and the next write moves it on.
TEST_F(Concurrency, RevisionReadersDuringAWriteTakeTheCommittedOneWithoutAQuery) {
  Insert(TextItem("first", 1, "alpha"));
  WriteHold& hold = Hold();
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(InstallHold));
  RawExec(db_path_, "CREATE TRIGGER hold_revision AFTER UPDATE ON history_state BEGIN SELECT hold_write(); END");
  Reopen();
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(InstallHold));
  ASSERT_EQ(*store_->history().HistoryRevision(), 1u);

  {
    std::lock_guard l(hold.mu);
    hold.held = true;
    hold.reached = false;
  }
  auto release = [&] {
    std::lock_guard l(hold.mu);
    hold.held = false;
    hold.cv.notify_all();
  };
  Result<InsertResult> wrote = Fail(Error::New("not written"));
  std::thread writer([&] { wrote = store_->history().InsertHistory(TextItem("second", 2, "beta")); });
  bool reached;
  {
    std::unique_lock l(hold.mu);
    reached = hold.cv.wait_for(l, std::chrono::seconds(10), [&] { return hold.reached; });
  }
  if (!reached) {
    release();
    writer.join();
    FAIL() << "the write never reached its revision";
  }
  hold.revision_reads = 0;
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto rev = store_->history().HistoryRevision();
        if (!rev || *rev != 1) wrong++;
      }
    });
  }
  for (auto& t : readers) t.join();
  const int reads_during = hold.revision_reads.load();
  release();
  writer.join();
  EXPECT_EQ(wrong.load(), 0) << "a reader during the write saw another revision than the committed one";
  EXPECT_EQ(reads_during, 0) << "readers during the write queued for the revision row";
  ASSERT_TRUE(wrote) << wrote.error().Text();
  EXPECT_EQ(wrote->Revision, 2u);
  EXPECT_EQ(*store_->history().HistoryRevision(), 2u);

  {
    std::lock_guard l(hold.mu);
    hold.fail = true;
  }
  EXPECT_FALSE(store_->history().InsertHistory(TextItem("third", 3, "gamma")));
  {
    std::lock_guard l(hold.mu);
    hold.fail = false;
  }
  hold.revision_reads = 0;
  EXPECT_EQ(*store_->history().HistoryRevision(), 2u);
  EXPECT_EQ(hold.revision_reads.load(), 0);
  auto next = store_->history().InsertHistory(TextItem("third", 3, "gamma"));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->Revision, 3u);
  EXPECT_EQ(*store_->history().HistoryRevision(), 3u);
  EXPECT_EQ(Count("SELECT revision FROM history_state WHERE id = 1"), 3);
}

// Every kind of write that raises the revision keeps it once committed:
// read straight after, it is the row's, though readers no longer read the
// row while the kept value says a write ran.
TEST_F(Concurrency, EachWriteThatRaisesTheRevisionIsReadBackAtOnce) {
  HistoryItem pending = TextItem("pending", 1, "pending text");
  pending.SyncState = "pending";
  pending.BackendStates = {{"b", BackendSync{"pending", "", ""}}};
  Insert(pending);
  HistoryItem aging = TextItem("aging", 2, "aging text");
  aging.ExpiresMs = 50;
  Insert(aging);
  auto revision_of = [&](const std::string& id) -> uint64_t {
    auto it = store_->history().GetHistory(id, 0, false);
    return it ? it->Revision : 0;
  };
  struct Case {
    const char* name;
    std::function<bool()> write;
  };
  const std::vector<Case> cases = {
      {"insert", [&] { return bool(store_->history().InsertHistory(TextItem("a", 10, "a text"))); }},
      {"insert of several",
       [&] {
         const std::vector<HistoryItem> items{TextItem("b", 11, "b text"), TextItem("c", 12, "c text"),
                                              TextItem("d", 13, "d text")};
         return bool(store_->history().InsertHistoryBatch(items));
       }},
      {"tag change",
       [&] {
         return bool(store_->history().UpdateHistory("a", revision_of("a"), std::vector<std::string>{"kept"},
                                                     std::nullopt, 20));
       }},
      {"sync state", [&] { return bool(store_->history().SetSyncState("b", "sent", {}, {}, 21)); }},
      {"unfinished sends interrupted",
       [&] {
         auto ids = store_->history().InterruptPending(22);
         return ids && *ids == std::vector<std::string>{"pending"};
       }},
      {"expiry",
       [&] {
         auto gone = store_->history().ExpiredHistory(60);
         return gone && gone->IDs == std::vector<std::string>{"aging"};
       }},
      {"deletion", [&] { return bool(store_->history().DeleteHistory("a", 0)); }},
      {"deletions at once",
       [&] {
         const std::vector<History::DeleteRequest> reqs{{"b", 0}, {"c", 0}};
         return bool(store_->history().DeleteHistories(reqs));
       }},
      {"a plug-in's enrichments removed",
       [&] { return bool(store_->enrichment().DeletePluginEnrichments("p.none")); }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->history().HistoryRevision()) << c.name;
    const int64_t before = Count("SELECT revision FROM history_state WHERE id = 1");
    ASSERT_TRUE(c.write()) << c.name;
    const int64_t row = Count("SELECT revision FROM history_state WHERE id = 1");
    EXPECT_GT(row, before) << c.name;
    auto read = store_->history().HistoryRevision();
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(static_cast<int64_t>(*read), row) << c.name;
  }
}

// The frames the log file of `db_path` has room for (its length: a log that
// started again keeps its file), or -1 without one.
int64_t LogFileFrames(const std::string& db_path, int64_t page) {
  std::error_code ec;
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(db_path + "-wal", ec));
  return ec ? int64_t{-1} : (bytes - 32) / (page + 24);
}

// The main connection checkpoints once its log has grown by the interval,
// also while a reader keeps the log from starting again from its head (the
// automatic checkpoint then ran after every commit, syncing inside the
// write lock each time); once the reader ends, the log starts again and
// its file stops growing.
TEST_F(Concurrency, CheckpointsArePacedByTheLogsGrowthWhileAReaderHoldsAnOldSnapshot) {
  constexpr int kPages = 64;
  constexpr int kWrites = 200;
  store_->SetCheckpointPages(kPages);
  Insert(TextItem("first", 1, "alpha"));
  const int64_t page = Count("PRAGMA page_size");
  auto frames = [&] { return LogFileFrames(db_path_, page); };

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM clip_items;", nullptr, nullptr, nullptr), SQLITE_OK);
  const int64_t before = store_->CheckpointsRun();
  for (int i = 0; i < kWrites; i++) Insert(TextItem(fmt::format("pinned-{}", i), 10 + i, fmt::format("words {}", i)));
  const int64_t pinned = store_->CheckpointsRun() - before;
  // While the reader holds its snapshot the log cannot start again, so the
  // file holds every frame written meanwhile (and perhaps older ones).
  const int64_t grown = frames();
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  ASSERT_GT(grown, 2 * kPages) << "the writes should outgrow the interval";
  EXPECT_GE(pinned, 1) << "the log grew " << grown << " frames without a checkpoint";
  EXPECT_LE(pinned, grown / kPages + 1) << "checkpoints ran commit after commit beside the reader";

  const int64_t alone_before = store_->CheckpointsRun();
  for (int i = 0; i < kWrites; i++) Insert(TextItem(fmt::format("alone-{}", i), 1000 + i, fmt::format("more {}", i)));
  EXPECT_GE(store_->CheckpointsRun() - alone_before, 1);
  // Up to an interval more is written before the first checkpoint after
  // the reader; from then on the log starts again at its head.
  EXPECT_LE(frames(), grown + 2 * kPages) << "the log never started again once the reader had ended";
  HistoryQuery newest;
  newest.Limit = 1;
  auto listed = store_->history().ListHistory(newest);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->Items.size(), 1u);
  EXPECT_EQ(listed->Items[0].ID, fmt::format("alone-{}", kWrites - 1));
}

// Readers that overlap without a pause (one begins before the last ends,
// each on a newer snapshot) keep some frame of the log always in use; the
// log must still start again once it is a few intervals long, so its file
// stays bounded while the writes go on, and no read fails meanwhile.
TEST_F(Concurrency, TheLogStartsAgainWhileReadersOverlapWithoutAPause) {
  constexpr int kPages = 64;
  constexpr int kWrites = 600;
  store_->SetCheckpointPages(kPages);
  Insert(TextItem("first", 1, "alpha"));
  const int64_t page = Count("PRAGMA page_size");
  auto frames = [&] { return LogFileFrames(db_path_, page); };

  std::atomic<bool> stop{false};
  std::atomic<int> failed_reads{0};
  std::atomic<int64_t> reads{0};
  std::thread readers([&] {
    sqlite3* conns[2] = {nullptr, nullptr};
    for (auto*& c : conns) {
      if (sqlite3_open_v2(db_path_.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) failed_reads++;
    }
    auto begin = [&](sqlite3* c) {
      if (sqlite3_exec(c, "BEGIN; SELECT count(*) FROM clip_items;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        failed_reads++;
      }
      reads++;
    };
    begin(conns[0]);
    for (int k = 1; !stop.load(); ++k) {
      begin(conns[k % 2]);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      (void)sqlite3_exec(conns[(k + 1) % 2], "COMMIT", nullptr, nullptr, nullptr);
    }
    for (auto* c : conns) {
      (void)sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(c);
    }
  });
  while (reads.load() < 2) std::this_thread::yield();
  int64_t longest = 0;
  for (int i = 0; i < kWrites; i++) {
    Insert(TextItem(fmt::format("w-{}", i), 10 + i, fmt::format("words {}", i)));
    longest = std::max(longest, frames());
  }
  stop = true;
  readers.join();
  EXPECT_EQ(failed_reads.load(), 0);
  EXPECT_GE(store_->LogRestartCheckpointsRun(), 1);
  // The log passes the bound by the writes made until a wait finds the
  // readers gone (a few intervals, more on a slow machine); without the
  // waits it holds all of the run's, about 150 intervals.
  const int64_t bound = int64_t{CheckpointPacer::kRestartIntervals + 12} * kPages;
  EXPECT_LE(longest, bound) << "the log grew to " << longest << " frames while readers overlapped";
}

// Reads on the pooled connections fail cleanly once the store is closed;
// the revision too, though it was read (and kept) before the close.
TEST_F(Concurrency, ReadsAfterCloseFailWithTheClosedError) {
  Insert(TextItem("first", 1, "alpha"));
  ASSERT_TRUE(store_->history().HistoryRevision());
  ASSERT_TRUE(store_->history().HistoryRevision());
  ASSERT_TRUE(store_->Close());
  HistoryQuery q;
  q.Limit = 10;
  auto page = store_->history().ListHistory(q);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().Is(sqlite::kClosed)) << page.error().Text();
  auto rev = store_->history().HistoryRevision();
  ASSERT_FALSE(rev);
  EXPECT_TRUE(rev.error().Is(sqlite::kClosed)) << rev.error().Text();
}

}  // namespace
}  // namespace kivo::store::testing

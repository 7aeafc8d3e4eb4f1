// The queue in front of the full-text index, and newest-first reading of
// the index: whatever is queued or indexed, and however item order and
// document order disagree (imports, documents added later), a search
// returns exactly the items a plain scan of the list would.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "internal/base/base_testutil_test.h"
#include "internal/runtime/context.h"
#include "internal/store/search_queue.h"
#include "internal/store/store.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

using Strings = std::vector<std::string>;

class SearchQueueTest : public StoreTest {
 protected:
  Strings Search(const Strings& terms, int limit, const Strings& tags = {}, const HistoryItem* after = nullptr) {
    SearchRead r;
    r.Filter.Terms = terms;
    r.Filter.Tags = tags;
    r.Limit = limit;
    if (after != nullptr) {
      r.After = after->Seq;
      r.AfterTime = after->OrderMs;
    }
    auto res = store_->search().SearchHistory(runtime::Context::Background(), r);
    EXPECT_TRUE(res) << res.error().Text();
    Strings ids;
    if (res) {
      for (const auto& h : res->Hits) ids.push_back(h.Item.ID);
    }
    return ids;
  }

  // Every item, newest first, as the list shows them.
  std::vector<HistoryItem> All() {
    auto page = store_->history().ListHistory(HistoryQuery{.Limit = kMaxPageItems});
    EXPECT_TRUE(page) << page.error().Text();
    return page ? page->Items : std::vector<HistoryItem>{};
  }

  void ExpectIndexConsistent() {
    ASSERT_TRUE(store_->search().FlushSearchIndex());
    RawExec(db_path_, "INSERT INTO history_search_fts(history_search_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_EQ(Queued(), 0);
  }

  // The pending-term buffer settings stored with the two full-text indexes
  // (0 where none is stored).
  std::vector<int64_t> StoredPendingTermBytes() {
    std::vector<int64_t> out;
    for (const char* t : {"history_search_fts_config", "history_search_short_config"}) {
      out.push_back(RawInt(db_path_, fmt::format("SELECT coalesce((SELECT v FROM {} WHERE k = 'hashsize'), 0)", t)));
    }
    return out;
  }

  // Documents written but not yet in the index.
  int64_t Queued() {
    return Count("SELECT count(*) FROM history_search_docs WHERE id > "
                 "(SELECT coalesce(max(doc_id), 0) FROM history_search_marks)");
  }

  HistoryItem Imported(const std::string& id, int64_t created, const std::string& text) {
    HistoryItem it = TextItem(id, created, text);
    it.ImportSource = "old-app";
    it.ImportRecord = id;
    return it;
  }

  // Batches first.. of `per` imported items, "needle <b>-<i>", their
  // documents indexed by the store's mover; created before every own item.
  void ImportInBackground(int first, int batches, int per) {
    for (int b = first; b < first + batches; ++b) {
      std::vector<HistoryItem> rows;
      for (int i = 0; i < per; ++i) {
        const std::string n = std::to_string(b) + "-" + std::to_string(i);
        rows.push_back(Imported("imp" + n, 100 + b * per + i, "needle " + n + " imported"));
      }
      auto r = store_->history().InsertHistoryBatch(rows, History::Indexing::kInBackground);
      ASSERT_TRUE(r) << r.error().Text();
    }
  }

  void Enrich(const std::string& id, const std::string& text, int64_t now) {
    SaveEnrichmentInput in{.ItemID = id, .PluginID = "p.x", .PluginVersion = "1", .Status = "ok"};
    in.SearchDocs = {SearchDocument{text, text, "", ""}};
    in.NowMs = now;
    auto r = store_->enrichment().SaveEnrichment(in);
    ASSERT_TRUE(r) << r.error().Text();
  }
};

TEST_F(SearchQueueTest, QueuedDocumentsAreFoundAndMovedInBatches) {
  for (int i = 0; i < 150; ++i) Insert(TextItem(fmt::format("q{}", i), 1000 + i, fmt::format("needle {}", i)));
  // Two full batches moved, the rest still queued.
  EXPECT_EQ(Queued(), 150 - 128);
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_fts WHERE history_search_fts MATCH '\"eed\"'"), 128);
  const Strings before = Search({"needle"}, 200);
  ASSERT_EQ(before.size(), 150u);
  EXPECT_EQ(before.front(), "q149");
  EXPECT_EQ(Search({"needle 149"}, 5), Strings{"q149"});  // queued
  EXPECT_EQ(Search({"needle 3"}, 50).size(), 11u);        // "needle 3", "needle 30".."needle 39"
  ExpectIndexConsistent();
  EXPECT_EQ(Search({"needle"}, 200), before);
}

TEST_F(SearchQueueTest, DeletingQueuedAndIndexedDocumentsKeepsTheIndexWhole) {
  for (int i = 0; i < 70; ++i) Insert(TextItem(fmt::format("d{}", i), 1000 + i, fmt::format("shared text {}", i)));
  ASSERT_EQ(Queued(), 6);
  ASSERT_TRUE(store_->history().DeleteHistory("d3", 0));   // indexed
  ASSERT_TRUE(store_->history().DeleteHistory("d68", 0));  // queued
  EXPECT_EQ(Queued(), 5);
  EXPECT_EQ(Search({"text 3"}, 50),
            (Strings{"d39", "d38", "d37", "d36", "d35", "d34", "d33", "d32", "d31", "d30"}));
  EXPECT_TRUE(Search({"text 68"}, 50).empty());
  ExpectIndexConsistent();
  // The newest document was deleted after it was indexed: its id is not
  // handed out again.
  const int64_t max_id = Count("SELECT max(id) FROM history_search_docs");
  ASSERT_TRUE(store_->history().DeleteHistory("d69", 0));
  Insert(TextItem("fresh", 5000, "shared text fresh"));
  EXPECT_EQ(Count("SELECT max(id) FROM history_search_docs"), max_id + 1);
  ExpectIndexConsistent();
}

TEST_F(SearchQueueTest, NewerItemBehindManyOlderImportsIsStillFirst) {
  Insert(TextItem("newest-own", 900'000, "needle in the newest own copy"));
  for (int i = 0; i < 40; ++i) Insert(TextItem("filler" + std::to_string(i), 900'001 + i, "nothing"));
  // Imports arrive later (higher document ids) but sit far down the list.
  for (int i = 0; i < 300; ++i) Insert(Imported("imp" + std::to_string(i), 1000 + i, "needle imported"));
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  EXPECT_EQ(Search({"needle"}, 1), Strings{"newest-own"});
  EXPECT_EQ(Search({"needle"}, 3), (Strings{"newest-own", "imp299", "imp298"}));
}

// Batches whose indexing is left to the mover are found as soon as they are
// stored, while searches run beside the writer and the mover, and Close
// leaves nothing queued.
TEST_F(SearchQueueTest, BatchesIndexedInTheBackgroundAreFoundAtOnceAndAllMovedByClose) {
  Insert(TextItem("own", 50'000, "needle own"));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    // Every search, whatever the mover has moved by then, finds the own
    // item first and never loses an item it found before.
    size_t seen = 0;
    while (!done.load()) {
      auto res = store_->search().SearchHistory(runtime::Context::Background(),
                                                SearchRead{.Filter = {.Terms = {"needle"}}, .Limit = 10000});
      if (!res || res->Hits.empty() || res->Hits.front().Item.ID != "own" || res->Hits.size() < seen) ++bad;
      if (res) seen = std::max(seen, res->Hits.size());
    }
  });
  for (int b = 0; b < 12; ++b) {
    ImportInBackground(b, 1, 40);
    if (HasFatalFailure()) break;
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Search({"needle 0-0 imported"}, 10), Strings{"imp0-0"});
  EXPECT_EQ(Search({"needle 11-39"}, 10), Strings{"imp11-39"});
  EXPECT_EQ(Search({"own"}, 10), Strings{"own"});
  EXPECT_EQ(Search({"imported"}, 1000).size(), 12u * 40u);
  EXPECT_EQ(Search({"needle 7-"}, 1000).size(), 40u);
  // An own item written while the mover runs is queued and moved by it too.
  Insert(TextItem("own2", 60'000, "needle own second"));
  EXPECT_EQ(Search({"needle own"}, 10), (Strings{"own2", "own"}));
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(Queued(), 0);
  RawExec(db_path_, "INSERT INTO history_search_fts(history_search_fts, rank) VALUES ('integrity-check', 1)");
  Reopen();
  EXPECT_EQ(Search({"needle"}, 1000).size(), 12u * 40u + 2u);
}

// An import that defers its index only queues its documents, however many:
// they are found at once, Close leaves them queued, and a later session's
// background mover moves all of them while that session reads, its Close
// waiting for the move. Undoing the deferral gives the queue back to Close.
TEST_F(SearchQueueTest, ADeferredIndexIsLeftQueuedByCloseAndMovedByALaterSessionsMover) {
  Insert(TextItem("own", 50'000, "needle own"));
  ASSERT_EQ(Queued(), 1);
  store_->history().DeferSearchIndex(true);
  // Far past every bound at which the queue would otherwise move.
  ImportInBackground(0, int(kMoverDocs / 64) + 2, 64);
  Insert(TextItem("own2", 60'000, "needle own second"));
  const int64_t all = kMoverDocs + 2 * 64 + 2;
  EXPECT_EQ(Queued(), all);
  EXPECT_EQ(Search({"needle 3-7 imported"}, 10), Strings{"imp3-7"});
  EXPECT_EQ(Search({"needle own"}, 10), (Strings{"own2", "own"}));
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(Queued(), all);
  Reopen();
  EXPECT_EQ(Search({"needle"}, 10000).size(), size_t(all));
  store_->history().IndexSearchQueueInBackground();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return Queued() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(Search({"needle"}, 10000).size(), size_t(all));
  EXPECT_EQ(Search({"needle"}, 1), Strings{"own2"});
  ExpectIndexConsistent();

  // Deferred, then undone before Close: Close moves the queue as usual.
  store_->history().DeferSearchIndex(true);
  ImportInBackground(100, 3, 64);
  EXPECT_EQ(Queued(), 3 * 64);
  store_->history().DeferSearchIndex(false);
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(Queued(), 0);
  RawExec(db_path_, "INSERT INTO history_search_fts(history_search_fts, rank) VALUES ('integrity-check', 1)");
}

// A bulk writer's mover lets the queue build up to its bound before it moves
// it, and no write beside it moves the queue on its own, not even one
// without documents; past the bound the mover moves all of it.
TEST_F(SearchQueueTest, TheMoverLetsTheQueueGrowToItsBoundAndThenMovesAllOfIt) {
  static_assert(kMoverDocs % 64 == 0 && kMoverDocs > 3 * 64);
  ImportInBackground(0, 2, 64);
  EXPECT_EQ(Queued(), 128);
  HistoryItem bare = TextItem("bare", 60'000, "no documents");
  bare.SearchDocs.clear();
  Insert(bare);
  Insert(TextItem("own", 60'001, "needle own"));
  EXPECT_EQ(Queued(), 129);
  EXPECT_EQ(Search({"needle"}, 10000).size(), 129u);
  ImportInBackground(2, int(kMoverDocs / 64) - 3, 64);
  EXPECT_EQ(Queued(), kMoverDocs - 63);
  // The batch that fills the queue to the bound wakes the mover.
  ImportInBackground(int(kMoverDocs / 64) - 1, 1, 64);
  EXPECT_TRUE(base::testing::WaitUntil([&] { return Queued() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(Search({"needle"}, 10000).size(), size_t(kMoverDocs) + 1);
  EXPECT_EQ(Search({"needle"}, 1), Strings{"own"});
  // The move of the whole queue had a larger pending-term buffer and gave
  // it back: what is stored is the default, for every later write.
  EXPECT_EQ(StoredPendingTermBytes(), (std::vector<int64_t>{1 << 20, 1 << 20}));
  ExpectIndexConsistent();
}

// A process that dies in the middle of an import, its mover moving or not,
// leaves rows and index that agree: every stored row is found, the index
// checks whole, and the documents it had not moved are moved later.
TEST_F(SearchQueueTest, ACrashDuringABackgroundImportLeavesTheIndexConsistentWithTheRows) {
  store_.reset();
  for (int batches : {1, 3, 8}) {
    std::filesystem::remove(db_path_);
    std::filesystem::remove(db_path_ + "-wal");
    std::filesystem::remove(db_path_ + "-shm");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Store::Open(db_path_, clock_);
      if (!s) ::_exit(2);
      store_ = std::move(*s);
      Insert(TextItem("own", 50'000, "needle own"));
      ImportInBackground(0, batches, 64);
      // No Close: the process ends as a crash would, mover and all.
      ::_exit(HasFailure() ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Reopen();
    SCOPED_TRACE(batches);
    EXPECT_EQ(Count("SELECT count(*) FROM clip_items"), batches * 64 + 1);
    RawExec(db_path_, "INSERT INTO history_search_fts(history_search_fts) VALUES ('integrity-check')");
    EXPECT_EQ(Search({"imported"}, 1000).size(), size_t(batches) * 64);
    EXPECT_EQ(Search({"needle " + std::to_string(batches - 1) + "-63 imported"}, 10),
              Strings{"imp" + std::to_string(batches - 1) + "-63"});
    ExpectIndexConsistent();
    EXPECT_EQ(Search({"needle"}, 1000).size(), size_t(batches) * 64 + 1);
    EXPECT_EQ(Search({"needle"}, 1), Strings{"own"});
    store_.reset();
  }
}

// Random histories checked against a plain scan of the list: imports with
// old times, enricher documents added to old items, deletions, tags, queued
// and indexed documents, pages after a cursor.
TEST_F(SearchQueueTest, MatchesAPlainScanOfTheList) {
  const Strings words = {"alpha", "beta", "gamma", "delta", "omega", "kappa", "rare-word"};
  std::mt19937_64 rng(7);
  std::map<std::string, std::vector<std::string>> docs;  // id -> folded texts
  std::map<std::string, std::set<std::string>> tags;
  auto text = [&] {
    std::string t;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      size_t w = rng() % 100 < 3 ? words.size() - 1 : rng() % (words.size() - 1);
      t += (i ? " " : "") + words[w];
    }
    return t;
  };
  int64_t now = 100'000;
  for (int i = 0; i < 420; ++i) {
    const std::string id = "i" + std::to_string(i);
    const std::string t = text();
    HistoryItem it = rng() % 8 == 0 ? Imported(id, 1 + static_cast<int64_t>(rng() % 90'000), t)
                                    : TextItem(id, now += 1 + static_cast<int64_t>(rng() % 3), t);
    if (rng() % 4 == 0) it.Tags = {rng() % 2 ? "red" : "blue"};
    Insert(it);
    docs[id] = {t};
    tags[id] = {it.Tags.begin(), it.Tags.end()};
    if (i > 20 && rng() % 10 == 0) {
      // An enricher document for an older item.
      const std::string old = "i" + std::to_string(rng() % i);
      if (docs.count(old) != 0) {
        const std::string derived = "derived " + text();
        Enrich(old, derived, now);
        docs[old].resize(1);
        docs[old].push_back(derived);
      }
    }
    if (i > 10 && rng() % 15 == 0) {
      const std::string gone = "i" + std::to_string(rng() % i);
      if (docs.erase(gone) != 0) {
        ASSERT_TRUE(store_->history().DeleteHistory(gone, 0));
      }
    }
  }
  const std::vector<HistoryItem> all = All();
  ASSERT_EQ(all.size(), docs.size());
  auto expected = [&](const Strings& terms, int limit, const std::string& tag, size_t from) {
    Strings out;
    for (size_t k = from; k < all.size() && static_cast<int>(out.size()) < limit; ++k) {
      const auto& d = docs[all[k].ID];
      bool ok = tag.empty() || tags[all[k].ID].count(tag) != 0;
      for (const auto& term : terms) {
        ok = ok && std::any_of(d.begin(), d.end(), [&](const std::string& f) { return f.find(term) != std::string::npos; });
      }
      if (ok) out.push_back(all[k].ID);
    }
    return out;
  };
  const std::vector<Strings> queries = {{"alpha"}, {"rare-word"}, {"a beta"}, {"derived"}, {"derived", "kappa"},
                                        {"mega"},  {"ta"},        {"zzz"},    {"gamma d"}, {"rare", "alpha"}};
  for (int round = 0; round < 2; ++round) {
    for (const auto& q : queries) {
      for (int limit : {1, 7, 50, 1000}) {
        for (const std::string tag : {"", "red"}) {
          EXPECT_EQ(Search(q, limit, tag.empty() ? Strings{} : Strings{tag}), expected(q, limit, tag, 0))
              << q[0] << " limit " << limit << " tag " << tag << " round " << round;
        }
      }
      EXPECT_EQ(Search(q, 20, {}, &all[100]), expected(q, 20, "", 101)) << q[0] << " after the 100th item";
    }
    ExpectIndexConsistent();  // the second round reads everything from the index
  }
}

// A file written before documents were queued indexed them from the insert
// trigger and has no marks. Opening it replaces the triggers and marks what
// it holds, and old and new documents are found alike.
TEST_F(SearchQueueTest, FileWithImmediateIndexingIsTakenOver) {
  store_.reset();
  RawExec(db_path_,
          std::string(kAsVersion18) + "PRAGMA user_version = 18;" +
          "DROP TRIGGER history_search_ad; DROP TABLE history_search_marks;"
          "CREATE TRIGGER history_search_ai AFTER INSERT ON history_search_docs BEGIN "
          "INSERT INTO history_search_fts(rowid, folded) VALUES (new.id, new.folded); END;"
          "CREATE TRIGGER history_search_ad AFTER DELETE ON history_search_docs BEGIN "
          "INSERT INTO history_search_fts(history_search_fts, rowid, folded) VALUES ('delete', old.id, old.folded); "
          "END;"
          "INSERT INTO clip_items (seq, id, revision, kind, origin_kind, created_ms, updated_ms, total_bytes) VALUES "
          "(1, 'old1', 1, 'text', 'explicit', 10, 10, 5), (2, 'old2', 1, 'text', 'explicit', 20, 20, 5);"
          "INSERT INTO clip_item_order (item_seq, order_ms) VALUES (1, 10), (2, 20);"
          "INSERT INTO history_search_state (item_seq, ready, reserved) VALUES (1, 1, 0), (2, 1, 0);"
          "INSERT INTO history_search_docs (item_seq, body, folded) VALUES (1, 'old needle', 'old needle'), "
          "(2, 'old needle two', 'old needle two');"
          // Left behind by an item deleted while foreign keys were off.
          "INSERT INTO history_search_docs (item_seq, body, folded) VALUES (99, 'orphan words', 'orphan words');");
  ASSERT_EQ(Count("SELECT count(*) FROM history_search_fts WHERE history_search_fts MATCH '\"eed\"'"), 2);
  Reopen();
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_marks WHERE doc_id = 3 AND top_ms = 20 AND top_seq = 99"), 1);
  Insert(TextItem("new", 30, "new needle"));
  EXPECT_EQ(Queued(), 1);
  EXPECT_EQ(Search({"needle"}, 10), (Strings{"new", "old2", "old1"}));
  EXPECT_EQ(Search({"needle"}, 1), Strings{"new"});
  ASSERT_TRUE(store_->history().DeleteHistory("old1", 0));
  ASSERT_TRUE(store_->history().DeleteHistory("new", 0));
  EXPECT_EQ(Search({"needle"}, 10), Strings{"old2"});
  ExpectIndexConsistent();
}

}  // namespace
}  // namespace kivo::store::testing

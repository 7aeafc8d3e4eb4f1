// The runs of document ids must give every document its item, whatever
// wrote the documents and in whatever order.
#include "internal/store/doc_runs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

TEST(ItemsByRunsTest, EachIdTakesTheDifferenceOfTheRunHoldingIt) {
  struct Case {
    const char* name;
    std::vector<int64_t> ids;
    std::vector<DocRun> runs;
    bool ok;
    std::vector<int64_t> seqs;
  };
  const std::vector<Case> cases = {
      {"no ids", {}, {}, true, {}},
      {"one run", {3, 4, 9}, {{1, 5}}, true, {8, 9, 14}},
      {"ids on the first ids of runs", {1, 5, 6, 10}, {{1, 0}, {5, -1}, {10, -4}}, true, {1, 4, 5, 6}},
      {"runs between ids are passed over", {2, 40}, {{1, 0}, {5, 3}, {7, 2}, {30, -5}}, true, {2, 35}},
      {"a run holding the first id from below", {12, 13}, {{10, 100}, {13, 99}}, true, {112, 112}},
      {"an id below the first run", {4, 12}, {{10, 100}}, false, {}},
      {"no runs", {4}, {}, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> seqs;
    EXPECT_EQ(itemsByRuns(c.ids, c.runs, seqs), c.ok) << c.name;
    EXPECT_EQ(seqs, c.seqs) << c.name;
  }
}

class DocRunsTest : public StoreTest {
 protected:
  HistoryItem Item(const std::string& id, int docs) {
    live_.push_back(id);
    HistoryItem it = TextItem(id, 1000 + static_cast<int64_t>(++added_), "meeting " + id);
    for (int k = 1; k < docs; ++k) {
      const std::string more = fmt::format("note {} of {}", k, id);
      it.SearchDocs.push_back(SearchDocument{more, more, "", ""});
    }
    return it;
  }
  int64_t SeqOf(const std::string& id) {
    return Count("SELECT seq FROM clip_items WHERE id = '" + id + "'");
  }
  // Documents whose run gives them another item than theirs.
  int64_t Misplaced() {
    return Count(
        "SELECT count(*) FROM history_search_docs d WHERE d.item_seq - d.id IS NOT (SELECT delta FROM "
        "history_search_doc_runs WHERE first_doc = (SELECT max(first_doc) FROM history_search_doc_runs "
        "WHERE first_doc <= d.id))");
  }
  // Runs none of whose documents is left.
  int64_t Empty() {
    return Count(
        "SELECT count(*) FROM history_search_doc_runs r WHERE NOT EXISTS (SELECT 1 FROM history_search_docs d "
        "WHERE d.id >= r.first_doc AND d.id < coalesce((SELECT min(first_doc) FROM history_search_doc_runs "
        "WHERE first_doc > r.first_doc), 9223372036854775807))");
  }
  int64_t Runs() { return Count("SELECT count(*) FROM history_search_doc_runs"); }
  void Delete(const std::string& id) {
    ASSERT_TRUE(store_->history().DeleteHistory(id, 0));
    std::erase(live_, id);
  }
  int added_ = 0;
  std::vector<std::string> live_;
};

TEST_F(DocRunsTest, EveryDocumentFindsItsItemAfterEveryKindOfWrite) {
  for (int i = 0; i < 30; ++i) Insert(Item(fmt::format("i{}", i), 1));
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  EXPECT_EQ(Misplaced(), 0);
  EXPECT_EQ(Runs(), 1) << "documents written with their items, one each";

  // Items of several documents: each further document starts a run.
  Insert(Item("two", 2));
  Insert(Item("three", 3));
  Insert(Item("after", 1));
  EXPECT_EQ(Misplaced(), 0);
  EXPECT_EQ(Runs(), 4);

  // Deleted items leave the others' runs as they were; a run left without
  // documents goes.
  // The last document of "two" is queued still, in the middle of the run
  // it started: behind the store's back another item's document takes its
  // id below.
  const int64_t gap = Count("SELECT max(id) FROM history_search_docs WHERE item_seq = " +
                            std::to_string(SeqOf("two")));
  Delete("i4");
  Delete("two");
  EXPECT_EQ(Misplaced(), 0);
  EXPECT_EQ(Empty(), 0);

  // Documents replaced for an older item, written above every other.
  const std::string text = "meeting i7 again";
  ASSERT_TRUE(store_->search().RepairSearch(SeqOf("i7"), {SearchDocument{text, text, "", ""}}, true, 1 << 20));
  Insert(Item("later", 1));
  EXPECT_EQ(Misplaced(), 0);
  EXPECT_EQ(Empty(), 0);

  // A queued document deleted, and its id given to the next item's.
  const int64_t top = Count("SELECT max(id) FROM history_search_docs");
  Insert(Item("queued", 1));
  Delete("queued");
  Insert(Item("again", 1));
  ASSERT_EQ(Count("SELECT max(id) FROM history_search_docs"), top + 1) << "the id was given again";
  EXPECT_EQ(Misplaced(), 0);

  // Behind the store's back: a document written into that gap for another
  // item, one moved to another item, and one given another id.
  ASSERT_GT(Count(fmt::format("SELECT count(*) FROM history_search_docs WHERE id > {} AND id < {} + 3", gap, gap)), 0);
  RawExec(db_path_, fmt::format("INSERT INTO history_search_docs (id, item_seq, body, stored_folded) "
                                "VALUES ({}, {}, 'meeting', x'')",
                                gap, SeqOf("i20")));
  EXPECT_EQ(Misplaced(), 0);
  RawExec(db_path_, fmt::format("UPDATE history_search_docs SET item_seq = {} WHERE item_seq = {}", SeqOf("i2"),
                                SeqOf("i12")));
  EXPECT_EQ(Misplaced(), 0);
  RawExec(db_path_, fmt::format("UPDATE history_search_docs SET id = {} WHERE item_seq = {}",
                                Count("SELECT max(id) FROM history_search_docs") + 5, SeqOf("i15")));
  EXPECT_EQ(Misplaced(), 0);
  // Whatever conflict clause the writer gives, the runs are kept.
  RawExec(db_path_, fmt::format("INSERT OR IGNORE INTO history_search_docs (id, item_seq, body, stored_folded) "
                                "VALUES ({}, {}, 'meeting', x'')",
                                Count("SELECT max(id) FROM history_search_docs") + 1, SeqOf("i1")));
  EXPECT_EQ(Misplaced(), 0);

  // Everything gone: no run is left.
  for (const std::string& id : std::vector<std::string>(live_)) Delete(id);
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_docs"), 0);
  EXPECT_EQ(Runs(), 0);
  Insert(Item("fresh", 2));
  EXPECT_EQ(Misplaced(), 0);
}

// A file from before the runs (the same layout without their table and
// triggers), and one whose documents table was made again by a program
// that does not know them (the triggers went with it, stale runs stayed),
// get them made afresh at the next open, and their counts use them.
TEST_F(DocRunsTest, AFileWithoutTheRunsOrTheirTriggersGetsThemAtOpen) {
  for (int i = 0; i < 100; ++i) Insert(Item(fmt::format("i{}", i), i % 7 == 0 ? 2 : 1));
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  const std::string text = "meeting i3 again";
  ASSERT_TRUE(store_->search().RepairSearch(SeqOf("i3"), {SearchDocument{text, text, "", ""}}, true, 1 << 20));
  Delete("i50");
  const std::string kDropTriggers =
      "DROP TRIGGER history_search_doc_runs_ai; DROP TRIGGER history_search_doc_runs_au; "
      "DROP TRIGGER history_search_doc_runs_ad; ";
  const std::pair<const char*, std::string> layouts[] = {
      {"no runs", kDropTriggers + "DROP TABLE history_search_doc_runs;"},
      {"stale runs", kDropTriggers + "UPDATE history_search_doc_runs SET delta = delta + 7;"},
  };
  for (const auto& [name, sql] : layouts) {
    SCOPED_TRACE(name);
    const int64_t runs = Runs();
    store_.reset();
    RawExec(db_path_, sql);
    // Written by a program that knows nothing of the runs: one more.
    RawExec(db_path_, fmt::format("INSERT INTO history_search_docs (id, item_seq, body, stored_folded) "
                                  "VALUES ((SELECT max(id) + 1 FROM history_search_docs), {}, 'meeting', x'')",
                                  SeqOf("i9")));
    Reopen();
    EXPECT_EQ(Misplaced(), 0);
    EXPECT_EQ(Empty(), 0);
    EXPECT_EQ(Runs(), runs + 1) << "one run wherever the difference changes";
    SearchFilter f;
    f.Terms = {"meeting"};
    auto n = store_->search().CountHistorySearches(runtime::Context::Background(), {f}, 0);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(n->Counts[0], Count("SELECT count(DISTINCT item_seq) FROM history_search_docs WHERE "
                                  "instr(body, 'meeting') > 0"));
    Insert(Item(std::string("new ") + name, 2));
    EXPECT_EQ(Misplaced(), 0);
  }
}

}  // namespace
}  // namespace kivo::store::testing

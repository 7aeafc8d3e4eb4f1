// The idle compaction of the full-text indexes: merged segments, the same
// answers, free pages given back where the file keeps track of them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/store/store.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* kIndexes[] = {"history_search_fts", "history_search_words", "history_search_short"};

// A made-up word for `k`: letters only, so every pair of words that meet is
// a boundary of its own, as in texts of many distinct words.
std::string Word(int k) {
  std::string w = "q";
  for (int n = k + 400; n > 0; n /= 7) w += static_cast<char>('a' + n % 7);
  return w;
}

// The terms whose answers must not change, one of each way the indexes
// answer: a trigram, a word prefix, a whole word, a piece inside words, a
// phrase of whole words, a phrase whose outer words are cut, a short term,
// a term no text holds. (The first text starts with Word(0) and Word(3).)
const std::vector<std::string> kTerms = {"qab", Word(40).substr(0, 4), Word(41), Word(42).substr(1),
                                         Word(0) + " " + Word(3),      Word(0).substr(2) + " " + Word(3).substr(0, 3), "qd",
                                         "nowhere"};

class CompactionTest : public StoreTest {
 protected:
  // Texts enough for many queue moves, so each index holds many segments.
  void Fill(int items) {
    for (int i = 0; i < items; ++i) {
      std::string text;
      for (int j = 0; j < 12; ++j) text += (j ? " " : "") + Word((i * 7 + j * 3 + j * j * i) % 400);
      Insert(TextItem("t" + std::to_string(items_ + i), 1000 + items_ + i, text));
    }
    items_ += items;
    ASSERT_TRUE(store_->search().FlushSearchIndex());
  }
  std::map<std::string, Strings> Answers() {
    std::map<std::string, Strings> out;
    for (const auto& term : kTerms) {
      SearchRead r;
      r.Limit = 10000;
      r.Filter.Terms = {term};
      auto res = store_->search().SearchHistory(runtime::Context::Background(), r);
      EXPECT_TRUE(res) << res.error().Text();
      if (!res) continue;
      for (const auto& h : res->Hits) out[term].push_back(h.Item.ID);
    }
    return out;
  }
  int64_t Segments(const std::string& table) {
    return Count("SELECT count(DISTINCT id >> 37) FROM " + table + "_data WHERE id >= (1 << 37)");
  }
  IndexCompaction CompactAll() {
    IndexCompaction total;
    for (int calls = 0; calls < 1000 && !total.done; ++calls) {
      auto r = store_->search().CompactIndexes(runtime::Context::Background());
      EXPECT_TRUE(r) << r.error().Text();
      if (!r) break;
      total.merge_steps += r->merge_steps;
      total.pages_freed += r->pages_freed;
      total.done = r->done;
    }
    EXPECT_TRUE(total.done);
    return total;
  }
  // FTS5's own check of each index against the documents it was made from.
  void ExpectIndexesSound() {
    for (const char* t : kIndexes) {
      RawExec(db_path_, fmt::format("INSERT INTO {0}({0}, rank) VALUES ('integrity-check', 1)", t));
    }
  }
  int items_ = 0;
};

// Files this code makes keep track of their free pages; a file made before
// keeps the mode it was made with. Either way the segments are merged into
// one and every answer stays the same; only the new file gives its free
// pages back and shrinks.
TEST_F(CompactionTest, MergesSegmentsKeepsAnswersAndShrinksWhereItCan) {
  struct Case {
    const char* name;
    bool made_before;
  };
  for (const Case& c : {Case{"new file", false}, Case{"file made by an earlier version", true}}) {
    SCOPED_TRACE(c.name);
    store_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path_ + suffix);
    items_ = 0;
    if (c.made_before) {
      // The earlier version's file: the same schema without the mode.
      Reopen();
      store_.reset();
      RawExec(db_path_, "PRAGMA auto_vacuum=NONE; VACUUM;");
    }
    Reopen();
    ASSERT_EQ(Count("PRAGMA auto_vacuum"), c.made_before ? 0 : 2);
    Fill(1200);
    for (const char* t : kIndexes) EXPECT_GT(Segments(t), 1) << t;
    const std::map<std::string, Strings> before = Answers();
    for (const auto& term : kTerms) {
      EXPECT_EQ(before.count(term), term == "nowhere" ? 0u : 1u) << term;
    }
    const int64_t pages = Count("PRAGMA page_count");

    const IndexCompaction done = CompactAll();
    EXPECT_GT(done.merge_steps, 0);
    for (const char* t : kIndexes) EXPECT_EQ(Segments(t), 1) << t;
    EXPECT_EQ(Answers(), before);
    ExpectIndexesSound();
    EXPECT_EQ(Count("PRAGMA auto_vacuum"), c.made_before ? 0 : 2);
    if (c.made_before) {
      // Its free pages wait for later writes.
      EXPECT_EQ(done.pages_freed, 0);
      EXPECT_GT(Count("PRAGMA freelist_count"), 0);
    } else {
      EXPECT_GT(done.pages_freed, 0);
      EXPECT_EQ(Count("PRAGMA freelist_count"), 0);
      EXPECT_LT(Count("PRAGMA page_count"), pages);
    }

    // Nothing left: the next call merges nothing. Later writes are merged
    // in turn and found as before.
    auto again = store_->search().CompactIndexes(runtime::Context::Background());
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE(again->done);
    EXPECT_EQ(again->merge_steps, 0);
    Fill(300);
    const std::map<std::string, Strings> grown = Answers();
    CompactAll();
    EXPECT_EQ(Answers(), grown);
    ExpectIndexesSound();
  }
}

// A call does at most the steps it is given and the next goes on where it
// stopped; an ended context stops it before any step; a store that defers
// its indexing merges nothing.
TEST_F(CompactionTest, StepsAreBoundedAndResumed) {
  Fill(1200);
  const std::map<std::string, Strings> before = Answers();

  auto [ended, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  auto none = store_->search().CompactIndexes(ended);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->merge_steps, 0);
  EXPECT_FALSE(none->done);

  int calls = 0;
  int64_t steps = 0;
  for (bool done = false; !done && calls < 10000; ++calls) {
    auto r = store_->search().CompactIndexes(runtime::Context::Background(), 1);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_LE(r->merge_steps, 1);
    steps += r->merge_steps;
    done = r->done;
  }
  EXPECT_GT(steps, 1);
  EXPECT_GT(calls, steps);
  for (const char* t : kIndexes) EXPECT_EQ(Segments(t), 1) << t;
  EXPECT_EQ(Answers(), before);

  store_->history().DeferSearchIndex(true);
  Fill(200);
  auto deferred = store_->search().CompactIndexes(runtime::Context::Background());
  ASSERT_TRUE(deferred) << deferred.error().Text();
  EXPECT_TRUE(deferred->done);
  EXPECT_EQ(deferred->merge_steps, 0);
}

}  // namespace
}  // namespace kivo::store::testing

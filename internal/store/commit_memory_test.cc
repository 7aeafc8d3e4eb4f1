// What committing a large text costs in memory: the heap the commit holds
// at once, C++ and SQLite together, beside the caller's item.
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "internal/base/base_testutil_test.h"
#include "internal/base/heap_count_testutil_test.h"
#include "internal/store/fold.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

using ::kivo::base::testing::heap_count;
using ::kivo::base::testing::WaitUntil;

// The main connection's page cache while a large document is written
// (its usual 16 MiB cap is lowered to this; a large row fills the cache
// before it spills).
constexpr size_t kPageCache = size_t{2} << 20;

// A text part kept in a blob, as the engine hands a large text over: the
// row holds no copy of it, the search document the text and its folding.
HistoryItem BlobTextItem(const std::string& id, int64_t created, const std::string& text) {
  HistoryItem it;
  it.ID = id;
  it.Kind = "text";
  it.OriginKind = "explicit";
  it.CreatedMs = it.UpdatedMs = created;
  it.TotalBytes = static_cast<int64_t>(text.size());
  it.Parts.push_back(HistoryPart{"rep", "text/plain", "", it.TotalBytes, std::nullopt, "blob-" + id, "", ""});
  it.SearchDocs.push_back(SearchDocument{text, FoldText(text), "", ""});
  it.SearchReady = true;
  return it;
}

// An 8 MiB text is committed (its full-text index is written after the
// commit, window_index.h) holding at most a quarter of its size besides the
// page cache. Before the body went into its row in pieces, the commit held
// the row whole (body and folded text); before windows, the index's pending
// terms too (about twice the text). Before that, the short-term tokenizer tabled every
// character's offset (up to 12 bytes a character while its table grew), and
// the move read the folded text back from its row and copied it again to
// terminate it, several times the text on top; and the document's pages
// filled the whole 16 MiB page cache.
TEST_F(StoreTest, ALargeTextIsIndexedHoldingLittleMoreThanTwiceItsSize) {
  // Words of mixed case and script, so folding and the tokenizer's
  // character bounds both have work to do.
  const char* words[] = {"Alpha ", "beta ", "Gämma ", "delta ", "ÉPSILON ", "zeta ", "今天 ", "theta "};
  std::string text;
  const size_t size = size_t{8} << 20;
  text.reserve(size + 16);
  for (size_t i = 0; text.size() < size; ++i) text += words[(i * 7 + i / 5) % 8];
  text += "Zebracorn";

  // A small document waits in the queue; the large one leaves it there.
  ASSERT_GT(Insert(TextItem("small", 1000, "a quokka note")), 0);
  const HistoryItem large = BlobTextItem("large", 2000, text);

  sqlite3_memory_highwater(1);
  const sqlite3_int64 sqlite_before = sqlite3_memory_used();
  heap_count.Start();
  auto r = store_->history().InsertHistory(large);
  heap_count.Stop();
  const size_t sqlite_peak = static_cast<size_t>(sqlite3_memory_highwater(0) - sqlite_before);
  ASSERT_TRUE(r) << r.error().Text();

  // The body goes into its row a piece at a time and the row holds no
  // folded copy (search_queue.cc), so the commit holds no copy of the text
  // at all: before, SQLite built the row whole, body and folded text, twice
  // the text.
  const size_t bound = kPageCache + text.size() / 4;
  EXPECT_LE(heap_count.peak + sqlite_peak, bound) << "C++ heap peak " << (heap_count.peak >> 10) << " KiB, SQLite heap peak "
                                       << (sqlite_peak >> 10) << " KiB, text " << (text.size() >> 10) << " KiB";
  // The large document's index is written after the commit, window by
  // window (window_index.h); the small one still waits in the queue.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto n = store_->search().PendingWindowBytes();
        return n && *n == 0;
      },
      std::chrono::seconds(60)));
  // And it is given back: the page cache that the commit and the windows
  // filled is not kept.
  EXPECT_LE(sqlite3_memory_used() - sqlite_before, sqlite3_int64{1} << 20)
      << "SQLite heap kept after the index, in KiB: " << ((sqlite3_memory_used() - sqlite_before) >> 10);
  // At the end of the last core or in the tail of the one before it.
  EXPECT_GE(Count("SELECT count(*) FROM history_search_win_fts WHERE history_search_win_fts MATCH '\"zebracorn\"'"),
            1);
  EXPECT_GE(Count("SELECT count(*) FROM history_search_win_fts WHERE history_search_win_fts MATCH '\"gämma\"'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_fts WHERE history_search_fts MATCH "
                  "'\"gäm\" AND \"ämm\" AND \"mma\"'"),
            0);
  SearchRead read;
  read.Limit = 10;
  for (const auto& [term, id] : std::vector<std::pair<std::string, std::string>>{
           {"zebracorn", "large"}, {"今天", "large"}, {"ä", "large"}, {"quokka", "small"}, {"ok", "small"}}) {
    read.Filter.Terms = {term};
    auto res = store_->search().SearchHistory(runtime::Context::Background(), read);
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_EQ(res->Hits.size(), 1u) << term;
    EXPECT_EQ(res->Hits[0].Item.ID, id) << term;
  }
}

}  // namespace
}  // namespace kivo::store::testing

// Previews read bounded windows of a document: the same positions and
// excerpts as SQLite's instr and substr over the whole value (the oracle,
// on the same rows), across window boundaries and multi-byte characters,
// and a search over a text of megabytes without a copy of it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "internal/base/base_testutil_test.h"
#include "internal/runtime/context.h"
#include "internal/sqlite/conn.h"
#include "internal/store/doc_window.h"
#include "internal/store/fold.h"
#include "internal/store/window_index.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

using Strings = std::vector<std::string>;

using DocWindow = StoreTest;

TEST_F(DocWindow, PositionsAndExcerptsMatchInstrAndSubstr) {
  const size_t w = kDocWindowBytes;
  const size_t w1 = kDocFirstWindowBytes;  // the first window; the second is twice as long
  // Texts whose needle starts before, across and after a window boundary;
  // multi-byte characters before it; and texts without it.
  const std::string zh = "目标";
  const std::vector<std::string> texts = {
      "needle at the start",
      std::string(w1 - 3, 'a') + "needle" + std::string(10, 'b'),
      std::string(3 * w1 - 2, 'a') + "needle",
      [&] {
        std::string s;
        while (s.size() < w1 - 2) s += "é";
        return s + "一needle";
      }(),
      std::string(w - 3, 'a') + "needle" + std::string(100, 'b'),
      std::string(w - 1, 'a') + "needle",
      std::string(w, 'a') + "needle",
      std::string(3 * w + 17, 'c') + "needle" + std::string(w, 'd'),
      [&] {
        std::string s;
        while (s.size() < 2 * w) s += "é一";
        return s + "needle" + zh + std::string(10, 'e');
      }(),
      std::string(2 * w + 5, 'z'),
      "",
  };
  for (size_t i = 0; i < texts.size(); ++i) Insert(TextItem("t" + std::to_string(i), int64_t(i) + 1, texts[i]));
  auto conn = sqlite::Conn::Open(db_path_, {.read_only = true});
  ASSERT_TRUE(conn);
  sqlite::Conn& c = **conn;
  ASSERT_TRUE(registerFold(c.raw()));
  auto ids = c.Query("SELECT id FROM history_search_docs ORDER BY id");
  ASSERT_TRUE(ids);
  std::vector<int64_t> docs;
  ASSERT_TRUE(ids->ForEach([&](const sqlite::Row& r) { docs.push_back(r.Int(0)); }));
  ids = Fail(Error::New("done"));
  ASSERT_EQ(docs.size(), texts.size());
  // One reader moved from row to row (as a search's previews use it),
  // through a row that does not exist, answers as a fresh read of each.
  DocReader reader(c);
  for (int64_t id : docs) {
    for (const std::string needle : {"needle", "a", "dneedle", zh.c_str(), "missing", ""}) {
      const int64_t want = *c.QueryInt("SELECT instr(folded, ?) FROM history_search_docs WHERE id = ?", {needle, id});
      auto got = findInFolded(c, id, needle);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, want) << "doc " << id << " needle '" << needle << "'";
      auto moved = reader.FindInFolded(id, needle);
      ASSERT_TRUE(moved) << moved.error().Text();
      EXPECT_EQ(*moved, want) << "reader, doc " << id << " needle '" << needle << "'";
    }
    for (auto [first, count] : std::vector<std::pair<int64_t, int64_t>>{{1, 512},
                                                                         {int64_t(w1) - 30, 512},
                                                                         {int64_t(3 * w1) - 1, 40},
                                                                         {int64_t(w) - 30, 512},
                                                                         {int64_t(2 * w), 40},
                                                                         {5, 0},
                                                                         {int64_t(10 * w), 10}}) {
      auto st = c.Query("SELECT substr(body, ?, ?) FROM history_search_docs WHERE id = ?", {first, count, id});
      ASSERT_TRUE(st);
      std::string want;
      ASSERT_TRUE(st->ForEach([&](const sqlite::Row& r) { want = r.Text(0); }));
      auto got = bodyWindow(c, id, first, count);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, want) << "doc " << id << " from " << first << " count " << count;
      auto moved = reader.BodyWindow(id, first, count);
      ASSERT_TRUE(moved) << moved.error().Text();
      EXPECT_EQ(*moved, want) << "reader, doc " << id << " from " << first << " count " << count;
    }
    EXPECT_FALSE(reader.FindInFolded(docs.back() + 1, "needle"));
    EXPECT_FALSE(reader.BodyWindow(docs.back() + 1, 1, 10));
  }
}

// A large text is stored without its folded copy and read by folding its
// body: positions and excerpts are those of the same text stored with its
// folded copy, wherever a window's edge cuts a character, for characters
// whose folding is longer or shorter than they are.
TEST_F(DocWindow, ATextStoredWithoutItsFoldedCopyReadsAsOneStoredWithIt) {
  const size_t w1 = kDocFirstWindowBytes;
  auto repeat = [](std::string_view piece, size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += piece;
    return s;
  };
  const std::vector<std::string> texts = {
      "Needle at the start",
      repeat("İ", w1 - 1) + "NEEDLE" + repeat("ẞ", 3 * w1),
      repeat("\u212a", w1 + 1) + "kK needle \u212a",  // the Kelvin sign folds to one byte
      repeat("Ⱥé一", 5 * w1) + "neEdle" + repeat("目标", 100),
      std::string(3 * w1 + 1, 'a') + "\xc3",  // ends inside a character
  };
  auto item = [&](const std::string& id, int64_t created, const std::string& text) {
    HistoryItem it = TextItem(id, created, text);
    it.SearchDocs = {SearchDocument{text, FoldText(text), "", ""}};
    return it;
  };
  store_->history().DeferSearchIndex(true);
  for (size_t i = 0; i < texts.size(); ++i) Insert(item("s" + std::to_string(i), int64_t(i) + 1, texts[i]));
  store_->search().SetWindowPolicy(WindowPolicy{.large_bytes = 1});
  for (size_t i = 0; i < texts.size(); ++i) Insert(item("l" + std::to_string(i), int64_t(i) + 100, texts[i]));
  auto conn = sqlite::Conn::Open(db_path_, {.read_only = true});
  ASSERT_TRUE(conn);
  sqlite::Conn& c = **conn;
  ASSERT_TRUE(registerDocContains(c.raw()));
  ASSERT_TRUE(registerFold(c.raw()));
  const int64_t n = static_cast<int64_t>(texts.size());
  EXPECT_EQ(*c.QueryInt("SELECT count(*) FROM history_search_large l JOIN history_search_docs d ON d.id = l.doc_id "
                        "WHERE length(d.folded) = 0 AND typeof(d.body) = 'blob'"),
            n);
  DocReader reader(c);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t small = i + 1, large = i + 1 + n;
    SCOPED_TRACE(i);
    // The body is stored byte for byte.
    EXPECT_EQ(*c.QueryInt("SELECT a.body = CAST(b.body AS BLOB) FROM history_search_docs a, history_search_docs b "
                          "WHERE a.id = ? AND b.id = ?",
                          {large, small}),
              1);
    for (const std::string needle : {"needle", "i", "ß", "kk", "k", "ⱥé", "目标目", "a\xc3", "missing", ""}) {
      auto want = findInFolded(c, small, needle);
      ASSERT_TRUE(want) << want.error().Text();
      EXPECT_EQ(*want, *c.QueryInt("SELECT instr(folded, ?) FROM history_search_docs WHERE id = ?", {needle, small}));
      auto got = reader.FindInFolded(large, needle);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *want) << "needle '" << needle << "'";
      EXPECT_EQ(*c.QueryInt(fmt::format("SELECT {}(?, ?)", kDocContainsFunction), {large, needle}), *want > 0)
          << "needle '" << needle << "'";
    }
    for (auto [first, count] : std::vector<std::pair<int64_t, int64_t>>{{1, 512}, {int64_t(w1) - 30, 512}, {int64_t(3 * w1) - 1, 40}}) {
      auto want = reader.BodyWindow(small, first, count);
      ASSERT_TRUE(want);
      auto got = reader.BodyWindow(large, first, count);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *want) << "from " << first;
    }
  }
}

// A search whose hit is a text of 8 MiB: SQLite's own allocations do not
// grow by a copy of the text (before, the preview read the whole body and
// folded text of each hit into memory), neither while the text waits for
// its windowed index (found by a windowed containment test) nor once it is
// indexed. The deferred index keeps the indexer from allocating meanwhile.
TEST_F(DocWindow, SearchOverALargeTextDoesNotCopyIt) {
  std::string big;
  while (big.size() < (8u << 20)) big += "harbour quartz window ledger ";
  big += "zanzibar";
  store_->history().DeferSearchIndex(true);
  Insert(TextItem("big", 1, big));
  SearchRead r;
  r.Limit = 10;
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "waiting for its index");
    if (indexed) {
      store_->history().DeferSearchIndex(false);
      ASSERT_TRUE(base::testing::WaitUntil(
          [&] {
            auto n = store_->search().PendingWindowBytes();
            return n && *n == 0;
          },
          std::chrono::seconds(60)));
    }
    for (const Strings& terms : {Strings{"zanzibar"}, Strings{"ledger", "zanzibar"}}) {
      r.Filter.Terms = terms;
      // Opens the pooled connection and its caches first.
      ASSERT_TRUE(store_->search().SearchHistory(runtime::Context::Background(), r));
      const sqlite3_int64 before = sqlite3_memory_used();
      sqlite3_memory_highwater(1);
      auto res = store_->search().SearchHistory(runtime::Context::Background(), r);
      const sqlite3_int64 peak = sqlite3_memory_highwater(0);
      ASSERT_TRUE(res) << res.error().Text();
      ASSERT_EQ(res->Hits.size(), 1u);
      if (terms.front() == "zanzibar") {
        EXPECT_EQ(res->Hits[0].Preview, big.substr(big.size() - 8 - 24));
      }
      EXPECT_LT(peak - before, sqlite3_int64{2} << 20) << terms.size() << " terms, peak " << peak << " before " << before;
    }
  }
}

// Whether a folded text is its body's folding is decided piece by piece,
// exactly as comparing it with the whole body folded: for characters of
// every width and ill-formed bytes, across the edges of the pieces, and
// for texts that differ by one character, one byte or their length.
TEST(FoldingOf, AgreesWithFoldingTheWholeBody) {
  const std::string edge(64 << 10, 'A');  // a piece's size
  const std::vector<std::string> bodies = {
      "",
      "Hello World",
      "ÀÉÎÕÜ ŒÆ straße İstanbul",
      "今天 Meeting 会议 😀 ΑΒΓ",
      std::string("bad \xff\xfe bytes \xe4\xbd"),
      edge.substr(1) + "É" + "tail",     // a two-byte character across the edge
      edge.substr(2) + "😀" + "Tail",    // a four-byte one
      edge + edge + std::string("\xc3"),  // a cut character at the end
  };
  for (const std::string& body : bodies) {
    const std::string folded = FoldText(body);
    SCOPED_TRACE(body.substr(0, 40));
    EXPECT_TRUE(isFoldingOf(folded, body));
    std::vector<std::string> others = {body, folded + "x", folded.substr(0, folded.size() / 2)};
    if (!folded.empty()) {
      std::string changed = folded;
      changed[changed.size() / 2] = changed[changed.size() / 2] == 'q' ? 'r' : 'q';
      others.push_back(changed);
    }
    for (const std::string& other : others) EXPECT_EQ(isFoldingOf(other, body), other == folded);
  }
}

}  // namespace
}  // namespace kivo::store::testing

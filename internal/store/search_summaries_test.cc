// The short-term index and the summaries kept on write: every answer they
// give must equal the answer of reading the rows themselves.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <set>

#include "internal/runtime/context.h"
#include "internal/store/grams.h"
#include "internal/store/store.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

using Strings = std::vector<std::string>;

class SummariesTest : public StoreTest {
 protected:
  Strings Search(std::vector<std::string> terms, int limit = 1000) {
    SearchRead r;
    r.Filter.Terms = std::move(terms);
    r.Limit = limit;
    r.NowMs = NowMs();
    auto res = store_->search().SearchHistory(runtime::Context::Background(), r);
    EXPECT_TRUE(res) << res.error().Text();
    Strings ids;
    if (res) {
      for (const auto& h : res->Hits) ids.push_back(h.Item.ID);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // What containment over the texts gives.
  Strings Expected(const std::string& term) {
    Strings ids;
    for (const auto& [id, text] : texts_) {
      if (text.find(term) != std::string::npos) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  void Add(const std::string& id, const std::string& text) {
    texts_[id] = text;
    Insert(TextItem(id, 1000 + static_cast<int64_t>(texts_.size()), text));
  }
  void Delete(const std::string& id) {
    texts_.erase(id);
    ASSERT_TRUE(store_->history().DeleteHistory(id, 0));
  }
  std::vector<int64_t> Counts(const std::vector<SearchFilter>& filters) {
    auto r = store_->search().CountHistorySearches(runtime::Context::Background(), filters, NowMs());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Counts : std::vector<int64_t>{};
  }
  Strings Candidates(std::string_view field) {
    auto r = store_->search().SearchCandidates(runtime::Context::Background(), field, "", "", "favorite", 100,
                                               NowMs());
    EXPECT_TRUE(r) << r.error().Text();
    Strings out;
    if (r) {
      for (const auto& c : r->Candidates) out.push_back(c.Key);
    }
    return out;
  }
  std::map<std::string, std::string> texts_;
};

const Strings kShortTerms = {"a", "b", "ab", "ba", " ", "a ", " b", "!", "é", "麒", "麒麟", "麟a", "zz", "\n"};

TEST_F(SummariesTest, ShortTermsAnswerAsContainmentDoes) {
  const Strings texts = {"ab", "ba", "a b", "cab!", "é", "麒麟", "x麒麟a", "line\nbreak", "zzz", "b", ""};
  for (size_t i = 0; i < texts.size(); ++i) Add(fmt::format("t{}", i), texts[i]);
  // Some documents queued, then all indexed, then some deleted from the
  // index: every stage answers the same as containment.
  for (int stage = 0; stage < 3; ++stage) {
    if (stage == 1) {
      ASSERT_TRUE(store_->search().FlushSearchIndex());
    }
    if (stage == 2) {
      Delete("t2");
      Delete("t6");
    }
    for (const auto& term : kShortTerms) {
      EXPECT_EQ(Search({term}), Expected(term)) << "stage " << stage << " " << term;
    }
    // Two short terms together, and a short one with a long one.
    EXPECT_EQ(Search({"a", "b"}).size(), 0u + [&] {
      Strings both;
      for (const auto& id : Expected("a")) {
        if (texts_[id].find('b') != std::string::npos) both.push_back(id);
      }
      return both.size();
    }());
    EXPECT_EQ(Search({"ab", "cab"}), Expected("cab"));
  }
  RawExec(db_path_, "INSERT INTO history_search_fts(history_search_fts, rank) VALUES ('integrity-check', 1)");
}

// The tokenizer gives each of a document's short terms to the index once,
// remembering a bounded number of them: a document with more distinct pairs
// than it remembers (the ones past the bound go through every time), and
// one that repeats every pair, are found by each short term, and deleting
// them leaves the index exactly as the remaining texts tokenize.
TEST_F(SummariesTest, DocumentsWithManyDistinctShortTermsAnswerAsContainmentDoes) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, 2999);
  auto cjk = [](int i) {
    const int cp = 0x4E00 + i;  // three bytes in UTF-8
    return std::string{static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
  };
  std::vector<std::string> chars;
  std::string wide;
  for (int i = 0; i < 100000; ++i) {
    chars.push_back(cjk(pick(rng)));
    wide += chars.back();
  }
  Add("wide", wide + "xy");
  Add("twice", wide.substr(0, 3000) + wide.substr(0, 3000));
  Add("plain", "xyz");
  Strings terms = {chars[0] + chars[1], chars[99998] + chars[99999], chars[99999] + "x", "xy", "x", chars[50000],
                   chars[70001] + chars[70002], chars[999] + chars[1000], cjk(2999) + cjk(2999), "yx"};
  auto check = [&](const char* stage) {
    for (const auto& term : terms) EXPECT_EQ(Search({term}), Expected(term)) << stage << " " << term;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    ASSERT_TRUE(registerGramTokenizer(db));
    ASSERT_TRUE(registerFold(db));
    char* err = nullptr;
    const int rc = sqlite3_exec(
        db, "INSERT INTO history_search_short(history_search_short, rank) VALUES ('integrity-check', 1)", nullptr,
        nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << stage << ": " << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  };
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  check("indexed");
  Delete("wide");
  check("one deleted");
  Delete("twice");
  check("both deleted");
}

TEST_F(SummariesTest, ManyDocumentsThroughTheQueue) {
  // Enough writes that the queue moves into both indexes several times.
  for (int i = 0; i < 300; ++i) Add(fmt::format("m{}", i), fmt::format("item {}", i) + (i % 7 == 0 ? " 麒麟" : ""));
  for (int i = 0; i < 300; i += 11) Delete(fmt::format("m{}", i));
  for (const auto& term : Strings{"麒麟", "7", "77", "m", "1 ", " 2"}) {
    EXPECT_EQ(Search({term}), Expected(term)) << term;
  }
}

TEST_F(SummariesTest, CountsAndFacetsFollowWritesAndExpiry) {
  auto item = [&](const std::string& id, const std::string& kind, const std::string& origin, const std::string& dev,
                  int64_t expires, const std::string& ext, Strings tags = {}) {
    HistoryItem it = TextItem(id, 1000, "x");
    it.Tags = std::move(tags);
    it.Kind = kind;
    it.OriginKind = origin;
    it.DeviceID = dev;
    it.ExpiresMs = expires;
    if (!ext.empty()) it.SearchDocs.push_back(SearchDocument{"f." + ext, "f." + ext, ext, ""});
    Insert(it);
  };
  const int64_t now = NowMs();
  item("a", "text", "local_system", "", 0, "", {"favorite"});
  item("b", "files", "remote_device", "dev1", 0, "pdf", {"favorite", "work"});
  item("c", "files", "remote_device", "dev1", now - 1, "pdf", {"favorite"});  // expired
  item("d", "image", "remote_device", "dev2", now - 1, "png");                // expired: dev2 and png vanish
  item("e", "files", "external", "", now + 60'000, "zip", {"work"});          // expires later
  item("f", "text", "migration", "", 0, "");

  auto types = [](Strings t) {
    SearchFilter f;
    f.Types = std::move(t);
    return f;
  };
  auto sources = [](std::vector<SearchSource> s) {
    SearchFilter f;
    f.Sources = std::move(s);
    return f;
  };
  EXPECT_EQ(Counts({SearchFilter{}, types({"files"}), types({"image"}), types({"files", "text"}),
                    sources({{"device", "dev1"}}), sources({{"device", "dev2"}}), sources({{"local", ""}}),
                    sources({{"external", ""}, {"migration", ""}})}),
            (std::vector<int64_t>{4, 2, 0, 4, 1, 0, 1, 2}));
  EXPECT_EQ(Candidates("source"), (Strings{"device:dev1", "external", "local", "migration"}));
  EXPECT_EQ(Candidates("extension"), (Strings{"pdf", "zip"}));
  // A single tag is answered from the tag counts; two tags, or a tag with a
  // type, by reading the items: both must give what the items hold.
  auto tagged = [](Strings t, bool any = false, Strings ty = {}) {
    SearchFilter f;
    f.Tags = std::move(t);
    f.TagAny = any;
    f.Types = std::move(ty);
    return f;
  };
  const std::vector<SearchFilter> byTag = {tagged({"favorite"}), tagged({"favorite"}, true), tagged({"work"}),
                                           tagged({"none"}), tagged({"favorite", "work"}),
                                           tagged({"favorite"}, false, {"files"})};
  EXPECT_EQ(Counts(byTag), (std::vector<int64_t>{2, 2, 2, 0, 1, 1}));

  ASSERT_TRUE(store_->history().DeleteHistory("b", 0));
  EXPECT_EQ(Counts({types({"files"}), sources({{"device", "dev1"}})}), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(Counts(byTag), (std::vector<int64_t>{1, 1, 1, 0, 0, 0}));
  auto a = store_->history().GetHistory("a", now, false);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(store_->history().UpdateHistory("a", a->Revision, Strings{"work"}, std::nullopt, now));
  EXPECT_EQ(Counts(byTag), (std::vector<int64_t>{0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(Candidates("source"), (Strings{"external", "local", "migration"}));
  EXPECT_EQ(Candidates("extension"), Strings{"zip"});

  // Later, "e" has expired too.
  SetNowMs(now + 120'000);
  EXPECT_EQ(Counts({SearchFilter{}, types({"files"})}), (std::vector<int64_t>{2, 0}));
  EXPECT_EQ(Counts(byTag), (std::vector<int64_t>{0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(Candidates("extension"), Strings{});
  // The summary rows agree with the items.
  EXPECT_EQ(Count("SELECT sum(n) FROM history_item_counts"), Count("SELECT count(*) FROM clip_items"));
}

// A file written before the short-term index and the summaries existed
// gets them filled from its rows when it is opened.
TEST_F(SummariesTest, OlderFileIsFilledOnOpen) {
  for (int i = 0; i < 100; ++i) Add(fmt::format("o{}", i), fmt::format("old {}", i) + (i % 10 == 3 ? " 麒麟" : ""));
  HistoryItem f = TextItem("file", 5000, "x");
  f.Kind = "files";
  f.Tags = {"work", "favorite"};
  f.SearchDocs.push_back(SearchDocument{"a.pdf", "a.pdf", "pdf", ""});
  Insert(f);
  texts_["file"] = "x";
  const Strings before = Search({"麒麟"});
  store_.reset();
  {
    // Back to the previous schema: without the new tables and triggers.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    ASSERT_TRUE(registerGramTokenizer(db));
    ASSERT_TRUE(registerFold(db));
    char* err = nullptr;
    int rc = sqlite3_exec(db,
                          "DROP TABLE history_search_short; DROP TABLE history_item_counts; "
                          "DROP TABLE history_search_ext_counts; DROP TRIGGER history_item_counts_ai; "
                          "DROP TABLE history_tag_counts; DROP TRIGGER history_tag_counts_ai; "
                          "DROP TRIGGER history_tag_counts_ad; DROP TRIGGER history_tag_counts_au; "
                          "DROP TRIGGER history_item_counts_ad; DROP TRIGGER history_item_counts_au; "
                          "DROP TRIGGER history_search_ext_ai; DROP TRIGGER history_search_ext_ad; "
                          "DROP TRIGGER history_search_ext_au; DROP INDEX clip_items_expiring; "
                          "PRAGMA user_version = 12;",
                          nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  Reopen();
  EXPECT_EQ(Count("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(Search({"麒麟"}), before);
  EXPECT_EQ(Search({"麒麟"}), Expected("麒麟"));
  EXPECT_EQ(Search({"3"}), Expected("3"));
  SearchFilter files;
  files.Types = {"files"};
  EXPECT_EQ(Counts({SearchFilter{}, files}), (std::vector<int64_t>{101, 1}));
  EXPECT_EQ(Candidates("extension"), Strings{"pdf"});
  EXPECT_EQ(Candidates("tag"), Strings{"work"});
  ASSERT_TRUE(store_->history().DeleteHistory("file", 0));
  EXPECT_EQ(Count("SELECT n FROM history_tag_counts WHERE tag = 'work'"), 0);
}

}  // namespace
}  // namespace kivo::store::testing

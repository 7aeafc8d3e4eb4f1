// The search index and the search queries.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "internal/runtime/context.h"
#include "internal/store/store.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

class SearchTest : public StoreTest {
 protected:
  std::vector<std::string> Search(SearchRead r) {
    if (r.Limit == 0) r.Limit = 50;
    auto res = store_->search().SearchHistory(runtime::Context::Background(), r);
    EXPECT_TRUE(res) << res.error().Text();
    std::vector<std::string> ids;
    if (res) {
      for (const auto& h : res->Hits) ids.push_back(h.Item.ID);
    }
    return ids;
  }
  std::vector<std::string> Terms(std::vector<std::string> terms) {
    SearchRead r;
    r.Filter.Terms = std::move(terms);
    return Search(r);
  }
  int64_t Reserved() { return Count("SELECT reserved FROM history_search_totals"); }
};

using Strings = std::vector<std::string>;

TEST_F(SearchTest, NoFilterListsEverythingNewestFirst) {
  Insert(TextItem("a", 10, "one"));
  Insert(TextItem("b", 10, "two"));
  Insert(TextItem("c", 5, "three"));  // order time lifted to 10, higher seq
  EXPECT_EQ(Search({}), (Strings{"c", "b", "a"}));
}

TEST_F(SearchTest, HitsWithoutTermsCarryPreviews) {
  Insert(TextItem("a", 1, "Hello there"));
  SearchRead r;
  r.Limit = 10;
  auto res = store_->search().SearchHistory(runtime::Context::Background(), r);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(res->Hits.size(), 1u);
  EXPECT_EQ(res->Hits[0].Preview, "Hello there");
  EXPECT_EQ(res->Hits[0].MatchKind, "base");
}

// Every filter shape compiles to SQL of its own, prepared while the cursor
// over the index matches is still open; more shapes than the connection
// keeps prepared must neither disturb that cursor nor fail. SQLite's
// per-connection allocator is turned off so that AddressSanitizer sees a
// statement used after it was finalized.
TEST(SearchShapes, ManyFilterShapesWhileReadingTheIndex) {
  sqlite3_shutdown();
  sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
  sqlite3_initialize();
  TestDir dir;
  auto opened = Store::Open(dir.path() + "/kivo.db");
  ASSERT_TRUE(opened) << opened.error().Text();
  Store& s = **opened;
  // More matches of the driving term than one batch of index reads, and
  // only the oldest three match the whole filter, so the cursor is read
  // again after the first batch has been evaluated.
  for (int i = 0; i < 70; ++i) {
    std::string text = i < 3 ? "needle in a haystack zz.txt" : "needle in a haystack.txt";
    HistoryItem it;
    it.ID = "i" + std::to_string(i);
    it.Kind = "text";
    it.OriginKind = "explicit";
    it.CreatedMs = it.UpdatedMs = i + 1;
    it.SearchDocs = {SearchDocument{text, text, "txt", ""}};
    it.SearchReady = true;
    ASSERT_TRUE(s.history().InsertHistory(it));
  }
  ASSERT_TRUE(s.search().FlushSearchIndex());
  int shapes = 0;
  for (int exts = 1; exts <= 25; ++exts) {
    for (int extra = 0; extra < 25; ++extra, ++shapes) {
      SearchRead r;
      r.Limit = 3;
      r.Filter.Terms = {"needle", "zz"};
      r.Filter.Terms.insert(r.Filter.Terms.end(), extra, "a");
      r.Filter.Extensions.push_back("txt");
      for (int k = 1; k < exts; ++k) r.Filter.Extensions.push_back(fmt::format("e{}", k));
      auto res = s.search().SearchHistory(runtime::Context::Background(), r);
      ASSERT_TRUE(res) << "shape " << shapes << ": " << res.error().Text();
      ASSERT_EQ(res->Hits.size(), 3u) << "shape " << shapes;
      EXPECT_EQ(res->Hits[0].Item.ID, "i2");
    }
  }
  EXPECT_GT(shapes, 512);
  ASSERT_TRUE(s.Close());
}

TEST_F(SearchTest, TermsMatchBySubstring) {
  Insert(TextItem("en", 1, "The quick brown fox"));
  Insert(TextItem("zh", 2, "今天天气很好，我们去公园散步"));
  Insert(TextItem("quote", 3, "she said \"hi\" to me"));
  Insert(TextItem("pct", 4, "100% done_now"));
  Insert(TextItem("ab", 5, "ab"));
  struct Case {
    Strings terms;
    Strings want;
  };
  const Case cases[] = {
      {{"quick"}, {"en"}},
      {{"uick brown"}, {"en"}},
      {{"quick", "fox"}, {"en"}},
      {{"quick", "zzz"}, {}},
      {{"天气"}, {"zh"}},           // two characters: containment only
      {{"公园散步"}, {"zh"}},       // four characters through the trigram index
      {{"天"}, {"zh"}},
      {{"公园跑步"}, {}},
      {{"\"hi\""}, {"quote"}},      // quotes doubled inside the phrase
      {{"\""}, {"quote"}},
      {{"\"hi"}, {"quote"}},
      {{"% d"}, {"pct"}},           // no LIKE: % and _ are literal
      {{"e_n"}, {"pct"}},
      {{"_"}, {"pct"}},
      {{"ab"}, {"ab"}},
      {{"o"}, {"pct", "quote", "en"}},
      {{"quick OR fox"}, {}},       // FTS syntax is not interpreted
      {{"qu*"}, {}},
      {{"NEAR(a b)"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Terms(c.terms), c.want) << c.terms[0];
}

// The trigram index keeps no positions: a document holding every trigram
// of a term, apart, is no match, whether the term starts a word (read from
// the index's words) or not (its candidates confirmed against their texts),
// queued or indexed, in searches and in counts (a first reading after the
// reopen).
TEST_F(SearchTest, TrigramsHeldApartAreNoMatch) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"apart", "abcx xbcd meetin eeting"},
      {"word", "abcd meeting"},
      {"inner", "xabcdx premeetings"},
      {"phrase", "work meeting room"},
      {"tab", "work\tmeeting room"},
      {"long", std::string(40, 'q') + " end"},
      {"quote", "say \"hi\" there"},
      // Inside a word and at the start of another: one match.
      {"both", "premeeting meetings xabcd abcde"},
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    Insert(TextItem(texts[i].first, static_cast<int64_t>(i) + 1, texts[i].second));
  }
  const struct {
    std::string term;
    Strings want;  // newest first
  } cases[] = {
      {"abcd", {"both", "inner", "word"}},
      {"meeting", {"both", "tab", "phrase", "inner", "word"}},
      {"eeting", {"both", "tab", "phrase", "inner", "word", "apart"}},
      {"work meeting", {"phrase"}},
      {"k meet", {"phrase"}},
      {"tin eet", {"apart"}},
      {std::string(33, 'q'), {"long"}},
      {std::string(41, 'q'), {}},
      {"\"hi\" th", {"quote"}},
      {"bcx xbc", {"apart"}},
  };
  for (int indexed = 0; indexed < 2; ++indexed) {
    if (indexed != 0) {
      ASSERT_TRUE(store_->search().FlushSearchIndex());
      Reopen();
    }
    for (const auto& c : cases) {
      EXPECT_EQ(Terms({c.term}), c.want) << c.term << (indexed != 0 ? " indexed" : " queued");
      SearchFilter f;
      f.Terms = {c.term};
      auto n = store_->search().CountHistorySearches(runtime::Context::Background(), {f}, 0);
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(n->Counts, std::vector<int64_t>{static_cast<int64_t>(c.want.size())}) << c.term;
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_docs WHERE id > "
                  "(SELECT coalesce(max(doc_id), 0) FROM history_search_marks)"),
            0);
}

// A term holding white space between words is read from the word index
// where its words are whole words of a text, and from the trigram index's
// documents with a longer word its first word ends or its last one starts
// otherwise: every text that holds it as a substring is found, and no
// other, whatever the white space, the words' lengths or the kept length
// of a long word. Checked against the substrings of the texts themselves,
// queued, indexed, and after deletions, in searches and in counts.
TEST_F(SearchTest, PhrasesMatchBySubstringWhateverTheirEnds) {
  const std::string xs(40, 'x');
  const std::string ys(40, 'y');
  const std::vector<std::string> texts = {
      "work meeting room",    "homework meeting",    "work meetings",        "network meetings today",
      "work  meeting",        "work\tmeeting",       "work\nmeeting\n",      "the work meeting",
      "a work b meeting",     "meeting work",        "项目 会议 记录",       "新项目 会议",
      "项目 会议室",          "项目  会议",          xs + " end",            "start " + ys,
      xs + "z end",           "  leading work",      "x y z",                "xx y zz",
      "say \"hi\" there",     "work meeting\n",      "workmeeting",          "k meeting",
  };
  const std::vector<std::string> terms = {
      "work meeting",  "ork meet",     "work meetings", "k m",         "work  meeting", "work\tmeeting",
      "work\nmeeting", "the work",     "项目 会议",     "目 会",       "项目  会议",    "y z",
      "x y",           "xx y",         "x y z",         "x y zz",      xs + " end",     std::string(33, 'x') + " end",
      "x end",         "z end",        "start " + std::string(33, 'y'), "start " + ys + "y", "g work",
      "work meeting room", "b meeting", "meeting\n",   "\"hi\" there", "k meeting",   "meeting work",
      " work",         "work ",        "  leading",
  };
  std::vector<bool> gone(texts.size(), false);
  auto check = [&](const std::string& when) {
    for (const std::string& term : terms) {
      Strings want;
      for (size_t i = texts.size(); i-- > 0;) {
        if (!gone[i] && texts[i].find(term) != std::string::npos) want.push_back("t" + std::to_string(i));
      }
      EXPECT_EQ(Terms({term}), want) << "[" << term << "] " << when;
      SearchFilter f;
      f.Terms = {term};
      auto n = store_->search().CountHistorySearches(runtime::Context::Background(), {f}, 0);
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(n->Counts, std::vector<int64_t>{static_cast<int64_t>(want.size())}) << "[" << term << "] " << when;
    }
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    Insert(TextItem("t" + std::to_string(i), static_cast<int64_t>(i) + 1, texts[i]));
  }
  check("queued");
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  Reopen();
  check("indexed");
  for (size_t i : {0, 1, 10, 14}) {
    ASSERT_TRUE(store_->history().DeleteHistory("t" + std::to_string(i), 0));
    gone[i] = true;
  }
  Reopen();
  check("after deletions");
  RawExec(db_path_, "INSERT INTO history_search_words(history_search_words, rank) VALUES ('integrity-check', 1); "
                    "INSERT INTO history_search_fts(history_search_fts, rank) VALUES ('integrity-check', 1);");
}

TEST_F(SearchTest, TermsAcrossDocumentsAndExtensions) {
  HistoryItem files = TextItem("files", 1, "");
  files.SearchDocs = {SearchDocument{"Report.PDF", "report.pdf", "pdf", ""},
                      SearchDocument{"notes.txt", "notes.txt", "txt", ""}};
  Insert(files);
  Insert(TextItem("text", 2, "report about notes"));
  EXPECT_EQ(Terms({"report", "notes"}), (Strings{"text", "files"}));
  SearchRead r;
  r.Filter.Extensions = {"pdf"};
  EXPECT_EQ(Search(r), Strings{"files"});
  r.Filter.Terms = {"notes"};
  EXPECT_EQ(Search(r), Strings{"files"});
}

TEST_F(SearchTest, FilterKindsTagsSourcesAndTypes) {
  HistoryItem rich = TextItem("rich", 1, "x");
  rich.Parts.push_back(HistoryPart{"rep", "text/html", "", 1, Bytes{'x'}, "", "", ""});
  rich.Tags = {"t1"};
  HistoryItem img = TextItem("img", 2, "x");
  img.Kind = "image";
  img.OriginKind = "remote_device";
  img.DeviceID = "d1";
  img.Tags = {"t2"};
  HistoryItem other = TextItem("other", 3, "x");
  other.OriginKind = "remote_device";
  other.DeviceID = "d2";
  other.Tags = {"t1", "t2"};
  HistoryItem act = TextItem("act", 4, "x");
  act.OriginKind = "action";
  Insert(rich);
  Insert(img);
  Insert(other);
  Insert(act);
  struct Case {
    SearchFilter f;
    Strings want;
  };
  auto F = [](auto fn) {
    SearchFilter f;
    fn(f);
    return f;
  };
  const Case cases[] = {
      {F([](SearchFilter& f) { f.Types = {"richtext"}; }), {"rich"}},
      {F([](SearchFilter& f) { f.Types = {"text"}; }), {"act", "other", "rich"}},
      {F([](SearchFilter& f) { f.Types = {"image", "richtext"}; }), {"img", "rich"}},
      {F([](SearchFilter& f) { f.Tags = {"t1", "t2"}; }), {"other"}},
      {F([](SearchFilter& f) {
         f.Tags = {"t1", "t2"};
         f.TagAny = true;
       }),
       {"other", "img", "rich"}},
      {F([](SearchFilter& f) { f.Sources = {SearchSource{"device", "d1"}}; }), {"img"}},
      {F([](SearchFilter& f) { f.Sources = {SearchSource{"local", ""}}; }), {"act", "rich"}},
      {F([](SearchFilter& f) { f.Sources = {SearchSource{"remote_device", ""}}; }), {"other", "img"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SearchRead r;
    r.Filter = cases[i].f;
    EXPECT_EQ(Search(r), cases[i].want) << "case " << i;
  }
}

TEST_F(SearchTest, ReadinessRules) {
  Insert(TextItem("ready", 1, "findme"));
  HistoryItem unready = TextItem("unready", 2, "findme too");
  unready.SearchReady = false;
  Insert(unready);
  EXPECT_EQ(Count("SELECT ready FROM history_search_state WHERE item_seq = 2"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_docs WHERE item_seq = 2"), 0);
  auto filter_only = store_->search().SearchHistory(runtime::Context::Background(), SearchRead{.Limit = 10});
  ASSERT_TRUE(filter_only);
  EXPECT_FALSE(filter_only->Ready);
  EXPECT_EQ(filter_only->Hits.size(), 2u);
  // A text search answers from the index and says that it is incomplete;
  // it never fails for the item the index does not hold.
  SearchRead term;
  term.Filter.Terms = {"findme"};
  term.Limit = 10;
  auto with_term = store_->search().SearchHistory(runtime::Context::Background(), term);
  ASSERT_TRUE(with_term) << with_term.error().Text();
  EXPECT_FALSE(with_term->Ready);
  ASSERT_EQ(with_term->Hits.size(), 1u);
  EXPECT_EQ(with_term->Hits[0].Item.ID, "ready");
  SearchRead ext_search;
  ext_search.Filter.Extensions = {"txt"};
  ext_search.Limit = 10;
  auto by_ext = store_->search().SearchHistory(runtime::Context::Background(), ext_search);
  ASSERT_TRUE(by_ext) << by_ext.error().Text();
  EXPECT_FALSE(by_ext->Ready);
  // Restricting to the ready item makes the search complete.
  term.Filter.FromMs = 1;
  term.Filter.BeforeMs = 2;
  auto restricted = store_->search().SearchHistory(runtime::Context::Background(), term);
  ASSERT_TRUE(restricted);
  EXPECT_TRUE(restricted->Ready);
  EXPECT_EQ(Search(term), Strings{"ready"});
  SearchFilter text_filter;
  text_filter.Terms = {"findme"};
  auto counts =
      store_->search().CountHistorySearches(runtime::Context::Background(), {SearchFilter{}, text_filter}, 0);
  ASSERT_TRUE(counts) << counts.error().Text();
  EXPECT_EQ(counts->Counts, (std::vector<int64_t>{2, 1}));
  auto ext = store_->search().SearchCandidates(runtime::Context::Background(), "extension", "", "", "", 10, 0);
  ASSERT_TRUE(ext) << ext.error().Text();

  auto unready_items = store_->search().SearchUnready(0);
  ASSERT_TRUE(unready_items);
  ASSERT_EQ(unready_items->size(), 1u);
  EXPECT_EQ((*unready_items)[0].ID, "unready");
  EXPECT_TRUE((*unready_items)[0].Parts[0].Inline.has_value());
  ASSERT_TRUE(store_->search().RepairSearch((*unready_items)[0].Seq, {SearchDocument{"findme too", "findme too", "", ""}},
                                   true, 0));
  EXPECT_TRUE(store_->search().SearchUnready(0)->empty());
  term.Filter.FromMs = 0;
  term.Filter.BeforeMs = 0;
  EXPECT_EQ(Search(term), (Strings{"unready", "ready"}));
}

TEST_F(SearchTest, BudgetIsExactAndReleasedOnDelete) {
  // cost = 2 * (text + folded) + 384 = 2 * 6 + 384 = 396 per "abc" document.
  constexpr int64_t kCost = 396;
  HistoryItem a = TextItem("a", 1, "abc");
  a.SearchBudget = kCost;
  Insert(a);
  EXPECT_EQ(Reserved(), kCost);
  HistoryItem b = TextItem("b", 2, "abc");
  b.SearchBudget = kCost * 2 - 1;  // one byte short
  Insert(b);
  EXPECT_EQ(Count("SELECT ready FROM history_search_state WHERE item_seq = 2"), 0);
  HistoryItem c = TextItem("c", 3, "abc");
  c.SearchBudget = kCost * 2;  // exactly fills it
  Insert(c);
  EXPECT_EQ(Count("SELECT ready FROM history_search_state WHERE item_seq = 3"), 1);
  EXPECT_EQ(Reserved(), 2 * kCost);
  ASSERT_TRUE(store_->history().DeleteHistory("a", 0));
  EXPECT_EQ(Reserved(), kCost);
  ASSERT_TRUE(store_->search().FlushSearchIndex());
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_fts WHERE history_search_fts MATCH '\"abc\"'"), 1);
  Reopen();
  EXPECT_EQ(Reserved(), kCost);
}

// An item the budget refused is not offered for repair again while the
// budget still has no room for it: a start would read and rebuild it only
// to have it refused again. Room made by a deletion, or a larger budget,
// offers it again; items unready for other reasons are always offered.
TEST_F(SearchTest, RefusedItemsWaitForRoomInTheBudget) {
  constexpr int64_t kCost = 396;  // one "abc" document
  HistoryItem a = TextItem("a", 1, "abc");
  a.SearchBudget = kCost;
  const int64_t seq_a = Insert(a);
  HistoryItem b = TextItem("b", 2, "abc");
  b.SearchBudget = kCost;  // full: refused
  const int64_t seq_b = Insert(b);
  HistoryItem c = TextItem("c", 3, "abc");
  c.SearchReady = false;  // unreadable, not refused
  const int64_t seq_c = Insert(c);
  EXPECT_EQ(Count("SELECT refused FROM history_search_state WHERE item_seq = " + std::to_string(seq_b)), kCost);
  EXPECT_EQ(Count("SELECT refused FROM history_search_state WHERE item_seq = " + std::to_string(seq_c)), 0);
  auto seqs = [&](int64_t budget) {
    std::vector<int64_t> out;
    auto r = store_->search().SearchUnready(0, budget);
    EXPECT_TRUE(r) << r.error().Text();
    if (r) {
      for (const auto& it : *r) out.push_back(it.Seq);
    }
    return out;
  };
  EXPECT_EQ(seqs(kCost), std::vector<int64_t>{seq_c});
  EXPECT_EQ(seqs(2 * kCost - 1), std::vector<int64_t>{seq_c});
  EXPECT_EQ(seqs(2 * kCost), (std::vector<int64_t>{seq_b, seq_c}));
  // A repair that is refused again records the refusal again.
  ASSERT_TRUE(store_->search().RepairSearch(seq_b, {SearchDocument{"abc", "abc", "", ""}}, true, kCost));
  EXPECT_EQ(seqs(kCost), std::vector<int64_t>{seq_c});
  ASSERT_TRUE(store_->history().DeleteHistory("a", 0));
  EXPECT_EQ(seqs(kCost), (std::vector<int64_t>{seq_b, seq_c}));
  ASSERT_TRUE(store_->search().RepairSearch(seq_b, {SearchDocument{"abc", "abc", "", ""}}, true, kCost));
  EXPECT_EQ(seqs(kCost), std::vector<int64_t>{seq_c});
  EXPECT_EQ(Terms({"abc"}), Strings{"b"});
  (void)seq_a;
}

TEST_F(SearchTest, RepairKeepsEnricherDocuments) {
  int64_t seq = Insert(TextItem("a", 1, "original"));
  SaveEnrichmentInput in{.ItemID = "a", .PluginID = "p.x", .PluginVersion = "1", .Status = "ok"};
  in.SearchDocs = {SearchDocument{"Derived", "derived", "", ""}};
  in.NowMs = 5;
  ASSERT_TRUE(store_->enrichment().SaveEnrichment(in));
  ASSERT_TRUE(store_->search().RepairSearch(seq, {SearchDocument{"replacement", "replacement", "", ""}}, true, 0));
  EXPECT_TRUE(Terms({"original"}).empty());
  EXPECT_EQ(Terms({"replacement"}), Strings{"a"});
  EXPECT_EQ(Terms({"derived"}), Strings{"a"});
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_docs WHERE item_seq = 1"), 2);
}

TEST_F(SearchTest, SearchUnreadyPagesBy32) {
  for (int i = 0; i < 40; ++i) {
    HistoryItem it = TextItem(fmt::format("u{}", i), i + 1, "x");
    it.SearchReady = i % 10 == 0 ? true : false;
    Insert(it);
  }
  auto first = store_->search().SearchUnready(0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 32u);
  auto rest = store_->search().SearchUnready(first->back().Seq);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 4u);
}

TEST_F(SearchTest, PreviewStartsNearTheMatch) {
  std::string near = "0123456789needle and the rest";
  std::string far = std::string(100, 'x') + "needle" + std::string(600, 'y');
  Insert(TextItem("near", 1, near));
  Insert(TextItem("far", 2, far));
  SearchRead r;
  r.Filter.Terms = {"needle"};
  r.Limit = 10;
  auto res = store_->search().SearchHistory(runtime::Context::Background(), r);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->Hits.size(), 2u);
  EXPECT_EQ(res->Hits[0].Preview, far.substr(76, 512));
  EXPECT_EQ(res->Hits[0].MatchKind, "base");
  EXPECT_EQ(res->Hits[1].Preview, near);
  // Previews count characters, not bytes.
  Insert(TextItem("zh", 3, std::string("一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十目标")));
  r.Filter.Terms = {"目标"};
  res = store_->search().SearchHistory(runtime::Context::Background(), r);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->Hits.size(), 1u);
  EXPECT_EQ(res->Hits[0].Preview, "七八九十一二三四五六七八九十一二三四五六七八九十目标");
}

// Previews of indexed documents take the term's first position from the
// trigram index's match (the queue's are searched for it): both must give
// instr's position, with overlapping and repeated matches, multi-byte
// characters before the term, a body whose case differs from its folded
// text, and a term past the first windows of a long text.
TEST_F(SearchTest, PreviewPositionFromTheIndexIsInstrs) {
  struct Case {
    std::string text;
    std::string term;
  };
  const std::vector<Case> cases = {
      {"aaaa then aaa", "aaa"},
      {"xxaaaaxx aaa", "aaa"},
      {[] {
         std::string t;
         for (int i = 0; i < 40; ++i) t += "é😀";
         return t + "needle é needle";
       }(),
       "needle"},
      {std::string(30, 'Q') + " Work WORK meeting and work meeting", "work meeting"},
      {std::string(70000, 'z') + "一二三 needle " + std::string(700, 'w'), "needle"},
      {"目标在这里，目标在那里" + std::string(100, 'x'), "目标在"},
  };
  auto expected = [](const std::string& text, const std::string& term) {
    std::string folded = text;
    for (char& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto chars = [](const std::string& s, size_t bytes) {
      size_t n = 0;
      for (size_t i = 0; i < bytes; ++i) n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
      return n;
    };
    const size_t at = chars(folded, folded.find(term));
    const size_t from = at > 24 ? at - 24 : 0;
    std::string out;
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
      if (starts && seen++ >= from + 512) break;
      if (seen > from) out.push_back(text[i]);
    }
    return out;
  };
  for (int indexed = 0; indexed < 2; ++indexed) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string id = (indexed != 0 ? "x" : "q") + std::to_string(i);
      Insert(TextItem(id, 1000 * indexed + static_cast<int64_t>(i) + 1, cases[i].text));
      if (indexed != 0) {
        ASSERT_TRUE(store_->search().FlushSearchIndex());
      }
      SearchRead r;
      r.Filter.Terms = {cases[i].term};
      r.Limit = 1;
      auto res = store_->search().SearchHistory(runtime::Context::Background(), r);
      ASSERT_TRUE(res) << res.error().Text();
      ASSERT_EQ(res->Hits.size(), 1u) << id;
      EXPECT_EQ(res->Hits[0].Item.ID, id);
      EXPECT_EQ(res->Hits[0].Preview, expected(cases[i].text, cases[i].term)) << id;
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM history_search_docs WHERE id > "
                  "(SELECT coalesce(max(doc_id), 0) FROM history_search_marks)"),
            0);
}

// A body shared by its owner (a large text the engine holds in memory) is
// indexed, charged and previewed exactly as a body of the document's own.
TEST_F(SearchTest, SharedBodyIsIndexedAsAnOwnedOne) {
  const std::string text = "Shared needle body";
  HistoryItem own = TextItem("own", 1, text);
  own.SearchBudget = 1 << 20;
  Insert(own);
  const int64_t charged = Reserved();
  HistoryItem shared = TextItem("shared", 2, text);
  shared.SearchBudget = 1 << 20;
  shared.SearchDocs[0].SharedText = std::make_shared<const std::string>(text);
  shared.SearchDocs[0].Text.clear();
  Insert(shared);
  EXPECT_EQ(Reserved(), 2 * charged);
  SearchRead r;
  r.Filter.Terms = {"needle"};
  r.Limit = 10;
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "indexed" : "queued");
    if (flushed) {
      ASSERT_TRUE(store_->search().FlushSearchIndex());
    }
    auto res = store_->search().SearchHistory(runtime::Context::Background(), r);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->Hits.size(), 2u);
    EXPECT_EQ(res->Hits[0].Item.ID, "shared");
    EXPECT_EQ(res->Hits[0].Preview, text);
    EXPECT_EQ(res->Hits[1].Preview, text);
  }
}

TEST_F(SearchTest, CountsReuseIdenticalFilters) {
  Insert(TextItem("a", 1, "alpha beta"));
  Insert(TextItem("b", 2, "beta gamma"));
  SearchFilter beta;
  beta.Terms = {"beta"};
  SearchFilter alpha;
  alpha.Terms = {"alpha"};
  SearchFilter two;
  two.Terms = {"ta"};
  auto c = store_->search().CountHistorySearches(runtime::Context::Background(), {beta, alpha, beta, two, SearchFilter{}}, 0);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Counts, (std::vector<int64_t>{2, 1, 2, 2, 2}));
  EXPECT_EQ(c->Revision, 2u);
}

TEST_F(SearchTest, Candidates) {
  auto ctx = runtime::Context::Background();
  ASSERT_TRUE(store_->history().ImportHistoryTags({"Work", "home"}));
  HistoryItem a = TextItem("a", 1, "x");
  a.Tags = {"zz", "home"};
  a.OriginKind = "remote_device";
  a.DeviceID = "d1";
  HistoryItem b = TextItem("b", 2, "x");
  b.OriginKind = "migration";
  HistoryItem c = TextItem("c", 3, "x");
  c.OriginKind = "external";
  c.ExpiresMs = 10;
  HistoryItem f = TextItem("f", 4, "x");
  f.SearchDocs = {SearchDocument{"a.PDF", "a.pdf", "pdf", ""}, SearchDocument{"b.png", "b.png", "png", ""}};
  Insert(a);
  Insert(b);
  Insert(c);
  Insert(f);
  ASSERT_TRUE(store_->devices().AddDevice("d1", {1}, "Reported"));
  auto keys = [](const CandidateResult& r) {
    Strings out;
    for (const auto& c : r.Candidates) out.push_back(c.Key);
    return out;
  };
  auto tags = store_->search().SearchCandidates(ctx, "tag", "", "", "home", 10, 0);
  ASSERT_TRUE(tags) << tags.error().Text();
  EXPECT_EQ(keys(*tags), (Strings{"Work", "zz"}));
  auto paged = store_->search().SearchCandidates(ctx, "tag", "", "Work", "", 10, 0);
  EXPECT_EQ(keys(*paged), (Strings{"home", "zz"}));
  auto src = store_->search().SearchCandidates(ctx, "source", "", "", "", 10, 20);
  ASSERT_TRUE(src) << src.error().Text();
  EXPECT_EQ(keys(*src), (Strings{"device:d1", "local", "migration"}));
  EXPECT_EQ(src->Candidates[0].Label, "Reported");
  EXPECT_EQ(src->Candidates[0].Kind, "device");
  EXPECT_EQ(src->Candidates[1].Label, "本机");
  EXPECT_EQ(src->Candidates[2].Label, "从旧版导入");
  auto all_src = store_->search().SearchCandidates(ctx, "source", "外部", "", "", 10, 5);
  ASSERT_TRUE(all_src);
  EXPECT_EQ(keys(*all_src), (Strings{"external"}));
  auto limited = store_->search().SearchCandidates(ctx, "source", "", "device:d1", "", 1, 0);
  EXPECT_EQ(keys(*limited), (Strings{"external"}));
  auto ext = store_->search().SearchCandidates(ctx, "extension", "p", "", "", 10, 0);
  ASSERT_TRUE(ext) << ext.error().Text();
  EXPECT_EQ(keys(*ext), (Strings{"pdf", "png"}));
  auto bad = store_->search().SearchCandidates(ctx, "colour", "", "", "", 10, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid catalogue field");
}

TEST_F(SearchTest, SelectiveAndCommonTermsGiveTheSameAnswers) {
  // Enough items that a common term takes the list-order walk and a rare
  // one the index-driven form; both must agree with a plain scan.
  for (int i = 0; i < 2500; ++i) {
    std::string text = "common words " + std::to_string(i);
    if (i % 500 == 7) text += " rareterm";
    Insert(TextItem(fmt::format("i{}", i), i, text));
  }
  SearchRead rare;
  rare.Filter.Terms = {"rareterm"};
  EXPECT_EQ(Search(rare), (Strings{"i2007", "i1507", "i1007", "i507", "i7"}));
  SearchRead common;
  common.Filter.Terms = {"common", "rareterm"};
  EXPECT_EQ(Search(common).size(), 5u);
  common.Filter.Terms = {"common"};
  common.Limit = 3;
  EXPECT_EQ(Search(common), (Strings{"i2499", "i2498", "i2497"}));
  auto n = store_->search().CountHistorySearches(runtime::Context::Background(), {common.Filter, rare.Filter}, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Counts, (std::vector<int64_t>{2500, 5}));
}

TEST_F(SearchTest, MiddlingTermBeyondTheWalkedStretchIsStillFound) {
  // More matches than drive a query from the index, all of them older than
  // the stretch of the list that is walked first.
  for (int i = 0; i < 4300; ++i) {
    Insert(TextItem(fmt::format("i{}", i), i, i < 300 ? "midterm here" : "other words"));
  }
  SearchRead r;
  r.Filter.Terms = {"midterm"};
  r.Limit = 3;
  EXPECT_EQ(Search(r), (Strings{"i299", "i298", "i297"}));
  r.Filter.Terms = {"other", "words"};
  EXPECT_EQ(Search(r), (Strings{"i4299", "i4298", "i4297"}));
  // Paging below the walked stretch.
  auto item = store_->history().GetHistory("i200", 0, false);
  ASSERT_TRUE(item);
  r.Filter.Terms = {"midterm"};
  r.After = item->Seq;
  r.AfterTime = item->OrderMs;
  EXPECT_EQ(Search(r), (Strings{"i199", "i198", "i197"}));
}

TEST_F(SearchTest, CancelledContextEndsSearch) {
  Insert(TextItem("a", 1, "abc"));
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  auto r = store_->search().SearchHistory(ctx, SearchRead{.Limit = 5});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(runtime::kCanceled));
}

}  // namespace
}  // namespace kivo::store::testing

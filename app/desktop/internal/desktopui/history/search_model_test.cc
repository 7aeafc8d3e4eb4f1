#include "app/desktop/internal/desktopui/history/search_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

TEST(SearchWords, QuotesEscapesPrefixesAndOffsets) {
  struct Case {
    std::string text;
    std::vector<searchWord> want;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"hello", {{0, 5, "", "", "hello", false}}},
      {"a  b ", {{0, 1, "", "", "a", true}, {3, 4, "", "", "b", true}}},
      {"#Work @local", {{0, 5, "tag", "Work", "#Work", true}, {6, 12, "source", "local", "@local", false}}},
      {"EXT:pdf On:today /image",
       {{0, 7, "extension", "pdf", "EXT:pdf", true},
        {8, 16, "time", "today", "On:today", true},
        {17, 23, "type", "image", "/image", false}}},
      {"# on:", {{0, 1, "tag", "", "#", true}, {2, 5, "time", "", "on:", false}}},
      // quotes hold white space; the value is the literal text
      {R"(#"my tag" x)", {{0, 9, "tag", "my tag", R"(#"my tag")", true}, {10, 11, "", "", "x", false}}},
      {R"(@'my phone')", {{0, 11, "source", "my phone", "@'my phone'", false}}},
      {R"('a b' d\ e)", {{0, 5, "", "", "'a b'", true}, {6, 10, "", "", R"(d\ e)", false}}},
      {R"("a\" b" c)", {{0, 7, "", "", R"("a\" b")", true}, {8, 9, "", "", "c", false}}},
      {R"(it's here)", {{0, 9, "", "", "it's here", false}}},  // an unclosed quote runs to the end
      {R"(#"open tail)", {{0, 11, "tag", R"("open tail)", R"(#"open tail)", false}}},
      // a word beginning with a quote or a backslash has no field
      {R"(\#work)", {{0, 6, "", "", R"(\#work)", false}}},
      {R"("#work")", {{0, 7, "", "", R"("#work")", false}}},
      // a type word with a further slash or a backslash is text
      {"/usr/bin /a\\\\b /image/",
       {{0, 8, "", "usr/bin", "/usr/bin", true},
        {9, 14, "", "a\\b", "/a\\\\b", true},
        {15, 22, "", "image/", "/image/", false}}},
      {"#a/b", {{0, 4, "tag", "a/b", "#a/b", false}}},
      // a trailing backslash escapes nothing and ends the text
      {"a\\", {{0, 2, "", "", "a\\", false}}},
      {"a\\ ", {{0, 3, "", "", "a\\ ", false}}},
      // code points, and every Unicode white space
      {"中文 词", {{0, 2, "", "", "中文", true}, {3, 4, "", "", "词", false}}},
      {"a\u3000b\u00a0c\u2009d\u0085e",
       {{0, 1, "", "", "a", true},
        {2, 3, "", "", "b", true},
        {4, 5, "", "", "c", true},
        {6, 7, "", "", "d", true},
        {8, 9, "", "", "e", false}}},
      {"a\u200bb", {{0, 3, "", "", "a\u200bb", false}}},  // a zero-width space is not white space
      {"\xff"
       "a b",
       {{0, 2, "", "",
         "\xff"
         "a",
         true},
        {3, 4, "", "", "b", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(searchWords(c.text), c.want) << c.text;
}

TEST(LiteralSearchWord, DecodesWhatDecodesAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {R"("a \"b\" c")", R"(a "b" c)"},
      {R"("")", ""},
      {R"("tab\there")", "tab\there"},
      {R"("\x41\101\u00e9\U0001F600\\")", "AAé😀\\"},
      {R"("\a\b\f\n\r\v")", "\a\b\f\n\r\v"},
      // does not decode: the quotes stay, the escapes go
      {R"("open)", R"("open)"},
      {R"("a"b")", R"("a"b")"},
      {R"("\q")", R"("q")"},
      {R"("\400")", R"("400")"},
      {R"("\ud800")", R"("ud800")"},
      {R"("\x4")", R"("x4")"},
      {R"("\")", R"("")"},
      {"\"line\nbreak\"", "\"line\nbreak\""},
      {R"("\xff")", R"("xff")"},  // would not be UTF-8
      {R"("\'")", R"("'")"},
      // apostrophes
      {"'it''", "it'"},
      {"'a b'", "a b"},
      {"'", "'"},
      {"''", ""},
      {R"('\'')", "'"},
      {"'open", "'open"},
      // backslashes
      {R"(a\ b\\c)", R"(a b\c)"},
      {R"(trail\)", R"(trail\)"},
      {R"(\中)", "中"},
  };
  for (const auto& c : cases) EXPECT_EQ(literalSearchWord(c.in), c.want) << c.in;
}

// A window's view state with a small catalogue: tags work, 项目 and
// "my tag", two sources, one extension.
class SearchModel : public ::testing::Test {
 protected:
  SearchModel() {
    v.live = &live;
    live.catalogue.candidatesForTesting()["tag"] = {
        {"work", "work", {}}, {"项目", "项目", {}}, {"my tag", "my tag", {}}};
    live.catalogue.candidatesForTesting()["source"] = {{"local", "本机", {}}, {"d1", "Phone", {}}};
    live.catalogue.candidatesForTesting()["extension"] = {{"pdf", "pdf", {}}};
    v.search.refresh(historyViewOf(v));
  }

  // The user's edit (the text replaced, the caret at its end or at
  // `caret`), then the next frame's refresh.
  void type(const std::string& text, int caret = -1) {
    v.search.buffer = text;
    const int end = caret >= 0 ? caret : static_cast<int>(textutil::CountCodePoints(text));
    v.search.change(historyViewOf(v), end, end);
    v.search.refresh(historyViewOf(v));
  }

  std::vector<std::string> optionKeys() const {
    std::vector<std::string> out;
    for (const auto& o : v.search.options) out.push_back(o.dimension + ":" + o.value);
    return out;
  }

  bool key(const std::string& name, uint8_t mods = 0) {
    desktopkit::SearchFieldKey ev{name, mods, v.search.buffer, v.search.start, v.search.end};
    return v.search.key(historyViewOf(v), ev);
  }

  liveState live;
  viewState v;
};

TEST_F(SearchModel, ALoneHashOpensTheTagsWithTheFavouriteFirst) {
  type("#");
  EXPECT_TRUE(v.search.open);
  EXPECT_EQ(v.search.highlight, 0);
  EXPECT_EQ(optionKeys(), (std::vector<std::string>{"favorite:favorite", "tag:work", "tag:项目", "tag:my tag"}));
  EXPECT_EQ(v.query, "") << "a word being completed is not searched";
  // Pinyin initials find the Chinese tag.
  type("#xm");
  EXPECT_EQ(optionKeys(), std::vector<std::string>{"tag:项目"});
  type("#zzz");
  EXPECT_FALSE(v.search.open) << "no candidates: the word is text";
  EXPECT_EQ(v.search.highlight, -1);
  EXPECT_EQ(v.query, "#zzz");
}

TEST_F(SearchModel, ASpaceAfterAnExactFieldWordCommitsIt) {
  type("foo /image ");
  EXPECT_EQ(v.kind, "图片") << "stored as the type's label";
  EXPECT_EQ(v.search.buffer, "foo  ");
  EXPECT_EQ(v.search.start, 5);
  EXPECT_EQ(v.search.end, 5);
  EXPECT_EQ(v.query, "foo  ");
  EXPECT_FALSE(v.search.open);
  EXPECT_TRUE(v.search.restore);

  type("@local ");
  EXPECT_EQ(v.source, "local");
  EXPECT_EQ(v.search.buffer, "") << "a text left blank is emptied";
  EXPECT_EQ(v.search.start, 0);

  type("on:Today ext:PDF ");
  EXPECT_EQ(v.timeRange, "today");
  EXPECT_EQ(v.search.extension, "pdf");
  EXPECT_EQ(v.search.buffer, "");

  // Two words at once, removed last to first; the caret follows.
  type("a #work b #项目 c");
  EXPECT_EQ(v.tag, "work\x1f项目");
  EXPECT_EQ(v.search.buffer, "a  b  c");
  EXPECT_EQ(v.search.start, 7);
}

TEST_F(SearchModel, WordsThatAreNotExactStayText) {
  struct Case {
    std::string text;
  } cases[] = {
      {"/usr/bin "},     // a path
      {"\\#work "},      // escaped prefix
      {"on:week "},      // an alias of two ranges, exact for neither
      {"#wor "},         // a prefix only
      {"#xm "},          // pinyin only
      {"#zzz "},         // nothing
      {"#\"open tag "},  // an unclosed quote runs to the end: never committed
  };
  for (const auto& c : cases) {
    viewState fresh;
    fresh.live = &live;
    fresh.search.initialized = true;
    fresh.search.buffer = c.text;
    const int end = static_cast<int>(textutil::CountCodePoints(c.text));
    fresh.search.change(historyViewOf(fresh), end, end);
    EXPECT_EQ(fresh.search.buffer, c.text) << c.text;
    EXPECT_EQ(fresh.activeFilterCount(), 0) << c.text;
  }
  // The caret must stand beyond the space: right after the word, nothing.
  type("#work", 5);
  EXPECT_EQ(v.tag, "");
  type("#work x", 5);
  EXPECT_EQ(v.tag, "") << "the caret is inside the word";
  // The escaped tag word is searched as its literal text.
  viewState q;
  q.query = "\\#work";
  EXPECT_EQ(historySearchQuery(q, {}).text_terms, std::vector<std::string>{"#work"});
}

TEST_F(SearchModel, QuotedTagsActiveTagsAndTheFavourite) {
  type("#\"my tag\" ");
  EXPECT_EQ(v.tag, "my tag");
  type("#work ");
  type("#work ");
  EXPECT_EQ(v.tag, "my tag\x1fwork") << "typing never removes a tag";
  EXPECT_EQ(v.search.buffer, "") << "the word goes also when its tag was active";
  for (const char* word : {"#favorite ", "#favorites ", "#收藏 ", "#已收藏 "}) {
    v.search.favorite = false;
    type(word);
    EXPECT_TRUE(v.search.favorite) << word;
    type(word);
    EXPECT_TRUE(v.search.favorite) << word << " typed twice keeps it on";
  }
  // Picking an active tag from the list removes it.
  type("#wo");
  ASSERT_EQ(optionKeys(), std::vector<std::string>{"tag:work"});
  v.search.apply(historyViewOf(v), 0);
  EXPECT_EQ(v.tag, "my tag");
  EXPECT_EQ(v.search.buffer, "");
  EXPECT_FALSE(v.search.open);
  EXPECT_EQ(v.search.highlight, -1);
  EXPECT_TRUE(v.search.restore);
}

TEST_F(SearchModel, PickingReplacesTheWordAndPutsTheCaretWhereItBegan) {
  type("abc @Ph def", 7);
  ASSERT_EQ(optionKeys(), std::vector<std::string>{"source:d1"});
  EXPECT_EQ(v.query, "abc  def");
  v.search.restore = false;
  v.search.apply(historyViewOf(v), 0);
  EXPECT_EQ(v.source, "d1");
  EXPECT_EQ(v.search.buffer, "abc  def");
  EXPECT_EQ(v.search.start, 4);
  EXPECT_TRUE(v.search.restore);
  v.search.apply(historyViewOf(v), 3);  // outside the list
  EXPECT_EQ(v.source, "d1");
}

TEST_F(SearchModel, KeyTable) {
  // Escape: passed on when there is nothing to clear.
  EXPECT_FALSE(key("Escape"));
  // Arrows wrap; ArrowUp with no highlight takes the last.
  type("#");
  const int n = static_cast<int>(v.search.options.size());
  ASSERT_EQ(n, 4);
  v.search.highlight = -1;
  EXPECT_TRUE(key("ArrowUp"));
  EXPECT_EQ(v.search.highlight, n - 1);
  EXPECT_TRUE(key("ArrowDown"));
  EXPECT_EQ(v.search.highlight, 0) << "from the last to the first";
  EXPECT_TRUE(key("ArrowUp"));
  EXPECT_EQ(v.search.highlight, n - 1) << "from the first to the last";
  // Shift+Tab is the focus's; Tab picks the highlighted option.
  EXPECT_FALSE(key("Tab", desktopkit::SearchModShift));
  EXPECT_TRUE(key("Tab"));
  EXPECT_EQ(v.tag, "my tag");
  EXPECT_EQ(v.search.buffer, "");
  // Tab without an active word, and arrows without options, are not ours.
  EXPECT_FALSE(key("Tab"));
  EXPECT_FALSE(key("ArrowDown"));
  // Tab with no highlight picks the first.
  type("#w");
  v.search.highlight = -1;
  EXPECT_TRUE(key("Tab"));
  EXPECT_EQ(v.tag, "my tag\x1fwork");
  // Enter picks the highlight while open, else closes the list.
  type("/ima");
  EXPECT_TRUE(key("Enter"));
  EXPECT_EQ(v.kind, "图片");
  type("plain #");
  v.search.highlight = -1;
  EXPECT_TRUE(key("Enter"));
  EXPECT_FALSE(v.search.open);
  EXPECT_EQ(v.query, "plain #") << "a closed list searches the word as text";
  EXPECT_FALSE(key("a"));
  // Backspace in an empty field removes the last chip, one at a time.
  v.search.buffer.clear();
  v.search.start = v.search.end = 0;
  v.timeRange = "today";
  v.search.extension = "pdf";
  EXPECT_TRUE(key("Backspace"));
  EXPECT_EQ(v.search.extension, "") << "the extension chip is after the time chip";
  EXPECT_EQ(v.timeRange, "today");
  EXPECT_TRUE(key("Backspace"));
  EXPECT_EQ(v.timeRange, "");
  EXPECT_TRUE(key("Backspace"));
  EXPECT_EQ(v.tag, "") << "one chip stands for every tag";
  v.search.buffer = "x";
  EXPECT_FALSE(key("Backspace")) << "the input deletes";
}

TEST_F(SearchModel, EscapeClearsEverythingButThePinnedView) {
  v.nav = "pinned";
  type("text #work ");
  v.search.favorite = true;
  v.search.extension = "pdf";
  v.kind = "图片";
  EXPECT_TRUE(key("Escape"));
  EXPECT_EQ(v.search.buffer, "");
  EXPECT_EQ(v.query, "");
  EXPECT_EQ(v.tag, "");
  EXPECT_EQ(v.kind, "");
  EXPECT_EQ(v.search.extension, "");
  EXPECT_FALSE(v.search.favorite);
  EXPECT_EQ(v.nav, "pinned");
  EXPECT_EQ(v.activeFilterCount(), 0);
  EXPECT_FALSE(key("Escape"));
}

TEST_F(SearchModel, ConditionsLeaveTheSidebarViewTheyReplace) {
  v.nav = "tag:work";
  v.setSearchCondition("tag", "项目");
  EXPECT_EQ(v.nav, "all");
  v.nav = "device:d1";
  v.setSearchCondition("tag", "work");
  EXPECT_EQ(v.nav, "device:d1");
  v.setSearchCondition("source", "local");
  EXPECT_EQ(v.nav, "all");
  v.nav = "tag:work";
  v.setSearchCondition("time", "today");
  EXPECT_EQ(v.nav, "tag:work");
  // Toggles and stores.
  v.setSearchCondition("tag", "work");
  EXPECT_EQ(v.tag, "项目");
  v.setSearchCondition("tag", "");
  EXPECT_EQ(v.tag, "");
  v.setSearchCondition("type", "文件夹");
  EXPECT_EQ(v.kind, "文件夹");
  v.setSearchCondition("favorite", "x");
  v.setSearchCondition("favorite", "x");
  EXPECT_FALSE(v.search.favorite);
  v.setSearchCondition("unknown", "x");
  EXPECT_EQ(v.activeFilterCount(), 3);  // source, time, type
}

TEST_F(SearchModel, ChipsInOrderWithTheirTexts) {
  v.search.favorite = true;
  v.kind = "文本";
  v.tag = "work\x1f项目";
  v.source = "d1";
  v.timeRange = "last_7d";
  v.search.extension = "pdf";
  auto chips = v.search.tokens(historyViewOf(v));
  std::vector<std::string> got;
  for (const auto& c : chips) got.push_back(c.ID + "|" + c.Field + "|" + c.Value + "|" + std::to_string(c.Kind));
  EXPECT_EQ(got, (std::vector<std::string>{"favorite|收藏|★ 已收藏|5", "type|类型|文本|4", "tag|标签|#work, #项目|1",
                                           "source|设备|Phone|2", "time|时间|最近 7 天|3", "extension|扩展名|.pdf|5"}));
  EXPECT_EQ(chips[1].RemoveLabel, "移除类型条件");
  EXPECT_EQ(v.activeFilterCount(), 7) << "each tag counts";
  // The favourite of the pinned view makes no chip and no count; an unknown
  // time key makes no chip but counts.
  v.nav = "pinned";
  v.timeRange = "next_year";
  v.kind = "all";
  chips = v.search.tokens(historyViewOf(v));
  got.clear();
  for (const auto& c : chips) got.push_back(c.ID);
  EXPECT_EQ(got, (std::vector<std::string>{"tag", "source", "extension"}));
  EXPECT_EQ(v.activeFilterCount(), 5);
  // Source names.
  v.source = "external";
  EXPECT_EQ(v.sourceName("external"), "外部来源");
  EXPECT_EQ(v.sourceName("gone"), "已移除设备");
  EXPECT_EQ(v.sourceName("local"), "本机");
}

TEST_F(SearchModel, TranslatedChipsInTheWindowsLanguage) {
  v.language = "en";
  v.kind = "图片";
  v.source = "local";
  auto chips = v.search.tokens(historyViewOf(v));
  ASSERT_EQ(chips.size(), 2u);
  EXPECT_EQ(chips[0].Field, "Type");
  EXPECT_EQ(chips[0].Value, "Images");
  EXPECT_EQ(chips[1].Value, "This device");
  EXPECT_EQ(chips[1].RemoveLabel, "Remove " + chips[1].Field + " condition");
}

TEST_F(SearchModel, RefreshLoadsTheQueryOnceAndClampsTheHighlight) {
  viewState w;
  w.live = &live;
  w.query = "hello #wo";
  w.search.refresh(historyViewOf(w));
  EXPECT_EQ(w.search.buffer, "hello #wo");
  EXPECT_EQ(w.search.start, 9);
  ASSERT_EQ(w.search.options.size(), 1u);
  EXPECT_EQ(w.query, "hello #wo") << "the list is closed: the word is text";
  w.search.open = true;
  w.search.highlight = 5;
  w.search.refresh(historyViewOf(w));
  EXPECT_EQ(w.query, "hello");
  EXPECT_EQ(w.search.highlight, 0);
  w.query = "other";
  w.search.refresh(historyViewOf(w));
  EXPECT_EQ(w.search.buffer, "hello #wo") << "loaded once";
}

TEST_F(SearchModel, SuggestionsRankStablyAndByAlias) {
  auto tags = v.searchCandidates("tag", "");
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0].c.dimension, "favorite");
  EXPECT_EQ(tags[0].rank, -1);
  EXPECT_EQ(tags[1].rank, 10);
  auto types = v.searchCandidates("type", "file");
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].c.value, "file");
  EXPECT_EQ(types[0].rank, 0);
  types = v.searchCandidates("type", "wenjian");
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].c.value, "file");    // an alias
  EXPECT_EQ(types[1].c.value, "folder");  // an alias prefix
  auto sources = v.searchCandidates("source", "benji");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].c.value, "local");
  auto times = v.searchCandidates("time", "week");
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[0].c.value, "last_7d");    // alias, 2
  EXPECT_EQ(times[1].c.value, "this_week");  // alias, 2, after in catalogue order
  EXPECT_EQ(times[2].c.value, "last_week");  // inside its value, 5
}

// Many candidates of a few ranks, more than a sort handles in one run:
// best first, equal ranks in catalogue order, each with the label the
// field shows (".ext" for an extension, a source's own label).
TEST_F(SearchModel, ManySuggestionsKeepCatalogueOrderWithinARank) {
  auto& exts = live.catalogue.candidatesForTesting()["extension"];
  exts.clear();
  for (int i = 0; i < 60; ++i) {
    // Values that start with "p1", hold it inside, or lack it, mixed.
    const char* stem = i % 3 == 0 ? "p1x" : i % 3 == 1 ? "xp1" : "q";
    exts.push_back({stem + std::to_string(i), "", {}});
  }
  auto& sources = live.catalogue.candidatesForTesting()["source"];
  for (int i = 0; i < 30; ++i) sources.push_back({"dev" + std::to_string(i), "Laptop p" + std::to_string(i), {}});
  for (const auto& [field, typed] : {std::pair{"extension", "p1"}, std::pair{"source", "laptop p"}}) {
    const auto got = v.searchCandidates(field, typed);
    const auto& catalogue = live.catalogue.candidatesForTesting()[field];
    auto place = [&](const std::string& value) {
      auto it = std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& c) { return c.value == value; });
      return it - catalogue.begin();
    };
    ASSERT_GT(got.size(), 20u) << field;
    std::set<int> ranks;
    for (size_t i = 0; i < got.size(); ++i) {
      ranks.insert(got[i].rank);
      const auto& c = catalogue[static_cast<size_t>(place(got[i].c.value))];
      EXPECT_EQ(got[i].c.label, std::string(field) == "extension" ? "." + c.value : c.label) << field << " " << i;
      if (i == 0) continue;
      EXPECT_LE(got[i - 1].rank, got[i].rank) << field << " " << i;
      if (got[i - 1].rank == got[i].rank) {
        EXPECT_LT(place(got[i - 1].c.value), place(got[i].c.value)) << field << " " << i;
      }
    }
    if (std::string(field) == "extension") {
      EXPECT_GE(ranks.size(), 2u) << "the case has more than one rank";
    }
  }
}

// A suggestion's or a filter chip's count is asked for the probe query; it
// must be the very search the view would make after the pick, without a
// copy of the whole view (its entries, its lists) per chip and frame.
TEST_F(SearchModel, AProbeQueryIsTheSearchThePickWouldMake) {
  v.query = "hello #wor";
  v.tag = "work";
  v.nav = "device:d1";
  v.search.extension = "pdf";
  const auto now = std::chrono::system_clock::now();
  const std::pair<std::string, std::string> picks[] = {
      {"tag", "work"},     {"tag", "项目"},     {"favorite", "favorite"}, {"type", "image"},     {"type", "文件夹"},
      {"source", "local"}, {"time", "last_7d"}, {"extension", ""},        {"extension", "docx"}, {"unknown", "value"},
  };
  for (const auto& [field, value] : picks) {
    viewState copy = v;
    copy.setSearchCondition(field, value);
    EXPECT_EQ(searchQueryKey(searchProbeQuery(historyViewOf(v), field, value, now)), searchQueryKey(historySearchQuery(copy, now)))
        << field << ":" << value;
  }
  EXPECT_EQ(v.tag, "work") << "the view itself is not touched";
  EXPECT_EQ(v.nav, "device:d1");
  // The favourite toggles as a pick does: on in the probe, the tag list
  // gains "favorite".
  EXPECT_EQ(searchProbeQuery(historyViewOf(v), "favorite", "favorite", now).tags, (std::vector<std::string>{"work", "favorite"}));
  v.queryOverride = HistorySearchQuery{};
  v.queryOverride->text_terms = {"fixed"};
  EXPECT_EQ(searchProbeQuery(historyViewOf(v), "tag", "项目", now), *v.queryOverride);
}

TEST_F(SearchModel, SuggestionRowsWithGroupsCountsAndSelection) {
  const auto now = std::chrono::system_clock::now();
  v.tag = "项目";
  type("#");
  auto queries = searchSuggestionQueries(historyViewOf(v), now);
  ASSERT_EQ(queries.size(), 4u);
  live.catalogue.countsForTesting()[queries[1]] = 0;  // work
  live.catalogue.countsForTesting()[queries[2]] = 7;  // 项目
  auto rows = searchSuggestionRows(historyViewOf(v), now);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].ID, "favorite:favorite");
  EXPECT_EQ(rows[0].Label, "★ 已收藏");
  EXPECT_EQ(rows[0].Group, "收藏");
  EXPECT_EQ(rows[1].Group, "标签") << "the first tag row heads the tags";
  EXPECT_EQ(rows[2].Group, "");
  EXPECT_EQ(rows[3].Group, "");
  EXPECT_EQ(rows[1].Detail, "0 项");
  EXPECT_TRUE(rows[1].Muted);
  EXPECT_EQ(rows[2].Detail, "7 项");
  EXPECT_FALSE(rows[2].Muted);
  EXPECT_TRUE(rows[2].Selected) << "an active tag";
  EXPECT_EQ(rows[3].Detail, "") << "no count known: no detail";
  EXPECT_FALSE(rows[3].Muted);
  EXPECT_FALSE(rows[0].Selected);
  v.nav = "pinned";
  EXPECT_TRUE(searchSuggestionRows(historyViewOf(v), now)[0].Selected) << "the favourites view";
  // The probe of the active tag removes it, as picking it would.
  EXPECT_TRUE(queries[2].tags.empty());
}

TEST_F(SearchModel, FeedbackLineAndCollapsedTooltip) {
  EXPECT_EQ(searchFeedbackLine(historyViewOf(v)), "");
  type("#wo");
  EXPECT_EQ(searchFeedbackLine(historyViewOf(v)), "按 Enter 或 Tab 选择标签条件，保留已有搜索文字。");
  type("@nobody");
  EXPECT_EQ(searchFeedbackLine(historyViewOf(v)), "没有匹配的设备条件，按原文字搜索。");
  v.language = "en";
  EXPECT_EQ(searchFeedbackLine(historyViewOf(v)), "No matching Devices condition; searching for the text as typed.");
  v.language.clear();
  type("");
  EXPECT_EQ(collapsedSearchTooltip(historyViewOf(v)), "");
  type("  some text ");
  v.kind = "图片";
  v.timeRange = "today";
  EXPECT_EQ(collapsedSearchTooltip(historyViewOf(v)), "搜索历史 · some text · 筛选条件 (2)");
  type("");
  EXPECT_EQ(collapsedSearchTooltip(historyViewOf(v)), "搜索历史 · 筛选条件 (2)");
}

}  // namespace
}  // namespace kivo::desktopui

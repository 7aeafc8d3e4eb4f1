/*
 * Checks the search matcher from its lowest layer to its highest: readings of single characters,
 * folding of text, pinyin segments built from labels, matching typed letters against those
 * segments, then ranks and exact commits for whole candidates, and finally the alias lists behind
 * them. Most tests walk a table of inputs and expected results and use non-fatal expectations, so
 * one wrong row does not hide the others. They need no fixture and no order; the one state they
 * share is the process-wide segment cache.
 */
#include "app/desktop/internal/desktopui/history/search_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/history/pinyin_readings.h"

namespace kivo::desktopui {
namespace {

// Copies the views into owned strings, because a vector of string_view does not compare with the
// vector of string the expectations use. Order is kept, so the comparisons below also fix which
// reading comes first.
std::vector<std::string> readingsOf(char32_t cp) {
  std::vector<std::string_view> views;
  appendPinyinReadings(cp, views);
  return {views.begin(), views.end()};
}

TEST(PinyinReadings, EveryReadingTonelessWithUmlautAsVAndSyllabicNasals) {
  EXPECT_EQ(readingsOf(U'中'), std::vector<std::string>{"zhong"}) << "tones collapse into one reading";
  EXPECT_EQ(readingsOf(U'绿'), (std::vector<std::string>{"lv", "lu"})) << "the common reading first";
  EXPECT_EQ(readingsOf(U'重'), (std::vector<std::string>{"zhong", "chong", "tong"}));
  EXPECT_EQ(readingsOf(U'嗯'), (std::vector<std::string>{"n", "ng"}));
  EXPECT_EQ(readingsOf(U'呣'), (std::vector<std::string>{"m", "mou"}));
  // Characters that are not Han give an empty list, kana included. 0x10FFFF is the highest code
  // point, so the lookup has to cope with the very top of the range.
  EXPECT_TRUE(readingsOf(U'a').empty());
  EXPECT_TRUE(readingsOf(U'タ').empty());
  EXPECT_TRUE(readingsOf(0x10FFFF).empty());
}

// ダ becomes タ because NFD splits off the voicing mark, which is then dropped as nonspacing. The
// ill-formed case is written as two adjacent literals because "\xffA" would read the A as another
// hex digit.
TEST(FoldSearchText, TrimsLowersDecomposesAndDropsMarks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\u3000 ", ""},
      {"  Image ", "image"},
      {"Élan", "elan"},
      {"ÅNGSTRÖM", "angstrom"},
      {"ダ", "タ"},
      {"フォルダ", "フォルタ"},
      {"Straße", "straße"},  // simple case mapping: ß stays
      {"ＡＢ", "ａｂ"},      // full width is lowered, not narrowed
      {"ｱ", "ｱ"},            // half width stays
      {"中文 Text", "中文 text"},
      {"ТЕКСТ", "текст"},
      {"\xff"
       "A",
       "\xef\xbf\xbd"
       "a"},  // an ill-formed byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(foldSearchText(c.in), c.want) << c.in;
}

TEST(PinyinSegments, HanReadingsAndAsciiRunsCappedAt32) {
  // The run Ab1 ends at 中 and is lower-cased into one option. The hyphen yields no segment of its
  // own, so four remain.
  auto segs = pinyinSegments("Ab1中-x绿");
  ASSERT_EQ(segs->size(), 4u);
  EXPECT_EQ((*segs)[0], pinyinSegment{"ab1"});
  EXPECT_EQ((*segs)[1], pinyinSegment{"zhong"});
  EXPECT_EQ((*segs)[2], pinyinSegment{"x"});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((*segs)[3], (pinyinSegment{"lv", "lu"}));
  EXPECT_TRUE(pinyinSegments("plain ascii")->empty()) << "no Han: no segments";
  // Compares addresses, not contents. As segs still holds the first list, a newly built one could
  // not sit at the same address.
  EXPECT_EQ(pinyinSegments("Ab1中-x绿").get(), segs.get()) << "cached";

  // Before each character the walk stops at 32 segments; closing the ASCII
  // run at the end can make 33.
  std::string label;
  // The 31 characters give 31 segments, and the open run "ab" is not counted yet when 中 is
  // reached, so 中 is still read: the run makes 32 and zhong 33.
  for (int i = 0; i < 31; ++i) label += "文";
  label += "ab中";
  EXPECT_EQ(pinyinSegments(label)->size(), 33u);
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "文";
  EXPECT_EQ(pinyinSegments(forty)->size(), 32u);
}

// Each segment may be spelled in full or by its first letter, independently of the others: "wenb"
// is wen + b, "wben" is w + ben. "Wenben" fails because this layer does not fold; callers must
// pass lower case. Zero can stand for no match here since real pinyin ranks are 2, 4 and 6.
TEST(PinyinMatch, FullSyllablesInitialsAndPrefixes) {
  auto wenben = pinyinSegments("文本");
  struct Case {
    std::string typed;
    int rank;  // 0: no match
  } cases[] = {
      {"wenben", 2},  {"wb", 2},    {"wenb", 2}, {"wben", 2},  // exact
      {"we", 4},      {"wenbe", 4}, {"w", 4},                  // prefix from the first segment
      {"ben", 6},     {"b", 6},                                // prefix from a later segment
      {"wenbenx", 0}, {"bw", 0},    {"", 0},     {"wen ben", 0}, {"Wenben", 0},
  };
  for (const auto& c : cases) {
    searchMatch m = matchPinyinSegments(*wenben, c.typed);
    EXPECT_EQ(m.matched, c.rank != 0) << c.typed;
    if (c.rank != 0) {
      EXPECT_EQ(m.rank, c.rank) << c.typed;
    }
  }
  // Several readings of one character: any of them.
  auto luse = pinyinSegments("绿色");
  for (const char* exact : {"lvse", "luse", "ls", "lse", "lus"}) {
    EXPECT_EQ(matchPinyinSegments(*luse, exact), (searchMatch{2, true})) << exact;
  }
  EXPECT_EQ(matchPinyinSegments(*luse, "lv"), (searchMatch{4, true}));
  EXPECT_EQ(matchPinyinSegments(*luse, "se"), (searchMatch{6, true}));
  // 重 reads zhong, chong or tong, so three different initials lead to the same label.
  auto chongyao = pinyinSegments("重要");
  for (const char* exact : {"zhongyao", "chongyao", "zy", "cy", "ty"}) {
    EXPECT_TRUE(matchPinyinExact(*chongyao, 0, exact)) << exact;
  }
  // Starting at segment 1 leaves only yao: "ya" ends inside it, while "zh" belongs to the skipped
  // character.
  EXPECT_TRUE(matchPinyinPrefix(*chongyao, 1, "ya"));
  EXPECT_FALSE(matchPinyinPrefix(*chongyao, 1, "zh"));
  // Start 2 is one past the last segment and is a valid argument. With nothing typed, the exact
  // match holds there but not at start 1, where yao would be left unused. The prefix match accepts
  // empty input, whereas matchPinyinSegments rejects it.
  EXPECT_TRUE(matchPinyinExact(*chongyao, 2, "")) << "all segments used";
  EXPECT_FALSE(matchPinyinExact(*chongyao, 1, ""));
  EXPECT_TRUE(matchPinyinPrefix(*chongyao, 2, "")) << "an empty prefix matches anywhere";
  EXPECT_FALSE(matchPinyinPrefix(*chongyao, 2, "y"));
}

TEST(PinyinMatch, TypedValuesOver48BytesOrNotLowerAlnumNeverMatch) {
  std::string label;
  for (int i = 0; i < 30; ++i) label += "文";
  auto segs = pinyinSegments(label);
  EXPECT_TRUE(matchPinyinSegments(*segs, std::string(30, 'w')).matched);
  EXPECT_TRUE(matchPinyinSegments(*segs, "wen" + std::string(29, 'w')).matched);
  // Seventeen syllables make 51 bytes, cut to 49: sixteen times "wen" and a "w". That would be a
  // good prefix of the 30 segments, so only the length limit can reject it; one byte less matches.
  std::string long49;
  for (int i = 0; i < 30 && long49.size() < 49; ++i) long49 += "wen";
  long49.resize(49);
  EXPECT_FALSE(matchPinyinSegments(*segs, long49).matched) << "49 bytes";
  EXPECT_TRUE(matchPinyinSegments(*segs, long49.substr(0, 48)).matched);
  EXPECT_FALSE(matchPinyinSegments(*segs, "w-w").matched);
  EXPECT_FALSE(matchPinyinSegments(*segs, "wé").matched);
}

// 32 characters with three readings each, two of them starting with the
// letter typed: without a memo an unmatched value is tried along 2^31
// paths; memoised by (segment, offset) it costs at most one step per cell.
TEST(PinyinMatch, TheWorstLabelCostsAtMostOneStepPerSegmentAndOffset) {
  std::string label;
  for (int i = 0; i < 32; ++i) label += "行";  // xing, hang, heng
  auto segs = pinyinSegments(label);
  ASSERT_EQ(segs->size(), 32u);
  ASSERT_EQ((*segs)[0].size(), 3u);
  // No reading of 行 starts with q, so the search fails only at the last byte, after every h could
  // have been taken as hang or heng.
  const std::string typed = std::string(31, 'h') + "q";
  pinyinMatchCost cost;
  EXPECT_FALSE(matchPinyinSegments(*segs, typed, &cost).matched);
  // Here 33 × 33 = 1089. The extra row and column stand for all segments used and all typed bytes
  // used.
  const long cells = static_cast<long>(segs->size() + 1) * static_cast<long>(typed.size() + 1);
  // Without this, a counter that was never filled in would pass the upper bound.
  EXPECT_GT(cost.steps, 0);
  EXPECT_LE(cost.steps, 2 * cells) << "the exact and the prefix table, each filled at most once";
  pinyinMatchCost hit;
  EXPECT_EQ(matchPinyinSegments(*segs, std::string(32, 'h'), &hit), (searchMatch{2, true}));
  EXPECT_LE(hit.steps, 2 * cells);
}

struct RankCase {
  std::string field, value, label, alternative, typed;
  // Zero is a real rank in this table, so no match needs a value outside the range.
  int rank;  // -100: no match
};

// Some rows tell apart two routes to a match. "wb" is only a prefix of the initials wbly of 外部来源,
// worth 4, so its rank 2 must come from an alias; for 文本 it is also the whole of the initials.
// "收藏" lies inside the label, worth 5, but as an alias it gets 2. A typed value of blanks folds to
// empty and ranks 10.
TEST(MatchSearchCandidate, RanksAcrossValueLabelAliasesAndPinyin) {
  const RankCase cases[] = {
      // the type image: value image, labels 图片
      {"type", "image", "图片", "图片", "Image", 0},
      {"type", "image", "图片", "图片", "img", 2},  // alias
      {"type", "image", "图片", "图片", "im", 2},   // value prefix
      {"type", "image", "图片", "图片", "tu", 3},   // alias prefix beats pinyin prefix (4)
      {"type", "image", "图片", "图片", "tp", 2},
      {"type", "image", "图片", "图片", "tupian", 2},
      {"type", "image", "图片", "图片", "mag", 5},  // inside the value
      {"type", "image", "图片", "图片", "图片", 0},
      {"type", "image", "Picture", "图片", "pict", 1},  // display label prefix
      {"type", "image", "图片", "图片", "gazo", 3},
      {"type", "image", "图片", "图片", "изображение", 2},
      {"type", "image", "图片", "图片", "zzz", -100},
      {"type", "image", "图片", "图片", "", 10},
      {"type", "image", "图片", "图片", "   ", 10},
      // built-in tags lose "builtin:" before comparing, not for aliases
      {"tag", "builtin:text", "文本", "", "text", 0},
      {"tag", "builtin:text", "文本", "", "tekisuto", -100},
      {"type", "text", "文本", "文本", "tekisuto", 2},
      {"extension", ".pdf", ".pdf", ".pdf", "pdf", 0},
      // aliases shared by several candidates
      {"time", "last_7d", "最近 7 天", "最近 7 天", "week", 2},
      {"time", "this_week", "本周", "本周", "week", 2},
      {"type", "text", "文本", "文本", "wb", 2},
      {"source", "external", "外部来源", "", "wb", 2},
      {"source", "local", "本机", "本机", "ceci", -100},
      {"source", "local", "本机", "本机", "este dispositivo", 2},
      // a single typed character inside an alias does not match through it
      {"type", "image", "图片", "图片", "u", -100},  // inside "picture"
      {"type", "image", "图片", "图片", "ur", 6},
      {"type", "richtext", "富文本", "富文本", "ht", 3},
      {"type", "richtext", "富文本", "富文本", "tm", 6},
      {"favorite", "favorite", "★ 已收藏", "已收藏", "starred", 2},
      {"favorite", "favorite", "★ 已收藏", "已收藏", "收藏", 2},
      // voicing marks fold away on both sides
      {"type", "folder", "文件夹", "文件夹", "フォルタ", 2},
      {"type", "folder", "文件夹", "文件夹", "ﾌｫﾙﾀﾞ", -100},  // half width is not unified
      // pinyin of the display label and of a different alternative label
      {"tag", "g1", "绿色", "", "lvse", 2},
      {"tag", "g1", "绿色", "", "ls", 2},
      {"tag", "g1", "绿色", "", "lv", 4},
      {"tag", "g1", "绿色", "", "se", 6},
      {"source", "d1", "Phone", "手机", "shouji", 2},
      {"source", "d1", "Phone", "手机", "ji", 6},
      {"tag", "g1", "绿色", "", "lv se", -100},
      {"tag", "g1", "绿色", "", "绿", 1},
      {"tag", "g1", "绿色", "", "色", 5},
  };
  for (const auto& c : cases) {
    searchMatch m = matchSearchCandidate(c.field, c.value, c.label, c.alternative, c.typed);
    if (c.rank == -100) {
      EXPECT_FALSE(m.matched) << c.field << ":" << c.value << " typed " << c.typed << " rank " << m.rank;
    } else {
      // Compares the rank and the matched flag together, while the branch above leaves the rank of
      // a failed match open.
      EXPECT_EQ(m, (searchMatch{c.rank, true})) << c.field << ":" << c.value << " typed " << c.typed;
    }
  }
}

TEST(MatchSearchCandidate, FortyHanCharactersMatchByTheInitialsOfTheFirst32Only) {
  // 40 characters, each with a single reading, so the initials are known.
  std::string label, initials;
  for (int i = 0; i < 40; ++i) {
    label += i % 2 == 0 ? "文" : "本";
    initials += i % 2 == 0 ? 'w' : 'b';
  }
  // The 32 initials use up every segment that was read, so they count as the whole pinyin although
  // eight characters follow. All 40 stay under the 48-byte limit and fail because eight letters
  // are left over.
  EXPECT_EQ(matchSearchCandidate("tag", "t", label, "", initials.substr(0, 32)), (searchMatch{2, true}));
  EXPECT_FALSE(matchSearchCandidate("tag", "t", label, "", initials).matched);
}

// A commit is stricter than a match: "img" and "tupian" rank 2 as matches yet are not exact, and
// an empty value matches everything but commits nothing. The "builtin:" prefix is dropped from the
// candidate only, so typing it out is not exact.
TEST(IsExactCandidateCommit, ValueLabelsAndTheFavouriteWordsOnly) {
  struct Case {
    std::string field, value, label, alternative, typed;
    bool exact;
  } cases[] = {
      {"type", "image", "图片", "图片", "IMAGE", true},
      {"type", "image", "图片", "图片", "图片", true},
      {"type", "image", "Picture", "图片", "picture", true},
      {"type", "image", "图片", "图片", "img", false},     // an alias
      {"type", "image", "图片", "图片", "tupian", false},  // pinyin
      {"type", "image", "图片", "图片", "", false},
      {"tag", "builtin:code", "代码", "", "code", true},
      {"tag", "builtin:code", "代码", "", "builtin:code", false},
      {"extension", ".pdf", ".pdf", "", "pdf", true},
      {"time", "last_7d", "最近 7 天", "最近 7 天", "week", false},
      {"favorite", "favorite", "★ 已收藏", "已收藏", "收藏", true},
      {"favorite", "favorite", "★ 已收藏", "已收藏", "Favorites", true},
      {"favorite", "favorite", "★ 已收藏", "已收藏", "starred", false},
      {"tag", "favorite", "favorite", "", "favorites", false},  // the favourite words belong to the favourite
      {"tag", "work", "work", "", " Work ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isExactCandidateCommit(c.field, c.value, c.label, c.alternative, c.typed), c.exact)
        << c.field << ":" << c.value << " typed " << c.typed;
  }
}

TEST(SearchCandidateAliases, TwentyNineKeysWithTheSharedLists) {
  int keys = 0;
  for (const char* k :
       {"type:text",         "type:richtext",    "type:image",        "type:file",         "type:folder",
        "favorite:favorite", "tag:builtin:text", "tag:builtin:image", "tag:builtin:files", "tag:builtin:folder",
        "tag:builtin:code",  "tag:builtin:link", "tag:builtin:email", "tag:builtin:color", "tag:builtin:version",
        "tag:builtin:uuid",  "tag:builtin:ipv4", "time:today",        "time:yesterday",    "time:day_before_yesterday",
        "time:last_7d",      "time:last_30d",    "time:this_week",    "time:last_week",    "time:this_month",
        "time:last_month",   "source:local",     "source:external",   "source:migration"}) {
    // Adds one for each key found. A new key needs an entry in this list and a higher count below.
    keys += searchCandidateAliases(k) != nullptr;
  }
  EXPECT_EQ(keys, 29);
  EXPECT_EQ(searchCandidateAliases("tag:text"), nullptr) << "looked up with the value unchanged";
  // Compares the contents of the lists, so it holds whether or not the keys share one object.
  EXPECT_EQ(*searchCandidateAliases("type:file"), *searchCandidateAliases("tag:builtin:files"));
  EXPECT_EQ(*searchCandidateAliases("type:folder"), *searchCandidateAliases("tag:builtin:folder"));
  EXPECT_EQ(*searchCandidateAliases("type:image"), *searchCandidateAliases("tag:builtin:image"));
  // Takes a copy, as the table's own list is const. The type and the built-in tag differ by
  // "tekisuto" alone, which is why that word matches one and not the other in the rank table.
  auto text = *searchCandidateAliases("type:text");
  std::erase(text, "tekisuto");
  EXPECT_EQ(text, *searchCandidateAliases("tag:builtin:text"));
  EXPECT_EQ(searchCandidateAliases("time:last_week")->back(), "прошлая неделя");
}

}  // namespace
}  // namespace kivo::desktopui

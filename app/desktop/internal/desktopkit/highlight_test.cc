/*
 * Pins the results of the highlight helpers and the look of the widgets built on them. The pure
 * functions run over literal inputs; the widgets are built in harness frames, found again by key,
 * and judged by their element fields, their pixels and whether they ask for another frame. A frame
 * must run before its element is read. The scan counter shows that unchanged text is not scanned
 * again, and stepping the harness clock moves a fade to a chosen moment.
 */
#include "app/desktop/internal/desktopkit/highlight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"

namespace kivo::desktopkit {
namespace {

// One row of the table: `runs` and `marks` are parallel, so marks[i] tells whether runs[i] is
// highlighted, and `name` is printed when a row fails.
struct RunsCase {
  const char* name;
  std::string text;
  std::vector<std::string> terms;
  std::vector<std::string> runs;
  std::vector<bool> marks;
};

TEST(HighlightRuns, MarksEveryOccurrenceIgnoringCase) {
  // The runs of a row joined together give its text back, and neighbours differ in their mark
  // because touching occurrences merge. In "aaaa" the term "aa" occurs at 0, 1 and 2, which
  // together cover 0 to 3 and make one run.
  const std::vector<RunsCase> cases = {
      {"case-insensitive", "Hello hello", {"HEL"}, {"Hel", "lo ", "hel", "lo"}, {true, false, true, false}},
      {"overlapping", "aaaa", {"aa"}, {"aaaa"}, {true}},
      {"terms merge", "abc", {"ab", "bc"}, {"abc"}, {true}},
      {"term longer than text", "ab", {"abc"}, {"ab"}, {false}},
      {"empty term", "abc", {""}, {"abc"}, {false}},
      {"no terms", "abc", {}, {"abc"}, {false}},
      {"empty text", "", {"a"}, {""}, {false}},
      {"whole text", "Kivo", {"kivo"}, {"Kivo"}, {true}},
      {"Cyrillic capitals", "Привет мир", {"МИР"}, {"Привет ", "мир"}, {false, true}},
      {"Han", "剪贴板同步", {"同步"}, {"剪贴板", "同步"}, {false, true}},
      // Simple mapping only: a sharp s does not fold to "ss".
      {"no full folding", "Straße", {"strasse"}, {"Straße"}, {false}},
      {"positions in code points", "äbc äbc", {"BC"}, {"ä", "bc", " ä", "bc"}, {false, true, false, true}},
      {"capitals in and beyond ASCII", "ÄBC äbc", {"äb"}, {"ÄB", "C ", "äb", "c"}, {true, false, true, false}},
      // Only A-Z have ASCII lower cases; their neighbours stay as they are.
      {"ASCII beside the letters", "@[ `{", {"`{"}, {"@[ ", "`{"}, {false, true}},
      {"the last and first letters", "ZAza", {"az"}, {"Z", "Az", "a"}, {false, true, false}},
  };
  for (const RunsCase& c : cases) {
    HighlightRuns r = highlightRuns(c.text, c.terms);
    EXPECT_EQ(r.runs, c.runs) << c.name;
    EXPECT_EQ(r.marks, c.marks) << c.name;
  }
}

TEST(HighlightRuns, IllFormedBytesComeBackOnlyWhenSomethingMatched) {
  // The literal is split after \xff because a hex escape takes in the hex digits that follow, and
  // c and d are hex digits.
  std::string bad = "ab\xff" "cd";
  HighlightRuns none = highlightRuns(bad, {"zz"});
  ASSERT_EQ(none.runs.size(), 1u);
  EXPECT_EQ(none.runs[0], bad);
  HighlightRuns hit = highlightRuns(bad, {"cd"});
  EXPECT_EQ(hit.runs, (std::vector<std::string>{"ab\xEF\xBF\xBD", "cd"}));
  EXPECT_EQ(hit.marks, (std::vector<bool>{false, true}));
}

TEST(ItoaPos, DecimalDigits) {
  const std::vector<std::pair<uint64_t, const char*>> cases = {
      {0, "0"}, {7, "7"}, {10, "10"}, {12, "12"}, {305, "305"}, {18446744073709551615ull, "18446744073709551615"}};
  for (auto [n, want] : cases) EXPECT_EQ(itoaPos(n), want);
}

TEST(SingleLineText, FlattensAndTrims) {
  // \r and \n are replaced one by one, so the pair leaves two spaces inside the text; trimming
  // touches only the ends.
  EXPECT_EQ(SingleLineText("one\r\ntwo"), "one  two");
  EXPECT_EQ(SingleLineText("  word  "), "word");
  EXPECT_EQ(SingleLineText("\n"), " ");
}

TEST(ShownPrefix, CutsOnCodePointBoundaries) {
  EXPECT_EQ(ShownPrefix("abcdef", 3), "abc");
  EXPECT_EQ(ShownPrefix("ab", 3), "ab");
  // These characters take three bytes each, so two code points are six bytes; a limit counted in
  // bytes would split the first one.
  EXPECT_EQ(ShownPrefix("剪贴板同步", 2), "剪贴");
  EXPECT_EQ(ShownPrefix("a\xff" "bc", 2), "a\xff");
  EXPECT_EQ(ShownPrefix("abc同步", 4), "abc同");
}

TEST(SearchHighlightColors, ByStateAndScheme) {
  Kit light = For(false), dark = For(true);
  ui::Color accent = light.Color("accent-500");
  SearchHighlight a = SearchHighlightColors(light, true);
  EXPECT_EQ(a.text, ui::Color::Rgba(0xBF, 0xDB, 0xFE));
  EXPECT_EQ(a.background.a, revorir::AlphaOf(accent.a / 255.f * 0.32f));
  SearchHighlight l = SearchHighlightColors(light, false);
  EXPECT_EQ(l.text, light.Color("accent-600"));
  EXPECT_EQ(l.background.a, revorir::AlphaOf(accent.a / 255.f * 0.18f));
  SearchHighlight d = SearchHighlightColors(dark, false);
  EXPECT_EQ(d.text, dark.Color("accent-500"));
  EXPECT_EQ(d.background.a, revorir::AlphaOf(dark.Color("accent-500").a / 255.f * 0.24f));
}

class HighlightedTextTest : public ::testing::Test {
 protected:
  // Builds one frame with the text under the key "ht" and returns that element. The harness lives
  // as long as the test, so a second Show finds the runs kept by the first, which the reuse test
  // depends on.
  const ui::Element& Show(std::string_view text, const std::vector<std::string>& terms, HighlightedTextProps p) {
    h_.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui.Key("ht");
      HighlightedText(kit, ui, text, terms, p);
    });
    return h_.Get("ht");
  }
  testutil::Harness h_;
};

TEST_F(HighlightedTextTest, PlainWhenNothingMatches) {
  for (const std::vector<std::string>& terms : {std::vector<std::string>{}, {"zzz"}}) {
    const ui::Element& e = Show("clipboard history", terms, {});
    EXPECT_TRUE(e.spans.empty());
    EXPECT_EQ(e.text, "clipboard history");
    EXPECT_EQ(e.text_style.color, h_.kit().Color("text-primary"));
  }
}

TEST_F(HighlightedTextTest, MarkedSpansTakeTheHighlightColours) {
  const ui::Element& e = Show("Copy COPY", {"copy"}, {.Active = true});
  ASSERT_EQ(e.spans.size(), 3u);
  SearchHighlight hl = SearchHighlightColors(h_.kit(), true);
  EXPECT_EQ(e.spans[0].text, "Copy");
  EXPECT_EQ(e.spans[0].background, hl.background);
  EXPECT_EQ(e.spans[0].color, hl.text);
  EXPECT_EQ(e.spans[0].radius, 3);
  EXPECT_EQ(e.spans[0].pad_x, 1.5f);
  EXPECT_EQ(e.spans[1].text, " ");
  EXPECT_FALSE(e.spans[1].background.has_value());
  EXPECT_EQ(e.spans[2].text, "COPY");
  // A match over the whole text gives one run, just as no match does, so the mark and not the
  // number of runs has to decide between rich and plain text.
  const ui::Element& whole = Show("copy", {"COPY"}, {});
  ASSERT_EQ(whole.spans.size(), 1u);
  EXPECT_TRUE(whole.spans[0].background.has_value());
}

TEST_F(HighlightedTextTest, SingleLineWinsOverTheLineLimit) {
  const ui::Element& e = Show("a\nb", {}, {.Size = 12, .Weight = 600, .Mono = true, .SingleLine = true, .MaxLines = 3});
  EXPECT_EQ(e.text, "a b");
  EXPECT_TRUE(e.text_style.single_line);
  EXPECT_EQ(e.text_style.max_lines, 0);
  EXPECT_EQ(e.text_style.size, 12);
  EXPECT_EQ(e.text_style.weight, 600);
  EXPECT_EQ(e.text_style.family, "monospace");
  const ui::Element& m = Show("a\nb", {}, {.MaxLines = 3});
  EXPECT_EQ(m.text, "a\nb");
  EXPECT_EQ(m.text_style.max_lines, 3);
}

// A megabyte on one line: only what one line can show is flattened,
// scanned and laid out, and a frame with the same text and terms scans
// nothing at all.
TEST_F(HighlightedTextTest, AHugeLineScansOnlyWhatShowsAndOnlyOnce) {
  std::string huge(1 << 20, 'x');
  // The match at offset 10 lies inside the shown prefix, while the line feed at 5000 lies beyond
  // its 2048 code points. The spans are therefore ten x, "kivo" and the rest of the prefix.
  huge.replace(10, 4, "kivo");
  huge[5000] = '\n';
  HighlightedTextProps p{.SingleLine = true};
  uint64_t before = HighlightScannedCodePoints();
  const ui::Element& e = Show(huge, {"KIVO"}, p);
  uint64_t first = HighlightScannedCodePoints() - before;
  // Terms are counted as well: 2048 for the prefix and 4 for KIVO make 2052, and the 8 leaves room
  // for that.
  EXPECT_LE(first, kHighlightShownPerLine + 8);
  size_t shown = 0;
  for (const ui::Span& s : e.spans) shown += s.text.size();
  EXPECT_LE(shown, kHighlightShownPerLine);
  ASSERT_GE(e.spans.size(), 2u);
  EXPECT_EQ(e.spans[1].text, "kivo");
  before = HighlightScannedCodePoints();
  Show(huge, {"KIVO"}, p);
  EXPECT_EQ(HighlightScannedCodePoints() - before, 0u);
  // New terms scan again, still only the shown prefix.
  before = HighlightScannedCodePoints();
  Show(huge, {"xx"}, p);
  EXPECT_LE(HighlightScannedCodePoints() - before, kHighlightShownPerLine + 8);
  // A line limit keeps that many lines' worth.
  before = HighlightScannedCodePoints();
  Show(huge, {"kivo"}, {.MaxLines = 2});
  EXPECT_LE(HighlightScannedCodePoints() - before, 2 * kHighlightShownPerLine + 8);
}

// One frame of the hairline, keyed "hair", along a 200 x 52 bar.
void HairlineFrame(testutil::Harness& h, bool active) {
  h.Frame([&](const Kit& kit, ui::Ui& ui) {
    ui::Style bar;
    bar.width = 200;
    bar.height = 52;
    ui.Open(ui::Kind::Box, bar);
    // The key is set after the bar is open, so it names the hairline and not the bar.
    ui.Key("hair");
    TopHairlineProgress(kit, ui, active);
    ui.Close();
  });
}

TEST(TopHairlineProgress, FadesWithItsFlagAndStopsAsking) {
  testutil::Harness h;
  bool active = false;
  auto frame = [&] { HairlineFrame(h, active); };
  frame();
  EXPECT_FALSE(h.Get("hair").draw);
  // At rest no next frame is requested, so an idle hairline does not keep the window redrawing.
  EXPECT_FALSE(h.ui().NextFrameAt());
  active = true;
  frame();
  // The fade takes 160 ms: 200 ms is past its end, and on the way out 100 ms falls inside it and
  // 200 ms beyond it.
  h.Step(200);
  frame();
  EXPECT_TRUE(h.Get("hair").draw);
  EXPECT_EQ(h.Get("hair").rect.h, 2);
  EXPECT_TRUE(h.ui().NextFrameAt());  // the band keeps moving
  active = false;
  frame();
  h.Step(100);
  frame();
  EXPECT_TRUE(h.Get("hair").draw);  // still fading out
  h.Step(100);
  frame();
  EXPECT_FALSE(h.Get("hair").draw);
  h.Step(16);
  frame();
  EXPECT_FALSE(h.ui().NextFrameAt());
}

TEST(TopHairlineProgress, ReducedMotionIsAStillBar) {
  testutil::Harness h;
  h.win().SetReducedMotion(true);
  auto frame = [&] { HairlineFrame(h, true); };
  frame();
  h.Step(200);
  frame();
  frame();
  EXPECT_FALSE(h.ui().NextFrameAt());
  const ui::Element& e = h.Get("hair");
  // Samples halfway along the bar, inside the 2-pixel line. By the blend below, an accent blue of
  // 155 would give 255 - 100 × 0.55 = 200.
  ui::Color px = h.win().Pixel(e.rect.x + 100, e.rect.y + 1);
  ui::Color accent = h.kit().Color("accent-500");
  // 55 % of the accent over the white page.
  EXPECT_NEAR(px.b, 255 - (255 - accent.b) * 0.55, 3);
}

TEST(ShimmerBox, StillUnderReducedMotion) {
  testutil::Harness h;
  h.win().SetReducedMotion(true);
  h.Frame([&](const Kit& kit, ui::Ui& ui) {
    ui::Style s;
    s.width = 100;
    s.height = 20;
    ui.Key("sh");
    ShimmerBox(kit, ui, 4, s);
  });
  EXPECT_FALSE(h.ui().NextFrameAt());
  const ui::Element& e = h.Get("sh");
  // The centre of the box is clear of the rounded corners, so an exact match means the plain base
  // colour without the band.
  EXPECT_EQ(h.win().Pixel(e.rect.x + 50, e.rect.y + 10), h.kit().Color("background-tertiary-default"));
}

}  // namespace
}  // namespace kivo::desktopkit

#include "app/desktop/internal/ui/text.h"

#include <cairo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/painter.h"

namespace kivo::ui {
namespace {

TEST(TextEngine, CachesLayoutsByTextStyleAndWidth) {
  TextEngine t(3);
  TextStyle s;
  auto a = t.Layout("Hello", {}, s, kNone);
  auto b = t.Layout("Hello", {}, s, kNone);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(t.hits(), 1u);
  TextStyle bold = s;
  bold.weight = 700;
  EXPECT_NE(t.Layout("Hello", {}, bold, kNone).get(), a.get());
  EXPECT_NE(t.Layout("Hello", {}, s, 20).get(), a.get());
  // Capacity 3: the least recently used ("Hello" unbounded) went first.
  t.Layout("Other", {}, s, kNone);
  EXPECT_EQ(t.cached(), 3u);
  EXPECT_NE(t.Layout("Hello", {}, s, kNone).get(), a.get());
}

// Spans that differ in one thing are laid out apart; the same spans again
// find the first block.
TEST(TextEngine, SpansDifferingInColourBackgroundOrWeightAreKeptApart) {
  const Color red = Color::Rgba(200, 0, 0);
  struct Case {
    const char* name;
    std::function<void(Span&)> change;
  } cases[] = {
      {"a colour", [&](Span& s) { s.color = red; }},
      {"another colour", [&](Span& s) { s.color = Color::Rgba(0, 0, 200); }},
      {"its alpha alone", [&](Span& s) { s.color = Color::Rgba(200, 0, 0, 128); }},
      {"a background", [&](Span& s) { s.background = red; }},
      {"a weight", [&](Span& s) { s.weight = 700; }},
      {"a pill", [&](Span& s) {
         s.background = red;
         s.radius = 4;
       }},
  };
  TextEngine t;
  TextStyle style;
  const std::vector<Span> plain = {Span{.text = "find "}, Span{.text = "this", .color = Color::Rgba(9, 9, 9)}};
  auto base = t.Layout("", plain, style, kNone);
  std::vector<std::shared_ptr<TextBlock>> seen = {base};
  for (const Case& c : cases) {
    std::vector<Span> spans = plain;
    c.change(spans[1]);
    auto b = t.Layout("", spans, style, kNone);
    for (const auto& other : seen) EXPECT_NE(b.get(), other.get()) << c.name;
    seen.push_back(b);
    EXPECT_EQ(t.Layout("", spans, style, kNone).get(), b.get()) << c.name << ": asked again";
  }
  EXPECT_EQ(t.Layout("", plain, style, kNone).get(), base.get());
}

// Which widths one shaping serves: a block handed out for another width
// must be the layout a fresh engine makes at that width (same lines, same
// width), and a width it would not come out the same at is shaped anew.
TEST(TextEngine, OneShapingServesTheWidthsTheTextComesOutTheSameAt) {
  const std::string para =
      "The quarterly report lists every invoice, each meeting and the travel budget for the year ahead.";
  TextStyle start, centred, limited;
  centred.halign = TextStyle::HAlign::Center;
  limited.max_lines = 2;
  // The widest line of `para` laid out at 200 (the narrowest width that keeps its lines).
  TextEngine probe;
  const float widest = probe.Layout(para, {}, start, 200)->width();
  ASSERT_LT(widest, 199.f);
  struct Case {
    const char* name;
    std::string text;
    TextStyle style;
    float first, then;
    bool shared;
  };
  const Case cases[] = {
      {"a label unbounded, then at a width it fits", "Copy", start, kNone, 300, true},
      {"a label at a width, then unbounded", "Copy", start, 300, kNone, true},
      {"a label at a width, then at another it fits", "Copy", start, 300, 80.25f, true},
      {"a label, then narrower than it", "Copy all of it", start, kNone, 30, false},
      {"wrapped, then half a pixel wider", para, start, 200, 200.5f, true},
      {"wrapped, then down to its widest line", para, start, 200, widest + 0.01f, true},
      {"wrapped, then narrower than its widest line", para, start, 200, widest - 5, false},
      {"wrapped, then wide enough for more", para, start, 200, 260, false},
      {"wrapped, then unbounded", para, start, 200, kNone, false},
      {"centred: its place follows the width", "Copy", centred, kNone, 300, false},
      {"right to left: its place follows the width", "שלום עולם", start, kNone, 300, false},
      {"paragraphs a width's line limit cuts", "one\ntwo\nthree\nfour", limited, kNone, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextEngine t;
    auto a = t.Layout(c.text, {}, c.style, c.first);
    auto b = t.Layout(c.text, {}, c.style, c.then);
    EXPECT_EQ(a.get() == b.get(), c.shared);
    EXPECT_EQ(t.misses(), c.shared ? 1u : 2u);
    // Asked again at either width: no shaping.
    EXPECT_EQ(t.Layout(c.text, {}, c.style, c.then).get(), b.get());
    EXPECT_EQ(t.Layout(c.text, {}, c.style, c.first).get(), a.get());
    EXPECT_EQ(t.misses(), c.shared ? 1u : 2u);
    TextEngine fresh;
    auto f = fresh.Layout(c.text, {}, c.style, c.then);
    EXPECT_EQ(b->lines(), f->lines());
    EXPECT_FLOAT_EQ(b->width(), f->width());
    EXPECT_FLOAT_EQ(b->height(), f->height());
    EXPECT_EQ(b->ellipsized(), f->ellipsized());
  }
}

// The element layer measures a text at the width its box offers and places
// it with half a pixel of slack: a label in a row and a paragraph in a
// padded column are each shaped once, in the first frame and after.
TEST(TextEngine, MeasuringAndPlacingATextShapeItOnce) {
  runtime::FakeClock clock;
  HeadlessWindow win(clock, 420, 300);
  auto view = [](Ui& ui) {
    Style col;
    col.padding = Edges::All(12.3f);
    ui.Open(Kind::Box, col);
    Style row;
    row.axis = Axis::Row;
    ui.Open(Kind::Box, row);
    ui.Key("label");
    ui.Text("历史 History", TextStyle{});
    ui.Close();
    ui.Key("para");
    ui.Text(std::string("A clip long enough to wrap over several lines of the detail pane, ") +
                "with 中文 text in it, and more words after that to fill a third line or so.",
            TextStyle{});
    ui.Close();
  };
  win.Frame(view);
  const Element* para = win.ui().Find("para");
  ASSERT_TRUE(para && para->text_block);
  EXPECT_GT(para->text_block->lines(), 1);
  EXPECT_EQ(win.ui().text().misses(), 2u);
  win.Invalidate();
  win.Frame(view);
  EXPECT_EQ(win.ui().text().misses(), 2u);
}

// A card of width 0 that takes its share of a row (the detail pane's fact
// cards) measures its one-line labels before it knows that share: a label
// that fits its share is shaped once, one that does not is cut at the share
// it shows; either way the card is as tall as the label's whole line.
TEST(TextEngine, ALabelInACardSharingOutARowIsShapedOnlyAtWidthsItShows) {
  struct Case {
    const char* name;
    std::string label;
    bool cut;
    size_t layouts;  // its natural line, and the share it is cut at
  } cases[] = {
      {"fits", "Size & format", false, 1},
      {"mixed scripts fit", "内容类型 Type", false, 1},
      {"longer than its share", std::string(60, 'w') + " 规格", true, 2},
  };
  for (const Case& c : cases) {
    runtime::FakeClock clock;
    HeadlessWindow win(clock, 420, 200);
    auto view = [&](Ui& ui) {
      ui.Open(Kind::Box, Style{});
      Style row;
      row.axis = Axis::Row;
      row.gap = 8;
      row.align_items = Align::Stretch;
      ui.Open(Kind::Box, row);
      for (const char* key : {"card", "other"}) {
        Style card;
        card.grow = 1;
        card.width = 0;
        card.min_width = 0;
        card.padding = Edges::XY(10, 8);
        ui.Key(key);
        ui.Open(Kind::Box, card);
        TextStyle ts;
        ts.single_line = true;
        ui.Key("label");
        ui.Text(std::string(key) == "card" ? c.label : std::string(), ts);
        ui.Close();
      }
      ui.Close();
      ui.Close();
    };
    win.Frame(view);
    const Element* card = win.ui().Find("card");
    ASSERT_NE(card, nullptr) << c.name;
    const Element& label = win.ui().elements()[static_cast<size_t>(card->children.at(0))];
    ASSERT_TRUE(label.text_block) << c.name;
    EXPECT_EQ(label.text_block->ellipsized(), c.cut) << c.name;
    EXPECT_NEAR(card->rect.w, 206, 0.01) << c.name << ": half the row";
    EXPECT_LE(label.text_block->width(), card->rect.w - 20 + 0.5f) << c.name;
    TextEngine fresh;
    TextStyle ts;
    ts.single_line = true;
    EXPECT_EQ(card->rect.h, std::ceil(fresh.Layout(c.label, {}, ts, kNone)->height()) + 16) << c.name;
    // The empty label of the other card is shaped once too.
    EXPECT_EQ(win.ui().text().misses(), c.layouts + 1) << c.name;
    win.Invalidate();
    win.Frame(view);
    EXPECT_EQ(win.ui().text().misses(), c.layouts + 1) << c.name << ": nothing shaped again";
  }
}

// The blocks held stay within the engine's byte budget once painted (their
// masks weigh most), the least recently used going first; a block a frame
// still shows and the newest stay. Without a budget worth speaking of all
// are kept.
TEST(TextEngine, PaintedBlocksStayWithinTheByteBudget) {
  constexpr size_t kBudget = 96 << 10;
  TextEngine t(8192, kBudget), roomy;
  TextStyle s;
  s.size = 20;
  auto held = t.Layout("held by a frame", {}, s, kNone);
  held->Mask(2);
  std::shared_ptr<TextBlock> last;
  for (int i = 0; i < 400; ++i) {
    const std::string label = "history row title number " + std::to_string(i);
    last = t.Layout(label, {}, s, kNone);
    last->Mask(2);
    roomy.Layout(label, {}, s, kNone)->Mask(2);
    EXPECT_LE(t.bytes(), kBudget + kBudget / 4) << "while blocks are made";
  }
  t.Trim();  // as after a frame that made none
  EXPECT_GT(t.bytes(), 0u);
  EXPECT_LE(t.bytes(), kBudget);
  EXPECT_LT(t.cached(), 200u);
  EXPECT_EQ(roomy.cached(), 400u);
  EXPECT_GT(roomy.bytes(), 4 * kBudget);
  const size_t misses = t.misses();
  EXPECT_EQ(t.Layout("held by a frame", {}, s, kNone).get(), held.get());
  EXPECT_EQ(t.Layout("history row title number 399", {}, s, kNone).get(), last.get());
  EXPECT_EQ(t.misses(), misses);
  // The oldest unheld label went: asked again, it is shaped anew.
  t.Layout("history row title number 0", {}, s, kNone);
  EXPECT_EQ(t.misses(), misses + 1);
}

// A frame that shows new texts frees no blocks below a quarter over the
// budget; a later frame that makes none brings the cache within it, keeping
// what the frames still show.
TEST(TextEngine, BlocksPastTheBudgetAreFreedInAFrameThatMakesNone) {
  TextStyle s;
  // The weight of one label's block, as the engine counts it (every 64
  // blocks made).
  TextEngine one;
  for (int i = 0; i < 64; ++i) one.Layout(fmt::format("a history row's title, number {:03}", i), {}, s, kNone);
  const size_t each = one.bytes() / 64;
  ASSERT_GT(each, 0u);
  // 128 labels weigh a tenth more than the budget.
  const size_t budget = each * 128 * 10 / 11;
  TextEngine t(8192, budget);
  Ui ui(t);
  WindowFace& window = ui;
  auto frame = [&](int labels) {
    window.BeginFrame(FrameInfo{0, 400, 300, 1, false}, {});
    ui.Open(Kind::Box, Style{});
    for (int i = 0; i < labels; ++i) {
      ui.Key("l" + std::to_string(i));
      ui.Text(fmt::format("a history row's title, number {:03}", i), s);
    }
    ui.Close();
    window.EndFrame();
  };
  frame(128);
  EXPECT_EQ(t.cached(), 128u) << "the frame showing them drops none";
  EXPECT_GT(t.bytes(), budget);
  frame(10);  // the last frame's elements still hold its blocks
  frame(10);
  EXPECT_LE(t.bytes(), budget);
  EXPECT_LT(t.cached(), 128u);
  const size_t misses = t.misses();
  frame(10);
  EXPECT_EQ(t.misses(), misses) << "the shown labels stayed";
}

// While blocks are made (a fling: every frame shapes some), a count that
// finds the cache far past its budget frees a bounded number of blocks,
// about what was made since the last count, not all the excess at once;
// a frame that makes none then brings it within the budget.
TEST(TextEngine, BlocksMadeDuringAFlingFreeABoundedNumberAtEachCount) {
  TextStyle s;
  s.size = 20;
  auto label = [](int i) { return fmt::format("a history row's title, number {:03}", i); };
  TextEngine one;
  for (int i = 0; i < 64; ++i) one.Layout(label(i), {}, s, kNone);
  const size_t each = one.bytes() / 64;
  ASSERT_GT(each, 0u);
  // 600 unpainted labels fit; their masks then weigh many times the budget.
  const size_t budget = each * 700;
  TextEngine t(8192, budget);
  std::vector<std::shared_ptr<TextBlock>> made;
  for (int i = 0; i < 600; ++i) made.push_back(t.Layout(label(i), {}, s, kNone));
  for (auto& b : made) b->Mask(2);
  made.clear();
  ASSERT_EQ(t.cached(), 600u);
  for (int i = 600; i < 664; ++i) t.Layout(label(i), {}, s, kNone);  // one count falls among them
  EXPECT_GE(t.cached(), 664u - 2 * 64) << "one count freed more than twice what was made";
  EXPECT_LT(t.cached(), 664u) << "the count freed nothing";
  t.Trim();  // as after a frame that made none
  EXPECT_LE(t.bytes(), budget);
}

TEST(TextEngine, ChineseAndJapaneseHaveRealGlyphs) {
  TextEngine t;
  TextStyle s;
  for (const char* text : {"剪贴板历史", "クリップボードの履歴", "Mixed 混合 text テキスト", "Привет"}) {
    auto b = t.Layout(text, {}, s, kNone);
    EXPECT_EQ(b->unknown_glyphs(), 0) << text;
    EXPECT_GT(b->width(), 10) << text;
  }
}

// Code is drawn in a fixed-width face: narrow and wide letters take the
// same room, and Han in it still has real glyphs.
TEST(TextEngine, AMonospaceTextAdvancesEveryLetterAlike) {
  TextEngine t;
  TextStyle s;
  s.family = "monospace";
  const float narrow = t.Layout("iiiiiiii", {}, s, kNone)->width();
  const float wide = t.Layout("MMMMMMMM", {}, s, kNone)->width();
  EXPECT_GT(narrow, 10);
  EXPECT_NEAR(narrow, wide, 0.5f);
  auto han = t.Layout("{\"键\": 1}", {}, s, kNone);
  EXPECT_EQ(han->unknown_glyphs(), 0);
  // The interface's own face stays proportional.
  TextStyle ui;
  EXPECT_LT(t.Layout("iiiiiiii", {}, ui, kNone)->width(), t.Layout("MMMMMMMM", {}, ui, kNone)->width() / 2);
}

TEST(TextEngine, HanShapesFollowTheLanguageTag) {
  // U+76F4 (直) has different shapes in Chinese and Japanese fonts: the
  // masks differ when the tag differs, so the tag reaches fontconfig.
  TextEngine t;
  TextStyle zh, ja;
  zh.size = ja.size = 40;
  zh.language = "zh-cn";
  ja.language = "ja";
  auto a = t.Layout("直", {}, zh, kNone);
  auto b = t.Layout("直", {}, ja, kNone);
  cairo_surface_t* ma = a->Mask(1);
  cairo_surface_t* mb = b->Mask(1);
  int w = std::min(cairo_image_surface_get_width(ma), cairo_image_surface_get_width(mb));
  int h = std::min(cairo_image_surface_get_height(ma), cairo_image_surface_get_height(mb));
  int differ = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      differ += cairo_image_surface_get_data(ma)[y * cairo_image_surface_get_stride(ma) + x] !=
                cairo_image_surface_get_data(mb)[y * cairo_image_surface_get_stride(mb) + x];
    }
  }
  EXPECT_GT(differ, 20);
}

TEST(TextEngine, GuessHanLanguage) {
  EXPECT_EQ(GuessHanLanguage("今日は", "zh-cn"), "ja");
  EXPECT_EQ(GuessHanLanguage("今天很好", "zh-cn"), "zh-cn");
  EXPECT_EQ(GuessHanLanguage("한국어", "zh-cn"), "ko");
  EXPECT_EQ(GuessHanLanguage("plain", "en"), "en");
}

// A long one-line text measured unbounded and then cut at a width is cut
// from a bounded start of it, and comes out as a fresh engine cuts the
// whole text: the same width, the same pixels. Texts that fit, and texts
// with right-to-left runs, are laid out as they are.
TEST(TextEngine, ACutOneLineTextIsShapedFromItsStartAlone) {
  std::string longLatin, longMixed;
  for (int i = 0; i < 40; ++i) {
    longLatin += "quarterly report " + std::to_string(i) + " ";
    longMixed += "会议 notes 第" + std::to_string(i) + "页 ";
  }
  const Color mark = Color::Rgba(0, 90, 200, 60);
  struct Case {
    const char* name;
    std::string text;
    std::vector<Span> spans;
    float width;
    bool bounded;  // laid out from a start of the text only
  } cases[] = {
      {"latin", longLatin, {}, 160, true},
      {"han and latin", longMixed, {}, 230.5f, true},
      {"a highlight pill near the cut", "", {Span{.text = "see the "}, Span{.text = "report", .background = mark, .radius = 3, .pad_x = 1.5f}, Span{.text = " " + longLatin}}, 90, true},
      {"right to left", "مرحبا بالعالم " + longLatin, {}, 160, false},
      {"fits", "Copy", {}, 160, false},
  };
  for (const Case& c : cases) {
    TextEngine t, fresh;
    TextStyle ts;
    ts.single_line = true;
    t.Layout(c.text, c.spans, ts, kNone);
    auto cut = t.Layout(c.text, c.spans, ts, c.width);
    auto whole = fresh.Layout(c.text, c.spans, ts, c.width);
    const size_t all = c.spans.empty() ? c.text.size() : c.spans[0].text.size() + c.spans[1].text.size() + c.spans[2].text.size();
    EXPECT_EQ(std::strlen(pango_layout_get_text(cut->layout())) < all, c.bounded) << c.name;
    EXPECT_EQ(cut->ellipsized(), whole->ellipsized()) << c.name;
    EXPECT_EQ(cut->width(), whole->width()) << c.name;
    EXPECT_EQ(cut->height(), whole->height()) << c.name;
    cairo_surface_t* a = cut->Mask(2);
    cairo_surface_t* b = whole->Mask(2);
    ASSERT_EQ(cairo_image_surface_get_width(a), cairo_image_surface_get_width(b)) << c.name;
    ASSERT_EQ(cairo_image_surface_get_height(a), cairo_image_surface_get_height(b)) << c.name;
    const int stride = cairo_image_surface_get_stride(a);
    EXPECT_EQ(stride, cairo_image_surface_get_stride(b));
    EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(a), cairo_image_surface_get_data(b),
                          static_cast<size_t>(stride) * cairo_image_surface_get_height(a)),
              0)
        << c.name << ": the same pixels";
  }
}

TEST(TextEngine, ALongOneLineTextWithNoWidthIsShapedOnlyUntilItIsWiderThanAnyRow) {
  std::string longLatin, longHan;
  for (int i = 0; i < 600; ++i) {
    longLatin += "quarterly report " + std::to_string(i) + " ";
    longHan += "会议记录第" + std::to_string(i) + "页";
  }
  struct Case {
    const char* name;
    std::string text;
    bool startOnly;
  } cases[] = {
      {"latin", longLatin, true},
      {"han", longHan, true},
      {"longer than the first try, narrower than the bound", std::string(700, 'i'), false},
  };
  for (const Case& c : cases) {
    TextEngine t;
    TextStyle ts;
    ts.single_line = true;
    auto natural = t.Layout(c.text, {}, ts, kNone);
    const size_t shaped = std::strlen(pango_layout_get_text(natural->layout()));
    EXPECT_EQ(shaped < c.text.size(), c.startOnly) << c.name;
    if (c.startOnly) {
      EXPECT_GE(natural->width(), 4096) << c.name;
    }
    // Every width it is then cut at comes out as the whole text cut there,
    // past the bound as well.
    for (float width : {160.f, 3000.f, natural->width() - 1, natural->width() + 500}) {
      TextEngine fresh;
      auto cut = t.Layout(c.text, {}, ts, width);
      auto whole = fresh.Layout(c.text, {}, ts, width);
      EXPECT_EQ(cut->width(), whole->width()) << c.name << " at " << width;
      EXPECT_EQ(cut->ellipsized(), whole->ellipsized()) << c.name << " at " << width;
    }
  }
}

// A one-line text that is the one shrinking part of its row is measured
// from a start of it as wide as the box placed around it: the row comes out
// as if the whole text had been measured, at every width, after the box
// grows wider than the start shaped for it, with highlight pills, Han text
// and a text that fits; a column that does not grow shows the measurement
// itself.
TEST(TextEngine, AOneLineTextThatFitsItsRoomIsMeasuredAsWideAsItsBoxAndDrawsTheSame) {
  std::string latin, han;
  while (latin.size() < 528) latin += "the quarterly report and its figures ";
  while (han.size() < 528) han += "会议记录 notes 第三页 ";
  const Color mark = Color::Rgba(0, 90, 200, 60);
  struct Case {
    const char* name;
    std::string text;
    std::vector<Span> spans;
    float grow;
    bool bounded;  // measured from a start of it
  } cases[] = {
      {"latin", latin, {}, 1, true},
      {"latin in a column that does not grow", latin, {}, 0, true},
      {"han and latin", han, {}, 0, true},
      {"a highlight pill", "", {Span{.text = "see the "}, Span{.text = "report", .background = mark, .radius = 3, .pad_x = 1.5f}, Span{.text = " " + latin}}, 0, true},
      {"fits", "Copy this", {}, 0, false},
  };
  for (const Case& c : cases) {
    auto view = [&](bool fits, float right) {
      return [&c, fits, right](Ui& ui) {
        Style page;
        page.padding = Edges{0, right, 0, 8};
        ui.Open(Kind::Box, page);
        Style card;
        card.axis = Axis::Row;
        card.gap = 10;
        card.padding = Edges::XY(11, 9);
        ui.Key("card");
        ui.Open(Kind::Box, card);
        Style tile;
        tile.width = tile.height = 28;
        tile.shrink = 0;
        tile.background = Color::Rgba(200, 200, 200);
        ui.Open(Kind::Box, tile);
        ui.Close();
        Style col;
        col.grow = c.grow;
        col.min_width = 0;
        col.gap = 2.5f;
        ui.Open(Kind::Box, col);
        TextStyle ts;
        ts.size = 11.8f;
        ts.single_line = true;
        ts.fits_room = fits;
        ui.Key("title");
        ui.Text("Clip about the quarterly report", ts);
        ui.Key("excerpt");
        ui.Text(c.text, ts);
        ui.Current().spans = c.spans;
        ui.Close();
        ui.Close();
        ui.Close();
      };
    };
    runtime::FakeClock clock;
    HeadlessWindow measured(clock, 900, 80), whole(clock, 900, 80);
    // Narrow first, then wider than the start the narrow frame shaped.
    for (float right : {560.f, 300.f, 0.f}) {
      measured.Invalidate();
      whole.Invalidate();
      measured.Frame(view(true, right));
      whole.Frame(view(false, right));
      const std::string at = std::string(c.name) + " with " + std::to_string(static_cast<int>(right)) + " px beside";
      const Element* card = measured.ui().Find("card");
      ASSERT_NE(card, nullptr) << at;
      EXPECT_EQ(card->rect.w, whole.ui().Find("card")->rect.w) << at;
      cairo_surface_t* a = measured.surface();
      cairo_surface_t* b = whole.surface();
      const int stride = cairo_image_surface_get_stride(a);
      ASSERT_EQ(stride, cairo_image_surface_get_stride(b)) << at;
      EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(a), cairo_image_surface_get_data(b),
                            static_cast<size_t>(stride) * cairo_image_surface_get_height(a)),
                0)
          << at << ": the same pixels";
      // The measured start: as wide as the card, not the whole text.
      const Element* excerpt = measured.ui().Find("excerpt");
      ASSERT_NE(excerpt, nullptr) << at;
      const size_t all = c.spans.empty() ? c.text.size()
                                         : c.spans[0].text.size() + c.spans[1].text.size() + c.spans[2].text.size();
      auto natural = measured.text().Layout(excerpt->text, excerpt->spans, excerpt->text_style, kNone, card->rect.w);
      EXPECT_EQ(std::strlen(pango_layout_get_text(natural->layout())) < all, c.bounded) << at;
      EXPECT_LT(natural->width(), 4096) << at;
    }
  }
}

// A plain text taller than a screen is drawn from the lines in the clip
// alone; what shows is what its whole mask would have drawn.
TEST(TextEngine, ATallPlainTextDrawsTheLinesInTheClipAsItsMaskWould) {
  std::string body;
  for (int i = 0; i < 400; ++i) body += "line " + std::to_string(i) + " of a long body, 文字 and words\n";
  for (double scale : {1.0, 2.0}) {
    TextEngine t;
    auto block = t.Layout(body, {}, TextStyle{}, 360);
    ASSERT_GT(block->height() * scale, 4096) << "a text the tall path takes";
    const int w = static_cast<int>(400 * scale), h = static_cast<int>(600 * scale);
    const Color ink = Color::Rgba(30, 40, 200, 230);
    auto draw = [&](bool whole) {
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      cairo_t* cr = cairo_create(s);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_paint(cr);
      cairo_scale(cr, scale, scale);
      cairo_rectangle(cr, 0, 50, 400, 500);
      cairo_clip(cr);
      // The text scrolled up by 3,000.5 px, as in a scrolled detail.
      if (whole) {
        cairo_scale(cr, 1 / scale, 1 / scale);
        cairo_set_source_rgba(cr, ink.r / 255.0, ink.g / 255.0, ink.b / 255.0, ink.a / 255.0);
        cairo_mask_surface(cr, block->Mask(scale), std::round(10 * scale), std::round(-3000.5 * scale));
      } else {
        PaintCache cache;
        Painter p(cr, scale, cache);
        p.Text(*block, 10, -3000.5f, ink);
      }
      cairo_destroy(cr);
      cairo_surface_flush(s);
      return s;
    };
    cairo_surface_t* lines = draw(false);
    cairo_surface_t* mask = draw(true);
    const int stride = cairo_image_surface_get_stride(lines);
    const uint8_t* a = cairo_image_surface_get_data(lines);
    const uint8_t* b = cairo_image_surface_get_data(mask);
    int differ = 0, inked = 0, worst = 0;
    for (int i = 0; i < stride * h; ++i) {
      const int d = std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
      worst = std::max(worst, d);
      differ += d > 0;
      inked += b[i] != 255;
    }
    EXPECT_GT(inked, 1000) << "lines drawn at " << scale;
    EXPECT_LE(worst, 2) << "at " << scale;
    EXPECT_LT(differ, inked / 100 + 1) << "at " << scale;
    cairo_surface_destroy(lines);
    cairo_surface_destroy(mask);
  }
}

TEST(TextEngine, SingleLineEllipsizesAndMaxLinesCuts) {
  TextEngine t;
  TextStyle one;
  one.single_line = true;
  auto b = t.Layout("a rather long label that will not fit", {}, one, 60);
  EXPECT_TRUE(b->ellipsized());
  EXPECT_EQ(b->lines(), 1);
  EXPECT_LE(b->width(), 60.5f);
  TextStyle two;
  two.max_lines = 2;
  auto c = t.Layout(std::string(40, 'w') + " " + std::string(40, 'w') + " " + std::string(40, 'w'), {}, two, 80);
  EXPECT_EQ(c->lines(), 2);
}

TEST(TextPaint, TextDrawsInItsColourAtWholePixels) {
  runtime::FakeClock clock;
  HeadlessWindow win(clock, 200, 60);
  auto view = [](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    root.padding = Edges{10.3f, 0, 0, 10.6f};
    ui.Open(Kind::Box, root);
    TextStyle ts;
    ts.size = 30;
    ts.color = Color::Rgba(255, 0, 0);
    ui.Text("■■■", ts);
    ui.Close();
  };
  win.Frame(view);
  int red = 0, other = 0;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 200; ++x) {
      Color c = win.Pixel(static_cast<float>(x), static_cast<float>(y));
      if (c == Color::Rgba(255, 0, 0)) ++red;
      else if (!(c == Color::Rgba(255, 255, 255)) && c.g != c.b) ++other;
    }
  }
  EXPECT_GT(red, 200);
  EXPECT_EQ(other, 0);  // only red blended into white, no other hue
}

// A text shadow: the glyphs' shape moved by its offset, blurred, in its
// colour, under glyphs that keep their own colour; a highlight's pill
// casts none.
TEST(TextPaint, AShadowLiesUnderTheGlyphsMovedAndBlurred) {
  runtime::FakeClock clock;
  HeadlessWindow win(clock, 200, 80);
  std::optional<TextShadow> shadow;
  auto view = [&](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    root.padding = Edges::All(10);
    ui.Open(Kind::Box, root);
    TextStyle ts;
    ts.size = 30;
    ts.color = Color::Rgba(255, 0, 0);
    ts.shadow = shadow;
    ui.Key("t");
    ui.Text("■", ts);
    ui.Close();
  };
  win.Frame(view);
  // The square's lowest red row, in the middle of the glyph.
  const Element* e = win.ui().Find("t");
  ASSERT_TRUE(e);
  float mid = e->rect.x + 10, bottom = -1;
  for (float y = e->rect.y; y < e->rect.bottom(); ++y) {
    if (win.Pixel(mid, y) == Color::Rgba(255, 0, 0)) bottom = y;
  }
  ASSERT_GT(bottom, 0);
  EXPECT_EQ(win.Pixel(mid, bottom + 2), Color::Rgba(255, 255, 255)) << "no shadow yet";

  shadow = TextShadow{0, 3, 2, Color::Rgba(0, 0, 255, 200)};
  win.Frame(view);
  EXPECT_EQ(win.Pixel(mid, bottom), Color::Rgba(255, 0, 0)) << "the glyphs stay on top";
  Color below = win.Pixel(mid, bottom + 2);
  EXPECT_LT(below.r, 200) << "the shadow shows under the glyph's lower edge";
  EXPECT_GT(below.b, below.r);
  EXPECT_EQ(win.Pixel(mid, bottom + 12), Color::Rgba(255, 255, 255)) << "and stops within its blur";

  // On a highlighted text the pill's box casts no shadow above the glyphs.
  HeadlessWindow rich(clock, 200, 80);
  rich.Frame([](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    root.padding = Edges::All(10);
    ui.Open(Kind::Box, root);
    TextStyle ts;
    ts.size = 30;
    ts.color = Color::Rgba(0, 0, 0);
    ts.shadow = TextShadow{0, -8, 0, Color::Rgba(0, 0, 255)};
    Span hit;
    hit.text = "__";
    hit.background = Color::Rgba(255, 255, 0);
    hit.radius = 3;
    ui.Key("rich");
    ui.Rich({hit}, ts);
    ui.Close();
  });
  const Element* r = rich.ui().Find("rich");
  ASSERT_TRUE(r);
  // Just above the pill: the pill's shadow would be blue there.
  EXPECT_EQ(rich.Pixel(r->rect.x + 8, r->rect.y - 3), Color::Rgba(255, 255, 255));
}

// A span background with alpha tints what lies behind it instead of
// covering it (a search hit's 18 % accent over white is a pale tint).
TEST(TextPaint, SpanColoursKeepTheirAlpha) {
  runtime::FakeClock clock;
  HeadlessWindow win(clock, 200, 60);
  auto view = [](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    root.padding = Edges::All(10);
    ui.Open(Kind::Box, root);
    TextStyle ts;
    ts.size = 30;
    ts.color = Color::Rgba(0, 0, 0);
    Span hit;
    hit.text = "__";
    hit.background = Color::Rgba(0, 0, 255, 64);
    ui.Key("rich");
    ui.Rich({hit}, ts);
    ui.Close();
  };
  win.Frame(view);
  const Element* e = win.ui().Find("rich");
  ASSERT_TRUE(e);
  // Above the glyphs, inside the line: only the span background is there.
  Color c = win.Pixel(e->rect.x + 8, e->rect.y + 3);
  EXPECT_EQ(c.b, 255);
  EXPECT_NEAR(c.r, 255 - 64, 3);
  EXPECT_NEAR(c.g, 255 - 64, 3);
}

// A span's pill: rounded corners, and reaching pad_x beyond the glyphs.
TEST(TextPaint, SpanPillsAreRoundedAndPadded) {
  auto first_tinted = [](bool pill, int* corner_blue) {
    runtime::FakeClock clock;
    HeadlessWindow win(clock, 200, 60);
    Span lead, hit;
    lead.text = "ab";
    hit.text = "cd";
    hit.background = Color::Rgba(0, 0, 255);
    if (pill) {
      hit.radius = 6;
      hit.pad_x = 3;
    }
    win.Frame([&](Ui& ui) {
      Style root;
      root.background = Color::Rgba(255, 255, 255);
      root.padding = Edges::All(10);
      root.align_items = Align::Start;
      ui.Open(Kind::Box, root);
      TextStyle ts;
      ts.size = 30;
      ts.color = Color::Rgba(0, 0, 0);
      ui.Key("rich");
      ui.Rich({lead, hit}, ts);
      ui.Close();
    });
    const Element* e = win.ui().Find("rich");
    int first = -1;
    float y = e->rect.y + e->rect.h / 2;
    for (int x = 0; x < 200 && first < 0; ++x) {
      Color c = win.Pixel(static_cast<float>(x), y);
      if (c.b > 200 && c.r < 60 && c.g < 60) first = x;
    }
    if (corner_blue) *corner_blue = win.Pixel(static_cast<float>(first) + 0.5f, e->rect.y + 0.5f).r;
    return first;
  };
  int square_corner = 0, pill_corner = 0;
  int square = first_tinted(false, &square_corner);
  int pill = first_tinted(true, &pill_corner);
  ASSERT_GT(square, 0);
  EXPECT_NEAR(square - pill, 3, 1);  // padded outwards
  EXPECT_LT(square_corner, 60);      // a square corner is blue...
  EXPECT_GT(pill_corner, 200);       // ...a rounded one leaves the page white there
}

// A search hit's marks colour a text without changing how it is shaped:
// the text with other marks, or with none, takes the one layout, and only
// a change that shapes differently (a weight, an underline, a background
// Pango draws itself) shapes it again.
TEST(TextEngine, SpansThatOnlyColourATextShareItsPlainLayout) {
  const Color ink = Color::Rgba(37, 99, 235), text = Color::Rgba(20, 20, 20);
  auto marked = [&](std::vector<std::pair<const char*, bool>> runs) {
    std::vector<Span> spans;
    for (const auto& [t, hit] : runs) {
      Span s{.text = t, .color = hit ? ink : text};
      if (hit) {
        s.background = Color::Rgba(37, 99, 235, 46);
        s.radius = 3;
        s.pad_x = 1.5f;
      }
      spans.push_back(s);
    }
    return spans;
  };
  TextStyle style;
  style.single_line = true;
  TextEngine t;
  auto first = t.Layout("", marked({{"cl", true}, {"ipboard report", false}}), style, 120);
  EXPECT_EQ(t.misses(), 1u) << "its plain text shaped";
  auto second = t.Layout("", marked({{"clip", true}, {"board report", false}}), style, 120);
  auto third = t.Layout("", marked({{"clipboard ", false}, {"rep", true}, {"ort", false}}), style, 120);
  auto plain = t.Layout("clipboard report", {}, style, 120);
  EXPECT_EQ(t.misses(), 1u) << "other marks and no marks shape nothing";
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->layout(), second->layout());
  EXPECT_EQ(first->layout(), third->layout());
  EXPECT_EQ(first->layout(), plain->layout());
  EXPECT_TRUE(first->colored());
  EXPECT_FLOAT_EQ(first->width(), plain->width());
  EXPECT_EQ(first->ellipsized(), plain->ellipsized());
  EXPECT_EQ(t.Layout("", marked({{"clip", true}, {"board report", false}}), style, 120).get(), second.get());

  struct Case {
    const char* name;
    std::function<void(Span&, TextStyle&)> change;
  } shaped[] = {
      {"a bold mark", [](Span& s, TextStyle&) { s.weight = 700; }},
      {"a background without a pill", [](Span& s, TextStyle&) {
         s.radius = 0;
         s.pad_x = 0;
       }},
      {"underlined", [](Span&, TextStyle& st) { st.underline = true; }},
  };
  for (const Case& c : shaped) {
    std::vector<Span> spans = marked({{"clip", true}, {"board report", false}});
    TextStyle st = style;
    c.change(spans[0], st);
    const size_t before = t.misses();
    auto b = t.Layout("", spans, st, 120);
    EXPECT_GT(t.misses(), before) << c.name;
    EXPECT_NE(b->layout(), plain->layout()) << c.name;
  }
}

// A text drawn over its plain layout is what Pango draws for the layout with
// the same colours as attributes, pixel for pixel: marks at either end and
// in the middle, runs cut by an ellipsis, marks across a line break, a
// colour with alpha, Han text, a bold run among marks, at 1, 1.5 and 2
// device pixels a logical one.
TEST(TextPaint, ColoursDrawnOverAPlainLayoutArePangosOwn) {
  const Color ink = Color::Rgba(37, 99, 235), grey = Color::Rgba(90, 90, 90);
  struct Case {
    const char* name;
    std::vector<Span> spans;
    bool single_line;
    float width;
  };
  const std::vector<Case> cases = {
      {"a mark at the start", {{.text = "Rep", .color = ink}, {.text = "ort for the year", .color = grey}}, true, kNone},
      {"a mark at the end", {{.text = "The quarterly ", .color = grey}, {.text = "report", .color = ink}}, true, kNone},
      {"marks in the middle",
       {{.text = "a ", .color = grey}, {.text = "fi", .color = ink}, {.text = "ne off", .color = grey},
        {.text = "ice", .color = ink}, {.text = " file", .color = grey}},
       true, kNone},
      {"cut by the ellipsis inside a mark",
       {{.text = "Meeting notes from the planning ", .color = grey}, {.text = "session", .color = ink},
        {.text = " and more", .color = grey}},
       true, 150},
      {"a mark across a line break",
       {{.text = "Several words that wrap onto another ", .color = grey},
        {.text = "line right here", .color = ink}, {.text = " and then stop.", .color = grey}},
       false, 140},
      {"a colour with alpha",
       {{.text = "half ", .color = Color::Rgba(200, 0, 0, 128)}, {.text = "seen", .color = ink}}, true, kNone},
      {"Han text", {{.text = "会议", .color = ink}, {.text = "记录和报告", .color = grey}}, true, kNone},
      {"a bold run among marks",
       {{.text = "bold", .color = ink, .weight = 700}, {.text = " and plain", .color = grey}}, true, kNone},
  };
  for (const Case& c : cases) {
    for (double scale : {1.0, 1.5, 2.0}) {
      SCOPED_TRACE(fmt::format("{} at {}", c.name, scale));
      TextEngine t;
      TextStyle style;
      style.size = 15;
      style.color = Color::Rgba(10, 10, 10, 230);
      style.single_line = c.single_line;
      auto block = t.Layout("", c.spans, style, c.width);
      ASSERT_TRUE(block->colored());
      cairo_surface_t* got = block->Mask(scale);
      // The reference: the same layout given the colours as attributes.
      PangoLayout* ref = pango_layout_copy(block->layout());
      PangoAttrList* attrs = pango_attr_list_copy(pango_layout_get_attributes(ref));
      guint at = 0;
      for (const Span& s : c.spans) {
        const guint end = at + static_cast<guint>(s.text.size());
        PangoAttribute* fg = pango_attr_foreground_new(s.color->r * 257, s.color->g * 257, s.color->b * 257);
        fg->start_index = at;
        fg->end_index = end;
        pango_attr_list_insert(attrs, fg);
        if (s.color->a != 255) {
          PangoAttribute* a = pango_attr_foreground_alpha_new(static_cast<guint16>(s.color->a * 257));
          a->start_index = at;
          a->end_index = end;
          pango_attr_list_insert(attrs, a);
        }
        at = end;
      }
      pango_layout_set_attributes(ref, attrs);
      pango_attr_list_unref(attrs);
      cairo_surface_t* want = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(got),
                                                         cairo_image_surface_get_height(got));
      cairo_t* cr = cairo_create(want);
      cairo_scale(cr, scale, scale);
      cairo_set_source_rgba(cr, 10 / 255.0, 10 / 255.0, 10 / 255.0, 230 / 255.0);
      pango_cairo_show_layout(cr, ref);
      cairo_destroy(cr);
      cairo_surface_flush(want);
      g_object_unref(ref);
      const int stride = cairo_image_surface_get_stride(got), h = cairo_image_surface_get_height(got);
      ASSERT_EQ(stride, cairo_image_surface_get_stride(want));
      const unsigned char* a = cairo_image_surface_get_data(got);
      const unsigned char* b = cairo_image_surface_get_data(want);
      int differ = 0, inked = 0;
      for (int i = 0; i < stride * h; ++i) {
        differ += a[i] != b[i];
        inked += b[i] != 0;
      }
      EXPECT_GT(inked, 100) << "the reference drew glyphs";
      EXPECT_EQ(differ, 0);
      cairo_surface_destroy(want);
    }
  }
}

}  // namespace
}  // namespace kivo::ui

#include "app/desktop/internal/ui/text.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <optional>

#include "app/desktop/internal/ui/headless.h"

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

TEST(TextEngine, ChineseAndJapaneseHaveRealGlyphs) {
  TextEngine t;
  TextStyle s;
  for (const char* text : {"剪贴板历史", "クリップボードの履歴", "Mixed 混合 text テキスト", "Привет"}) {
    auto b = t.Layout(text, {}, s, kNone);
    EXPECT_EQ(b->unknown_glyphs(), 0) << text;
    EXPECT_GT(b->width(), 10) << text;
  }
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

}  // namespace
}  // namespace kivo::ui

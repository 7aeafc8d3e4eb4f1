// The paint pass and the painter: rounded boxes, borders, shadows, clips,
// groups, transforms and blurs drawn as a whole repaint draws them.
#include "app/desktop/internal/ui/ui.h"

#include <cairo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/internal/ui/shape_masks.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::ui {
namespace {

using testutil::Get;
using testutil::RowStyle;
using testutil::Sized;
using testutil::UiTest;

// The white row the paint samples stand in: 20 padded, 20 apart, each
// sample at its top.
Style SampleRow() {
  Style root = RowStyle(20);
  root.padding = Edges::All(20);
  root.align_items = Align::Start;
  root.background = Color::Rgba(255, 255, 255);
  return root;
}

TEST_F(UiTest, PaintsRoundedCornersGradientsBordersShadowsAndOpacity) {
  auto view = [](Ui& ui) {
    ui.Open(Kind::Box, SampleRow());
    Style r = Sized(60, 60);
    r.background = Color::Rgba(255, 0, 0);
    r.radius = Corners::All(20);
    ui.Open(Kind::Box, r);
    ui.Close();
    Style g = Sized(60, 60);
    g.gradient = Gradient{90, Color::Rgba(0, 0, 0), Color::Rgba(255, 255, 255)};
    ui.Open(Kind::Box, g);
    ui.Close();
    Style b = Sized(60, 60);
    b.border_width = 2;
    b.border_color = Color::Rgba(0, 0, 255);
    b.shadows = {Shadow{0, 10, 8, 0, Color::Rgba(0, 0, 0, 128)}};
    b.background = Color::Rgba(255, 255, 255);
    ui.Open(Kind::Box, b);
    ui.Close();
    Style o = Sized(60, 60);
    o.background = Color::Rgba(0, 0, 0);
    o.opacity = 0.5f;
    ui.Open(Kind::Box, o);
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  // Rounded: the corner pixel is the background, the centre is red.
  EXPECT_EQ(win_.Pixel(21, 21), Color::Rgba(255, 255, 255));
  EXPECT_EQ(win_.Pixel(50, 50), Color::Rgba(255, 0, 0));
  // Gradient left to right.
  EXPECT_LT(win_.Pixel(102, 50).r, 20);
  EXPECT_GT(win_.Pixel(158, 50).r, 235);
  EXPECT_NEAR(win_.Pixel(130, 50).r, 128, 8);
  // Border inside the box, and a shadow below it.
  EXPECT_EQ(win_.Pixel(181, 50), Color::Rgba(0, 0, 255));
  EXPECT_EQ(win_.Pixel(210, 50), Color::Rgba(255, 255, 255));
  Color below = win_.Pixel(210, 85);
  EXPECT_LT(below.r, 235);
  EXPECT_EQ(win_.Pixel(210, 120), Color::Rgba(255, 255, 255));
  // Half opacity black over white.
  EXPECT_NEAR(win_.Pixel(290, 50).r, 128, 1);
}

// A card's shadow is left out under its opaque fill: the window's pixels
// are those of the whole shadow painted and then filled over, on the
// sliced path and on the whole-mask path a size takes from its second use.
TEST(PainterShadow, LeftOutUnderTheCardsFillThePixelsStayTheSame) {
  struct Case {
    const char* name;
    Rect box;
    float radius;
    Shadow shadow;
    double scale;
  };
  const Case cases[] = {
      {"a card's faint shadow", {20, 20, 300, 160}, 14, Shadow{0, 1, 2, 0, Color::Rgba(15, 23, 42, 10)}, 1},
      {"a dropdown's deep one, off whole pixels", {20.3f, 17.6f, 180, 120}, 9,
       Shadow{0, 6, 18, 0, Color::Rgba(0, 0, 0, 60)}, 1},
      {"square, spread, scaled", {30, 25, 200, 90}, 0, Shadow{3, 4, 6, 2, Color::Rgba(0, 0, 0, 120)}, 1.5},
  };
  const Color fill = Color::Rgba(250, 250, 252);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::FakeClock clock;
    HeadlessWindow win(clock, 420, 260, c.scale);
    auto view = [&](Ui& ui) {
      Style root;
      root.width = 420;
      root.height = 260;
      root.background = Color::Rgba(255, 255, 255);
      ui.Open(Kind::Box, root);
      Style card;
      card.absolute = true;
      card.left = c.box.x;
      card.top = c.box.y;
      card.width = c.box.w;
      card.height = c.box.h;
      card.radius = Corners::All(c.radius);
      card.background = fill;
      card.shadows = {c.shadow};
      ui.Open(Kind::Box, card);
      ui.Close();
      ui.Close();
    };
    // The same shadow and fill painted straight, with nothing left out.
    const int w = static_cast<int>(420 * c.scale), h = static_cast<int>(260 * c.scale);
    cairo_surface_t* ref = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(ref);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, c.scale, c.scale);
    PaintCache cache;
    {
      Painter p(cr, c.scale, cache);
      p.Shadow(c.box, Corners::All(c.radius), c.shadow);
      p.FillRect(c.box, Corners::All(c.radius), fill);
    }
    cairo_destroy(cr);
    cairo_surface_flush(ref);
    for (int round = 0; round < 3; ++round) {
      win.Invalidate();
      win.Frame(view);
      ASSERT_EQ(win.ui().elements().size(), 2u);
      int differing = 0, shaded = 0;
      const unsigned char* data = cairo_image_surface_get_data(ref);
      const int stride = cairo_image_surface_get_stride(ref);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const unsigned char* px = data + y * stride + 4 * x;
          const Color want = Color::Rgba(px[2], px[1], px[0], px[3]);
          const Color got = win.Pixel(static_cast<float>((x + 0.5) / c.scale), static_cast<float>((y + 0.5) / c.scale));
          differing += !(got == want);
          shaded += want.b != 255 && want.b != 252;
        }
      }
      EXPECT_EQ(differing, 0) << "round " << round;
      EXPECT_GT(shaded, 0) << "a shadow was drawn";
    }
    cairo_surface_destroy(ref);
  }
}

// Pixels of two pictures of the same size that differ by more than
// `tolerance` in any channel.
int PixelsApart(cairo_surface_t* a, cairo_surface_t* b, int tolerance) {
  cairo_surface_flush(a);
  cairo_surface_flush(b);
  const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
  const int sa = cairo_image_surface_get_stride(a), sb = cairo_image_surface_get_stride(b);
  const unsigned char* da = cairo_image_surface_get_data(a);
  const unsigned char* db = cairo_image_surface_get_data(b);
  int n = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      bool apart = false;
      for (int c = 0; c < 4; ++c) apart |= std::abs(da[y * sa + x * 4 + c] - db[y * sb + x * 4 + c]) > tolerance;
      n += apart;
    }
  }
  return n;
}

// A partial repaint around rounded, bordered cards (opaque and see-through,
// at a fraction of a pixel, inside a panel that clips round) leaves the
// picture a whole repaint draws, wherever the change falls: inside a card
// clear of its border, just inside a rounded corner where the border
// bends in, across an edge, beside a card, in the panel's own corner.
TEST_F(UiTest, RepaintsAroundRoundedBorderedCardsEqualAWholeRepaint) {
  struct Case {
    const char* name;
    float x, y;  // the mark's place inside the panel
    bool panel_corner = false;
  };
  // Card A at (20.5, 10.25) 200 x 120 with corners of 12; card B at
  // (40, 150) 260 x 90 with corners of 10; the panel's corners are 16.
  const Case cases[] = {
      {"inside a card, clear of its border", 110, 60},  {"just inside a rounded corner", 23.5f, 13.25f},
      {"across a card's left edge", 14, 60},            {"across a card's bottom border", 120, 126},
      {"beside the cards", 250, 60},                    {"inside the see-through card", 150, 190},
      {"on the see-through card's corner", 41, 151},    {"in the panel's rounded corner", 1, 1, true},
  };
  for (double scale : {1.0, 2.0}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(fmt::format("{} at scale {}", tc.name, scale));
      runtime::FakeClock clock;
      HeadlessWindow win(clock, 400, 300, scale);
      bool flipped = false;
      auto card = [&](Ui& ui, Rect at, float radius, Color fill, Color border) {
        Style s;
        s.absolute = true;
        s.left = at.x;
        s.top = at.y;
        s.width = at.w;
        s.height = at.h;
        s.radius = Corners::All(radius);
        s.background = fill;
        s.border_width = 1;
        s.border_color = border;
        ui.Open(Kind::Box, s);
        ui.Close();
      };
      auto view = [&](Ui& ui) {
        Style root;
        root.background = Color::Rgba(255, 255, 255);
        root.padding = Edges::All(20);
        ui.Open(Kind::Box, root);
        Style panel = Sized(360, 260);
        panel.clip = true;
        panel.radius = Corners::All(16);
        panel.background = Color::Rgba(236, 238, 244);
        ui.Open(Kind::Box, panel);
        Style strip = Sized(360, 30);  // reaches the panel's corners: cut round
        strip.background = Color::Rgba(40, 60, 120);
        ui.Open(Kind::Box, strip);
        ui.Close();
        card(ui, Rect{20.5f, 10.25f, 200, 120}, 12, Color::Rgba(250, 250, 255), Color::Rgba(150, 150, 190));
        card(ui, Rect{40, 150, 260, 90}, 10, Color::Rgba(0, 0, 255, 60), Color::Rgba(0, 0, 0, 90));
        Style mark = Sized(6, 6);
        mark.absolute = true;
        mark.left = tc.x;
        mark.top = tc.y;
        mark.background = flipped ? Color::Rgba(0, 160, 0) : Color::Rgba(255, 0, 0, 128);
        ui.Open(Kind::Box, mark);
        ui.Close();
        ui.Close();
        ui.Close();
      };
      win.Frame(view);
      flipped = true;
      win.Frame(view);
      EXPECT_GT(win.last_damage_pixels(), 0);
      EXPECT_LT(win.last_damage_pixels(), 30 * 30);
      if (tc.panel_corner) {
        // The panel still cuts its corner round for what the repaint
        // reaches there: the window's background shows outside it.
        EXPECT_EQ(win.Pixel(21, 21), Color::Rgba(255, 255, 255));
      }
      // A rounded box's fill and border come from the same kept coverage
      // on a whole repaint and a partial one, so they match exactly. A
      // round clip is still Cairo's: at scale 2 inside a small repaint box
      // it starts the outline's edges at the box's own top, which can
      // blend an edge pixel a unit off the whole window's clip.
      if (!tc.panel_corner || scale == 1) {
        EXPECT_EQ(win.PixelsDifferingFromFullRepaint(), 0);
        continue;
      }
      HeadlessWindow whole(clock, 400, 300, scale);
      whole.Frame(view);
      EXPECT_EQ(PixelsApart(win.surface(), whole.surface(), 4), 0);
      EXPECT_LE(PixelsApart(win.surface(), whole.surface(), 0), 2);
    }
  }
}

// A rounded box filled or bordered through the painter's kept coverage
// draws what Cairo draws straight, a unit of rounding at most, at any
// fraction of a pixel and scale, on the first paint and the next.
TEST_F(UiTest, ARoundedBoxFromItsKeptCoverageDrawsWhatCairoDraws) {
  struct Case {
    Rect box;
    float radius, border;
    double scale;
  };
  const Case cases[] = {
      {{10, 10, 80, 30}, 8, 0, 1},     {{10.5f, 12.25f, 75, 28}, 8, 1, 1}, {{7.3f, 9.6f, 54, 54}, 13, 1, 2},
      {{20, 20, 118, 118}, 59, 1, 1}, {{5.5f, 5.5f, 190, 48}, 8, 0, 1.5}, {{4, 4, 60, 22}, 7, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} at {},{} radius {} border {} scale {}", c.box.w, c.box.h, c.box.x, c.box.y,
                             c.radius, c.border, c.scale));
    const int w = static_cast<int>(std::ceil(220 * c.scale)), h = static_cast<int>(std::ceil(160 * c.scale));
    auto paint = [&](bool straight, PaintCache& cache) {
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      cairo_t* cr = cairo_create(s);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_paint(cr);
      cairo_scale(cr, c.scale, c.scale);
      Painter p(cr, c.scale, cache);
      const Color fill = Color::Rgba(30, 90, 200, 200), line = Color::Rgba(10, 10, 10);
      if (straight) {
        p.PathRounded(c.box, Corners::All(c.radius));
        cairo_set_source_rgba(cr, fill.r / 255.0, fill.g / 255.0, fill.b / 255.0, fill.a / 255.0);
        cairo_fill(cr);
        if (c.border > 0) {
          PathInside(cr, c.box, Corners::All(c.radius), c.border);
          cairo_set_source_rgba(cr, line.r / 255.0, line.g / 255.0, line.b / 255.0, 1);
          cairo_set_line_width(cr, c.border);
          cairo_stroke(cr);
        }
      } else {
        p.FillRect(c.box, Corners::All(c.radius), fill);
        p.StrokeInside(c.box, Corners::All(c.radius), c.border, line);
      }
      cairo_destroy(cr);
      cairo_surface_flush(s);
      return s;
    };
    PaintCache cache, none;
    cairo_surface_t* want = paint(true, none);
    for (int round = 0; round < 2; ++round) {
      cairo_surface_t* got = paint(false, cache);
      EXPECT_EQ(ShapeMasks(cache), c.border > 0 ? 2u : 1u);
      int off = 0, drawn = 0;
      const unsigned char* a = cairo_image_surface_get_data(want);
      const unsigned char* b = cairo_image_surface_get_data(got);
      const int stride = cairo_image_surface_get_stride(want);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w * 4; ++x) {
          const int d = std::abs(a[y * stride + x] - b[y * stride + x]);
          off += d > 1;
          drawn += a[y * stride + x] != 255;
        }
      }
      EXPECT_EQ(off, 0) << "round " << round;
      EXPECT_GT(drawn, 0);
      cairo_surface_destroy(got);
    }
    cairo_surface_destroy(want);
  }
}

TEST_F(UiTest, RoundedClipStillCutsCornersAndFadedGroupsKeepOverflow) {
  auto view = [](Ui& ui) {
    ui.Open(Kind::Box, SampleRow());
    Style clip = Sized(100, 100);
    clip.clip = true;
    clip.radius = Corners::All(30);
    ui.Open(Kind::Box, clip);
    Style fill = Sized(100, 100);
    fill.background = Color::Rgba(255, 0, 0);
    ui.Open(Kind::Box, fill);  // reaches every corner: cut round
    ui.Close();
    Style mid = Sized(20, 20);
    mid.absolute = true;
    mid.left = mid.top = 40;
    mid.background = Color::Rgba(0, 0, 255);
    ui.Open(Kind::Box, mid);  // touches no corner: a plain clip is enough
    ui.Close();
    ui.Close();
    Style faded = Sized(40, 40);
    faded.opacity = 0.5f;
    faded.background = Color::Rgba(0, 0, 0);
    ui.Open(Kind::Box, faded);
    Style out = Sized(20, 20);
    out.absolute = true;
    out.left = 60;  // outside the faded box
    out.top = 0;
    out.background = Color::Rgba(0, 0, 0);
    ui.Open(Kind::Box, out);
    ui.Close();
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  EXPECT_EQ(win_.Pixel(22, 22), Color::Rgba(255, 255, 255));
  EXPECT_EQ(win_.Pixel(70, 30), Color::Rgba(255, 0, 0));
  EXPECT_EQ(win_.Pixel(70, 70), Color::Rgba(0, 0, 255));
  EXPECT_NEAR(win_.Pixel(150, 30).r, 128, 1);
  EXPECT_NEAR(win_.Pixel(150 + 60, 30).r, 128, 1);  // the overflowing child fades too
}

TEST_F(UiTest, ShadowNineSliceMatchesADirectBlurAcrossSizes) {
  // The same shadow at two sizes reuses one blurred template.
  int w = 80;
  auto view = [&](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    root.padding = Edges::All(40);
    root.align_items = Align::Start;
    ui.Open(Kind::Box, root);
    Style s = Sized(static_cast<float>(w), 60);
    s.radius = Corners::All(8);
    s.background = Color::Rgba(255, 255, 255);
    s.shadows = {Shadow{0, 4, 16, 0, Color::Rgba(0, 0, 0, 100)}};
    ui.Open(Kind::Box, s);
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  Color edge_small = win_.Pixel(80, 104 + 6);
  w = 200;
  win_.Frame(view);
  Color edge_big = win_.Pixel(80, 104 + 6);
  EXPECT_EQ(win_.cache().shadow_templates(), 1u);
  // Along a straight edge the shadow's falloff does not depend on the width.
  EXPECT_NEAR(edge_small.r, edge_big.r, 2);
  EXPECT_LT(edge_big.r, 250);
}

// Under a box with no background the shadow's middle shows: one even
// shade that meets the stretched edges without a seam, at the strength
// the blurred shape has there.
TEST_F(UiTest, AShadowsMiddleIsEvenAndMeetsItsEdges) {
  win_.Frame([&](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    root.padding = Edges::All(40);
    root.align_items = Align::Start;
    ui.Open(Kind::Box, root);
    Style s = Sized(200, 100);
    s.radius = Corners::All(8);
    s.shadows = {Shadow{0, 0, 4, 0, Color::Rgba(0, 0, 0, 100)}};
    ui.Open(Kind::Box, s);
    ui.Close();
    ui.Close();
  });
  // The template's corners reach 16 px in from the blurred outline at 36.
  const Color middle = win_.Pixel(140, 90);
  EXPECT_NEAR(middle.r, 255 - 100, 4);
  for (auto [x, y] : {std::pair{60.f, 60.f}, std::pair{220.f, 120.f}, std::pair{140.f, 53.f}}) {
    EXPECT_EQ(win_.Pixel(x, y), middle) << x << "," << y;
  }
  // Just inside each edge slice, beside the middle.
  EXPECT_NEAR(win_.Pixel(51.5f, 90).r, middle.r, 2);
  EXPECT_NEAR(win_.Pixel(228.5f, 90).r, middle.r, 2);
  EXPECT_NEAR(win_.Pixel(140, 51.5f).r, middle.r, 2);
  EXPECT_NEAR(win_.Pixel(140, 128.5f).r, middle.r, 2);
}

// A shadow painted again at the same size (from the second time on, from
// one whole mask kept for its size) draws the pixels its first painting
// drew, wherever the box stands.
TEST_F(UiTest, AShadowPaintedAgainAtItsSizeDrawsTheSamePixels) {
  float pad = 40;
  auto view = [&](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    root.padding = Edges{pad, 0, 0, pad};
    root.align_items = Align::Start;
    ui.Open(Kind::Box, root);
    Style s = Sized(150, 70);
    s.radius = Corners::All(12);
    // Nine slices, and one blur too wide for them (its template squeezed).
    s.shadows = {Shadow{0, 6, 18, 0, Color::Rgba(20, 40, 200, 90)}, Shadow{0, 1, 3, 0, Color::Rgba(0, 0, 0, 60)},
                 Shadow{0, 12, 32, 0, Color::Rgba(200, 0, 0, 70)}};
    ui.Open(Kind::Box, s);
    ui.Close();
    ui.Close();
  };
  auto picture = [&](int dx, int dy) {
    std::vector<Color> out;
    for (int y = 0; y < 200; ++y) {
      for (int x = 0; x < 260; ++x) out.push_back(win_.Pixel(static_cast<float>(x + dx) + 0.5f, static_cast<float>(y + dy) + 0.5f));
    }
    return out;
  };
  win_.Frame(view);
  const std::vector<Color> first = picture(0, 0);
  for (auto [p, shift] : {std::pair{53.f, 13}, std::pair{40.f, 0}, std::pair{71.f, 31}}) {
    pad = p;
    win_.Frame(view);
    const std::vector<Color> again = picture(shift, shift);
    size_t differ = 0;
    int worst = 0;
    for (size_t i = 0; i < first.size(); ++i) {
      const int d = std::max({std::abs(first[i].r - again[i].r), std::abs(first[i].g - again[i].g),
                              std::abs(first[i].b - again[i].b)});
      worst = std::max(worst, d);
      differ += d > 0;
    }
    EXPECT_LE(worst, 1) << "at " << p << ": " << differ << " pixels differ";
  }
}

TEST_F(UiTest, TransformsMoveThePicture) {
  auto view = [](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    root.align_items = Align::Start;
    ui.Open(Kind::Box, root);
    Style s = Sized(40, 40);
    s.background = Color::Rgba(0, 128, 0);
    s.transform.tx = 100;
    s.transform.scale = 2;
    ui.Open(Kind::Box, s);
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  EXPECT_EQ(win_.Pixel(10, 10), Color::Rgba(255, 255, 255));
  // Scaled 2x about its centre (20,20), then moved 100 right: x 80..160.
  EXPECT_EQ(win_.Pixel(85, 35), Color::Rgba(0, 128, 0));
  EXPECT_EQ(win_.Pixel(155, 55), Color::Rgba(0, 128, 0));
  EXPECT_EQ(win_.Pixel(165, 30), Color::Rgba(255, 255, 255));
}

// The plain form of the blur: three box passes per channel, each pass a
// sliding window clamped at the edges, horizontally then vertically.
static void ReferenceBlur(std::vector<unsigned char>& img, int w, int h, int r) {
  auto px = [&](int x, int y, int c) -> unsigned char& { return img[(static_cast<size_t>(y) * w + x) * 4 + c]; };
  for (int pass = 0; pass < 3; ++pass) {
    for (int c = 0; c < 4; ++c) {
      std::vector<unsigned char> t(img);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          int sum = 0;
          for (int k = -r; k <= r; ++k) sum += t[(static_cast<size_t>(y) * w + std::clamp(x + k, 0, w - 1)) * 4 + c];
          px(x, y, c) = static_cast<unsigned char>((sum + r) / (2 * r + 1));
        }
      }
      t = img;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          int sum = 0;
          for (int k = -r; k <= r; ++k) sum += t[(static_cast<size_t>(std::clamp(y + k, 0, h - 1)) * w + x) * 4 + c];
          px(x, y, c) = static_cast<unsigned char>((sum + r) / (2 * r + 1));
        }
      }
    }
  }
}

TEST(BlurImageTest, MatchesThePlainBlurAndKeepsPremultipliedPixelsValid) {
  // Sizes around the window's radius, odd widths, and a padded stride.
  struct Case {
    int w, h;
    double sigma;
  };
  for (Case c : {Case{37, 23, 4}, Case{5, 40, 2}, Case{64, 3, 6}, Case{1, 1, 3}}) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, c.w, c.h);
    int stride = cairo_image_surface_get_stride(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    std::vector<unsigned char> ref(static_cast<size_t>(c.w) * c.h * 4);
    uint32_t seed = 12345;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        seed = seed * 1103515245 + 12345;
        unsigned char a = static_cast<unsigned char>(seed >> 24);
        for (int k = 0; k < 3; ++k) {
          seed = seed * 1103515245 + 12345;
          ref[(static_cast<size_t>(y) * c.w + x) * 4 + k] = static_cast<unsigned char>((seed >> 24) % (a + 1));
        }
        ref[(static_cast<size_t>(y) * c.w + x) * 4 + 3] = a;
        std::memcpy(data + y * stride + x * 4, &ref[(static_cast<size_t>(y) * c.w + x) * 4], 4);
      }
    }
    cairo_surface_mark_dirty(s);
    BlurImage(s, c.sigma);
    int r = std::max(1, static_cast<int>(std::lround(std::sqrt(12 * c.sigma * c.sigma / 3 + 1) / 2)));
    ReferenceBlur(ref, c.w, c.h, r);
    int worst = 0;
    bool valid = true;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const unsigned char* got = data + y * stride + x * 4;
        for (int k = 0; k < 4; ++k) {
          worst = std::max(worst, std::abs(got[k] - ref[(static_cast<size_t>(y) * c.w + x) * 4 + k]));
        }
        valid = valid && got[0] <= got[3] && got[1] <= got[3] && got[2] <= got[3];
      }
    }
    // Rounding of the two forms differs by at most a step per pass.
    EXPECT_LE(worst, 3) << c.w << "x" << c.h << " sigma " << c.sigma;
    EXPECT_TRUE(valid) << "a colour channel above its alpha";
    cairo_surface_destroy(s);
  }
}

// A black 40 × 40 square at (100, 100) on white, blurred by `blur`.
static void BlurredSquare(Ui& ui, float blur, bool shown, float exit_blur) {
  ui.Open(Kind::Box, Style{});
  if (shown) {
    Style s = Sized(40, 40);
    s.absolute = true;
    s.left = s.top = 100;
    s.background = Color::Rgba(0, 0, 0);
    s.blur = blur;
    s.exit = ExitTransition{100, 0, 1, exit_blur};
    ui.Key("square");
    ui.Open(Kind::Box, s);
    ui.Close();
  }
  ui.Close();
}

TEST_F(UiTest, BlurSpreadsAnElementsPictureAndItsDamage) {
  win_.Frame([](Ui& ui) { BlurredSquare(ui, 0, true, 0); });
  EXPECT_EQ(win_.Pixel(97, 120), Color::Rgba(255, 255, 255));
  EXPECT_EQ(win_.Pixel(120, 120), Color::Rgba(0, 0, 0));
  win_.Frame([](Ui& ui) { BlurredSquare(ui, 4, true, 0); });
  // Past the edge the picture has spread; the middle stays dark, the edge
  // is half-way.
  Color out = win_.Pixel(97, 120), edge = win_.Pixel(100, 120), mid = win_.Pixel(120, 120);
  EXPECT_LT(out.r, 250);
  EXPECT_GT(edge.r, 60);
  EXPECT_LT(edge.r, 200);
  EXPECT_LT(mid.r, 10);
  // The repaint covered the spread (three deviations past the box).
  EXPECT_LE(win_.last_damage().x, 100 - 12);
  EXPECT_GE(win_.last_damage().right(), 140 + 12);
}

TEST_F(UiTest, ExitBlurGrowsWhileTheGhostFades) {
  auto shown = [](Ui& ui) { BlurredSquare(ui, 0, true, 4); };
  auto gone = [](Ui& ui) { BlurredSquare(ui, 0, false, 4); };
  win_.Frame(shown);
  win_.Frame(gone);
  Step(50);
  win_.Frame(gone);
  ASSERT_EQ(win_.ui().ghosts(), 1u);
  // Half-way the ghost is both faded and blurred: darker than white just
  // outside its box, lighter than black in the middle.
  EXPECT_LT(win_.Pixel(98, 120).r, 255);
  EXPECT_GT(win_.Pixel(120, 120).r, 20);
  Step(60);
  win_.Frame(gone);
  EXPECT_EQ(win_.ui().ghosts(), 0u);
  EXPECT_EQ(win_.Pixel(98, 120), Color::Rgba(255, 255, 255));
}

}  // namespace
}  // namespace kivo::ui

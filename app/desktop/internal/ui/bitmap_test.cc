#include "app/desktop/internal/ui/bitmap.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/reduced_copy.h"
#include "app/desktop/internal/ui/resampled.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::ui {
namespace {

// A 2 x 1 picture: opaque red on the left, half-transparent green on the
// right (premultiplied: green 128 at alpha 128).
std::vector<uint8_t> TwoPixels() { return {255, 0, 0, 255, 0, 128, 0, 128}; }

TEST(Bitmap, ChecksItsSizeAndDrawsInItsElementsBox) {
  EXPECT_EQ(Bitmap::FromRGBA(2, 2, TwoPixels()), nullptr);
  EXPECT_EQ(Bitmap::FromRGBA(0, 1, {}), nullptr);
  auto b = Bitmap::FromRGBA(2, 1, TwoPixels());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->width(), 2);
  EXPECT_EQ(b->height(), 1);
  EXPECT_EQ(b->pixel_bytes(), 8u);

  runtime::FakeClock clock;
  HeadlessWindow win(clock, 100, 50);
  win.SetClear(Color::Rgba(0, 0, 0, 0));
  auto view = [&](Ui& ui) {
    Style root;
    root.axis = Axis::Row;
    ui.Open(Kind::Box, root);
    Style box;
    box.width = 2;
    box.height = 1;
    ui.Key("pic");
    AddImage(ui, b, box);
    Style big;
    big.width = 40;
    big.height = 20;
    ui.Key("scaled");
    AddImage(ui, b, big);
    ui.Close();
  };
  win.Frame(view);
  const Element* e = win.ui().Find("pic");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, Kind::Image);
  EXPECT_EQ(e->rect.w, 2);
  // At its own size each pixel lands unchanged (channels in Cairo's order).
  Color left = win.Pixel(0.5f, 0.5f), right = win.Pixel(1.5f, 0.5f);
  EXPECT_EQ(left, Color::Rgba(255, 0, 0, 255));
  EXPECT_EQ(right.g, 255);  // straight alpha: 128 / 128
  EXPECT_EQ(right.r, 0);
  EXPECT_EQ(right.a, 128);
  // Scaled into a larger box, it fills that box: red well inside the left half.
  const Element* s = win.ui().Find("scaled");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->rect.w, 40);
  EXPECT_GE(win.Pixel(s->rect.x + 10, 10).r, 240);
  EXPECT_EQ(win.Pixel(s->rect.x + 10, 10).b, 0);
  EXPECT_EQ(win.Pixel(90, 10).a, 0);  // outside both boxes
}

// A picture drawn smaller than its pixels is painted from a copy made at
// the size it shows: the same picture as resampling it on each paint, made
// once per size however often it is painted, a few sizes kept (the copies
// go with the picture: the leak check sees any left behind).
TEST(Bitmap, APictureDrawnSmallIsResampledOncePerSize) {
  constexpr int kSide = 200;
  std::vector<uint8_t> px(static_cast<size_t>(kSide) * kSide * 4);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * kSide + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / (kSide - 1));
      p[1] = static_cast<uint8_t>((x / 10 + y / 10) % 2 ? 255 : 0);  // detail the filter must average
      p[2] = static_cast<uint8_t>(y * 255 / (kSide - 1));
      p[3] = 255;
    }
  }
  std::shared_ptr<Bitmap> pic = Bitmap::FromRGBA(kSide, kSide, px);
  ASSERT_NE(pic, nullptr);
  auto* image = static_cast<cairo_surface_t*>(pic->surface().get());
  runtime::FakeClock clock;
  HeadlessWindow win(clock, 300, 100);
  std::vector<float> sides = {50};
  auto view = [&](Ui& ui) {
    Style root;
    root.axis = Axis::Row;
    ui.Open(Kind::Box, root);
    for (size_t i = 0; i < sides.size(); ++i) {
      ui.Key("pic" + std::to_string(i));
      AddImage(ui, pic, testutil::Sized(sides[i], sides[i]));
    }
    ui.Close();
  };
  win.Frame(view);
  EXPECT_EQ(ResampledCopies(image), 1u);

  // What Cairo draws resampling the picture itself.
  cairo_surface_t* ref = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 50, 50);
  cairo_t* cr = cairo_create(ref);
  cairo_scale(cr, 50.0 / kSide, 50.0 / kSide);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(ref);
  const Element* e = win.ui().Find("pic0");
  ASSERT_NE(e, nullptr);
  int worst = 0;
  const unsigned char* d = cairo_image_surface_get_data(ref);
  const int stride = cairo_image_surface_get_stride(ref);
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 50; ++x) {
      uint32_t v;
      std::memcpy(&v, d + y * stride + x * 4, 4);
      const Color got = win.Pixel(e->rect.x + x + 0.5f, e->rect.y + y + 0.5f);
      worst = std::max({worst, std::abs(got.r - static_cast<int>((v >> 16) & 255)),
                        std::abs(got.g - static_cast<int>((v >> 8) & 255)), std::abs(got.b - static_cast<int>(v & 255))});
    }
  }
  cairo_surface_destroy(ref);
  EXPECT_LE(worst, 1) << "the copy shows what resampling the picture on each paint showed";

  for (int i = 0; i < 3; ++i) {
    win.Invalidate();
    win.Frame(view);
  }
  EXPECT_EQ(ResampledCopies(image), 1u) << "painted again from the same copy";
  sides = {50, 30};
  win.Frame(view);
  EXPECT_EQ(ResampledCopies(image), 2u) << "a copy for each size it shows at";
  sides = {50, 30, 20, 24, 36, 44};
  win.Frame(view);
  EXPECT_EQ(ResampledCopies(image), 4u) << "the latest few sizes are kept";
  // At its own size or larger it is drawn as it is.
  sides = {200};
  const size_t before = ResampledCopies(image);
  win.Frame(view);
  EXPECT_EQ(ResampledCopies(image), before);
}

// A picture carrying a smaller copy of itself is drawn from that copy at
// every size the copy covers, and from its own pixels above it. The copy
// here is another colour, so each pixel tells which was read; the picture
// keeps the copy alive however the caller's handle goes.
TEST(Bitmap, APictureWithAReducedCopyIsDrawnSmallFromIt) {
  auto solid = [](int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 255;
    return Bitmap::FromRGBA(w, h, std::move(px));
  };
  std::shared_ptr<Bitmap> pic = solid(400, 300, 255, 0, 0);
  ASSERT_NE(pic, nullptr);
  auto* image = static_cast<cairo_surface_t*>(pic->surface().get());
  EXPECT_EQ(ReducedCopyOf(image), nullptr);
  EXPECT_FALSE(SetReducedCopy(*pic, nullptr));
  EXPECT_FALSE(SetReducedCopy(*pic, solid(400, 300, 0, 0, 255))) << "a copy no smaller is not hung";
  EXPECT_EQ(ReducedCopyOf(image), nullptr);
  {
    std::shared_ptr<Bitmap> copy = solid(100, 75, 0, 0, 255);
    ASSERT_TRUE(SetReducedCopy(*pic, copy));
  }
  cairo_surface_t* reduced = ReducedCopyOf(image);
  ASSERT_NE(reduced, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(reduced), 100);

  runtime::FakeClock clock;
  HeadlessWindow win(clock, 500, 320);
  float side = 80;
  auto view = [&](Ui& ui) {
    Style root;
    root.axis = Axis::Row;
    ui.Open(Kind::Box, root);
    ui.Key("pic");
    AddImage(ui, pic, testutil::Sized(side, side * 0.75f));
    ui.Close();
  };
  struct Case {
    float side;
    bool fromCopy;
  };
  for (const Case c : {Case{80, true}, Case{100, true}, Case{40, true}, Case{101, false}, Case{200, false},
                       Case{400, false}}) {
    side = c.side;
    win.Invalidate();
    win.Frame(view);
    const Element* e = win.ui().Find("pic");
    ASSERT_NE(e, nullptr);
    const Color got = win.Pixel(e->rect.x + e->rect.w / 2, e->rect.y + e->rect.h / 2);
    EXPECT_EQ(got.b > 200, c.fromCopy) << "drawn " << c.side << " wide";
    EXPECT_EQ(got.r > 200, !c.fromCopy) << "drawn " << c.side << " wide";
  }
  EXPECT_EQ(ResampledCopies(reduced), 3u) << "the small sizes are resampled from the copy";
  EXPECT_EQ(ResampledCopies(image), 2u) << "only the sizes the copy cannot cover, from the picture";
}

}  // namespace
}  // namespace kivo::ui

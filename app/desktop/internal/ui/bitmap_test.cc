#include "app/desktop/internal/ui/bitmap.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/ui/headless.h"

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

TEST(Bitmap, ReleasedPixelsLeaveAnEmptyElementAndTheSize) {
  auto b = Bitmap::FromRGBA(2, 1, TwoPixels());
  ASSERT_NE(b, nullptr);
  std::weak_ptr<Bitmap> weak = b;
  {
    auto held = b->surface();
    ASSERT_NE(held, nullptr);
    b.reset();
    EXPECT_FALSE(weak.expired()) << "the element's surface keeps its bitmap";
    b = weak.lock();
  }
  b->ReleasePixels();
  EXPECT_TRUE(b->released());
  EXPECT_EQ(b->surface(), nullptr);
  EXPECT_EQ(b->pixel_bytes(), 0u);
  EXPECT_EQ(b->width(), 2);

  runtime::FakeClock clock;
  HeadlessWindow win(clock, 20, 20);
  win.SetClear(Color::Rgba(0, 0, 0, 0));
  win.Frame([&](Ui& ui) {
    Style box;
    box.width = box.height = 10;
    ui.Key("pic");
    AddImage(ui, b, box);
  });
  EXPECT_EQ(win.ui().Find("pic")->image, nullptr);
  EXPECT_EQ(win.Pixel(5, 5).a, 0);
}

}  // namespace
}  // namespace kivo::ui

/*
 * Drives the sizing functions with plain rectangles. Two tables feed centeredContentBounds and
 * displayWorkAreaFor, and FakeWindow records which setter a resize calls. The fake does not apply
 * what it is told, so its rectangles stay as the test set them.
 */
#include "app/desktop/cmd/kivo-desktop/window_sizing.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::desktop {

// Found by GoogleTest beside the type, so failures print the rectangle.
void PrintTo(const IntRect& r, std::ostream* os) { *os << r.x << "," << r.y << "," << r.w << "," << r.h; }

namespace {

TEST(WindowSizing, SizesOfTheWindow) {
  EXPECT_EQ(InitialContentSize(false), (ContentSize{1100, 720}));
  EXPECT_EQ(InitialContentSize(true), (ContentSize{780, 540}));
  EXPECT_EQ(kMinimumWindowSize, (ContentSize{600, 480}));
}

TEST(WindowSizing, CenteredContentBoundsTable) {
  // The frame is 30 taller than the content, all of it on top. Going to 780x540, x is (1000-780)/2
  // = 110 and y is 30 + (770-540)/2 = 145.
  const IntRect outer{0, 0, 1000, 800}, content{0, 30, 1000, 770};
  struct Case {
    const char* name;
    IntRect outer, content;
    int w, h;
    IntRect work, want;
  } cases[] = {
      // clang-format off
      {"centred inside the work area", outer, content, 780, 540, {0, 0, 1920, 1080}, {110, 145, 780, 540}},
      {"too big: the top-left edge wins, insets kept", outer, content, 780, 540, {0, 0, 700, 500}, {0, 30, 780, 540}},
      {"no work area: only centred", {500, 500, 1000, 800}, {500, 530, 1000, 770}, 1100, 720, {},
       {450, 555, 1100, 720}},
      {"negative inset counts as none", {0, 0, 900, 800}, {0, 30, 1000, 770}, 780, 540, {0, 0, 1920, 1080},
       {110, 145, 780, 540}},
      {"odd difference truncates toward zero", outer, content, 781, 541, {}, {109, 144, 781, 541}},
      {"growing past the left edge is pushed back in", {10, 10, 780, 570}, {10, 40, 780, 540}, 1100, 720,
       {0, 0, 1920, 1080}, {0, 30, 1100, 720}},
      {"pushed back from the right and bottom", {1400, 700, 780, 570}, {1400, 730, 780, 540}, 1100, 720,
       {0, 0, 1920, 1080}, {820, 360, 1100, 720}},
      {"work area with an offset (a top panel)", {0, 0, 780, 570}, {0, 30, 780, 540}, 1100, 720,
       {0, 32, 1920, 1048}, {0, 62, 1100, 720}},
      // clang-format on
  };
  // In the case pushed back from the right and bottom, centring gives 1240,640 for the content and
  // 1240,610 for the frame. The 1100x750 frame then moves to 820,330 to end at 1920,1080, which
  // puts the content at 820,360.
  for (const auto& c : cases) {
    EXPECT_EQ(centeredContentBounds(c.outer, c.content, c.w, c.h, c.work), c.want) << c.name;
  }
}

struct FakeWindow : SizableWindow {
  bool maximised = false;
  IntRect content, outer;
  // An empty optional means the setter was not called, which tells a window left alone from one
  // set to the values it had.
  std::optional<IntRect> set_bounds;
  std::optional<std::pair<int, int>> set_size;
  bool MaximisedOrFullScreen() const override { return maximised; }
  IntRect ContentBounds() const override { return content; }
  IntRect Bounds() const override { return outer; }
  void SetContentSize(int w, int h) override { set_size = {w, h}; }
  void SetContentBounds(const IntRect& r) override { set_bounds = r; }
};

TEST(WindowSizing, ResizeLeavesMaximisedAndSameSizedWindowsAlone) {
  FakeWindow max;
  max.maximised = true;
  max.content = {0, 30, 1000, 770};
  max.outer = {0, 0, 1000, 800};
  // The content is not 780x540 already, so the maximised flag alone has to stop this resize.
  resizeContentCenteredWith(max, 780, 540, nullptr);
  EXPECT_FALSE(max.set_bounds || max.set_size);

  FakeWindow same;
  same.content = {5, 35, 780, 540};
  same.outer = {5, 5, 780, 570};
  resizeContentCenteredWith(same, 780, 540, nullptr);
  EXPECT_FALSE(same.set_bounds || same.set_size);

  // Its content is the default 0x0, which has no centre to keep, so the size is set and no
  // position.
  FakeWindow unmapped;
  resizeContentCenteredWith(unmapped, 1100, 720, nullptr);
  ASSERT_TRUE(unmapped.set_size);
  EXPECT_EQ(*unmapped.set_size, std::make_pair(1100, 720));
  EXPECT_FALSE(unmapped.set_bounds);

  FakeWindow w;
  w.content = {0, 30, 1000, 770};
  w.outer = {0, 0, 1000, 800};
  std::optional<IntRect> asked;
  // Centring would put the frame at 110,115, but 780x570 does not fit in 700x500, so the area's
  // top-left corner wins and the content lands at 0,30.
  resizeContentCenteredWith(w, 780, 540, [&](const IntRect& r) {
    asked = r;
    return IntRect{0, 0, 700, 500};
  });
  EXPECT_EQ(asked, std::optional<IntRect>(w.outer)) << "the work area is looked up for the outer bounds";
  EXPECT_EQ(w.set_bounds, std::optional<IntRect>(IntRect{0, 30, 780, 540}));
}

TEST(WindowSizing, DisplayWorkAreaForTable) {
  const std::vector<DisplayArea> two = {
      {{0, 0, 1920, 1080}, {0, 32, 1920, 1048}, true},
      {{1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, false},
  };
  const std::vector<DisplayArea> broken = {
      {{0, 0, 1920, 1080}, {0, 32, 1920, 1048}, true},
      {{1920, 0, 2560, 1440}, {}, false},
  };
  const std::vector<DisplayArea> no_primary = {{{0, 0, 800, 600}, {0, 0, 800, 560}, false}};
  struct Case {
    const char* name;
    const std::vector<DisplayArea>* displays;
    IntRect r, want;
  } cases[] = {
      {"on the second display", &two, {2000, 100, 1100, 750}, {1920, 0, 2560, 1400}},
      {"mostly on the second display", &two, {1500, 100, 1100, 750}, {1920, 0, 2560, 1400}},
      {"mostly on the first", &two, {1000, 100, 1100, 750}, {0, 32, 1920, 1048}},
      {"zero-size rectangle: primary", &two, {2000, 100, 0, 0}, {0, 32, 1920, 1048}},
      {"off every display: primary", &two, {-5000, -5000, 100, 100}, {0, 32, 1920, 1048}},
      {"matched display without a work area: primary", &broken, {2000, 100, 1100, 750}, {0, 32, 1920, 1048}},
      {"no display marked primary: the first", &no_primary, {0, 0, 0, 0}, {0, 0, 800, 560}},
  };
  // The rectangle at x 1500 covers 420 columns of the first display and 680 of the second, so the
  // second wins. At x 1000 the split is 920 to 180 and the first does.
  for (const auto& c : cases) EXPECT_EQ(displayWorkAreaFor(c.r, *c.displays), c.want) << c.name;
  // With no displays there is no primary to fall back on, and the result is the empty rectangle.
  EXPECT_EQ(displayWorkAreaFor({0, 0, 10, 10}, {}), IntRect{});
}

}  // namespace
}  // namespace kivo::desktop

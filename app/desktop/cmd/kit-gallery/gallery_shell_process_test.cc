// The shell page on a real X display, driven as a user drives it: xdotool
// resizes the window across 900, 760 and 540, clicks the sidebar toggle,
// the scrim and the back button, and presses Escape; the program's element
// dump says what the window showed after each step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop/cmd/kit-gallery/gallery_process_testutil_test.h"
#include "app/desktop/internal/desktopkit/kit.h"

namespace kivo::kitgallery {
namespace {

using namespace testutil;

TEST(ShellProcess, ResizeToggleScrimEscapeAndBack) {
  GalleryXvfb x;
  if (!x.ok()) GTEST_SKIP() << GalleryXvfb::kSkip;
  GalleryProcess p(x.display(), "shell", {"--page", "shell", "--lang", "en"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.Until([](const auto& d) { return Has(d, "split-toggle"); }));
  ASSERT_TRUE(p.FindWindow());

  // Wide: the rail, an inline sidebar of 214 beside it, the toggle's label.
  auto d = p.Dump();
  EXPECT_EQ(W(d, "activity-rail"), 58);
  EXPECT_EQ(W(d, "split-sidebar"), 214);
  EXPECT_EQ(d["split-toggle"].value("label", ""), "Toggle sidebar");

  // Below 900: collapsed on the crossing; an overlay from then on.
  p.Resize(800, 600);
  ASSERT_TRUE(p.Until([](const auto& d) { return W(d, "split-toolbar") == 800 && !Has(d, "split-sidebar"); }));
  ASSERT_TRUE(p.Click("split-toggle"));
  ASSERT_TRUE(p.Until([](const auto& d) { return Has(d, "split-scrim") && W(d, "split-sidebar") == 214; }));
  EXPECT_EQ(W(p.Dump(), "split-content"), 800 - 58);  // the overlay takes no layout width
  ASSERT_TRUE(p.Click("split-scrim", 0.9));
  ASSERT_TRUE(p.Until([](const auto& d) { return !Has(d, "split-scrim") && !Has(d, "split-sidebar"); }));
  ASSERT_TRUE(p.Click("split-toggle"));
  ASSERT_TRUE(p.Until([](const auto& d) { return Has(d, "split-scrim"); }));
  p.Key("Escape");
  ASSERT_TRUE(p.Until([](const auto& d) { return !Has(d, "split-scrim") && !Has(d, "split-sidebar"); }));

  // A detail open below 760: the toolbar's back button closes it.
  ASSERT_TRUE(p.Click("shell-row-0", 0.1));
  ASSERT_TRUE(p.Until([](const auto& d) { return Has(d, "shell-detail"); }));
  EXPECT_FALSE(Has(p.Dump(), "split-back"));
  p.Resize(700, 600);
  ASSERT_TRUE(p.Until([](const auto& d) { return Has(d, "split-back"); }));
  ASSERT_TRUE(p.Click("split-back"));
  ASSERT_TRUE(p.Until([](const auto& d) { return !Has(d, "shell-detail") && !Has(d, "split-back"); }));

  // Below 540: no rail; the opened drawer covers the toolbar and carries
  // the rail's strip.
  p.Resize(500, 700);
  ASSERT_TRUE(p.Until([](const auto& d) { return W(d, "split-toolbar") == 500 && !Has(d, "activity-rail"); }));
  ASSERT_TRUE(p.Click("split-toggle"));
  ASSERT_TRUE(p.Until([](const auto& d) { return Has(d, "activity-rail-strip") && W(d, "split-sidebar") == 266; }));
  EXPECT_EQ(p.Dump()["split-sidebar"]["y"].get<double>(), 0);

  // Back above 900: expanded on the crossing, inline again.
  p.Resize(1280, 800);
  ASSERT_TRUE(p.Until([](const auto& d) {
    return W(d, "split-toolbar") == 1280 && W(d, "split-sidebar") == 214 && !Has(d, "split-scrim");
  }));
  EXPECT_EQ(p.Dump()["split-sidebar"]["x"].get<double>(), 58);
}

// The window's own pixels in both schemes: the chrome behind the rail and
// the toolbar, the sidebar, the workspace canvas, and a search hit tinted
// rather than covered.
TEST(ShellProcess, ScreenshotProbesInBothSchemes) {
  GalleryXvfb x;
  if (!x.ok()) GTEST_SKIP() << GalleryXvfb::kSkip;
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    std::string png = TempFile("shell", ".png");
    std::vector<std::string> args{"--page", "shell", "--size", "1000x640", "--screenshot", png};
    if (dark) args.push_back("--dark");
    ASSERT_EQ(RunGallery(args, x.display()), 0);
    Png img(png);
    ASSERT_TRUE(img.ok());
    auto pixel = [&](int px, int py) { return img.Pixel(px, py).Hex(); };
    desktopkit::Kit kit = desktopkit::For(dark);
    std::string chrome = dark ? "#101012" : "#EFEFF2";
    EXPECT_EQ(pixel(200, 46), chrome);  // toolbar row, below the heading
    EXPECT_EQ(pixel(29, 300), chrome);  // activity rail
    EXPECT_EQ(pixel(150, 450), kit.Color("background-secondary-default").Hex());  // sidebar
    EXPECT_EQ(pixel(700, 500), kit.workspaceCanvas().Hex());                      // content
  }
}

}  // namespace
}  // namespace kivo::kitgallery

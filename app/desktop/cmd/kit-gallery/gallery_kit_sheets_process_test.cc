// The kit page's modals on a real X display, driven as a user drives them:
// xdotool scrolls to the section, clicks its buttons and presses Escape;
// the program's element dump says what the window showed and which
// element had the focus after each step. A screenshot of the page started
// with the sheet up is probed for the scrim and the panel.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "app/desktop/cmd/kit-gallery/gallery_process_testutil_test.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/sheets.h"

namespace kivo::kitgallery {
namespace {

using namespace testutil;
using Dump = Keyed;

// The place in tree order of the element that has the focus, -1 for none.
int FocusedIndex(const Elements& all) {
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].value("focused", false)) return static_cast<int>(i);
  }
  return -1;
}

TEST(KitSheetsProcess, OpenCloseOnClosedOnceAndFocus) {
  GalleryXvfb x;
  if (!x.ok()) GTEST_SKIP() << GalleryXvfb::kSkip;
  GalleryProcess p(x.display(), "kit_sheets", {"--page", "kit", "--lang", "en", "--still"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.Shown("open-sheet"));
  ASSERT_TRUE(p.ScrollTo("open-sheet", 800, "kit-sheets"));
  EXPECT_EQ(TextOf(p.Dump(), "sheet-closed"), "Sheet closed 0 times");

  // The sheet: up with the focus on its panel; Escape closes it, and
  // OnClosed runs once when the dismissal has played.
  ASSERT_TRUE(p.Click("open-sheet"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return Has(d, "sheet-panel") && Focused(d, "sheet-panel"); }));
  EXPECT_EQ(p.Dump()["sheet-panel"]["w"].get<double>(), 576);
  p.Key("Escape");
  ASSERT_TRUE(p.Until([](const Dump& d) { return !Has(d, "sheet-panel"); }));
  ASSERT_TRUE(p.Until([](const Dump& d) { return TextOf(d, "sheet-closed") == "Sheet closed 1 times"; }));
  // Once: frames drawn after the one that called it do not call it again.
  // Each key moves the focus, and the dump shows the move only once a
  // frame after it was drawn.
  for (const char* key : {"Tab", "shift+Tab", "Tab"}) {
    int before = FocusedIndex(p.All());
    p.Key(key);
    ASSERT_TRUE(p.UntilAll([&](const Elements& all) { return FocusedIndex(all) != before; })) << key;
    EXPECT_EQ(TextOf(p.Dump(), "sheet-closed"), "Sheet closed 1 times") << "after " << key;
  }
  // The focus may have scrolled the page.
  ASSERT_TRUE(p.ScrollTo("open-sheet", 800, "kit-sheets"));

  // Reopened and closed from its done button: one more.
  ASSERT_TRUE(p.Click("open-sheet"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return Has(d, "done") && d.at("sheet-panel").value("opacity", 1.0) == 1; }));
  ASSERT_TRUE(p.Click("done"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return TextOf(d, "sheet-closed") == "Sheet closed 2 times"; }));
  EXPECT_FALSE(Has(p.Dump(), "sheet-panel"));

  // The destructive alert focuses its cancel button; Escape closes it,
  // and so does cancel.
  ASSERT_TRUE(p.Click("open-alert"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return Has(d, "cancel") && Focused(d, "cancel"); }));
  EXPECT_FALSE(Focused(p.Dump(), "confirm"));
  p.Key("Escape");
  ASSERT_TRUE(p.Until([](const Dump& d) { return !Has(d, "cancel"); }));
  ASSERT_TRUE(p.Until([](const Dump& d) { return !Has(d, "panel"); }));
  ASSERT_TRUE(p.Click("open-alert"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return Has(d, "cancel") && d.at("panel").value("opacity", 1.0) == 1; }));
  ASSERT_TRUE(p.Click("cancel"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return !Has(d, "cancel"); }));
  EXPECT_EQ(TextOf(p.Dump(), "sheet-closed"), "Sheet closed 2 times") << "the alert is not the sheet";
}

// The page started with the sheet up: the scrim darkens the page around
// the panel, and the panel shows the window's own background unscrimmed.
TEST(KitSheetsProcess, ScreenshotOfTheSheetOverThePage) {
  GalleryXvfb x;
  if (!x.ok()) GTEST_SKIP() << GalleryXvfb::kSkip;
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    std::string png = TempFile("kit_sheet", ".png");
    std::vector<std::string> args{"--page", "kit", "--still", "--open", "sheet", "--size", "1000x700", "--screenshot", png};
    if (dark) args.push_back("--dark");
    ASSERT_EQ(RunGallery(args, x.display()), 0);
    Png img(png);
    ASSERT_TRUE(img.ok());
    auto pixel = [&](int px, int py) { return img.Pixel(px, py); };
    desktopkit::Kit kit = desktopkit::For(dark);
    ui::Color bg = kit.Color("background-full"), scrim = kit.scrim();
    double a = scrim.a / 255.0;
    auto near = [](ui::Color got, double r, double g, double b) {
      return std::abs(got.r - r) <= 2 && std::abs(got.g - g) <= 2 && std::abs(got.b - b) <= 2;
    };
    // Outside the panel, in the page's own margin: the scrim over the
    // window background.
    ui::Color out = pixel(8, 350);
    EXPECT_TRUE(near(out, scrim.r * a + bg.r * (1 - a), scrim.g * a + bg.g * (1 - a), scrim.b * a + bg.b * (1 - a)))
        << out.Hex() << " over " << bg.Hex();
    // Inside the 576-wide panel's padding (centred: x from 212), at its
    // vertical middle: the window background as it is.
    float left = (1000 - desktopkit::sheetWidth(desktopkit::SheetMedium)) / 2;
    EXPECT_EQ(pixel(static_cast<int>(left) + 8, 350).Hex(), bg.Hex());
  }
}

}  // namespace
}  // namespace kivo::kitgallery

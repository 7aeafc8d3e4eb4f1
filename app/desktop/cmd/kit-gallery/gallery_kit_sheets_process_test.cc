// The kit page's modals on a real X display, driven as a user drives them:
// xdotool scrolls to the section, clicks its buttons and presses Escape;
// the program's element dump says what the window showed and which
// element had the focus after each step. A screenshot of the page started
// with the sheet up is probed for the scrim and the panel.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/cmd/kit-gallery/gallery_process_testutil_test.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/sheets.h"

namespace kivo::kitgallery {
namespace {

using namespace testutil;

class KitPageProcess : public GalleryProcess {
 public:
  explicit KitPageProcess(const std::string& display)
      : GalleryProcess(display, {KIT_GALLERY_PATH, "--page", "kit", "--lang", "en", "--still"}, "kit_sheets") {}
  // Turns the wheel over the page until `key` lies inside the window.
  bool ScrollTo(const std::string& key, double window_h) {
    for (int i = 0; i < 40; ++i) {
      Dump d = Read();
      auto it = d.find(key);
      if (it == d.end()) return false;
      double y = it->second["y"].get<double>(), h = it->second["h"].get<double>();
      if (y >= 0 && y + h <= window_h - 20) return true;
      RunTool({"xdotool", "mousemove", "640", "400", "click", y < 0 ? "4" : "5"});
      std::string before = d["kit-sheets"].dump();
      base::testing::WaitUntil([&] { return Read()["kit-sheets"].dump() != before; }, std::chrono::seconds(2));
    }
    return false;
  }
};

TEST(KitSheetsProcess, OpenCloseOnClosedOnceAndFocus) {
  PageXvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  KitPageProcess p(x.display());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.Until([](const Dump& d) { return Has(d, "open-sheet"); }));
  ASSERT_TRUE(WindowShown());
  ASSERT_TRUE(p.ScrollTo("open-sheet", 800));
  EXPECT_EQ(TextOf(p.Read(), "sheet-closed"), "Sheet closed 0 times");

  // The sheet: up with the focus on its panel; Escape closes it, and
  // OnClosed runs once when the dismissal has played.
  ASSERT_TRUE(p.Click("open-sheet"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return Has(d, "sheet-panel") && Focused(d, "sheet-panel"); }));
  EXPECT_EQ(p.Read()["sheet-panel"]["w"].get<double>(), 576);
  p.Key("Escape");
  ASSERT_TRUE(p.Until([](const Dump& d) { return !Has(d, "sheet-panel"); }));
  ASSERT_TRUE(p.Until([](const Dump& d) { return TextOf(d, "sheet-closed") == "Sheet closed 1 times"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(TextOf(p.Read(), "sheet-closed"), "Sheet closed 1 times");

  // Reopened and closed from its done button: one more.
  ASSERT_TRUE(p.Click("open-sheet"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return Has(d, "done") && d.at("sheet-panel").value("opacity", 1.0) == 1; }));
  ASSERT_TRUE(p.Click("done"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return TextOf(d, "sheet-closed") == "Sheet closed 2 times"; }));
  EXPECT_FALSE(Has(p.Read(), "sheet-panel"));

  // The destructive alert focuses its cancel button; Escape closes it,
  // and so does cancel.
  ASSERT_TRUE(p.Click("open-alert"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return Has(d, "cancel") && Focused(d, "cancel"); }));
  EXPECT_FALSE(Focused(p.Read(), "confirm"));
  p.Key("Escape");
  ASSERT_TRUE(p.Until([](const Dump& d) { return !Has(d, "cancel"); }));
  ASSERT_TRUE(p.Until([](const Dump& d) { return !Has(d, "panel"); }));
  ASSERT_TRUE(p.Click("open-alert"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return Has(d, "cancel") && d.at("panel").value("opacity", 1.0) == 1; }));
  ASSERT_TRUE(p.Click("cancel"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return !Has(d, "cancel"); }));
  EXPECT_EQ(TextOf(p.Read(), "sheet-closed"), "Sheet closed 2 times") << "the alert is not the sheet";
}

// The page started with the sheet up: the scrim darkens the page around
// the panel, and the panel shows the window's own background unscrimmed.
TEST(KitSheetsProcess, ScreenshotOfTheSheetOverThePage) {
  PageXvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    std::string png = ::testing::TempDir() + "/kit_sheet_" + std::to_string(getpid()) + ".png";
    std::vector<std::string> args{KIT_GALLERY_PATH, "--page",       "kit", "--still", "--open", "sheet",
                                  "--size",         "1000x700",     "--screenshot", png};
    if (dark) args.push_back("--dark");
    pid_t pid = StartGallery(args, x.display(), "");
    ASSERT_GT(pid, 0);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    cairo_surface_t* img = cairo_image_surface_create_from_png(png.c_str());
    std::remove(png.c_str());
    ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
    auto pixel = [&](int px, int py) {
      const unsigned char* d = cairo_image_surface_get_data(img);
      uint32_t v;
      std::memcpy(&v, d + py * cairo_image_surface_get_stride(img) + px * 4, 4);
      return ui::Color::Rgba((v >> 16) & 255, (v >> 8) & 255, v & 255);
    };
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
    cairo_surface_destroy(img);
  }
}

}  // namespace
}  // namespace kivo::kitgallery

// The collections page's grouped list on a real X display, driven as a
// user drives it: xdotool clicks rows with and without Shift, presses
// Ctrl+A, the arrows and Delete, and right-clicks for the menu; the
// program's element dump says which rows are selected (their
// accessibility state) and which are gone. Screenshots in both schemes
// are probed for the group header and a row's kind tile.
#include <gtest/gtest.h>

#include <string>

#include "app/desktop/cmd/kit-gallery/gallery_process_testutil_test.h"
#include "app/desktop/internal/desktopkit/grid_items.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/list_item.h"

namespace kivo::kitgallery {
namespace {

using testutil::GalleryProcess;
using testutil::GalleryXvfb;
using testutil::Has;
using testutil::Keyed;
using testutil::RunTool;
using testutil::TextOf;

bool Selected(const Keyed& d, const std::string& key) {
  auto it = d.find(key);
  return it != d.end() && it->second.value("selected", false);
}

int SelectedCount(const Keyed& d) {
  int n = 0;
  for (const auto& [k, e] : d) {
    if (k.rfind("item-", 0) == 0 && e.value("role", "") == "option" && e.value("selected", false)) ++n;
  }
  return n;
}

// The middle of the row keyed `key`, or nothing when it is not shown.
std::optional<std::pair<int, int>> Middle(const Keyed& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  const auto& e = it->second;
  return std::pair{static_cast<int>(e["x"].get<double>() + e["w"].get<double>() / 2),
                   static_cast<int>(e["y"].get<double>() + e["h"].get<double>() / 2)};
}

void ClickWith(const Keyed& d, const std::string& key, const std::string& modifier, int button = 1) {
  auto at = Middle(d, key);
  ASSERT_TRUE(at) << key;
  std::vector<std::string> cmd{"xdotool", "mousemove", std::to_string(at->first), std::to_string(at->second)};
  if (!modifier.empty()) cmd.insert(cmd.end(), {"keydown", modifier});
  cmd.insert(cmd.end(), {"click", std::to_string(button)});
  if (!modifier.empty()) cmd.insert(cmd.end(), {"keyup", modifier});
  ASSERT_TRUE(RunTool(cmd).has_value());
}

TEST(CollectionsProcess, SelectDeleteAndTheContextMenu) {
  GalleryXvfb x;
  if (!x.ok()) GTEST_SKIP() << GalleryXvfb::kSkip;
  GalleryProcess p(x.display(), "collections", {"--page", "collections", "--lang", "en", "--still"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.Until([](const Keyed& d) { return Has(d, "item-0"); }));
  ASSERT_TRUE(p.FindWindow());
  ASSERT_TRUE(p.Until([](const Keyed& d) { return Middle(d, "item-0") && d.at("item-0")["y"].get<double>() < 100; }));

  // A click chooses one row; Shift+click extends from it.
  ClickWith(p.Dump(), "item-0", "");
  ASSERT_TRUE(p.Until([](const Keyed& d) { return Selected(d, "item-0"); }));
  ClickWith(p.Dump(), "item-3", "shift");
  ASSERT_TRUE(p.Until([](const Keyed& d) { return SelectedCount(d) == 4 && Selected(d, "item-3"); }));
  EXPECT_TRUE(Selected(p.Dump(), "item-1"));

  // Ctrl+A selects every item (headers stay out).
  p.Key("ctrl+a");
  ASSERT_TRUE(p.Until([](const Keyed& d) { return TextOf(d, "selection-count") == "500 selected"; }));

  // A plain click narrows it again; ArrowDown moves the selection on.
  ClickWith(p.Dump(), "item-1", "");
  ASSERT_TRUE(p.Until([](const Keyed& d) { return TextOf(d, "selection-count") == "1 selected"; }));
  p.Key("Down");
  ASSERT_TRUE(p.Until([](const Keyed& d) { return Selected(d, "item-2") && !Selected(d, "item-1"); }));

  // Delete removes the selected row.
  p.Key("Delete");
  ASSERT_TRUE(p.Until([](const Keyed& d) { return !Has(d, "item-2") && Has(d, "item-3"); }));

  // A right-click on an unselected row makes it the only selected one and
  // opens the menu; its delete entry removes that row alone.
  ClickWith(p.Dump(), "item-0", "");
  ClickWith(p.Dump(), "item-1", "ctrl");
  ASSERT_TRUE(p.Until([](const Keyed& d) { return TextOf(d, "selection-count") == "2 selected"; }));
  ClickWith(p.Dump(), "item-5", "", 3);
  ASSERT_TRUE(p.Until([](const Keyed& d) { return Has(d, "delete") && Selected(d, "item-5"); }));
  EXPECT_EQ(TextOf(p.Dump(), "selection-count"), "1 selected");
  ASSERT_TRUE(p.Until([](const Keyed& d) { return d.at("delete").value("opacity", 1.0) == 1; }));
  ASSERT_TRUE(p.Click("delete"));
  ASSERT_TRUE(p.Until([](const Keyed& d) { return !Has(d, "item-5") && !Has(d, "delete"); }));
  EXPECT_TRUE(Has(p.Dump(), "item-0"));
  EXPECT_TRUE(Has(p.Dump(), "item-1"));
}

// The first rows as they look: the pinned group header in the workspace
// canvas colour, and the kind tile of the first row without a source
// application (item-1, code) in the code kind's tint.
TEST(CollectionsProcess, ScreenshotProbes) {
  GalleryXvfb x;
  if (!x.ok()) GTEST_SKIP() << GalleryXvfb::kSkip;
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    std::string png = testutil::TempFile("collections", ".png");
    std::vector<std::string> args{"--page", "collections", "--still", "--size", "1000x700", "--screenshot", png};
    if (dark) args.push_back("--dark");
    GalleryProcess p(x.display(), dark ? "collections_dark" : "collections_light", args);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.Until([](const Keyed& d) { return Has(d, "kind-tile") && Has(d, "group-header"); }));
    Keyed d = p.Dump();
    // The program writes the screenshot 700 ms after its first frame and
    // then ends: wait for the file and for the window to go.
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          return std::ifstream(png).good() && !RunTool({"xdotool", "search", "--name", "Kivo kit gallery"});
        },
        std::chrono::seconds(20)));
    testutil::Png img(png);
    ASSERT_TRUE(img.ok());
    desktopkit::Kit kit = desktopkit::For(dark);
    auto near = [](ui::Color got, ui::Color want) {
      return std::abs(got.r - want.r) <= 2 && std::abs(got.g - want.g) <= 2 && std::abs(got.b - want.b) <= 2;
    };
    const auto& header = d.at("group-header");
    ui::Color canvas = kit.workspaceCanvas();
    ui::Color got = img.Pixel(header["x"].get<double>() + 4, header["y"].get<double>() + 3);
    EXPECT_TRUE(near(got, canvas)) << got.Hex() << " want " << canvas.Hex();
    const auto& tile = d.at("kind-tile");
    ui::Color tint = desktopkit::colorOver(desktopkit::gridKindTint(kit, desktopkit::KindCode).first, canvas);
    got = img.Pixel(tile["x"].get<double>() + tile["w"].get<double>() / 2, tile["y"].get<double>() + 3);
    EXPECT_TRUE(near(got, tint)) << got.Hex() << " want " << tint.Hex();
  }
}

}  // namespace
}  // namespace kivo::kitgallery

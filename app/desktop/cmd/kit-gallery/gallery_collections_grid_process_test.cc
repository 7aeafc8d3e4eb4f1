// The collections page's grid on a real X display, driven as a user drives
// it: xdotool clicks cards (plain, with Shift), presses arrows, Ctrl+A,
// Delete, double-clicks, and narrows the window, which changes the column
// count one frame later; the program's element dump and the grid's status
// line say what the grid reported. Screenshots in light and dark are
// probed for the card surfaces.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/desktop/cmd/kit-gallery/gallery_process_testutil_test.h"
#include "app/desktop/internal/desktopkit/grid_grouped.h"
#include "app/desktop/internal/desktopkit/kit.h"

namespace kivo::kitgallery {
namespace {

using namespace testutil;

double Num(const Keyed& d, const std::string& key, const char* field) {
  auto it = d.find(key);
  return it == d.end() ? -1 : it->second.value(field, -1.0);
}

// The columns the grid shows at its laid-out width.
int Columns(const Keyed& d) { return desktopkit::gridColumns(static_cast<float>(Num(d, "collections-grid", "w")) - 32, 0); }

std::string Status(int selected, int cursor, int cols) {
  return std::to_string(selected) + " selected · cursor " + std::to_string(cursor) + " · " + std::to_string(cols) +
         " columns";
}

// Clicks the middle of the card keyed `key`, holding `modifier` when given.
bool ClickCard(GalleryProcess& p, const std::string& key, const std::string& modifier = "") {
  Keyed d = p.Dump();
  if (!Has(d, key)) return false;
  int x = static_cast<int>(Num(d, key, "x") + Num(d, key, "w") / 2);
  int y = static_cast<int>(Num(d, key, "y") + Num(d, key, "h") / 2);
  if (!RunTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)})) return false;
  if (modifier.empty()) return RunTool({"xdotool", "click", "1"}).has_value();
  return RunTool({"xdotool", "keydown", modifier, "click", "1", "keyup", modifier}).has_value();
}

TEST(CollectionsGridProcess, PointerKeysAndANarrowerWindow) {
  GalleryXvfb x;
  if (!x.ok()) GTEST_SKIP() << GalleryXvfb::kSkip;
  GalleryProcess p(x.display(), "collections_grid",
                   {"--page", "collections", "--grid", "--lang", "en", "--still", "--size", "1280x800"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.Until([](const Keyed& d) { return Has(d, "item-0") && Has(d, "grid-status"); }));
  ASSERT_TRUE(p.FindWindow());
  int cols = 0;
  ASSERT_TRUE(p.Until([&](const Keyed& d) {
    cols = Columns(d);
    return cols > 2 && TextOf(d, "grid-status") == Status(0, -1, cols);
  })) << TextOf(p.Dump(), "grid-status");

  ASSERT_TRUE(ClickCard(p, "item-0"));
  ASSERT_TRUE(p.Until([&](const Keyed& d) { return TextOf(d, "grid-status") == Status(1, 0, cols); }));
  // The card shows the selection in the frame after the click.
  EXPECT_TRUE(p.Until([](const Keyed& d) { return d.at("item-0").value("selected", false); }));
  p.Key("Right");
  ASSERT_TRUE(p.Until([&](const Keyed& d) { return TextOf(d, "grid-status") == Status(1, 1, cols); }));
  p.Key("Down");  // one row on: `cols` items later in item order
  ASSERT_TRUE(p.Until([&](const Keyed& d) { return TextOf(d, "grid-status") == Status(1, 1 + cols, cols); }));
  const std::string below = "item-" + std::to_string(1 + cols);
  EXPECT_TRUE(p.Until([&](const Keyed& d) {
    return d.at(below).value("selected", false) && !d.at("item-0").value("selected", false);
  }));
  // Shift+click from the anchor the keys left on 1 + cols.
  ASSERT_TRUE(ClickCard(p, "item-0", "shift"));
  ASSERT_TRUE(p.Until([&](const Keyed& d) { return TextOf(d, "grid-status") == Status(2 + cols, 0, cols); }))
      << TextOf(p.Dump(), "grid-status");
  p.Key("ctrl+a");
  ASSERT_TRUE(p.Until([&](const Keyed& d) { return TextOf(d, "grid-status") == Status(500, 0, cols); }));

  // A double click opens the card.
  {
    Keyed d = p.Dump();
    int cx = static_cast<int>(Num(d, "item-2", "x") + Num(d, "item-2", "w") / 2);
    int cy = static_cast<int>(Num(d, "item-2", "y") + Num(d, "item-2", "h") / 2);
    ASSERT_TRUE(RunTool({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", "--repeat", "2",
                         "--delay", "80", "1"}));
  }
  ASSERT_TRUE(p.Until([](const Keyed& d) { return TextOf(d, "grid-opened") == "Opened item-2"; }));
  // Delete with item-2 alone selected: the card leaves the grid.
  p.Key("Delete");
  ASSERT_TRUE(p.Until([](const Keyed& d) { return TextOf(d, "grid-deleted") == "Deleted 1 items" && !Has(d, "item-2"); }));

  // A narrower window: fewer columns, shown one frame after the layout
  // that measured the new width.
  p.Resize(900, 800);
  int narrow = 0;
  ASSERT_TRUE(p.Until([&](const Keyed& d) {
    narrow = Columns(d);
    return narrow < cols && TextOf(d, "grid-status").ends_with("· " + std::to_string(narrow) + " columns");
  })) << TextOf(p.Dump(), "grid-status");
  Keyed d = p.Dump();
  // item-2 is gone: item-0, item-1, item-3... fill the rows in order.
  const std::string first_of_row2 = "item-" + std::to_string(narrow + 1);
  EXPECT_NEAR(Num(d, first_of_row2, "x"), Num(d, "item-0", "x"), 0.5);
  EXPECT_GT(Num(d, first_of_row2, "y"), Num(d, "item-0", "y"));
  EXPECT_NEAR(Num(d, "item-0", "w"), (Num(d, "collections-grid", "w") - 32 - 12 * (narrow - 1)) / narrow, 1);
}

TEST(CollectionsGridProcess, ScreenshotsOfTheCardSurfacesLightAndDark) {
  GalleryXvfb x;
  if (!x.ok()) GTEST_SKIP() << GalleryXvfb::kSkip;
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    std::string png = TempFile("collections_grid", ".png");
    std::string dump = TempFile("collections_grid_shot", ".jsonl");
    std::remove(dump.c_str());
    std::vector<std::string> args{"--page", "collections", "--grid", "--still", "--size", "1280x800", "--screenshot", png};
    if (dark) args.push_back("--dark");
    pid_t pid = StartGallery(args, x.display(), dump);
    ASSERT_GT(pid, 0);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    Keyed d;
    {
      std::ifstream f(dump);
      for (std::string l; std::getline(f, l);) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (!j.is_discarded() && j.contains("key")) d.emplace(j["key"].get<std::string>(), j);
      }
    }
    std::remove(dump.c_str());
    Png img(png);
    ASSERT_TRUE(img.ok());
    desktopkit::Kit kit = desktopkit::For(dark);
    // A point inside a card's left padding, half way down.
    auto inside = [&](const char* key) {
      return img.Pixel(Num(d, key, "x") + 5, Num(d, key, "y") + Num(d, key, "h") / 2);
    };
    EXPECT_EQ(inside("item-0").Hex(), kit.CardSurface().Hex());  // a text card
    EXPECT_EQ(inside("item-5").Hex(), "#18132C");                 // a video card
    // Inside the code panel of the first code card.
    EXPECT_EQ(img.Pixel(Num(d, "code", "x") + 3, Num(d, "code", "y") + Num(d, "code", "h") - 3).Hex(),
              kit.Color("accent-950").Hex());
    // Between two cards of a row, and in the group header: the canvas.
    EXPECT_EQ(img.Pixel(Num(d, "item-0", "x") + Num(d, "item-0", "w") + 6, Num(d, "item-0", "y") + 40).Hex(),
              kit.workspaceCanvas().Hex());
    EXPECT_EQ(img.Pixel(Num(d, "header", "x") + Num(d, "header", "w") - 4, Num(d, "header", "y") + 4).Hex(),
              kit.workspaceCanvas().Hex());
  }
}

}  // namespace
}  // namespace kivo::kitgallery

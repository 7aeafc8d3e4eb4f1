/*
 * Tests how a menu entry is turned into a native icon: which picture and cache key it gets, and
 * which icons are shared. The first test reads the picture source alone, so it checks keys without
 * making icons. The second makes icons, from several threads at once, and compares them by pointer
 * and by cache size.
 */
#include "app/desktop/internal/desktopkit/menu_image.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/desktop/internal/desktopkit/tags.h"

namespace kivo::desktopkit {
namespace {

TEST(MenuEntryImage, SwatchesWinOverIconsAndOnlyBuiltInOnesAreCached) {
  Kit light = For(false), dark = For(true);
  revorir::ColorTheme theme;
  Kit themed{false, &theme};
  struct Case {
    const Kit* kit;
    MenuEntry e;
    bool has;
    std::string key;
    bool template_image;
  } cases[] = {
      {&light, {.Label = "无"}, false, "", false},
      {&light, {.Icon = "trash"}, false, "", false},  // a glyph name, not an icon name
      {&light, {.Icon = "delete"}, true, "glyph/trash", true},
      {&light, {.Icon = "delete", .Swatch = "blue"}, true, "swatch/false/blue", false},
      {&dark, {.Swatch = "green"}, true, "swatch/true/green", false},
      {&themed, {.Swatch = "blue"}, true, "", false},
      {&light, {.Swatch = "#FF8800"}, true, "", false},
      {&light, {.Swatch = "lime"}, true, "", false},  // not among the cached names
  };
  // A case with no source ends at the has_value check, so its key and flag are placeholders.
  for (const Case& c : cases) {
    auto src = menuEntryImageSource(*c.kit, c.e);
    SCOPED_TRACE(c.e.Icon + "/" + c.e.Swatch);
    ASSERT_EQ(src.has_value(), c.has);
    if (!src) continue;
    EXPECT_EQ(src->key, c.key);
    EXPECT_EQ(src->template_image, c.template_image);
  }
  // The dot is the swatch colour in lower-case hex, alpha dropped.
  auto dot = menuEntryImageSource(light, {.Swatch = "#FF8800"});
  EXPECT_NE(dot->svg.find("fill=\"#ff8800\""), std::string::npos);
  EXPECT_NE(dot->svg.find("r=\"4\""), std::string::npos);
}

TEST(MenuEntryImage, MadeOncePerKeyFromAnyThreadAndCustomColoursEveryTime) {
  Kit kit = For(false);
  MenuEntry pin{.Icon = "pin"};
  std::vector<std::shared_ptr<const uigtk::NativeMenuIcon>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of the presized vector, and the joins come before the
  // first read, so the slots need no lock.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = menuEntryImage(kit, &pin); });
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_TRUE(got[0]->template_image());
  // Taken after the pin icon is cached, so the custom colours below must add nothing to it.
  size_t held = menuIconCacheSize();
  MenuEntry custom{.Swatch = "#123456"};
  auto a = menuEntryImage(kit, &custom);
  auto b = menuEntryImage(kit, &custom);
  ASSERT_TRUE(a && b);
  // Both pointers are still held here, so two different addresses do mean two separate icons.
  EXPECT_NE(a, b);
  EXPECT_FALSE(a->template_image());
  EXPECT_EQ(menuIconCacheSize(), held);
  EXPECT_EQ(menuEntryImage(kit, nullptr), nullptr);
}

}  // namespace
}  // namespace kivo::desktopkit

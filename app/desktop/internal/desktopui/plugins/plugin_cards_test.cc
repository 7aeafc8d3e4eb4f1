#include "app/desktop/internal/desktopui/plugins/plugin_cards.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/ui/bitmap.h"

namespace kivo::desktopui {
namespace {

// A plug-in's own picture in its tile and the zero-configuration card's
// check are painted, and kept from assistive technology (the plug-in's
// name and the card's title say what they show).
TEST(PluginCards, TheTilesPictureAndTheZeroConfigCheckArePaintedAsDecoration) {
  desktopkit::testutil::Harness h(false, 480, 320);
  std::vector<uint8_t> red;
  for (int i = 0; i < 4; ++i) red.insert(red.end(), {200, 30, 30, 255});
  const std::shared_ptr<ui::Bitmap> picture = ui::Bitmap::FromRGBA(2, 2, red);
  auto cards = [&](const desktopkit::Kit& kit, ui::Ui& ui) {
    ui.Key("tile");
    pluginIconTile(ui, kit, "tag", "teal", picture, 40);
    ui.Key("zero");
    pluginZeroConfigCard(ui, kit, "Ready to use", "Nothing to set up.");
  };
  h.Frame(cards);
  for (const std::vector<std::string_view>& path :
       {std::vector<std::string_view>{"tile", "ico-image"}, {"zero", "ico"}, {"zero", "ico", "chk"}}) {
    EXPECT_TRUE(h.Shows(path, cards)) << path.back();
    EXPECT_EQ(h.At({path[0], path.back()}).role, "presentation") << path.back();
  }
}

}  // namespace
}  // namespace kivo::desktopui

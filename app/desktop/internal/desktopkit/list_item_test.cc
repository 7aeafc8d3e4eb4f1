#include "app/desktop/internal/desktopkit/list_item.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"

namespace kivo::desktopkit {
namespace {

CardImage Picture() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
  return CardImage(s, [](void* p) { cairo_surface_destroy(static_cast<cairo_surface_t*>(p)); });
}

TEST(ListRowTest, VideoBadgeText) {
  EXPECT_EQ(videoBadgeText(" webm "), "WEBM");
  EXPECT_EQ(videoBadgeText("matroska"), "MATR");
  EXPECT_EQ(videoBadgeText("ts"), "TS");
}

TEST(ListRowTest, LeadingTileTakesTheFirstCaseThatApplies) {
  struct Case {
    const char* name;
    ItemListItem it;
    const char* tile;
  };
  ItemListItem swatch_and_video{.ColorSwatch = ui::Color::Rgba(1, 2, 3)};
  swatch_and_video.VideoBadge = "mp4";
  ItemListItem video{.VideoBadge = "mp4"};
  ItemListItem loading{.Kind = KindImage, .ImageLoading = true};
  ItemListItem file_pic{.Kind = KindFile, .Image = Picture()};
  ItemListItem text_pic{.Kind = KindText, .Image = Picture()};  // only image and file kinds show thumbnails
  text_pic.SourceAppName = "Terminal";
  ItemListItem plain{.Kind = KindCode};
  const Case cases[] = {
      {"swatch wins over video", swatch_and_video, "color-swatch"},
      {"video", video, "video-tile"},
      {"loading image", loading, "thumb-slot"},
      {"file with picture", file_pic, "thumb-slot"},
      {"text with a source app", text_pic, "app-tile"},
      {"neither", plain, "kind-tile"},
  };
  for (const Case& c : cases) {
    testutil::Harness h;
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui::Style box;
      box.width = 400;
      ui.Open(ui::Kind::Box, box);
      l1ListRow(kit, ui, false, false, c.it);
      ui.Close();
    });
    const ui::Element& card = h.Get("card");
    ASSERT_FALSE(card.children.empty()) << c.name;
    EXPECT_EQ(h.ui().elements()[static_cast<size_t>(card.children[0])].key, c.tile) << c.name;
  }
}

TEST(ListRowTest, BottomLineAndTags) {
  ItemListItem it{.ID = "x", .Title = "t"};
  it.Tags = {{"a", "blue"}, {"b", "green"}, {"c", "gray"}};
  testutil::Harness h;
  auto frame = [&] {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui::Style box;
      box.width = 400;
      ui.Open(ui::Kind::Box, box);
      l1ListRow(kit, ui, false, false, it);
      ui.Close();
    });
  };
  frame();
  const ui::Element& tags = h.At({"bot", "tags"});
  EXPECT_EQ(tags.children.size(), 2u);  // the first two only
  const ui::Element& bot = h.Get("bot");
  EXPECT_EQ(h.ui().elements()[static_cast<size_t>(bot.children[0])].kind, ui::Kind::Spacer);
  it.Tags.clear();
  frame();
  EXPECT_EQ(h.ui().Find("bot"), nullptr);
}

TEST(ListRowTest, LateThumbnailFadesInAndAnEarlyOneShowsAtOnce) {
  ItemListItem it{.ID = "x", .Title = "t", .Kind = KindImage, .ImageLoading = true};
  testutil::Harness h;
  auto frame = [&] {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui::Style box;
      box.width = 400;
      ui.Open(ui::Kind::Box, box);
      l1ListRow(kit, ui, false, false, it);
      ui.Close();
    });
  };
  frame();
  EXPECT_NE(h.ui().Find("thumb-skel"), nullptr);
  it.Image = Picture();
  it.ImageLoading = false;
  h.Step(16);
  frame();
  EXPECT_LT(h.Get("thumb").style.opacity, 0.5f);
  h.Step(70);
  frame();
  float mid = h.Get("thumb").style.opacity;
  EXPECT_GT(mid, 0.3f);
  EXPECT_LT(mid, 1.f);
  h.Step(100);
  frame();
  EXPECT_FLOAT_EQ(h.Get("thumb").style.opacity, 1.f);
  // Another item in the same tile, loaded already: no fade.
  it.ID = "y";
  h.Step(16);
  frame();
  EXPECT_FLOAT_EQ(h.Get("thumb").style.opacity, 1.f);
}

TEST(ListRowTest, QuickCopyOnHoverOnlyWithoutAMenu) {
  int copies = 0;
  ItemListItem it{.ID = "x", .Title = "t"};
  it.OnCopy = [&] { ++copies; };
  bool menu = false;
  testutil::Harness h;
  auto frame = [&] {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui::Style box;
      box.width = 400;
      ui.Open(ui::Kind::Box, box);
      l1ListRow(kit, ui, menu, false, it);
      ui.Close();
    });
  };
  frame();
  const ui::Element& card = h.Get("card");
  h.win().Move(card.rect.x + 100, card.rect.y + 10);
  frame();
  const ui::Element* b = h.ui().Find("quick-copy");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->label, "Copy");
  EXPECT_FLOAT_EQ(h.Get("trail").style.opacity, 0);
  float bx = b->rect.x + b->rect.w / 2, by = b->rect.y + b->rect.h / 2;
  h.win().Move(bx, by);
  frame();
  h.win().Click(bx, by);
  frame();
  EXPECT_EQ(copies, 1);
  menu = true;
  frame();
  EXPECT_EQ(h.ui().Find("quick-copy"), nullptr);
  EXPECT_FLOAT_EQ(h.Get("trail").style.opacity, 1);
}

}  // namespace
}  // namespace kivo::desktopkit

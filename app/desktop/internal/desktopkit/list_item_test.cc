#include "app/desktop/internal/desktopkit/list_item.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <cstring>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"

namespace kivo::desktopkit {
namespace {

CardImage Picture() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
  return CardImage(s, [](void* p) { cairo_surface_destroy(static_cast<cairo_surface_t*>(p)); });
}

// One frame of the row `it` in a 400-wide box.
void RowFrame(testutil::Harness& h, const ItemListItem& it, bool menu_open = false) {
  h.FrameIn(400, [&](const Kit& kit, ui::Ui& ui) {
    l1ListRow(kit, ui, menu_open, false, it);
  });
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
    RowFrame(h, c.it);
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
    RowFrame(h, it);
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

// The kind's name stands in the title line's trail, ahead of the pin and
// the time, in the ink of the kind's tile; a row without one has none.
TEST(ListRowTest, KindLabelStandsAheadOfPinAndTime) {
  struct Case {
    const char* name;
    ContentKind kind;
    std::string label;
    bool pinned;
    std::vector<std::string> trail;  // the keys of the trail, in order
  };
  const Case cases[] = {
      {"link with pin and time", KindText, "Links", true, {"kind-label", "pin", "time"}},
      {"video with time", KindFile, "Video", false, {"kind-label", "time"}},
      {"no label", KindCode, "", true, {"pin", "time"}},
  };
  for (const Case& c : cases) {
    ItemListItem it{.ID = "x", .Title = "t", .Time = "10:00", .Kind = c.kind, .KindLabel = c.label, .Pinned = c.pinned};
    testutil::Harness h;
    RowFrame(h, it);
    const ui::Element& trail = h.At({"top", "trail"});
    std::vector<std::string> keys;
    for (int k : trail.children) keys.push_back(h.ui().elements()[static_cast<size_t>(k)].key);
    EXPECT_EQ(keys, c.trail) << c.name;
    if (c.label.empty()) continue;
    const ui::Element& label = h.Get("kind-label");
    EXPECT_EQ(label.text, c.label) << c.name;
    EXPECT_EQ(label.text_style.color, gridKindTint(h.kit(), c.kind).second) << c.name;
    EXPECT_GT(label.rect.w, 0) << c.name;
  }
}

// A row's title and excerpt are measured from a start of them as wide as
// the row (an excerpt of hundreds of characters was shaped in whole to
// learn it was wider than the row); the row draws as it did when their
// whole texts were measured, plain and with highlighted terms.
TEST(ListRowTest, ALongExcerptDrawsAsWhenItsWholeTextWasMeasured) {
  std::string excerpt;
  while (excerpt.size() < 528) excerpt += "the quarterly report and its figures 会议记录 ";
  struct Case {
    const char* name;
    std::vector<std::string> highlight;
  } cases[] = {{"plain", {}}, {"highlighted", {"report", "会议"}}};
  for (const Case& c : cases) {
    ItemListItem it{.ID = "x", .Title = "A clip about the quarterly report " + excerpt, .Highlight = c.highlight};
    it.Excerpt = excerpt;
    it.Time = "10:00";
    it.Meta = "This device";
    testutil::Harness measured(false, 700, 120), whole(false, 700, 120);
    auto frame = [&](testutil::Harness& h) {
      h.Frame([&](const Kit& kit, ui::Ui& ui) { l1ListRow(kit, ui, false, false, it); });
    };
    frame(measured);
    // The other window measures the whole texts, as rows did before.
    for (const char* key : {"title", "excerpt"}) {
      const ui::Element& e = measured.Get(key);
      EXPECT_TRUE(e.text_style.fits_room) << c.name << " " << key;
      size_t all = e.text.size();
      for (const ui::Span& s : e.spans) all += s.text.size();
      auto natural = measured.ui().text().Layout(e.text, e.spans, e.text_style, ui::kNone, measured.Get("card").rect.w);
      EXPECT_LT(std::strlen(pango_layout_get_text(natural->layout())), all) << c.name << " " << key << ": a start";
      auto full = whole.ui().text().Layout(e.text, e.spans, e.text_style, ui::kNone);
      EXPECT_EQ(std::strlen(pango_layout_get_text(full->layout())), all) << c.name << " " << key << ": the whole";
    }
    frame(whole);
    EXPECT_EQ(measured.Get("excerpt").rect.w, whole.Get("excerpt").rect.w) << c.name;
    cairo_surface_t* a = measured.win().surface();
    cairo_surface_t* b = whole.win().surface();
    const int stride = cairo_image_surface_get_stride(a);
    ASSERT_EQ(stride, cairo_image_surface_get_stride(b)) << c.name;
    EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(a), cairo_image_surface_get_data(b),
                          static_cast<size_t>(stride) * cairo_image_surface_get_height(a)),
              0)
        << c.name << ": the same pixels";
  }
}

TEST(ListRowTest, LateThumbnailFadesInAndAnEarlyOneShowsAtOnce) {
  ItemListItem it{.ID = "x", .Title = "t", .Kind = KindImage, .ImageLoading = true};
  testutil::Harness h;
  auto frame = [&] {
    RowFrame(h, it);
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
    RowFrame(h, it, menu);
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

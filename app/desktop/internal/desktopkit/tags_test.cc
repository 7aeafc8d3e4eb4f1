#include "app/desktop/internal/desktopkit/tags.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

TEST(TagTint, PaletteAliasesCustomColoursAndGrayForTheRest) {
  for (bool dark : {false, true}) {
    Kit kit = For(dark);
    auto gray = std::pair{kit.Color("background-tertiary-default"), kit.Color("text-secondary")};
    struct Case {
      const char* name;
      std::pair<ui::Color, ui::Color> want;
    } cases[] = {
        {"", gray},
        {"gray", gray},
        {"blue", {kit.Color("status-blue-background"), kit.Color("status-blue-text")}},
        {"lime", {kit.Color("status-lime-background"), kit.Color("status-lime-text")}},
        {"green", {kit.Color("status-lime-background"), kit.Color("status-lime-text")}},
        {"orange", {kit.Color("status-orange-background"), kit.Color("status-orange-text")}},
        {"purple", {kit.Color("status-purple-background"), kit.Color("status-purple-text")}},
        {"red", gray},
        {"rgb(255, 0, 0)", gray},
        {" #FF0000", gray},
        {"#zzz", gray},
        {"#FF0000", {ui::Color::Rgba(255, 0, 0, 41), ui::Color::Rgba(255, 0, 0)}},
        {"#FF000080", {ui::Color::Rgba(255, 0, 0, 21), ui::Color::Rgba(255, 0, 0, 128)}},
        {"#0f0", {ui::Color::Rgba(0, 255, 0, 41), ui::Color::Rgba(0, 255, 0)}},
    };
    for (const Case& c : cases) {
      auto [bg, fg] = TagTint(kit, c.name);
      EXPECT_EQ(bg.Hex(), c.want.first.Hex()) << c.name << dark;
      EXPECT_EQ(fg.Hex(), c.want.second.Hex()) << c.name << dark;
    }
  }
}

TEST(SwatchColor, DotsOfEachName) {
  Kit kit = For(false);
  struct Case {
    const char* name;
    ui::Color want;
  } cases[] = {
      {"", kit.Color("text-tertiary")},
      {"gray", kit.Color("text-tertiary")},
      {"blue", kit.Color("accent-500")},
      {"lime", kit.Color("notification-success-foreground")},
      {"green", kit.Color("notification-success-foreground")},
      {"orange", kit.Color("status-orange-text")},
      {"purple", kit.Color("status-purple-text")},
      {"red", kit.Color("text-secondary")},
      {"#123456", ui::Color::Rgba(0x12, 0x34, 0x56)},
  };
  for (const Case& c : cases) EXPECT_EQ(SwatchColor(kit, c.name).Hex(), c.want.Hex()) << c.name;
}

TEST(KindColors, ByKindWithTextForAnyOther) {
  Kit kit = For(true);
  EXPECT_EQ(kindColors(kit, KindCode), std::pair(kit.Color("accent-950"), kit.Color("text-white")));
  EXPECT_EQ(kindColors(kit, KindImage), TagTint(kit, "orange"));
  EXPECT_EQ(kindColors(kit, KindFile), TagTint(kit, "orange"));
  EXPECT_EQ(kindColors(kit, KindFolder), TagTint(kit, "purple"));
  EXPECT_EQ(kindColors(kit, KindText),
            std::pair(kit.Color("background-tertiary-default"), kit.Color("text-secondary")));
  EXPECT_EQ(kindColors(kit, 99), kindColors(kit, KindText));
  EXPECT_EQ(kindIcon(99), "text");
  EXPECT_EQ(kindIcon(KindFolder), "folder");
}

TEST(ProgressBar, ClampsThePercentageAndSweepsWhenIndeterminate) {
  Harness h;
  double full = 150, empty = -5, half = 50;
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    ui::Style w;
    w.width = 200;
    for (auto [key, p] : {std::pair{"full", &full}, {"empty", &empty}, {"half", &half}}) {
      ui.Open(ui::Kind::Box, w);
      ui.Key(key);
      ProgressBar(kit, ui, "配额", p);
      ui.Close();
    }
  };
  h.Frame(view);
  EXPECT_EQ(h.At({"full", "fill"}).rect.w, 200);
  EXPECT_EQ(h.At({"empty", "fill"}).rect.w, 0);
  EXPECT_EQ(h.At({"half", "fill"}).rect.w, 100);
  const ui::Element& bar = h.Get("half");
  EXPECT_EQ(bar.rect.h, 6);
  EXPECT_EQ(bar.style.radius.tl, 3);
  EXPECT_EQ(bar.role, "progressbar");
  EXPECT_EQ(bar.label, "配额");
  EXPECT_EQ(bar.value, "50");
  EXPECT_EQ(bar.style.background, h.kit().Color("background-tertiary-default"));
  EXPECT_EQ(h.At({"half", "fill"}).style.background, h.kit().Color("accent-500"));
  EXPECT_FALSE(h.ui().NextFrameAt());

  auto busy = [](const Kit& kit, ui::Ui& ui) {
    ui::Style w;
    w.width = 200;
    ui.Open(ui::Kind::Box, w);
    ui.Key("busy");
    ProgressBar(kit, ui, "下载中", nullptr);
    ui.Close();
  };
  h.Frame(busy);
  EXPECT_TRUE(h.Get("busy").busy);
  float x0 = h.At({"busy", "fill"}).rect.x;
  EXPECT_TRUE(h.ui().NextFrameAt());
  h.Step(300);
  h.Frame(busy);
  EXPECT_GT(h.At({"busy", "fill"}).rect.x, x0);
}

TEST(KindBadge, PillAndTileForms) {
  Harness h;
  h.Frame([](const Kit& kit, ui::Ui& ui) {
    ui.Key("pill");
    KindBadge(kit, ui, KindCode, "代码", 1);
    ui.Key("tile");
    KindBadge(kit, ui, KindFolder, "文件夹", 0);
    ui.Key("image");
    KindBadge(kit, ui, KindImage, "图片", 2);
  });
  const Kit& kit = h.kit();
  const ui::Element& pill = h.Get("pill");
  EXPECT_EQ(pill.rect.h, 22);
  EXPECT_EQ(pill.style.radius.tl, 11);
  EXPECT_EQ(pill.style.padding.left, 9);
  EXPECT_EQ(pill.label, "代码");
  EXPECT_EQ(pill.style.background, kit.Color("accent-950"));
  EXPECT_EQ(h.At({"pill", "icon"}).rect.w, 15);
  EXPECT_EQ(h.At({"pill", "icon"}).icon, Kit::glyphSVG("codeBrackets"));
  const ui::Element& tile = h.Get("tile");
  EXPECT_EQ(tile.rect.w, 40);
  EXPECT_EQ(tile.rect.h, 32);
  EXPECT_TRUE(tile.style.clip);
  EXPECT_EQ(tile.style.background, TagTint(kit, "purple").first);
  EXPECT_EQ(h.At({"tile", "icon"}).rect.w, 16);
  // An image tile without a picture: the image icon on white.
  EXPECT_EQ(h.Get("image").style.background, kit.Color("text-white"));
  EXPECT_EQ(h.At({"image", "icon"}).icon, Kit::glyphSVG("picture"));
}

TEST(Tag, PillLooksAndTheTwoClicksApart) {
  Harness h(false, 600, 200);
  TagResult r;
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    ui.Key("plain");
    Tag(kit, ui, "工作", {.Color = "blue"});
    ui.Key("both");
    r = Tag(kit, ui, "项目",
            {.Color = "#FF0000", .Suffix = "12", .Dashed = true, .RemoveLabel = "移除", .ClickLabel = "筛选项目"});
  };
  h.Frame(view);
  const ui::Element& plain = h.Get("plain");
  EXPECT_EQ(plain.rect.h, 22);
  EXPECT_EQ(plain.style.padding.right, 9);
  EXPECT_EQ(plain.style.background, h.kit().Color("status-blue-background"));
  EXPECT_FALSE(static_cast<bool>(plain.draw_over));
  EXPECT_EQ(h.At({"plain", "label"}).text_style.weight, 700);
  EXPECT_EQ(h.At({"plain", "label"}).text_style.size, 12);
  const ui::Element& both = h.Get("both");
  EXPECT_EQ(both.style.padding.right, 6);
  EXPECT_TRUE(static_cast<bool>(both.draw_over));
  EXPECT_EQ(both.style.background.Hex(), "#FF000029");
  EXPECT_FLOAT_EQ(h.At({"both", "suffix"}).style.opacity, 0.8f);
  EXPECT_EQ(h.At({"both", "suffix"}).text_style.weight, 400);
  EXPECT_EQ(h.At({"both", "body"}).label, "筛选项目");
  // The dashed outline is drawn in the text colour along the pill's edge.
  ui::Rect b = both.rect;
  bool red_edge = false;
  for (float x = b.x + 12; x < b.right() - 12 && !red_edge; x += 1) {
    ui::Color c = h.win().Pixel(x, b.y + 0.5f);
    red_edge = c.r > 200 && c.g < 120;
  }
  EXPECT_TRUE(red_edge);

  ui::Rect rm = h.At({"both", "remove"}).rect;
  h.win().Click(rm.x + 10, rm.y + 10);
  h.Frame(view);
  EXPECT_TRUE(r.RemoveClicked);
  EXPECT_FALSE(r.BodyClicked);
  ui::Rect body = h.At({"both", "body"}).rect;
  h.win().Click(body.x + 4, body.y + 10);
  h.Frame(view);
  EXPECT_TRUE(r.BodyClicked);
  EXPECT_FALSE(r.RemoveClicked);
}

TEST(Disclosure, FlipsOnTheSameFrameAndShowsTheBodyWhileOpen) {
  Harness h;
  bool open = false;
  int built = 0;
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    ui.Key("d");
    Disclosure(kit, ui, "高级选项", &open, [&] {
      ++built;
      kit.Text(ui, "内容");
    });
  };
  h.Frame(view);
  EXPECT_EQ(built, 0);
  EXPECT_EQ(h.At({"d", "chevron"}).icon, Kit::glyphSVG("chevronRight"));
  EXPECT_EQ(h.At({"d", "chevron"}).rect.w, 11);
  EXPECT_FALSE(h.At({"d", "hd"}).expanded);
  EXPECT_EQ(h.At({"d", "hd"}).label, "高级选项");
  ui::Rect hd = h.At({"d", "hd"}).rect;
  h.win().Click(hd.x + 4, hd.y + 4);
  h.Frame(view);
  EXPECT_TRUE(open);
  EXPECT_EQ(built, 1);  // the body shows on the frame of the click
  EXPECT_TRUE(h.At({"d", "hd"}).expanded);
  EXPECT_EQ(h.At({"d", "chevron"}).icon, Kit::glyphSVG("chevronDown"));
  EXPECT_NE(h.Child(h.Get("d"), "body"), nullptr);
  EXPECT_DEATH(h.Frame([](const Kit& kit, ui::Ui& ui) { Disclosure(kit, ui, "x", nullptr, {}); }),
               "desktopkit: Disclosure requires Open");
}

}  // namespace
}  // namespace kivo::desktopkit

#include "app/desktop/internal/desktopkit/tooltips.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

// An anchor keyed `key` at a fixed place, with `attach` run right after it.
void Anchor(ui::Ui& ui, const char* key, float x, const std::function<void(const ui::Interaction&)>& attach) {
  ui::Style s;
  s.absolute = true;
  s.left = x;
  s.top = 40;
  s.width = 60;
  s.height = 24;
  ui.Key(key);
  ui::Interaction in = ui.Open(ui::Kind::Box, s);
  ui.Current().hit = true;
  ui.Close();
  attach(in);
}

TEST(Tooltips, EmptyTextsAndAbsentContentAddNothing) {
  Harness h;
  h.Frame([](const Kit& kit, ui::Ui& ui) {
    Anchor(ui, "plain", 20, [&](const ui::Interaction& a) { WithTooltip(kit, ui, a, ""); });
    Anchor(ui, "right", 100, [&](const ui::Interaction& a) { WithRightTooltip(kit, ui, a, ""); });
    Anchor(ui, "rich", 180, [&](const ui::Interaction& a) { WithRichTooltip(kit, ui, a, "说明", nullptr); });
  });
  for (const char* k : {"plain", "right", "rich"}) EXPECT_TRUE(h.Get(k).description.empty()) << k;
}

TEST(Tooltips, PlainAndRightTooltipsDescribeTheAnchorAndShowInTheKitsLook) {
  Harness h(false, 600, 300);
  bool shown_plain = false, shown_right = false;
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    Anchor(ui, "plain", 20, [&](const ui::Interaction& a) { shown_plain = WithTooltip(kit, ui, a, "复制到剪贴板"); });
    Anchor(ui, "right", 300, [&](const ui::Interaction& a) { shown_right = WithRightTooltip(kit, ui, a, "传输中心"); });
  };
  h.Frame(view);
  EXPECT_EQ(h.Get("plain").description, "复制到剪贴板");
  EXPECT_EQ(h.Get("right").description, "传输中心");
  // Rest on the right anchor until the tooltip shows and is placed.
  ui::Rect r = h.Get("right").rect;
  h.win().Move(r.x + 10, r.y + 10);
  for (int i = 0; i < 4; ++i) {
    h.Frame(view);
    h.Step(300);
  }
  h.Frame(view);
  h.Frame(view);
  ASSERT_TRUE(shown_right);
  EXPECT_FALSE(shown_plain);
  // The tooltip is the element holding the text.
  const ui::Element* tip = nullptr;
  for (const ui::Element& e : h.ui().elements()) {
    if (e.kind == ui::Kind::Text && e.text == "传输中心") tip = &h.ui().elements()[static_cast<size_t>(e.parent)];
  }
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->style.padding.left, 9);
  EXPECT_EQ(tip->style.padding.top, 4);
  EXPECT_EQ(tip->style.radius.tl, 6);
  EXPECT_EQ(tip->style.background, h.kit().Color("background-primary-default"));
  EXPECT_EQ(tip->style.shadows.size(), h.kit().rv().Shadows("dropdown").size());
  // Eight to the right of the anchor, centred on it.
  EXPECT_NEAR(tip->rect.x, r.right() + 8, 1);
  EXPECT_NEAR(tip->rect.y + tip->rect.h / 2, r.y + r.h / 2, 1);
  EXPECT_EQ(h.ui().elements()[static_cast<size_t>(tip->children[0])].text_style.size, 13);
}

TEST(Tooltips, RichTooltipBuildsTheCallersContent) {
  Harness h(false, 600, 300);
  bool shown = false;
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    Anchor(ui, "rich", 20, [&](const ui::Interaction& a) {
      shown = WithRichTooltip(kit, ui, a, "", [&] {
        ui.Key("example");
        kit.Text(ui, "*.example.com");
      });
    });
  };
  h.Frame(view);
  EXPECT_TRUE(h.Get("rich").description.empty());
  ui::Rect r = h.Get("rich").rect;
  h.win().Move(r.x + 10, r.y + 10);
  for (int i = 0; i < 4; ++i) {
    h.Frame(view);
    h.Step(300);
  }
  h.Frame(view);
  ASSERT_TRUE(shown);
  const ui::Element& ex = h.Get("example");
  const ui::Element& tip = h.ui().elements()[static_cast<size_t>(ex.parent)];
  EXPECT_EQ(tip.style.max_width, 400);
  EXPECT_EQ(tip.style.padding.left, 12);
  EXPECT_EQ(tip.style.border_width, 1);
  EXPECT_EQ(tip.style.background, h.kit().Color("background-popover"));
}

struct ScrollHarness {
  Harness h{false, 300, 300};
  void Frame() {
    h.Frame([](const Kit& kit, ui::Ui& ui) {
      ui::Style s;
      s.width = 200;
      s.height = 100;
      ui.Key("scroll");
      Scroll(kit, ui, s);
      for (int i = 0; i < 20; ++i) {
        ui::Style row;
        row.height = 30;
        ui.Key("r" + std::to_string(i));
        ui.Open(ui::Kind::Box, row);
        ui.Close();
      }
      ui.Close();
    });
  }
  // Whether anything is painted in the bar's strip at the container's
  // right edge (the rows are transparent, so it is the bar).
  bool BarShown() {
    const ui::Element& s = h.Get("scroll");
    ui::Color bg = h.kit().Color("background-full");
    for (float y = s.rect.y + 1; y < s.rect.bottom() - 1; y += 2) {
      if (h.win().Pixel(s.rect.right() - 4, y) != bg) return true;
    }
    return false;
  }
};

TEST(Scroll, BarsShowWhileMovingAndHideWithOneFrame600msAfterTheLastMove) {
  ScrollHarness s;
  s.Frame();
  s.Frame();
  EXPECT_FALSE(s.BarShown());
  EXPECT_FALSE(s.h.ui().NextFrameAt()) << "a resting container sleeps";
  const ui::Element& sc = s.h.Get("scroll");
  s.h.win().Wheel(sc.rect.x + 20, sc.rect.y + 20, 10);
  s.Frame();
  EXPECT_TRUE(s.BarShown()) << "the bar shows";
  ASSERT_TRUE(s.h.ui().NextFrameAt());
  EXPECT_EQ(*s.h.ui().NextFrameAt(), s.h.win().NowMs() + 600);
  // Scrolling on keeps it; the deadline moves with each movement.
  s.h.Step(400);
  s.h.win().Wheel(sc.rect.x + 20, sc.rect.y + 20, 10);
  s.Frame();
  EXPECT_TRUE(s.BarShown());
  EXPECT_EQ(*s.h.ui().NextFrameAt(), s.h.win().NowMs() + 600);
  s.h.Step(599);
  s.Frame();
  EXPECT_TRUE(s.BarShown());
  EXPECT_EQ(*s.h.ui().NextFrameAt(), s.h.win().NowMs() + 1);
  // The one frame at the deadline hides it, and then nothing is due.
  s.h.Step(1);
  s.Frame();
  EXPECT_FALSE(s.BarShown());
  EXPECT_FALSE(s.h.ui().NextFrameAt());
}

TEST(Scroll, AProgrammaticScrollOfAnIdleWindowShowsTheBarAndSchedulesItsHiding) {
  ScrollHarness s;
  s.Frame();
  s.Frame();
  EXPECT_FALSE(s.BarShown());
  // Another part of the program moves the offset between frames.
  s.h.Frame([](const Kit& kit, ui::Ui& ui) {
    ui::Style st;
    st.width = 200;
    st.height = 100;
    ui.Key("scroll");
    ui.Open(ui::Kind::Scroll, st);
    ui.Current().scroll_y = 120;
    scrollingIndicator(kit, ui);
    for (int i = 0; i < 20; ++i) {
      ui::Style row;
      row.height = 30;
      ui.Key("r" + std::to_string(i));
      ui.Open(ui::Kind::Box, row);
      ui.Close();
    }
    ui.Close();
  });
  EXPECT_EQ(s.h.Get("scroll").scroll_y, 120);
  EXPECT_TRUE(s.BarShown());
  ASSERT_TRUE(s.h.ui().NextFrameAt());
  EXPECT_EQ(*s.h.ui().NextFrameAt(), s.h.win().NowMs() + 600);
}

// The overlay form: the same thumb as an element of its own over the
// container's right edge, so a wheel step repaints the strip that came in
// and the thumb only, not the whole container.
TEST(Scroll, TheOverlayBarShowsWhileMovingAndLeavesTheContainerToBeMoved) {
  Harness h{false, 300, 300};
  auto frame = [&] {
    h.Frame([](const Kit& kit, ui::Ui& ui) {
      ui::Style box;
      box.width = 200;
      box.height = 100;
      ui.Key("box");
      ui.Open(ui::Kind::Box, box);
      ui::Style s;
      s.grow = 1;
      ui.Key("scroll");
      ui::Interaction in = ui.Open(ui::Kind::Scroll, s);
      float offset = ui.Current().scroll_y;
      for (int i = 0; i < 20; ++i) {
        ui::Style row;
        row.height = 30;
        row.background = i % 2 ? ui::Color::Rgba(200, 220, 240) : ui::Color::Rgba(240, 220, 200);
        ui.Key("r" + std::to_string(i));
        ui.Open(ui::Kind::Box, row);
        ui.Close();
      }
      ui.Close();
      scrollingIndicatorOverlay(kit, ui, offset, in.bounds.h, 20 * 30);
      ui.Close();
    });
  };
  frame();
  frame();
  EXPECT_FALSE(h.ui().NextFrameAt());
  const ui::Rect r = h.Get("scroll").rect;
  ui::Color rest = h.win().Pixel(r.right() - 4, r.y + 10);
  h.win().Wheel(r.x + 20, r.y + 20, 10);
  frame();
  EXPECT_NE(h.win().Pixel(r.right() - 4, r.y + 10), rest) << "the thumb shows at the top";
  EXPECT_LT(h.win().last_damage_pixels(), 200 * 100 / 4) << "a strip and the thumb, not the container";
  ASSERT_TRUE(h.ui().NextFrameAt());
  EXPECT_EQ(*h.ui().NextFrameAt(), h.win().NowMs() + 600);
  h.Step(600);
  frame();
  EXPECT_EQ(h.win().Pixel(r.right() - 4, r.y + 10), h.win().Pixel(r.right() - 30, r.y + 10)) << "hidden again";
  EXPECT_FALSE(h.ui().NextFrameAt());
}

}  // namespace
}  // namespace kivo::desktopkit

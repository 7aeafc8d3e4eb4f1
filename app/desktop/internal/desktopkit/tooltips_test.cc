#include "app/desktop/internal/desktopkit/tooltips.h"

#include <fmt/format.h>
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
        ui.Key(fmt::format("r{}", i));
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
      ui.Key(fmt::format("r{}", i));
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

// The thumb is an element of its own inside the container: a wheel step
// repaints the strip that came in and the thumb only, not the whole
// container, and leaves no trace of the thumb's old place.
TEST(Scroll, TheThumbIsAnElementOfItsOwnSoAWheelStepLeavesTheContainerToBeMoved) {
  Harness h{false, 300, 300};
  auto frame = [&] {
    h.Frame([](const Kit& kit, ui::Ui& ui) {
      ui::Style s;
      s.width = 200;
      s.height = 100;
      ui.Key("scroll");
      Scroll(kit, ui, s);
      ui.Current().label = "still the container";
      for (int i = 0; i < 20; ++i) {
        ui::Style row;
        row.height = 30;
        row.background = i % 2 ? ui::Color::Rgba(200, 220, 240) : ui::Color::Rgba(240, 220, 200);
        ui.Key(fmt::format("r{}", i));
        ui.Open(ui::Kind::Box, row);
        ui.Close();
      }
      ui.Close();
    });
  };
  frame();
  frame();
  EXPECT_EQ(h.Get("scroll").label, "still the container") << "Scroll hands back the container";
  EXPECT_EQ(h.ui().Find("desktopkit.scroll-thumb"), nullptr) << "no thumb at rest";
  const ui::Rect r = h.Get("scroll").rect;
  // 600 of content in 100: a thumb of the least height, 24, whose top
  // runs over 76 as the offset runs over 500.
  for (float wheel : {240.f, 10.f}) {
    SCOPED_TRACE(wheel);
    h.win().Wheel(r.x + 20, r.y + 20, wheel);
    frame();
    const ui::Element& t = h.Get("desktopkit.scroll-thumb");
    float off = h.Get("scroll").scroll_y;
    EXPECT_EQ(t.rect.x, r.right() - 6);
    EXPECT_NEAR(t.rect.y, r.y + 76 * off / 500, 0.01);
    EXPECT_EQ(t.rect.w, 4);
    EXPECT_EQ(t.rect.h, 24);
    EXPECT_EQ(t.style.background, h.kit().Color("native-scrollbar"));
    EXPECT_NE(h.win().Pixel(t.rect.x + 2, t.rect.y + 12), h.win().Pixel(t.rect.x - 20, t.rect.y + 12));
  }
  EXPECT_LT(h.win().last_damage_pixels(), 200 * 100 / 4) << "a strip and the thumb, not the container";
  EXPECT_EQ(h.win().PixelsDifferingFromFullRepaint(), 0) << "pixels left from the thumb's old place";
  ASSERT_TRUE(h.ui().NextFrameAt());
  h.Step(600);
  frame();
  EXPECT_EQ(h.ui().Find("desktopkit.scroll-thumb"), nullptr) << "hidden again";
  EXPECT_EQ(h.win().Pixel(r.right() - 4, r.y + 10), h.win().Pixel(r.right() - 30, r.y + 10));
  EXPECT_FALSE(h.ui().NextFrameAt());
}

}  // namespace
}  // namespace kivo::desktopkit

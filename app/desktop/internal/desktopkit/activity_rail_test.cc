#include "app/desktop/internal/desktopkit/activity_rail.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopkit/shell_testutil_test.h"

namespace kivo::desktopkit {
namespace {

ActivityRailItem Ws(std::string id, bool active = false) {
  ActivityRailItem it;
  it.ID = id;
  it.Label = "Workspace " + id;
  it.Icon = "copy";
  it.Active = active;
  return it;
}

std::vector<ActivityRailItem> Many(int n, int active) {
  std::vector<ActivityRailItem> v;
  for (int i = 0; i < n; ++i) v.push_back(Ws("w" + std::to_string(i), i == active));
  return v;
}

TEST(ActivityRailGeometry, RailHighlightOffsets) {
  struct Case {
    const char* name;
    int upper, upper_active, footer, footer_active;
    bool accessory;
    float height;
    bool found;
    float y;
  };
  const Case cases[] = {
      {"upper item", 4, 2, 1, -1, false, 0, true, 108},
      {"footer item", 1, -1, 1, 0, false, 600, true, 546},
      {"footer with accessory", 1, -1, 1, 0, true, 600, true, 546},
      {"overflowing rail", 4, -1, 1, 0, false, 200, true, 222},
      {"footer before layout", 1, -1, 1, 0, false, 0, false, 0},
      {"nothing active", 3, -1, 1, -1, false, 600, false, 0},
  };
  for (const Case& c : cases) {
    RailHighlight h = activityRailActiveY(Many(c.upper, c.upper_active), Many(c.footer, c.footer_active), c.accessory,
                                          c.height);
    EXPECT_EQ(h.found, c.found) << c.name;
    EXPECT_FLOAT_EQ(h.y, c.y) << c.name;
  }
}

TEST(ActivityRailGeometry, StripHighlightShares) {
  StripHighlight a = activityRailStripX(Many(5, 2), {}, false, 400);
  EXPECT_TRUE(a.found);
  EXPECT_NEAR(a.width, 73.6, 1e-4);
  EXPECT_NEAR(a.x, 163.2, 1e-4);
  StripHighlight b = activityRailStripX(Many(4, -1), Many(1, 0), true, 400);
  EXPECT_NEAR(b.width, 64.8, 1e-4);
  EXPECT_NEAR(b.x, 327.2, 1e-4);
  StripHighlight narrow = activityRailStripX(Many(5, 0), {}, false, 20);
  EXPECT_EQ(narrow.width, 0);
  EXPECT_FALSE(activityRailStripX(Many(5, 0), {}, false, 0).found);
}

class RailTest : public ::testing::Test {
 protected:
  explicit RailTest(bool dark = false) : h_(dark, 400, 600) {}
  std::string Frame() {
    std::string clicked;
    h_.Frame([&](const Kit& kit, ui::Ui& ui) {
      // A row stretches the rail to its height, as the split view's body does.
      ui::Style row;
      row.axis = ui::Axis::Row;
      row.height = 560;
      ui.Open(ui::Kind::Box, row);
      clicked = ActivityRail(kit, ui, props_);
      ui.Close();
    });
    return clicked;
  }
  testutil::Harness h_;
  ActivityRailProps props_;
};

TEST_F(RailTest, HighlightSlidesOver220Milliseconds) {
  props_.Items = Many(3, 0);
  Frame();
  Frame();
  const ui::Element& sel = h_.Get("selection");
  EXPECT_EQ(sel.style.transform.ty, 8);
  EXPECT_EQ(h_.Get("activity-rail").rect.w, 58);
  props_.Items = Many(3, 2);
  Frame();
  h_.Step(110);
  Frame();
  float mid = h_.Get("selection").style.transform.ty;
  EXPECT_GT(mid, 8);
  EXPECT_LT(mid, 108);
  h_.Step(120);
  Frame();
  EXPECT_EQ(h_.Get("selection").style.transform.ty, 108);
  h_.Step(16);
  Frame();
  EXPECT_FALSE(h_.ui().NextFrameAt());
}

TEST_F(RailTest, ReducedMotionJumps) {
  h_.win().SetReducedMotion(true);
  props_.Items = Many(3, 0);
  Frame();
  props_.Items = Many(3, 1);
  Frame();
  EXPECT_EQ(h_.Get("selection").style.transform.ty, 58);
}

TEST_F(RailTest, ClicksAndLabels) {
  props_.Items = Many(2, 0);
  props_.FooterItems = {Ws("settings")};
  Frame();
  Frame();
  EXPECT_EQ(h_.Get("activity-rail").label, "Workspace");
  const ui::Element& b = h_.Get("settings");
  EXPECT_GT(b.rect.y, 400);  // pinned to the bottom
  h_.win().Click(b.rect.x + 10, b.rect.y + 10);
  EXPECT_EQ(Frame(), "settings");
  EXPECT_EQ(Frame(), "");
}

TEST_F(RailTest, BadgeWinsOverIndicatorAndToneZeroIsError) {
  ActivityRailItem it = Ws("w");
  it.Badge = "4";
  it.Indicator = StatusSuccess;
  props_.Items = {it};
  Frame();
  EXPECT_EQ(h_.Get("badge").style.background, h_.kit().Color("text-error-primary"));
  EXPECT_EQ(h_.Get("w").label, "Workspace w, 4");
  EXPECT_FALSE(h_.Get("w").draw_over);
}

TEST_F(RailTest, FirstFrameOwnFillForAFooterItem) {
  props_.Items = Many(2, -1);
  props_.FooterItems = {Ws("settings", true)};
  Frame();
  // No height yet: the active footer button fills itself.
  const ui::Element& s = h_.Get("settings");
  EXPECT_NE(testutil::Child(h_.ui(), s, "selection"), nullptr);
  Frame();
  EXPECT_EQ(testutil::Child(h_.ui(), h_.Get("settings"), "selection"), nullptr);
  EXPECT_GT(h_.Get("selection").style.transform.ty, 400);
}

TEST(ActivityRailColours, ActiveIconAndStripInBothSchemes) {
  for (bool dark : {false, true}) {
    testutil::Harness h(dark, 400, 200);
    ActivityRailProps p;
    p.Strip = true;
    p.Items = Many(4, 1);
    auto frame = [&] {
      h.FrameIn(400, [&](const Kit& kit, ui::Ui& ui) {
        ActivityRail(kit, ui, p);
      });
    };
    frame();
    // First frame: no width yet, the active button fills itself.
    EXPECT_NE(testutil::Child(h.ui(), h.Get("w1"), "selection"), nullptr);
    frame();
    const ui::Element& strip = h.Get("activity-rail-strip");
    EXPECT_EQ(strip.style.background, dark ? ui::Color::Rgba(0x10, 0x10, 0x12) : ui::Color::Rgba(0xEF, 0xEF, 0xF2));
    EXPECT_EQ(h.Get("w1").rect.h, 40);
    const ui::Element* icon = testutil::Child(h.ui(), h.Get("w1"), "icon");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->icon_color, h.kit().Color(dark ? "accent-400" : "accent-600"));
    const ui::Element& sel = h.Get("selection");
    EXPECT_EQ(sel.style.border_width, dark ? 0 : 1);
    EXPECT_NEAR(sel.style.transform.tx, h.Get("w1").rect.x - strip.rect.x, 0.5);
  }
}

}  // namespace
}  // namespace kivo::desktopkit

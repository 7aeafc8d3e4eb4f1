// The popover base, and the smaller pieces the kit's search fields and quick
// look need of this layer: scrolling a row into view, elements that keep the
// focus when pressed, fields that take Tab, contain-fit images and polylines.
#include "app/desktop/internal/ui/popover.h"

#include <gtest/gtest.h>

#include <string>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::ui {
namespace {

using testutil::Sized;

// An anchor 100 × 30 at (20, 20) and, while `open`, a 150 × 60 popover.
struct PopoverFixture : ::testing::Test {
  runtime::FakeClock clock_;
  HeadlessWindow win_{clock_, 400, 300};
  bool open_ = true;
  bool dismissed_ = false, outside_ = false;
  // Handed to Begin to say that something else has already used this frame's Escape.
  bool escape_taken_ = false;

  void Frame() {
    win_.Frame([&](Ui& ui) {
      Style root;
      root.padding = Edges::All(20);
      root.align_items = Align::Start;
      ui.Open(Kind::Box, root);
      ui.Key("anchor");
      Interaction a = ui.Open(Kind::Box, Sized(100, 30));
      ui.Current().hit = true;
      ui.Close();
      PopoverBase pop(ui, a);
      // End is called only when Begin returned true. In between the content element is current, so
      // it can be given the key that content() looks up.
      if (pop.Begin(open_, Sized(150, 60), escape_taken_)) {
        ui.Current().key = "content";
        pop.End();
      }
      // Read whether or not Begin built anything, so the closed popover is checked too.
      dismissed_ = pop.dismissed();
      outside_ = pop.outside();
      // Plays the owner's part: a dismissal reported in this frame leaves the popover closed for
      // the next one.
      if (dismissed_) open_ = false;
      ui.Close();
    });
  }
  const Element* content() { return win_.ui().Find("content"); }
};

TEST_F(PopoverFixture, PlacedUnderTheAnchorAfterAnUnseenFirstFrame) {
  Frame();
  ASSERT_NE(content(), nullptr);
  EXPECT_EQ(content()->style.opacity, 0);
  Frame();
  EXPECT_EQ(content()->style.opacity, 1);
  // The anchor ends at 20 + 30 = 50 and the popover starts 4 below it, with their left edges both
  // at 20.
  EXPECT_EQ(content()->rect, (Rect{20, 54, 150, 60}));
  EXPECT_FALSE(dismissed_);
}

TEST_F(PopoverFixture, PressesInsideKeepItAndAPressOutsideDismisses) {
  // Two frames before the first click: the content only has its final place, and shows, from the
  // second on.
  Frame();
  Frame();
  win_.Click(60, 35);  // on the anchor
  Frame();
  EXPECT_FALSE(dismissed_);
  win_.Click(60, 80);  // on the content
  Frame();
  EXPECT_FALSE(dismissed_);
  win_.Click(350, 250);
  Frame();
  EXPECT_TRUE(dismissed_);
  EXPECT_TRUE(outside_);
  // The dismissal above cleared open_, so this frame builds no content.
  Frame();
  EXPECT_EQ(content(), nullptr);
}

TEST_F(PopoverFixture, EscapeDismissesUnlessTheKeyWasTaken) {
  Frame();
  Frame();
  // Both presses are the same key on the same open popover; only this flag differs between them.
  escape_taken_ = true;
  win_.Key("Escape");
  Frame();
  EXPECT_FALSE(dismissed_);
  escape_taken_ = false;
  win_.Key("Escape");
  Frame();
  EXPECT_TRUE(dismissed_);
  EXPECT_FALSE(outside_);
}

TEST_F(PopoverFixture, ClosedBuildsNothingAndIsNeverDismissed) {
  open_ = false;
  win_.Key("Escape");
  Frame();
  EXPECT_EQ(content(), nullptr);
  EXPECT_FALSE(dismissed_);
}

// A list of ten 30-high rows in a 100-high scroll container; row `target`
// asks to be shown in the frames where `scroll` is set.
struct ScrollIntoViewFixture : ::testing::Test {
  runtime::FakeClock clock_;
  HeadlessWindow win_{clock_, 200, 200};
  int target = -1;
  void Frame() {
    win_.Frame([&](Ui& ui) {
      ui.Open(Kind::Box, Style{});
      Style sc = Sized(100, 100);
      ui.Key("list");
      ui.Open(Kind::Scroll, sc);
      for (int i = 0; i < 10; ++i) {
        ui.Key("row" + std::to_string(i));
        Style row = Sized(100, 30);
        // Keeps flex layout from squeezing the rows into the container: at full height they take
        // 300, so the offset can reach 300 - 100 = 200.
        row.shrink = 0;
        ui.Open(Kind::Box, row);
        // Called while the row is still the open element. A target of -1 matches no row, so
        // nothing is asked.
        if (i == target) ui.ScrollIntoView();
        ui.Close();
      }
      ui.Close();
      ui.Close();
    });
  }
  // Needs a frame to have been built first, as the list is looked up in the tree.
  float offset() { return win_.ui().Find("list")->scroll_y; }
};

TEST_F(ScrollIntoViewFixture, ScrollsByTheLeastAmountOnceAndLeavesShownRowsAlone) {
  Frame();
  target = 1;  // already whole on screen
  Frame();
  EXPECT_EQ(offset(), 0);
  target = 5;  // 150..180: its bottom edge comes to the container's
  Frame();
  // Row 5 ends at 6 * 30 = 180, and 180 - 100 = 80 is the smallest offset that shows it whole.
  EXPECT_EQ(offset(), 80);
  target = -1;  // the user scrolls away; nothing pulls it back
  win_.Wheel(50, 50, 60);
  Frame();
  // The wheel adds its 60 to the 80 from before, so the view is now 140..240.
  EXPECT_EQ(offset(), 140);
  target = 2;  // above the view: its top edge comes to the container's
  Frame();
  // Row 2 spans 60..90, so scrolling up stops as soon as its top edge shows, at 60.
  EXPECT_EQ(offset(), 60);
}

TEST_F(ScrollIntoViewFixture, ARowNewThisFrameIsLeftAlone) {
  // Row 8 spans 240..270 and would need an offset of 170, but this is the first frame, with no
  // earlier layout of the row to go by.
  target = 8;
  Frame();
  EXPECT_EQ(offset(), 0);
}

TEST(KeepFocusTest, APressOnAKeepFocusElementLeavesTheFocusWhereItIs) {
  runtime::FakeClock clock;
  HeadlessWindow win(clock, 300, 100);
  // Captured by reference and overwritten by every frame, so each check sees the state reported by
  // the latest one.
  Interaction field, keep, plain;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, testutil::RowStyle());
    ui.Key("field");
    field = ui.Open(Kind::Box, Sized(100, 40));
    ui.Current().focusable = ui.Current().hit = true;
    ui.Close();
    ui.Key("keep");
    keep = ui.Open(Kind::Box, Sized(100, 40));
    ui.Current().hit = ui.Current().keep_focus = true;
    ui.Close();
    ui.Key("plain");
    plain = ui.Open(Kind::Box, Sized(100, 40));
    ui.Current().hit = true;
    ui.Close();
    ui.Close();
  };
  win.Frame(view);
  win.Click(50, 20);
  win.Frame(view);
  win.Frame(view);
  ASSERT_TRUE(field.focused);
  win.Click(150, 20);
  win.Frame(view);
  win.Frame(view);
  EXPECT_TRUE(field.focused);
  // The counterpart: an element that takes presses but lacks keep_focus does clear the focus, so
  // the check before it could have failed.
  win.Click(250, 20);
  win.Frame(view);
  win.Frame(view);
  EXPECT_FALSE(field.focused);
}

TEST(ImageContainTest, AWidePictureKeepsItsProportionsCentredInATallBox) {
  runtime::FakeClock clock;
  HeadlessWindow win(clock, 100, 100);
  // 8 x 4 opaque blue (probes land on pixel centres of the stretched one).
  std::vector<uint8_t> px;
  // 8 * 4 = 32 pixels of four bytes each, in the order red, green, blue, alpha.
  for (int i = 0; i < 32; ++i) px.insert(px.end(), {0, 0, 255, 255});
  auto bmp = Bitmap::FromRGBA(8, 4, px);
  ASSERT_NE(bmp, nullptr);
  for (bool contain : {false, true}) {
    win.Frame([&](Ui& ui) {
      ui.Open(Kind::Box, Style{});
      AddImage(ui, bmp, Sized(80, 80));
      // Contain takes the smaller scale, min(80 / 8, 80 / 4) = 10, which gives 80 x 40; the 40
      // left over is split into 20 above and 20 below.
      ui.Current().image_contain = contain;
      ui.Close();
    });
    // Contain: 80 x 40 from y 20 to 60; stretched: the whole box.
    EXPECT_EQ(win.Pixel(40, 10).Hex(), contain ? "#FFFFFF" : "#0000FF") << contain;
    // Inside the picture in both modes, which shows that it was drawn at all; the probes above and
    // below it tell the modes apart.
    EXPECT_EQ(win.Pixel(40, 40).Hex(), "#0000FF") << contain;
    EXPECT_EQ(win.Pixel(40, 66).Hex(), contain ? "#FFFFFF" : "#0000FF") << contain;
  }
}

TEST(TakesTabTest, AKeyHookSeesTabAndAnUnusedTabStillMovesTheFocus) {
  struct Case {
    const char* name;
    bool hook, consume;
    bool stays;
  } cases[] = {{"no hook", false, false, false}, {"hook uses Tab", true, true, true},
               {"hook leaves Tab", true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case, so no focus or pending key carries over.
    runtime::FakeClock clock;
    HeadlessWindow win(clock, 300, 100);
    std::string value;
    int seen = 0;
    TextInputState field;
    Interaction next;
    auto view = [&](Ui& ui) {
      ui.Open(Kind::Box, testutil::RowStyle());
      TextInputHooks hooks;
      if (c.hook) {
        hooks.key = [&](const InputEvent& e) {
          // Other keys are neither counted nor used up. For Tab the return value decides: true
          // keeps it in the field, false lets it move the focus.
          if (e.key != "Tab") return false;
          ++seen;
          return c.consume;
        };
      }
      // The field's element is left open by this call, as the button's is by ButtonBase, hence
      // three Close calls for one Open.
      field = TextInputBase(ui, &value, Sized(100, 30), false, false, 0, hooks);
      ui.Close();
      next = ButtonBase(ui, Sized(60, 30), "button", false);
      ui.Close();
      ui.Close();
    };
    win.Frame(view);
    win.Click(50, 15);
    win.Frame(view);
    ASSERT_TRUE(field.focused);
    win.Key("Tab");
    win.Frame(view);
    win.Frame(view);
    // Two frames ran since the press, so a count of 1 also shows that the hook gets the key once.
    EXPECT_EQ(seen, c.hook ? 1 : 0);
    EXPECT_EQ(field.focused, c.stays);
    EXPECT_EQ(next.focused, !c.stays);
  }
}

TEST(StrokePolylineTest, DrawsThroughEveryPointAndNothingForOnePoint) {
  runtime::FakeClock clock;
  HeadlessWindow win(clock, 60, 60);
  auto view = [](std::vector<std::pair<float, float>> pts) {
    // The points are captured by value here and again in draw, because the parameter is gone by
    // the time either lambda runs.
    return [pts](Ui& ui) {
      ui.Open(Kind::Box, Sized(60, 60));
      // The key goes from 3 to 1 between the two frames, marking the drawing as changed though the
      // box stays the same.
      ui.Current().paint_key = pts.size();
      ui.Current().draw = [pts](Painter& p, const Rect&) { p.StrokePolyline(pts, 4, Color::Rgba(255, 0, 0)); };
      ui.Close();
    };
  };
  // An L: down the left, then along the bottom.
  win.Frame(view({{10, 10}, {10, 50}, {50, 50}}));
  EXPECT_EQ(win.Pixel(10, 30).Hex(), "#FF0000");
  EXPECT_EQ(win.Pixel(30, 50).Hex(), "#FF0000");
  // A line closing the L from (50, 50) to (10, 10) would cross this pixel, so white shows that the
  // path is neither closed nor filled.
  EXPECT_EQ(win.Pixel(30, 30).Hex(), "#FFFFFF");
  win.Frame(view({{10, 10}}));
  // This pixel was red in the frame before, so the repaint must also have cleared the old stroke.
  EXPECT_EQ(win.Pixel(10, 30).Hex(), "#FFFFFF");
}

}  // namespace
}  // namespace kivo::ui

// The input pass: hit testing through transforms and stacking, clicks
// against the last frame's boxes, focus traversal and shortcuts.
#include "app/desktop/internal/ui/ui.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::ui {
namespace {

using testutil::Get;
using testutil::RowStyle;
using testutil::Sized;
using testutil::UiTest;

// A view of a 400 x 300 frame under `t` holding a 100 x 40 button keyed
// "button" 50 in from its corner, counting the button's clicks in
// `clicks`; `follow`: the frame's input follows its transform.
std::function<void(Ui&)> ButtonUnder(Transform t, bool follow, int& clicks) {
  return [t, follow, &clicks](Ui& ui) {
    Style frame = Sized(400, 300);
    frame.transform = t;
    ui.Open(Kind::Box, frame);
    if (follow) ui.Current().transform_input = true;
    Style b = Sized(100, 40);
    b.margin = Edges::All(50);
    ui.Key("button");
    if (ui.Open(Kind::Box, b).clicked) ++clicks;
    ui.Current().hit = true;
    ui.Close();
    ui.Close();
  };
}

// A subtree whose input follows its transform is hit where it is painted,
// not where it was laid out: the window root of a zoomed window is scaled,
// so every click would otherwise land on the wrong control.
TEST_F(UiTest, HitTestingFollowsScaleAndTranslationOfAnAncestorThatAsksForIt) {
  struct Case {
    const char* name;
    Transform t;
    float hit_x, hit_y;    // where the button shows
    float miss_x, miss_y;  // inside its laid-out box, outside its picture
  } cases[] = {
      {"scale 2 from the top left", {.scale = 2, .origin_x = 0, .origin_y = 0}, 130, 130, 70, 70},
      {"moved right by 150", {.tx = 150}, 210, 70, 70, 70},
      {"scale 0.5 about the centre", {.scale = 0.5f}, 130, 110, 56, 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::FakeClock clock;
    HeadlessWindow win(clock, 400, 300);
    int clicks = 0;
    auto view = ButtonUnder(c.t, true, clicks);
    win.Frame(view);
    win.Click(c.miss_x, c.miss_y);
    win.Frame(view);
    EXPECT_EQ(clicks, 0);
    win.Click(c.hit_x, c.hit_y);
    win.Frame(view);
    EXPECT_EQ(clicks, 1);
  }
}

// Passing motion (an entrance's scale) leaves input on the laid-out box.
TEST_F(UiTest, OtherTransformsLeaveHitTestingOnTheLaidOutBoxes) {
  int clicks = 0;
  auto view = ButtonUnder(Transform{.scale = 2, .origin_x = 0, .origin_y = 0}, false, clicks);
  win_.Frame(view);
  win_.Click(70, 70);
  win_.Frame(view);
  EXPECT_EQ(clicks, 1);
}

TEST_F(UiTest, ClickHoverAndPressedOutsideUseLastFrameBounds) {
  Interaction got;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, {});
    Style b = Sized(100, 40);
    b.margin = Edges::All(50);
    ui.Key("button");
    got = ui.Open(Kind::Box, b);
    ui.Current().hit = true;
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  EXPECT_FALSE(got.hovered);
  win_.Move(60, 60);
  win_.Frame(view);
  EXPECT_TRUE(got.hovered);
  EXPECT_FALSE(got.clicked);
  win_.Down(60, 60);
  win_.Frame(view);
  EXPECT_TRUE(got.pressed);
  EXPECT_FALSE(got.clicked);
  win_.Up(61, 61);
  win_.Frame(view);
  EXPECT_TRUE(got.clicked);
  win_.Frame(view);
  EXPECT_FALSE(got.clicked);  // an outcome holds for one frame
  // Down inside, up outside: no click.
  win_.Down(60, 60);
  win_.Up(300, 250);
  win_.Frame(view);
  EXPECT_FALSE(got.clicked);
  win_.Down(300, 250);
  win_.Frame(view);
  EXPECT_TRUE(got.pressed_outside);
  win_.Leave();
  win_.Frame(view);
  EXPECT_FALSE(got.hovered);
}

TEST_F(UiTest, TopmostChildTakesThePointerAndPassThroughLetsItGo) {
  Interaction under, over;
  bool pass = false;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, {});
    ui.Key("under");
    under = ui.Open(Kind::Box, Sized(100, 100));
    ui.Current().hit = true;
    ui.Close();
    Style o = Sized(100, 100);
    o.absolute = true;
    o.left = 0;
    o.top = 0;
    o.z = 1;
    ui.Key("over");
    over = ui.Open(Kind::Box, o);
    ui.Current().hit = true;
    ui.Current().pass_through = pass;
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  win_.Click(50, 50);
  win_.Frame(view);
  EXPECT_TRUE(over.clicked);
  EXPECT_FALSE(under.clicked);
  pass = true;
  win_.Frame(view);
  win_.Click(50, 50);
  win_.Frame(view);
  EXPECT_TRUE(under.clicked);
}

TEST_F(UiTest, TabCyclesFocusAndKeysReachOnlyTheFocused) {
  std::vector<Interaction> in(3);
  bool enter_on_second = false;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, RowStyle());
    for (int i = 0; i < 3; ++i) {
      in[i] = ui.Open(Kind::Box, Sized(50, 50));
      ui.Current().focusable = i != 1 || true;
      ui.Current().disabled = i == 2;
      if (i == 1) enter_on_second = ui.KeyPressed(in[i], "Enter");
      ui.Close();
    }
    ui.Close();
  };
  win_.Frame(view);
  win_.Key("Tab");
  win_.Frame(view);
  EXPECT_TRUE(in[0].focused && in[0].focus_visible);
  win_.Key("Tab");
  win_.Frame(view);
  EXPECT_TRUE(in[1].focused);
  win_.Key("Tab");  // the disabled one is skipped: back to the first
  win_.Frame(view);
  EXPECT_TRUE(in[0].focused);
  win_.Key("Tab", kShift);
  win_.Frame(view);
  EXPECT_TRUE(in[1].focused);
  win_.Key("Enter");
  win_.Frame(view);
  EXPECT_TRUE(enter_on_second);
  // A click focuses without a visible ring.
  win_.Click(10, 10);
  win_.Frame(view);
  EXPECT_TRUE(in[0].focused);
  EXPECT_FALSE(in[0].focus_visible);
  win_.Key("Enter");
  win_.Frame(view);
  EXPECT_FALSE(enter_on_second);
}

// Focus within holds for the focused element and the elements it was built
// under, not for its siblings, its children or another branch; it follows
// the focus when the focus moves.
TEST_F(UiTest, FocusWithinMarksTheFocusedElementsAncestorsOnly) {
  std::map<std::string, Interaction> in;
  auto box = [&](Ui& ui, const std::string& key, bool focusable) {
    ui.Key(key);
    in[key] = ui.Open(Kind::Box, Sized(40, 40));
    ui.Current().focusable = focusable;
  };
  auto view = [&](Ui& ui) {
    box(ui, "outer", false);
    box(ui, "mid", false);
    box(ui, "first", true);
    box(ui, "inside-first", false);
    ui.Close();
    ui.Close();  // first
    box(ui, "beside", false);
    ui.Close();
    ui.Close();  // mid
    box(ui, "second", true);
    ui.Close();
    ui.Close();  // outer
    box(ui, "other", false);
    ui.Close();
  };
  win_.Frame(view);
  for (const auto& [key, i] : in) EXPECT_FALSE(i.focus_within) << key << " with nothing focused";

  struct Case {
    const char* focused;
    std::set<std::string> within;
  };
  const Case cases[] = {
      {"first", {"outer", "mid", "first"}},
      {"second", {"outer", "second"}},
      {"first", {"outer", "mid", "first"}},  // Tab wraps round
  };
  for (const Case& c : cases) {
    win_.Key("Tab");
    win_.Frame(view);
    ASSERT_TRUE(in[c.focused].focused) << c.focused;
    for (const auto& [key, i] : in) {
      EXPECT_EQ(i.focus_within, c.within.contains(key)) << key << " while " << c.focused << " has the focus";
    }
  }
}

TEST_F(UiTest, ShortcutsParseModifiers) {
  bool k = false, plain = false;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, {});
    k = ui.Shortcut("Ctrl+Shift+K");
    plain = ui.Shortcut("K");
    ui.Close();
  };
  win_.Key("K", kCtrl | kShift);
  win_.Frame(view);
  EXPECT_TRUE(k);
  EXPECT_FALSE(plain);
  win_.Key("k");
  win_.Frame(view);
  EXPECT_FALSE(k);
  EXPECT_TRUE(plain);
  EXPECT_FALSE(ParseAccel("Hyper+K"));
  EXPECT_EQ(ParseAccel("Alt+Enter")->mods, kAlt);
}

}  // namespace
}  // namespace kivo::ui

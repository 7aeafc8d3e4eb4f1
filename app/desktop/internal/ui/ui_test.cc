#include "app/desktop/internal/ui/ui.h"

#include <cairo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/layout.h"
#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/internal/ui/shape_masks.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::ui {
namespace {

using testutil::Get;
using testutil::RowStyle;
using testutil::Sized;
using testutil::UiTest;

// The places of the last frame are kept from frame to frame; an element
// that was not built in between has none when it comes back, and the
// focus does not stay on it.
TEST_F(UiTest, AnElementLeftOutForAFrameComesBackWithoutItsOldPlace) {
  bool shown = true;
  Interaction seen;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, {});
    if (shown) {
      ui.Key("x");
      seen = ui.Open(Kind::Box, Sized(40, 20));
      ui.Current().focusable = true;
      ui.Close();
    }
    ui.Close();
  };
  win_.Frame(view);
  win_.Frame(view);
  EXPECT_FALSE(seen.bounds.Empty());
  win_.ui().Focus(seen.id);
  win_.Frame(view);
  ASSERT_EQ(win_.ui().focused(), seen.id);
  shown = false;
  win_.Frame(view);
  EXPECT_EQ(win_.ui().focused(), 0u);
  shown = true;
  win_.Frame(view);
  EXPECT_TRUE(seen.bounds.Empty());
}

// A window that has drawn many frames keeps what each frame builds and
// gathers (children lists, the pictures the damage compares) in storage of
// earlier frames. Frame after frame, over trees that grow, shrink, change
// shape and build one id twice, its tree and its damage are those of a
// window that drew only the frame before and this one, and its picture is
// the one a whole repaint draws.
TEST_F(UiTest, AWindowDrawingManyFramesBuildsAndDamagesAsAFreshOne) {
  struct Shape {
    int rows;         // rows in the list
    int first;        // the first row's number (rows come and go at both ends)
    float top;        // where the list starts
    int parts;        // children of each row
    Color twin;       // the colour of the later of two boxes built under one id
  };
  const Color red = Color::Rgba(220, 40, 40), blue = Color::Rgba(40, 40, 220);
  const std::vector<Shape> shapes = {
      {6, 0, 0, 1, red},   {6, 0, -10, 1, red},  {7, 1, -30, 3, blue}, {3, 2, 5, 2, blue}, {9, 0, 0, 4, red},
      {9, 4, -25, 1, red}, {2, 7, 10, 5, blue},  {8, 1, -5, 2, blue},  {8, 1, -5, 2, red}, {5, 3, 0, 3, red},
  };
  auto view = [](const Shape& sh) {
    return [sh](Ui& ui) {
      Style root;
      root.background = Color::Rgba(255, 255, 255);
      ui.Open(Kind::Box, root);
      Style list;
      list.absolute = true;
      list.left = 10;
      list.top = sh.top;
      list.width = 300;
      ui.Key("list");
      ui.Open(Kind::Box, list);
      for (int r = sh.first; r < sh.first + sh.rows; ++r) {
        Style row = RowStyle(4);
        row.height = 36;
        row.background = (r % 2) ? Color::Rgba(240, 240, 240) : Color::Rgba(250, 250, 230);
        row.radius = Corners::All(6);
        row.clip = r % 3 == 0;
        if (r % 4 == 1) row.opacity = 0.6f;
        ui.Key(fmt::format("row{}", r));
        ui.Open(Kind::Box, row);
        for (int c = 0; c < sh.parts; ++c) {
          Style part = Sized(static_cast<float>(20 + 7 * ((r + c) % 5)), 20);
          part.background = Color::Rgba(static_cast<uint8_t>(30 * c), 120, static_cast<uint8_t>(20 * r));
          if ((r + c) % 5 == 2) part.transform.tx = 3;
          ui.Open(Kind::Box, part);
          ui.Close();
        }
        ui.Close();
      }
      ui.Close();
      // Two boxes under one id: the later one's picture is the one kept.
      for (Color c : {Color::Rgba(20, 160, 20), sh.twin}) {
        Style twin = Sized(40, 40);
        twin.absolute = true;
        twin.left = 340;
        twin.top = 20;
        twin.background = c;
        ui.Key("twin");
        ui.Open(Kind::Box, twin);
        ui.Close();
      }
      ui.Close();
    };
  };
  auto tree = [](const Ui& ui) {
    std::vector<std::pair<uint64_t, std::vector<int>>> out;
    for (const Element& e : ui.elements()) out.emplace_back(e.id, e.children);
    return out;
  };
  for (int round = 0; round < 3; ++round) {
    for (size_t k = 0; k < shapes.size(); ++k) {
      const std::string at = fmt::format("round {} frame {}", round, k);
      win_.Frame(view(shapes[k]));
      runtime::FakeClock clock;
      HeadlessWindow fresh(clock, 400, 300);
      fresh.Frame(view(shapes[(k + shapes.size() - 1) % shapes.size()]));
      fresh.Frame(view(shapes[k]));
      EXPECT_EQ(tree(win_.ui()), tree(fresh.ui())) << at;
      if (round > 0 || k > 0) {
        EXPECT_EQ(win_.last_damage_areas(), fresh.last_damage_areas()) << at;
        EXPECT_EQ(win_.last_damage(), fresh.last_damage()) << at;
      }
      EXPECT_EQ(win_.Pixel(360, 40), shapes[k].twin) << at;
      EXPECT_EQ(win_.PixelsDifferingFromFullRepaint(), 0) << at;
    }
  }
}

TEST_F(UiTest, KeyedStateFollowsItsElementAndDiesWithIt) {
  std::vector<std::string> keys{"x", "y"};
  std::vector<int> seen;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, {});
    for (const std::string& k : keys) {
      ui.Key(k);
      ui.Open(Kind::Box, Sized(10, 10));
      int& n = ui.State<int>("count", k == "x" ? 100 : 200);
      seen.push_back(n++);
      ui.Close();
    }
    ui.Close();
  };
  win_.Frame(view);
  keys = {"y", "x"};  // reordered: state follows the key, not the position
  seen.clear();
  win_.Frame(view);
  EXPECT_EQ(seen, (std::vector<int>{201, 101}));
  size_t before = win_.ui().live_states();
  keys = {"y"};
  win_.Frame(view);
  EXPECT_EQ(win_.ui().live_states(), before - 1);
  keys = {"y", "x"};
  seen.clear();
  win_.Frame(view);
  EXPECT_EQ(seen, (std::vector<int>{203, 100}));  // x starts afresh
}

TEST(IconParse, SaysWhyATextIsNotAnSvg) {
  std::string why;
  EXPECT_EQ(Icon::Parse("<svg xmlns=\"http://www.w3.org/2000/svg\"><path", &why), nullptr);
  EXPECT_FALSE(why.empty());
  why.clear();
  auto ok = Icon::Parse(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"24\" height=\"24\">"
      "<path d=\"M0 0h24v24H0z\"/></svg>",
      &why);
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(why.empty());
  EXPECT_EQ(ok->width(), 24);
}

TEST_F(UiTest, AnimationAsksForFramesOnlyWhileItMoves) {
  double target = 0, value = -1;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, {});
    value = ui.Animate("x", target, 100, CubicBezier::Linear());
    ui.Close();
  };
  win_.Frame(view);
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(win_.ui().NextFrameAt());  // idle: no deadline, no wake-up
  target = 1;
  win_.Frame(view);
  EXPECT_TRUE(win_.ui().NextFrameAt());
  Step(50);
  win_.Frame(view);
  EXPECT_DOUBLE_EQ(value, 0.5);
  Step(60);
  win_.Frame(view);
  EXPECT_DOUBLE_EQ(value, 1);
  EXPECT_FALSE(win_.ui().NextFrameAt());
  // Reduced motion: the move jumps.
  win_.SetReducedMotion(true);
  target = 0;
  win_.Frame(view);
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(win_.ui().NextFrameAt());
  // A delayed frame request is a deadline, not a loop.
  auto timer = [&](Ui& ui) {
    ui.Open(Kind::Box, {});
    ui.RequestFrameAfter(3000);
    ui.Close();
  };
  win_.Frame(timer);
  EXPECT_DOUBLE_EQ(*win_.ui().NextFrameAt(), win_.NowMs() + 3000);
}

// An idle window that keeps waking is found by what asked its frames: the
// cause names the kind of request and the nearest keyed element it came
// from (the channel too for a motion), the earliest request winning.
TEST_F(UiTest, TheNextFrameSaysWhatAskedForIt) {
  struct Case {
    const char* name;
    // Built inside a keyed "card" box holding an unkeyed child; `moved` is
    // false in the first frame and true in the second, whose cause is read.
    std::function<void(Ui&, bool moved)> build;
    bool key;
    std::string cause;
  };
  const std::vector<Case> cases{
      {"nothing", [](Ui&, bool) {}, false, ""},
      {"a channel", [](Ui& ui, bool moved) { ui.Animate("x", moved ? 1 : 0, 100, CubicBezier::Linear()); }, false,
       "animation card/x"},
      {"a spring", [](Ui& ui, bool moved) { ui.SpringTo("y", moved ? 50 : 0, SpringParams{}); }, false,
       "animation card/y"},
      {"a colour",
       [](Ui& ui, bool moved) {
         ui.AnimateColor("fill", moved ? Color::Rgba(0, 0, 0) : Color::Rgba(255, 255, 255), 100,
                         CubicBezier::Linear());
       },
       false, "animation card/color.fill"},
      {"a style transition",
       [](Ui& ui, bool moved) {
         ui.Current().style.transition_ms = 100;
         ui.Current().style.background = moved ? Color::Rgba(0, 0, 0) : Color::Rgba(255, 255, 255);
       },
       false, "animation card/transition.background"},
      {"a redraw", [](Ui& ui, bool moved) { if (moved) ui.RequestRedraw(); }, false, "redraw card"},
      {"a timed frame", [](Ui& ui, bool moved) { if (moved) ui.RequestFrameAfter(250); }, false, "after card 250 ms"},
      {"the earlier of two timed frames",
       [](Ui& ui, bool moved) {
         if (!moved) return;
         ui.RequestFrameAfter(900);
         ui.RequestFrameAfter(100);
         ui.RequestFrameAfter(400);
       },
       false, "after card 100 ms"},
      {"a motion before a later timed frame",
       [](Ui& ui, bool moved) {
         if (moved) ui.RequestFrameAfter(1000);
         ui.Animate("x", moved ? 1 : 0, 100, CubicBezier::Linear());
       },
       false, "animation card/x"},
      {"input", [](Ui&, bool) {}, true, "input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::FakeClock clock;
    HeadlessWindow win(clock, 200, 200);
    bool moved = false;
    auto view = [&](Ui& ui) {
      ui.Open(Kind::Box, {});
      ui.Key("card");
      ui.Open(Kind::Box, Sized(100, 100));
      ui.Open(Kind::Box, Sized(50, 50));
      c.build(ui, moved);
      ui.Close();
      ui.Close();
      ui.Close();
    };
    win.Frame(view);
    ASSERT_FALSE(win.ui().NextFrameAt()) << win.ui().NextFrameCause();
    EXPECT_EQ(win.ui().NextFrameCause(), "");
    moved = true;
    clock.Advance(std::chrono::milliseconds(20));
    if (c.key) win.Key("a");
    win.Frame(view);
    EXPECT_EQ(win.ui().NextFrameCause(), c.cause);
    EXPECT_EQ(win.ui().NextFrameAt().has_value(), !c.cause.empty());
  }
}

TEST_F(UiTest, ExitTransitionFadesTheLastPictureThenDropsState) {
  bool shown = true;
  auto view = [&](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    ui.Open(Kind::Box, root);
    if (shown) {
      Style s = Sized(100, 100);
      s.background = Color::Rgba(0, 0, 0);
      s.exit.ms = 200;
      ui.Key("leaving");
      ui.Open(Kind::Box, s);
      ui.State<int>("v", 1);
      ui.Close();
    }
    ui.Close();
  };
  win_.Frame(view);
  EXPECT_EQ(win_.Pixel(50, 50), Color::Rgba(0, 0, 0));
  shown = false;
  win_.Frame(view);
  EXPECT_EQ(win_.ui().ghosts(), 1u);
  EXPECT_EQ(win_.Pixel(50, 50), Color::Rgba(0, 0, 0));
  Step(100);
  win_.Frame(view);
  Color mid = win_.Pixel(50, 50);
  EXPECT_GT(mid.r, 20);
  EXPECT_LT(mid.r, 250);
  size_t states = win_.ui().live_states();
  Step(150);
  win_.Frame(view);
  EXPECT_EQ(win_.ui().ghosts(), 0u);
  EXPECT_EQ(win_.ui().live_states(), states - 1);
  EXPECT_EQ(win_.Pixel(50, 50), Color::Rgba(255, 255, 255));
  EXPECT_FALSE(win_.ui().NextFrameAt());
}

// A text with a set line height is that many lines of it tall, whatever
// fonts its script falls back to, so two names in different scripts give
// their rows one height.
TEST_F(UiTest, ATextWithASetLineHeightIsItsLinesTallInAnyScript) {
  const char* texts[] = {"Studio iMac 2", "王小明的手机 1", "Nettrell 同步", "builtin.relay 中继", "一行\n两行"};
  for (float lh : {20.f, 26.f}) {
    for (const char* text : texts) {
      SCOPED_TRACE(fmt::format("{} at {}", text, lh));
      auto view = [&](Ui& ui) {
        Style root;
        root.align_items = Align::Start;
        ui.Open(Kind::Box, root);
        TextStyle ts;
        ts.size = lh - 6;
        ts.line_height = lh;
        ui.Key("t");
        ui.Text(text, ts);
        ui.Close();
      };
      win_.Frame(view);
      const Element& t = Get(win_.ui(), "t");
      ASSERT_TRUE(t.text_block);
      EXPECT_EQ(t.rect.h, lh * static_cast<float>(t.text_block->lines()));
    }
  }
}

// An overlay built while a row is open (a tooltip made beside its item)
// belongs to the root: the dump lists it after the row's last item, at the
// depth of a root child, never between the row's items.
TEST_F(UiTest, DumpIsInTreeOrderWithAnOverlayBuiltInsideARow) {
  auto view = [](Ui& ui) {
    ui.Key("window");
    ui.Open(Kind::Box, Style{});
    ui.Key("rail");
    ui.Open(Kind::Box, Style{});
    for (const char* item : {"a", "b"}) {
      ui.Key(item);
      ui.Open(Kind::Box, Style{});
      ui.Close();
      if (std::string_view(item) == "a") {
        ui.OpenLayer();
        ui.Key("tip");
        ui.Open(Kind::Box, Style{.absolute = true});
        ui.Key("tip-text");
        ui.Text("hint", TextStyle{});
        ui.Close();
        ui.CloseLayer();
      }
    }
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  std::vector<std::pair<std::string, int>> order;
  std::istringstream lines(win_.ui().Dump());
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    if (j.contains("key")) order.emplace_back(j["key"].get<std::string>(), j["depth"].get<int>());
  }
  const std::vector<std::pair<std::string, int>> want{{"window", 0}, {"rail", 1}, {"a", 2},
                                                      {"b", 2},      {"tip", 1},  {"tip-text", 2}};
  EXPECT_EQ(order, want);
}

// A one-line text cut short where it was placed says so in the dump; one
// that fits does not.
TEST_F(UiTest, DumpMarksATextCutWithAnEllipsis) {
  auto view = [](Ui& ui) {
    ui.Open(Kind::Box, Style{});
    TextStyle ts;
    ts.single_line = true;
    ui.Key("narrow");
    ui.Text("a label much wider than its forty pixels", ts, Style{.width = 40});
    ui.Key("wide");
    ui.Text("fits", ts);
    ui.Close();
  };
  win_.Frame(view);
  std::map<std::string, bool> cut;
  std::istringstream lines(win_.ui().Dump());
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    if (j.contains("key")) cut[j["key"].get<std::string>()] = j.value("ellipsized", false);
  }
  EXPECT_TRUE(cut["narrow"]);
  EXPECT_FALSE(cut["wide"]);
}

TEST_F(UiTest, DumpListsKeysRolesBoundsAndColours) {
  auto view = [](Ui& ui) {
    Style root;
    root.background = Color::Rgba(0x12, 0x34, 0x56);
    ui.Key("root");
    ui.Open(Kind::Box, root);
    ui.Current().role = "group";
    TextStyle ts;
    ts.color = *Color::Parse("#0A0A0A");
    ui.Key("title");
    ui.Text("Hello", ts);
    ui.Current().label = "Hello";
    ui.Close();
  };
  std::string path = ::testing::TempDir() + "/ui_dump.jsonl";
  setenv("KIVO_UI_DUMP", path.c_str(), 1);
  win_.Frame(view);
  unsetenv("KIVO_UI_DUMP");
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string dump = ss.str();
  EXPECT_EQ(dump, win_.ui().Dump());
  EXPECT_NE(dump.find(R"("key":"root","role":"group")"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"("background":"#123456")"), std::string::npos);
  EXPECT_NE(dump.find(R"("key":"title","label":"Hello","text":"Hello","x":0.0,"y":0.0)"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find(R"("color":"#0A0A0A")"), std::string::npos);
  std::remove(path.c_str());
}

// A column of "a" (50 high, when shown) above "b" (30 high); "b" glides.
static void GlideColumn(Ui& ui, bool with_a, float a_height = 50) {
  ui.Open(Kind::Box, Style{});
  if (with_a) {
    ui.Key("a");
    ui.Open(Kind::Box, Sized(100, a_height));
    ui.Close();
  }
  Style b = Sized(100, 30);
  b.layout_motion.ms = 250;
  ui.Key("b");
  ui.Open(Kind::Box, b);
  ui.Close();
  ui.Close();
}

TEST_F(UiTest, LayoutMotionGlidesFromTheOldPlaceAndThenSleeps) {
  win_.Frame([](Ui& ui) { GlideColumn(ui, true); });
  EXPECT_EQ(Get(win_.ui(), "b").style.transform.ty, 0);
  EXPECT_FALSE(win_.ui().NextFrameAt());
  // "a" leaves: "b" moves up 50 but is first drawn where it was.
  win_.Frame([](Ui& ui) { GlideColumn(ui, false); });
  EXPECT_EQ(Get(win_.ui(), "b").rect.y, 0);
  EXPECT_FLOAT_EQ(Get(win_.ui(), "b").style.transform.ty, 50);
  EXPECT_TRUE(win_.ui().NextFrameAt());
  Step(125);  // cubic ease-out: 1 - 0.5³ of the way
  win_.Frame([](Ui& ui) { GlideColumn(ui, false); });
  EXPECT_NEAR(Get(win_.ui(), "b").style.transform.ty, 50 * 0.125, 0.01);
  // Moved again mid-glide: it starts from where it is seen (6.25 below
  // 0), towards its new place at 20.
  win_.Frame([](Ui& ui) { GlideColumn(ui, true, 20); });
  EXPECT_EQ(Get(win_.ui(), "b").rect.y, 20);
  EXPECT_NEAR(Get(win_.ui(), "b").style.transform.ty, 6.25 - 20, 0.01);
  Step(250);
  win_.Frame([](Ui& ui) { GlideColumn(ui, true, 20); });
  EXPECT_EQ(Get(win_.ui(), "b").style.transform.ty, 0);
  EXPECT_FALSE(win_.ui().NextFrameAt());
}

TEST_F(UiTest, LayoutMotionJumpsUnderReducedMotion) {
  win_.SetReducedMotion(true);
  win_.Frame([](Ui& ui) { GlideColumn(ui, true); });
  win_.Frame([](Ui& ui) { GlideColumn(ui, false); });
  EXPECT_EQ(Get(win_.ui(), "b").style.transform.ty, 0);
}

TEST_F(UiTest, AWidthChangeOfAnElementSizedByItsLastWidthAsksForOneMoreFrame) {
  float w = 200;
  bool flag = true;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, Style{.align_items = Align::Start});
    Style s;
    s.width = w;
    s.height = 20;
    ui.Key("grid");
    ui.Open(Kind::Box, s);
    ui.Current().redraw_on_width = flag;
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  win_.Frame(view);
  EXPECT_FALSE(win_.ui().NextFrameAt());  // same width: idle
  w = 300;
  win_.Frame(view);
  EXPECT_TRUE(win_.ui().NextFrameAt());
  win_.Frame(view);
  EXPECT_FALSE(win_.ui().NextFrameAt());  // the follow-up frame saw the width it was built for
  flag = false;
  w = 250;
  win_.Frame(view);
  EXPECT_FALSE(win_.ui().NextFrameAt());  // without the flag a width change is only damage
}

// A view that shows a state above the control that changes it: the frame
// that delivers the input has already built the old state when the control
// reads it. Each input that a view can act on asks for the frame that shows
// the outcome; pointer moves and wheel turns, applied before the build, do
// not.
TEST_F(UiTest, AFrameThatDeliveredAnActionAsksForTheFrameShowingItsOutcome) {
  struct Case {
    const char* name;
    std::function<void(HeadlessWindow&)> act;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"click", [](HeadlessWindow& w) { w.Click(60, 60); }, true},
      {"secondary click", [](HeadlessWindow& w) { w.ClickWith(60, 60, 0, 3); }, true},
      {"key", [](HeadlessWindow& w) { w.Key("Enter"); }, true},
      {"key up", [](HeadlessWindow& w) { w.KeyUp("Shift_L"); }, true},
      {"text", [](HeadlessWindow& w) { w.Type("a"); }, true},
      {"drop", [](HeadlessWindow& w) { w.Drop(60, 60, "dropped"); }, true},
      {"move", [](HeadlessWindow& w) { w.Move(70, 70); }, false},
      {"wheel", [](HeadlessWindow& w) { w.Wheel(70, 70, 10); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::FakeClock clock;
    HeadlessWindow win(clock, 400, 300);
    bool on = false;
    auto view = [&](Ui& ui) {
      ui.Open(Kind::Box, {});
      if (on) {
        ui.Key("outcome");
        ui.Open(Kind::Box, Sized(20, 20));
        ui.Close();
      }
      Style b = Sized(100, 40);
      b.margin = Edges::All(50);
      ui.Key("control");
      Interaction got = ui.Open(Kind::Box, b);
      ui.Current().hit = true;
      ui.Current().focusable = true;
      const bool dropped = ui.DropTarget().has_value();
      ui.Close();
      ui.Close();
      if (got.clicked || ui.SecondaryPressed(got) || dropped || !ui.FrameText().empty() ||
          ui.KeyPressed(got, "Enter") || ui.KeyReleased(got, "Shift_L")) {
        on = true;
      }
    };
    win.Frame(view);
    win.Click(60, 60);  // focus for the keys
    win.Frame(view);
    on = false;
    clock.Advance(std::chrono::milliseconds(20));
    win.FramesDue(view);
    ASSERT_FALSE(win.ui().NextFrameAt()) << "idle before the input";
    c.act(win);
    win.Frame(view);
    EXPECT_EQ(win.ui().NextFrameAt().has_value(), c.asks);
    if (!c.asks) continue;
    EXPECT_TRUE(on);
    EXPECT_EQ(win.ui().Find("outcome"), nullptr) << "built before the control read the input";
    clock.Advance(std::chrono::milliseconds(20));
    EXPECT_EQ(win.FramesDue(view), 1);
    EXPECT_NE(win.ui().Find("outcome"), nullptr);
    EXPECT_FALSE(win.ui().NextFrameAt()) << "the follow-up frame asks for nothing more";
  }
}

}  // namespace
}  // namespace kivo::ui

/*
 * Checks the shortest number format, then the slider's layout and its answers to pointer, keys,
 * disabling and bad arguments. SliderHarness keeps the value, the options and the last returned
 * state between frames, and draws at a width of 200 so that fractions turn into round pixels: 0.25
 * is 50. Input sent to the window is read by the next Frame, and Step moves the clock for the
 * thumb's scale.
 */
#include "app/desktop/revorir/slider.h"

#include <gtest/gtest.h>

#include "app/desktop/revorir/revorir_testutil_test.h"

namespace kivo::revorir {
namespace {

using testutil::Harness;

// The cases stand on both sides of each limit: 0.0001 and 123456 are still plain, 0.00001 and
// 1500000 are not. The sum 0.1 + 0.2 needs all 17 digits to read back as the same double.
TEST(FormatShortest, GoStyleShortestG) {
  struct Case {
    double v;
    const char* want;
  };
  for (const Case& c : {Case{0.25, "0.25"}, Case{0.1 + 0.2, "0.30000000000000004"}, Case{1500000, "1.5e+06"},
                        Case{2, "2"}, Case{123456, "123456"}, Case{0.0001, "0.0001"}, Case{0.00001, "1e-05"},
                        Case{-3.5, "-3.5"}}) {
    EXPECT_EQ(FormatShortest(c.v), c.want) << c.v;
  }
}

struct SliderHarness {
  Harness h{false, 400, 200};
  double value = 0.25;
  SliderOptions o;
  ui::SliderState st;
  void Frame() {
    h.FrameIn(200, [&](const Kit& kit, ui::Ui& ui) {
      st = Slider(kit, ui, &value, o);
    });
  }
};

TEST(Slider, GeometryFollowsTheValue) {
  SliderHarness s;
  s.Frame();
  const ui::Element& slider = s.h.At({"slider"});
  EXPECT_EQ(slider.rect.h, 32);
  EXPECT_EQ(slider.rect.w, 200);
  EXPECT_EQ(slider.style.margin.top, 32);
  EXPECT_EQ(slider.label, "Value");
  EXPECT_FLOAT_EQ(s.h.At({"slider", "selected"}).rect.w, 50);
  // rect leaves out the thumb's transform, so the shift of -10 that centres it is not seen here.
  EXPECT_FLOAT_EQ(s.h.At({"slider", "thumb"}).rect.x - slider.rect.x, 50);
  EXPECT_EQ(s.h.At({"slider", "value"}).text, "0.25");
  s.value = 2;  // beyond Max: drawn at the end, the bubble tells the truth
  s.Frame();
  EXPECT_FLOAT_EQ(s.h.At({"slider", "selected"}).rect.w, 200);
  EXPECT_EQ(s.h.At({"slider", "value"}).text, "2");
  EXPECT_EQ(s.value, 2);  // drawing never writes the value
  s.o.HideValue = true;
  s.Frame();
  EXPECT_EQ(s.h.Child(s.h.At({"slider"}), "bubble"), nullptr);
  EXPECT_EQ(s.h.At({"slider"}).style.margin.top, 0);
}

TEST(Slider, PointerAndKeysMoveTheValue) {
  SliderHarness s;
  s.Frame();
  s.Frame();
  const ui::Element& slider = s.h.At({"slider"});
  ui::Rect r = slider.rect;
  // 150 of 200 px is 0.75; the y offset of 16 is the middle of the 32 px slider.
  s.h.win().Down(r.x + 150, r.y + 16);
  s.Frame();
  EXPECT_DOUBLE_EQ(s.value, 0.75);
  EXPECT_TRUE(s.st.pressed);
  EXPECT_FLOAT_EQ(s.h.At({"slider", "thumb"}).style.transform.scale, 1);  // grows over 150 ms
  // Longer than the 150 ms animation, so the next frame shows the full pressed scale. The button
  // is still down, which makes the move a drag, to 20 of 200 px.
  s.h.Step(200);
  s.h.win().Move(r.x + 20, r.y + 16);
  s.Frame();
  EXPECT_DOUBLE_EQ(s.value, 0.1);
  EXPECT_FLOAT_EQ(s.h.At({"slider", "thumb"}).style.transform.scale, 1.1f);
  EXPECT_EQ(s.h.At({"slider", "thumb"}).style.border_color.Hex(), "#2B7FFF");
  s.h.win().Up(r.x + 20, r.y + 16);
  s.Frame();
  // Step 0 is step 1: one arrow press goes from 0.1 to the end.
  s.h.win().Key("ArrowRight");
  s.Frame();
  EXPECT_DOUBLE_EQ(s.value, 1);
  // Steps of 0.25 from the 1 reached above, so one press to the left gives 0.75.
  s.o.Step = 0.25;
  s.h.win().Key("ArrowLeft");
  s.Frame();
  EXPECT_DOUBLE_EQ(s.value, 0.75);
  s.h.win().Key("Home");
  s.Frame();
  EXPECT_DOUBLE_EQ(s.value, 0);
}

TEST(Slider, DisabledAndFailures) {
  SliderHarness s;
  s.o.Disabled = true;
  s.Frame();
  ui::Rect r = s.h.At({"slider"}).rect;
  s.h.win().Move(r.x + 50, r.y + 16);
  // On an enabled slider this press would set 0.75 and, 200 ms later, leave the thumb at 1.1.
  s.h.win().Down(r.x + 150, r.y + 16);
  s.Frame();
  s.h.Step(200);
  s.Frame();
  EXPECT_DOUBLE_EQ(s.value, 0.25);
  EXPECT_EQ(s.h.At({"slider"}).style.opacity, 0.5f);
  EXPECT_EQ(s.h.At({"slider", "thumb"}).style.transform.scale, 1);
  // Equal to the default Min of 0, the edge case of the range check.
  s.o.Max = 0;
  EXPECT_DEATH(s.Frame(), "revorir: Slider requires Max > Min");
  // The default options hold a valid range, so only the null value can stop this frame.
  EXPECT_DEATH(s.h.Frame([](const Kit& kit, ui::Ui& ui) { Slider(kit, ui, nullptr, {}); }),
               "revorir: Slider requires Value");
}

}  // namespace
}  // namespace kivo::revorir

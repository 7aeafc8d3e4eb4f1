/*
 * Builds the buttons in a harness window, sends pointer and key input, and checks the resulting
 * elements, states and pixels. Input takes effect in the next frame built, and a colour or scale
 * that eases also needs the clock stepped and one more frame. Elements are found by key path and
 * are looked up again after a frame when their style may have changed. The death tests cover the
 * fatal checks on variant, size and label.
 */
#include "app/desktop/revorir/button.h"

#include <gtest/gtest.h>

#include "app/desktop/revorir/revorir_testutil_test.h"

namespace kivo::revorir {
namespace {

using testutil::Harness;
using testutil::Hex;

struct ButtonProbe {
  ButtonOptions opts;
  std::string text = "保存";
  ui::ButtonState last;
};

auto Show(ButtonProbe& p) {
  // Holds the probe by reference: options changed between frames apply to the next one, and the
  // state of the latest frame lands in last. The probe must outlive the returned view.
  return [&p](const Kit& kit, ui::Ui& ui) {
    ui.Key("b");
    p.last = Button(kit, ui, p.text, p.opts);
  };
}

// The parameter goes to the harness; both values must give the same colours, since the
// expectations do not depend on it.
class ButtonTest : public ::testing::TestWithParam<bool> {};

TEST_P(ButtonTest, PrimaryMediumGeometryColoursAndPress) {
  Harness h(GetParam());
  ButtonProbe p;
  h.Frame(Show(p));
  const ui::Element& b = h.At({"b"});
  EXPECT_EQ(b.rect.h, 36);
  EXPECT_EQ(b.style.radius.tl, 10);
  EXPECT_EQ(b.style.padding.top, 8);
  EXPECT_EQ(b.style.padding.left, 8);
  EXPECT_EQ(b.label, "保存");
  EXPECT_EQ(h.At({"b", "label"}).style.padding.left, 4);
  EXPECT_EQ(h.At({"b", "label"}).style.padding.right, 4);
  // The text sits inside the label box, yet the path goes from the button straight to it.
  const ui::Element& text = h.At({"b", "text"});
  EXPECT_EQ(Hex(text.text_style.color), "#FFFFFF");
  EXPECT_EQ(text.text_style.size, 14);
  EXPECT_EQ(text.text_style.weight, 500);
  ASSERT_TRUE(b.style.gradient);
  EXPECT_EQ(Hex(b.style.gradient->from), "#2B7FFF");
  EXPECT_EQ(Hex(b.style.gradient->to), "#155DFC");
  EXPECT_EQ(b.style.gradient->angle, 180);
  EXPECT_EQ(b.style.shadows.size(), 1u);  // xs

  // Hover blends to the hover pair over color-ms.
  h.win().Move(b.rect.x + 5, b.rect.y + 5);
  h.Frame(Show(p));
  // 75 ms falls inside color-ms, so the colour must be neither end of the blend; the next step
  // brings it to 175 ms, which is past the end.
  h.Step(75);
  h.Frame(Show(p));
  std::string mid = Hex(h.At({"b"}).style.gradient->from);
  EXPECT_NE(mid, "#2B7FFF");
  EXPECT_NE(mid, "#3392FF");
  h.Step(100);
  h.Frame(Show(p));
  EXPECT_EQ(Hex(h.At({"b"}).style.gradient->from), "#3392FF");
  EXPECT_EQ(Hex(h.At({"b"}).style.gradient->to), "#2B7FFF");

  // Pressed: the active pair at once, and the scale eases to 0.98 in 220 ms.
  h.win().Down(b.rect.x + 5, b.rect.y + 5);
  h.Frame(Show(p));
  EXPECT_EQ(Hex(h.At({"b"}).style.gradient->from), "#155DFC");
  EXPECT_EQ(Hex(h.At({"b"}).style.gradient->to), "#1447E6");
  // Half of the 220 ms press, so the scale lies between 1 and 0.98; the 120 ms after it make 230
  // and finish the press.
  h.Step(110);
  h.Frame(Show(p));
  float s = h.At({"b"}).style.transform.scale;
  EXPECT_LT(s, 1);
  EXPECT_GT(s, 0.98f);
  h.Step(120);
  h.Frame(Show(p));
  EXPECT_FLOAT_EQ(h.At({"b"}).style.transform.scale, 0.98f);
  h.win().Up(b.rect.x + 5, b.rect.y + 5);
  h.Frame(Show(p));
  EXPECT_TRUE(p.last.activated);
  h.Step(300);
  h.Frame(Show(p));
  EXPECT_LT(h.At({"b"}).style.transform.scale, 1);  // the return takes 420 ms
  // 300 + 130 = 430 ms, just past the 420 ms return.
  h.Step(130);
  h.Frame(Show(p));
  EXPECT_FLOAT_EQ(h.At({"b"}).style.transform.scale, 1);
}

INSTANTIATE_TEST_SUITE_P(Schemes, ButtonTest, ::testing::Values(false, true));

TEST(Button, IconOnlyIsASquareAndNeedsALabel) {
  Harness h;
  ButtonProbe p;
  // Empty text with an icon is enough to make the button icon-only; the IconOnly flag stays unset.
  p.text = "";
  p.opts.Icon = "settings";
  p.opts.Label = "设置";
  // Given but never drawn, as the missing child below shows.
  p.opts.TrailingIcon = "chevron-down";
  h.Frame(Show(p));
  const ui::Element& b = h.At({"b"});
  EXPECT_EQ(b.rect.w, 36);
  EXPECT_EQ(b.rect.h, 36);
  EXPECT_EQ(b.style.padding.left, 0);
  EXPECT_EQ(h.Child(b, "label"), nullptr);
  EXPECT_EQ(h.Child(b, "trailing"), nullptr);
  EXPECT_EQ(h.At({"b", "leading"}).rect.w, 20);
  // With the text empty too, nothing is left to name the button, so the next frame must die.
  p.opts.Label = "";
  EXPECT_DEATH(h.Frame(Show(p)), "revorir: icon-only button requires Label");
}

TEST(Button, BusyShowsASpinnerAndTheDisabledLook) {
  Harness h;
  ButtonProbe p;
  p.opts.Icon = "check";
  // Disabled is left unset: busy alone must bring the disabled look.
  p.opts.Busy = true;
  h.Frame(Show(p));
  const ui::Element& b = h.At({"b"});
  EXPECT_TRUE(b.disabled);
  EXPECT_TRUE(b.busy);
  EXPECT_NE(h.Child(b, "busy"), nullptr);
  EXPECT_EQ(h.Child(b, "leading"), nullptr);
  EXPECT_NE(h.Child(b, "label"), nullptr);
  // The gradient is the disabled one, but the text keeps the primary ink because busy overrides
  // the disabled text colour.
  EXPECT_EQ(Hex(b.style.gradient->from), "#EBEBEB");
  EXPECT_EQ(Hex(h.At({"b", "text"}).text_style.color), "#0A0A0A");
  EXPECT_TRUE(b.style.shadows.empty());
  // The spinner turns: frames keep coming while it shows.
  EXPECT_TRUE(h.ui().NextFrameAt());
}

TEST(Button, VariantLooks) {
  Harness h;
  ButtonProbe p;
  p.opts.Variant = "secondary";
  p.opts.Disabled = true;
  h.Frame(Show(p));
  const ui::Element& b = h.At({"b"});
  h.win().Move(b.rect.x + 4, b.rect.y + 4);
  h.Frame(Show(p));
  // 200 ms is longer than the colour blend, so a hover look would be fully visible by now.
  h.Step(200);
  h.Frame(Show(p));
  EXPECT_EQ(Hex(h.At({"b"}).style.border_color), "#EBEBEB");  // default border even hovered
  EXPECT_EQ(Hex(h.At({"b"}).style.background), "#F7F7F7");
  EXPECT_EQ(Hex(h.At({"b", "text"}).text_style.color), "#A1A1A1");

  // Clears Disabled as well, so the missing shadow below is down to the ghost variant alone.
  p.opts = {};
  p.opts.Variant = "ghost";
  h.Frame(Show(p));
  EXPECT_TRUE(h.At({"b"}).style.shadows.empty());
  p.opts.Variant = "danger";
  p.opts.Size = "xs";
  h.Step(200);
  h.Frame(Show(p));
  h.Step(200);
  h.Frame(Show(p));
  EXPECT_EQ(h.At({"b"}).rect.h, 24);
  EXPECT_EQ(h.At({"b", "text"}).text_style.weight, 600);
  EXPECT_EQ(h.At({"b", "text"}).text_style.size, 12);
  p.opts.Variant = "fancy";
  EXPECT_DEATH(h.Frame(Show(p)), "revorir: unknown button variant fancy");
  // Back to the default variant, because the variant is checked before the size and would end the
  // frame first.
  p.opts.Variant = "";
  p.opts.Size = "large";
  EXPECT_DEATH(h.Frame(Show(p)), "revorir: unknown geometry button/large");
}

TEST(Button, ReducedMotionJumpsAndKeepsScale) {
  Harness h;
  h.win().SetReducedMotion(true);
  ButtonProbe p;
  h.Frame(Show(p));
  const ui::Element& b = h.At({"b"});
  EXPECT_EQ(b.style.transition_ms, 0);
  h.win().Move(b.rect.x + 4, b.rect.y + 4);
  h.Frame(Show(p));
  // No clock step since the hover: under reduced motion the new pair must land in the same frame.
  EXPECT_EQ(Hex(h.At({"b"}).style.gradient->from), "#3392FF");
  h.win().Down(b.rect.x + 4, b.rect.y + 4);
  h.Frame(Show(p));
  h.Step(300);
  h.Frame(Show(p));
  // 300 ms is past the 220 ms press, so a scale of 1 means that it never shrank, not that it had
  // yet to start.
  EXPECT_EQ(h.At({"b"}).style.transform.scale, 1);
}

TEST(Button, SpaceHeldOnTheFocusedButtonPresses) {
  Harness h;
  ButtonProbe p;
  h.Frame(Show(p));
  // Focus has to come from the keyboard for focus_visible to be set, and the key events below go
  // to the focused button.
  h.win().Key("Tab");
  h.Frame(Show(p));
  EXPECT_TRUE(p.last.focus_visible);
  h.win().KeyDown("Space");
  h.Frame(Show(p));
  EXPECT_TRUE(p.last.space_held);
  EXPECT_EQ(Hex(h.At({"b"}).style.gradient->from), "#155DFC");
  // Holding Space only looks like a press; letting it go is what activates.
  EXPECT_FALSE(p.last.activated);
  h.win().KeyUp("Space");
  h.Frame(Show(p));
  EXPECT_TRUE(p.last.activated);
  h.Step(200);
  h.Frame(Show(p));
  // The pointer was never over the button, so it returns to the default pair and not to the hover
  // one.
  EXPECT_EQ(Hex(h.At({"b"}).style.gradient->from), "#2B7FFF");
  // Enter needs no separate release step here: the next frame already reports the activation.
  h.win().Key("Enter");
  h.Frame(Show(p));
  EXPECT_TRUE(p.last.activated);
}

TEST(LinkButton, UnderlinesOnlyWhileHoveredAndEnabled) {
  Harness h;
  bool disabled = false;
  ui::ButtonState st;
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    ui.Key("l");
    ButtonOptions o;
    o.Disabled = disabled;
    st = LinkButton(kit, ui, "了解更多", o);
  };
  h.Frame(view);
  const ui::Element& l = h.At({"l"});
  EXPECT_FALSE(h.At({"l", "label"}).text_style.underline);
  EXPECT_EQ(Hex(h.At({"l", "label"}).text_style.color), "#155DFC");
  h.win().Move(l.rect.x + 3, l.rect.y + 3);
  h.Frame(view);
  EXPECT_TRUE(h.At({"l", "label"}).text_style.underline);
  h.win().Down(l.rect.x + 3, l.rect.y + 3);
  // The darker ink is there without a clock step, because link colours are set directly and not
  // eased.
  h.Frame(view);
  EXPECT_EQ(Hex(h.At({"l", "label"}).text_style.color), "#193CB8");
  // The pointer is still down on the link, so this also shows that disabled outranks both hover
  // and press.
  disabled = true;
  h.Frame(view);
  EXPECT_FALSE(h.At({"l", "label"}).text_style.underline);
  EXPECT_EQ(Hex(h.At({"l", "label"}).text_style.color), "#A1A1A1");
}

TEST(CloseButton, SizesAndInk) {
  struct Case {
    const char* size;
    float container, glyph;
  };
  // The empty size falls back to xs, hence the 20 px box in the first case.
  for (const Case& c : {Case{"", 20, 10.8f}, Case{"2xs", 16, 6.8f}, Case{"md", 32, 16.2f}}) {
    Harness h;
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui.Key("x");
      CloseButton(kit, ui, c.size, "关闭", false);
    });
    EXPECT_EQ(h.At({"x"}).rect.w, c.container) << c.size;
    EXPECT_EQ(h.At({"x"}).style.radius.tl, c.container / 2);
    EXPECT_FLOAT_EQ(h.At({"x", "glyph"}).rect.w, c.glyph);
  }
  Harness h;
  auto view = [](const Kit& kit, ui::Ui& ui) {
    ui.Key("x");
    CloseButton(kit, ui, "md", "关闭", false);
  };
  h.Frame(view);
  const ui::Element& x = h.At({"x"});
  // The 16.2 glyph is centred in the 32 px box, so it starts at (32 - 16.2) / 2 = 7.9, or about 8.
  // Going 2.2 further on both axes lands on the falling diagonal.
  ui::Color before = h.win().Pixel(x.rect.x + 8 + 2.2f, x.rect.y + 8 + 2.2f);  // on a stroke
  h.win().Move(x.rect.x + 16, x.rect.y + 16);
  h.Frame(view);
  // Lets the ink finish its blend before the second sample is taken.
  h.Step(200);
  h.Frame(view);
  ui::Color after = h.win().Pixel(x.rect.x + 8 + 2.2f, x.rect.y + 8 + 2.2f);
  EXPECT_LT(after.r, before.r);  // text-primary is darker than the secondary ink
  EXPECT_DEATH(h.Frame([](const Kit& kit, ui::Ui& ui) { CloseButton(kit, ui, "lg", "关闭", false); }),
               "revorir: unknown CloseButton size lg");
  EXPECT_DEATH(h.Frame([](const Kit& kit, ui::Ui& ui) { CloseButton(kit, ui, "xs", "", false); }),
               "revorir: CloseButton requires Label");
}

TEST(ButtonPaint, PrimaryButtonPixels) {
  Harness h;
  ButtonProbe p;
  p.text = "Primary";
  h.Frame(Show(p));
  const ui::Element& b = h.At({"b"});
  // Top edge near the gradient's start, bottom near its end (left margin,
  // away from the label).
  ui::Color top = h.win().Pixel(b.rect.x + 4, b.rect.y + 2);
  // Sampled 3 px above the bottom edge, where the gradient has nearly reached #155DFC; the
  // tolerances allow for the rest of the way.
  ui::Color bottom = h.win().Pixel(b.rect.x + 4, b.rect.bottom() - 3);
  EXPECT_NEAR(top.b, 0xFF, 3);
  EXPECT_NEAR(top.r, 0x2B, 8);
  EXPECT_NEAR(bottom.r, 0x15, 8);
  EXPECT_NEAR(bottom.g, 0x5D, 10);
  // The label is white on blue.
  int white = 0;
  for (float y = b.rect.y; y < b.rect.bottom(); y += 1) {
    for (float x = b.rect.x; x < b.rect.right(); x += 1) {
      ui::Color c = h.win().Pixel(x, y);
      // Only red and green are tested: the gradient's blue is close to 0xFF all the way down,
      // while its green peaks at 0x7F, or 127, far below 220.
      if (c.r > 220 && c.g > 220) ++white;
    }
  }
  EXPECT_GT(white, 30);
}

}  // namespace
}  // namespace kivo::revorir

/*
 * Runs the two controls in a test window, frame by frame. Each view lambda captures the bound
 * boolean and the options by reference, so a test changes them between frames and the next Frame
 * shows the result. Clicks and keys go through the window, Step moves the time on for the
 * animations, and the checks read element styles by key path or single pixels. Unsupported options
 * and null pointers are tested last in their cases, as statements expected to end the process.
 */
#include "app/desktop/revorir/toggle.h"

#include <gtest/gtest.h>

#include "app/desktop/revorir/revorir_testutil_test.h"

namespace kivo::revorir {
namespace {

using testutil::Harness;
using testutil::Hex;

// Follows one checkbox from unchecked through hovered, animating, settled and unhovered to
// unchecked again; each stage builds on the one before it.
TEST(Checkbox, CheckedMediumLookAndSelfDrawingMark) {
  Harness h;
  bool value = false;
  CheckboxOptions o;
  o.Label = "开机时启动";
  ui::ToggleState st;
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    // The key is the first step of the paths given to At below.
    ui.Key("c");
    st = Checkbox(kit, ui, &value, o);
  };
  h.Frame(view);
  const ui::Element& box = h.At({"c", "box"});
  EXPECT_EQ(box.rect.w, 16);
  EXPECT_EQ(box.rect.h, 16);
  EXPECT_EQ(Hex(box.style.border_color), "#D4D4D4");
  EXPECT_EQ(h.At({"c", "label"}).rect.x, box.rect.right() + 8);
  EXPECT_EQ(h.At({"c"}).role, "checkbox");
  // A copy, so the coordinates stay usable for clicks and pixels after later frames.
  ui::Rect r = box.rect;
  h.win().Click(r.x + 8, r.y + 8);
  h.Frame(view);
  EXPECT_TRUE(value);
  EXPECT_TRUE(st.changed);
  // Looked up again, since the earlier reference was taken before the click's frame.
  const ui::Element& checked = h.At({"c", "box"});
  // Ends the test if there is no gradient, because the next checks dereference it.
  ASSERT_TRUE(checked.style.gradient);
  // Hovered (the pointer stayed on it): the lighter pair.
  EXPECT_EQ(Hex(checked.style.gradient->from), "#3392FF");
  EXPECT_EQ(Hex(checked.style.gradient->to), "#2B7FFF");
  EXPECT_EQ(checked.style.shadows.size(), 2u);
  EXPECT_TRUE(checked.style.shadows[0].inset && checked.style.shadows[1].inset);
  // The mark is drawn over 200 ms: the glyph's centre line is white at the
  // end, not at the start.
  ui::Color start = h.win().Pixel(r.x + 6.6f, r.y + 10.2f);
  h.Step(100);
  h.Frame(view);
  // Halfway through the 200 ms a further frame must still be asked for.
  EXPECT_TRUE(h.ui().NextFrameAt());
  // Brings the total to 220 ms, just past the end of the animation.
  h.Step(120);
  h.Frame(view);
  ui::Color end = h.win().Pixel(r.x + 6.6f, r.y + 10.2f);
  // Green is compared because both ends of the blue gradient already have blue at FF, as white
  // does. The margin of 40 leaves room for smoothed edges.
  EXPECT_GT(end.g, start.g + 40) << Hex(start) << " " << Hex(end);
  h.Step(50);
  h.Frame(view);
  // Once the mark is complete the control must stop asking for frames, or an idle window would
  // keep redrawing.
  EXPECT_FALSE(h.ui().NextFrameAt());
  h.win().Leave();
  h.Frame(view);
  EXPECT_EQ(Hex(h.At({"c", "box"}).style.gradient->from), "#2B7FFF");
  EXPECT_EQ(Hex(h.At({"c", "box"}).style.gradient->to), "#155DFC");
  // Space on the focused checkbox flips it back.
  h.win().Key("Space");
  h.Frame(view);
  EXPECT_FALSE(value);
}

// Disabled must block the flip and the hover colours alike: after the click the pointer is still
// on the box, yet the border has its resting colour.
TEST(Checkbox, DisabledHideLabelAndSizes) {
  Harness h;
  bool value = false;
  CheckboxOptions o;
  o.Label = "同步剪贴板";
  o.Disabled = true;
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    ui.Key("c");
    Checkbox(kit, ui, &value, o);
  };
  h.Frame(view);
  ui::Rect r = h.At({"c", "box"}).rect;
  h.win().Click(r.x + 4, r.y + 4);
  h.Frame(view);
  EXPECT_FALSE(value);
  EXPECT_EQ(Hex(h.At({"c", "box"}).style.border_color), "#D4D4D4");
  EXPECT_EQ(h.At({"c", "box"}).style.opacity, 0.5f);
  EXPECT_EQ(h.At({"c", "label"}).style.opacity, 1);
  o.Disabled = false;
  o.HideLabel = true;
  h.Frame(view);
  // Hiding the label drops the text child while the element keeps its label.
  EXPECT_EQ(h.Child(h.At({"c"}), "label"), nullptr);
  EXPECT_EQ(h.At({"c"}).label, "同步剪贴板");
  o.HideLabel = false;
  for (const char* s : {"sm", "small"}) {
    o.Size = s;
    h.Frame(view);
    EXPECT_EQ(h.At({"c", "box"}).rect.w, 14) << s;
    EXPECT_EQ(h.At({"c", "label"}).text_style.size, 13) << s;
  }
  o.Size = "large";
  // The statement runs in a child process, and the pattern is matched against what Fatal writes to
  // stderr.
  EXPECT_DEATH(h.Frame(view), "revorir: unsupported Checkbox size");
  EXPECT_DEATH(h.Frame([](const Kit& kit, ui::Ui& ui) { Checkbox(kit, ui, nullptr, {}); }),
               "revorir: Checkbox requires Value");
}

TEST(Switch, ThumbSlidesAndShapesSetRadii) {
  Harness h;
  bool on = false;
  SwitchOptions o;
  o.Label = "同步剪贴板";
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    ui.Key("s");
    Switch(kit, ui, &on, o);
  };
  h.Frame(view);
  const ui::Element& track = h.At({"s", "track"});
  EXPECT_EQ(track.rect.w, 42);
  EXPECT_EQ(track.rect.h, 24);
  EXPECT_EQ(track.style.radius.tl, 12);
  EXPECT_EQ(h.At({"s", "thumb"}).rect.x - track.rect.x, 3);
  EXPECT_EQ(h.At({"s", "thumb"}).rect.y - track.rect.y, 3);
  EXPECT_EQ(Hex(h.At({"s", "chip"}).style.border_color), "#EBEBEB80");
  EXPECT_EQ(Hex(track.style.background), "#EBEBEB");
  ui::Rect r = track.rect;
  h.win().Click(r.x + 10, r.y + 10);
  h.Frame(view);
  EXPECT_TRUE(on);
  // In the frame that handles the click no time has passed, so the thumb is still at its old
  // place.
  EXPECT_FLOAT_EQ(h.At({"s", "thumb"}).rect.x - r.x, 3);
  h.Step(100);
  h.Frame(view);
  float mid = h.At({"s", "thumb"}).rect.x - r.x;
  // Only the bounds are checked, as the exact midpoint depends on the easing curve.
  EXPECT_GT(mid, 3);
  EXPECT_LT(mid, 21);
  h.Step(100);
  h.Frame(view);
  EXPECT_FLOAT_EQ(h.At({"s", "thumb"}).rect.x - r.x, 21);
  EXPECT_EQ(Hex(h.At({"s", "chip"}).style.border_color), "#155DFC");
  ASSERT_TRUE(h.At({"s", "track"}).style.gradient);
  EXPECT_TRUE(h.At({"s", "thumb"}).style.gradient->oklab);
  EXPECT_FLOAT_EQ(h.At({"s", "thumb"}).style.gradient->start, 0.43837f);
  // Radii are chosen on each call, so a new shape shows in the next frame.
  o.Shape = "rectangle";
  h.Frame(view);
  EXPECT_EQ(h.At({"s", "track"}).style.radius.tl, 4.5f);
  EXPECT_EQ(h.At({"s", "thumb"}).style.radius.tl, 1.5f);
  EXPECT_EQ(h.At({"s", "chip"}).style.radius.tl, 0.75f);
  // The thumb's pixels are near white, the track's on-state blue.
  ui::Color thumb = h.win().Pixel(r.x + 24, r.y + 12);  // beside the chip
  ui::Color trackpx = h.win().Pixel(r.x + 8, r.y + 12);
  EXPECT_GT(thumb.r, 230);
  // The two ends of the on gradient have red 43 and 21, both well under 80.
  EXPECT_LT(trackpx.r, 80);
  o.Shape = "circle";
  EXPECT_DEATH(h.Frame(view), "revorir: unsupported Switch shape");
  EXPECT_DEATH(h.Frame([](const Kit& kit, ui::Ui& ui) { Switch(kit, ui, nullptr, {}); }),
               "revorir: Switch requires Value");
}

}  // namespace
}  // namespace kivo::revorir

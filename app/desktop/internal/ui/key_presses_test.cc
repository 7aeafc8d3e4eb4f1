// What a widget reads of the frame's keys without holding the focus
// itself: how often a key was pressed (each repeat counts), the text the
// host committed, and whether the focus is on a text input.
#include <gtest/gtest.h>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::ui {
namespace {

TEST(KeyPresses, RepeatsCountTextIsSeenAndTextInputFocus) {
  runtime::FakeClock clock;
  HeadlessWindow win(clock, 300, 200);
  std::string value;
  int count = 0;
  std::string text;
  bool on_input = false;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, testutil::Sized(300, 200));
    ui.Key("field");
    TextInputBase(ui, &value, testutil::Sized(200, 24), false, false, 0);
    ui.Close();
    ui.Key("button");
    ButtonBase(ui, testutil::Sized(80, 24), "button", false);
    ui.Close();
    count = ui.ShortcutCount("ArrowDown");
    text = ui.FrameText();
    on_input = ui.FocusOnTextInput();
    ui.Close();
  };
  win.Frame(view);
  win.Frame(view);
  EXPECT_FALSE(on_input);
  // Three presses of a held key (its repeats) in one frame, none after.
  win.KeyDown("ArrowDown");
  win.KeyDown("ArrowDown");
  win.KeyDown("ArrowDown");
  win.Frame(view);
  EXPECT_EQ(count, 3);
  win.Frame(view);
  EXPECT_EQ(count, 0) << "a key held down is not pressed again each frame";
  win.KeyUp("ArrowDown");
  // Committed text is seen whatever has the focus.
  win.Type("2");
  win.Frame(view);
  EXPECT_EQ(text, "2");
  win.Frame(view);
  EXPECT_EQ(text, "");
  const Element* f = win.ui().Find("field");
  win.Click(f->rect.x + 5, f->rect.y + 5);
  win.Frame(view);
  win.Frame(view);
  EXPECT_TRUE(on_input);
  const Element* b = win.ui().Find("button");
  win.Click(b->rect.x + 5, b->rect.y + 5);
  win.Frame(view);
  win.Frame(view);
  EXPECT_FALSE(on_input) << "a focused button takes no text";
}

}  // namespace
}  // namespace kivo::ui

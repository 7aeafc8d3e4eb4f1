#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/text_input_testutil_test.h"

namespace kivo::ui {
namespace {

const Color kCaret = Color::Rgba(255, 0, 0);

// A 160-wide input (8 of padding each side) whose line is drawn by
// TextInputLine, the caret in pure red; a button beside it takes the focus
// away.
struct Field {
  runtime::FakeClock clock;
  HeadlessWindow win{clock, 400, 60};
  std::string value;
  TextInputState st;
  void Frame() {
    win.Frame([&](Ui& ui) {
      ui.Open(Kind::Box, testutil::PaddedRow());
      ui.Key("field");
      st = TextInputBase(ui, &value, testutil::LineInputStyle(160), false, false, 0);
      TextStyle ts;
      ts.single_line = true;
      std::optional<Color> caret;
      if (st.focused) caret = kCaret;
      TextInputLine(ui, st, value, st.caret, ts, caret);
      ui.Close();
      Style b;
      b.width = b.height = 30;
      ui.Key("other");
      ButtonBase(ui, b, "button", false);
      ui.Close();
      ui.Close();
    });
  }
  const Element& Get(const char* key) { return *win.ui().Find(key); }
  // Where the red caret is painted along the field's middle row, or -1.
  float CaretX() {
    const Element& f = Get("field");
    for (float x = f.rect.x; x < f.rect.right(); x += 1) {
      Color c = Pixel(x);
      if (c.r > 200 && c.g < 80 && c.b < 80) return x;
    }
    return -1;
  }
  Color Pixel(float x) {
    const Element& f = Get("field");
    return win.Pixel(x + 0.5f, f.rect.y + f.rect.h / 2);
  }
  // Dark ink (the text) anywhere in [x0, x1) along the middle row.
  bool InkBetween(float x0, float x1) {
    for (float x = x0; x < x1; x += 1) {
      Color c = Pixel(x);
      if (c.r < 140 && c.g < 140 && c.b < 140) return true;
    }
    return false;
  }
  void Focus() {
    Frame();
    const Element& e = Get("field");
    win.Click(e.rect.x + 5, e.rect.y + 5);
    Frame();
  }
};

TEST(TextInputLine, TheCaretStaysInViewAsTheLineOutgrowsTheField) {
  Field f;
  f.Focus();
  ASSERT_TRUE(f.st.focused);
  const Element& field = f.Get("field");
  float left = field.rect.x + 8, right = field.rect.right() - 8;

  // Short: nothing moves; the caret sits after the text.
  f.win.Type("abc");
  f.Frame();
  EXPECT_EQ(f.Get("text").style.transform.tx, 0);
  float short_caret = f.CaretX();
  EXPECT_GT(short_caret, left);
  EXPECT_LT(short_caret, left + 40);

  // Typed well past the field's width, one key a frame as a user types:
  // the caret stays at the right edge, and the line's start is scrolled
  // out (no ink at its left edge is the text's start any more; the line
  // is whole, not ellipsized).
  for (int i = 0; i < 40; ++i) {
    f.win.Type(i % 2 ? "w" : "m");
    f.Frame();
    float x = f.CaretX();
    ASSERT_GE(x, left - 1) << "after " << i;
    ASSERT_LT(x, right + 1) << "after " << i;
  }
  EXPECT_LT(f.Get("text").style.transform.tx, 0);
  EXPECT_FALSE(f.Get("text").text_block->ellipsized());
  EXPECT_GT(f.CaretX(), right - 4);

  // Moving left inside the view moves the caret, not the line.
  float tx = f.Get("text").style.transform.tx;
  float before = f.CaretX();
  f.win.Key("ArrowLeft");
  f.win.Key("ArrowLeft");
  f.Frame();
  EXPECT_EQ(f.Get("text").style.transform.tx, tx);
  EXPECT_LT(f.CaretX(), before);

  // Home brings the start back, the caret at the left edge.
  f.win.Key("Home");
  f.Frame();
  EXPECT_EQ(f.Get("text").style.transform.tx, 0);
  float home = f.CaretX();
  EXPECT_GE(home, left - 1);
  EXPECT_LT(home, left + 3);
  EXPECT_TRUE(f.InkBetween(left, left + 12));  // the "a" of the start

  // End scrolls to the end again in one frame.
  f.win.Key("End");
  f.Frame();
  EXPECT_GT(f.CaretX(), right - 4);
  EXPECT_LT(f.CaretX(), right + 1);

  // Losing the focus shows the start again (cut with an ellipsis).
  const Element& other = f.Get("other");
  f.win.Click(other.rect.x + 5, other.rect.y + 5);
  f.Frame();
  EXPECT_FALSE(f.st.focused);
  EXPECT_EQ(f.Get("text").style.transform.tx, 0);
  EXPECT_EQ(f.CaretX(), -1);
  EXPECT_TRUE(f.InkBetween(left, left + 12));
  EXPECT_TRUE(f.Get("text").text_block->ellipsized());
}

TEST(TextInputLine, DeletingBackTheLineScrollsItBackToItsStart) {
  Field f;
  f.value = std::string(60, 'm');
  f.Focus();
  f.win.Key("End");
  f.Frame();
  ASSERT_LT(f.Get("text").style.transform.tx, 0);
  // Backspace until the line fits: never a blank field, and at the end
  // no offset.
  for (int i = 0; i < 60; ++i) {
    f.win.Key("Backspace");
    f.Frame();
    const Element& field = f.Get("field");
    if (!f.value.empty()) {
      ASSERT_TRUE(f.InkBetween(field.rect.x + 8, field.rect.right() - 8)) << f.value.size();
    }
  }
  EXPECT_EQ(f.Get("text").style.transform.tx, 0);
}

}  // namespace
}  // namespace kivo::ui

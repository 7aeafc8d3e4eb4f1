// What the element layer takes from its host: the clipboard and drops
// from other programs, exercised through the headless window's stand-ins.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::ui {
namespace {

using testutil::Sized;

// The field edits value_ through a pointer, so the text outlives the frames that rebuild the
// element. Tests change read_only_ or max_length_ between frames, and the next build picks them
// up.
struct FieldFixture : ::testing::Test {
  runtime::FakeClock clock_;
  HeadlessWindow win_{clock_, 400, 300};
  std::string value_ = "ab";
  bool read_only_ = false;
  int max_length_ = 0;
  bool changed_ = false;

  void Frame() {
    win_.Frame([&](Ui& ui) {
      ui.Open(Kind::Box, testutil::RowStyle());
      ui.Key("field");
      TextInputState t = TextInputBase(ui, &value_, Sized(200, 24), false, read_only_, max_length_);
      // Overwritten by every build, so it tells about the last frame only.
      changed_ = t.changed;
      ui.Close();
      ui.Key("copy");
      if (ButtonBase(ui, Sized(60, 24), "button", false).activated) ui.WriteClipboard("复制的文字");
      ui.Close();
      ui.Close();
    });
  }
  // The first frame gives the field a box for the click to land in; the second delivers the click.
  void FocusField() {
    Frame();
    win_.Click(10, 10);
    Frame();
  }
};

TEST_F(FieldFixture, CtrlVInsertsTheClipboardAtTheCaretInALaterFrame) {
  win_.clipboard() = "X\r\nY\nZ";
  FocusField();
  // Puts the caret between a and b, so the test can tell insertion at the caret from appending.
  win_.Key("ArrowLeft");
  win_.Key("v", kCtrl);
  Frame();
  EXPECT_EQ(value_, "ab") << "the clipboard answers later, never inside the frame";
  Frame();
  // Line breaks become spaces in the field, with \r\n counting as one break: the clipboard text
  // arrives as "X Y Z".
  EXPECT_EQ(value_, "aX Y Zb");
  EXPECT_TRUE(changed_);
  // Shift+Insert pastes as well. The caret stayed behind the first paste, so the second lands
  // before b.
  win_.Key("Insert", kShift);
  Frame();
  Frame();
  EXPECT_EQ(value_, "aX Y ZX Y Zb");
}

TEST_F(FieldFixture, PasteKeepsMaxLengthAndNothingReachesAReadOnlyField) {
  win_.clipboard() = "汉字汉字";
  // The limit counts characters, not bytes: "ab" leaves room for two of the four pasted ones,
  // although each takes three bytes in UTF-8.
  max_length_ = 4;
  FocusField();
  win_.Key("v", kCtrl);
  Frame();
  Frame();
  EXPECT_EQ(value_, "ab汉字");

  read_only_ = true;
  win_.Key("v", kCtrl);
  Frame();
  Frame();
  EXPECT_EQ(value_, "ab汉字");
}

TEST_F(FieldFixture, PasteGoesOnlyToTheElementThatAsked) {
  win_.clipboard() = "zz";
  FocusField();
  win_.Key("v", kCtrl);
  Frame();
  // Focus moved to the button before the answer came: the field that
  // asked still gets it only while it has focus.
  win_.Click(220, 10);
  // The click was queued first and the paste answer is appended behind it, so focus has already
  // moved when the text arrives.
  Frame();
  EXPECT_EQ(value_, "ab");
}

TEST_F(FieldFixture, AViewWritesTheClipboard) {
  Frame();
  // x = 220 lies past the 200-wide field, on the button. Press and release arrive in one frame,
  // and that same Frame call stores the write, so the clipboard can be read straight after.
  win_.Click(220, 10);
  Frame();
  EXPECT_EQ(win_.clipboard(), "复制的文字");
}

// Both targets are asked in every build, so the optionals hold what the last frame delivered and
// turn empty again when nothing was dropped.
struct DropFixture : ::testing::Test {
  runtime::FakeClock clock_;
  HeadlessWindow win_{clock_, 400, 300};
  std::optional<DropData> dropped_;
  bool over_ = false, inner_over_ = false;
  std::optional<DropData> inner_dropped_;

  // "zone" (200 × 200 at 0, 0) takes drops; inside it "inner" (50 × 50 at
  // 100, 100) takes them too; "plain" (at 250, 0) does not.
  void Frame() {
    win_.Frame([&](Ui& ui) {
      ui.Open(Kind::Box, Style{});
      ui.Key("zone");
      Style z = Sized(200, 200);
      z.absolute = true;
      z.left = z.top = 0;
      over_ = ui.Open(Kind::Box, z).drag_over;
      dropped_ = ui.DropTarget();
      Style in = Sized(50, 50);
      in.absolute = true;
      in.left = in.top = 100;
      ui.Key("inner");
      inner_over_ = ui.Open(Kind::Box, in).drag_over;
      inner_dropped_ = ui.DropTarget();
      ui.Close();
      ui.Close();
      Style p = Sized(100, 100);
      p.absolute = true;
      p.left = 250;
      p.top = 0;
      ui.Key("plain");
      ui.Open(Kind::Box, p);
      // Makes the box take part in hit testing, though it never asks for drops.
      ui.Current().hit = true;
      ui.Close();
      ui.Close();
    });
  }
};

TEST_F(DropFixture, TheDeepestTargetUnderTheDropGetsItForOneFrame) {
  Frame();
  win_.DragOver(20, 20);
  Frame();
  EXPECT_TRUE(over_);
  EXPECT_FALSE(inner_over_);
  // (120, 120) is inside both boxes, as inner spans 100 to 150 on each axis; only the deeper one
  // reports the drag, and zone loses it.
  win_.DragOver(120, 120);
  Frame();
  EXPECT_FALSE(over_);
  EXPECT_TRUE(inner_over_);
  win_.Drop(120, 120, "", {"file:///tmp/a.png", "file:///tmp/b%20c.txt"});
  Frame();
  EXPECT_FALSE(inner_over_);
  ASSERT_TRUE(inner_dropped_);
  // The URIs come through in order and unchanged, with %20 still escaped.
  EXPECT_EQ(inner_dropped_->uris, (std::vector<std::string>{"file:///tmp/a.png", "file:///tmp/b%20c.txt"}));
  EXPECT_FALSE(dropped_);
  // No new input is queued here, which shows that a drop is not repeated in the next frame.
  Frame();
  EXPECT_FALSE(inner_dropped_);

  win_.Drop(20, 20, "纯文本", {});
  Frame();
  ASSERT_TRUE(dropped_);
  EXPECT_EQ(dropped_->text, "纯文本");
}

TEST_F(DropFixture, ADropOnNoTargetOrAfterTheDragLeftIsLost) {
  Frame();
  // x = 260 is beyond the zone's edge at 200 and within plain, which starts at 250.
  win_.DragOver(260, 10);
  Frame();
  EXPECT_FALSE(over_);
  win_.Drop(260, 10, "x", {});
  Frame();
  EXPECT_FALSE(dropped_);
  EXPECT_FALSE(inner_dropped_);
  win_.DragOver(20, 20);
  Frame();
  // Leaving ends the hover without any further move event; the frame before it had the drag over
  // zone.
  win_.DragLeave();
  Frame();
  EXPECT_FALSE(over_);
}

}  // namespace
}  // namespace kivo::ui

/*
 * Drives the dialog and the input through a headless window: build a frame, send pointer or key
 * events, build another frame, then check elements and caller-owned values. Events take effect in
 * the frame built after them, so a Frame call sits between an input and its expectation. Time
 * moves only through Step, which makes the entrance animation repeatable.
 */
#include "app/desktop/revorir/dialog.h"

#include <gtest/gtest.h>

#include "app/desktop/revorir/revorir_testutil_test.h"

namespace kivo::revorir {
namespace {

using testutil::Harness;

TEST(Dialog, WidthBackdropEscapeAndBackdropClick) {
  // The first case leaves Width at 0 and checks the cap by the window (400 - 32 = 368); the second
  // has room for the requested 600.
  for (auto [win, want_w, width] : {std::tuple{400, 368.f, 0.f}, std::tuple{1200, 600.f, 600.f}}) {
    Harness h(false, win, 500);
    bool open = true;
    DialogOptions o;
    o.Open = &open;
    o.Title = "删除历史";
    o.Description = "此操作无法撤销";
    o.Width = width;
    h.Frame([&](const Kit& kit, ui::Ui& ui) { Dialog(kit, ui, o); });
    EXPECT_EQ(h.ui().Find("panel")->rect.w, want_w) << win;
  }
  Harness h(false, 800, 600);
  bool open = true;
  DialogOptions o;
  o.Open = &open;
  o.Title = "删除历史";
  auto view = [&](const Kit& kit, ui::Ui& ui) { Dialog(kit, ui, o); };
  // The first frame starts the entrance, the step moves the clock on by 400 ms, and the second
  // frame holds the end values checked below: full opacity and the undimmed backdrop token.
  h.Frame(view);
  h.Step(400);
  h.Frame(view);
  const ui::Element* overlay = h.ui().Find("revorir.dialog");
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->style.background.Hex(), "#000000B3");
  const ui::Element* panel = h.ui().Find("panel");
  EXPECT_EQ(panel->style.radius.tl, 24);
  EXPECT_EQ(panel->style.padding.top, 24);
  EXPECT_EQ(panel->style.opacity, 1);
  EXPECT_EQ(h.ui().focused(), panel->id);  // autofocus
  // A click on the panel keeps it; one on the backdrop closes it.
  h.win().Click(panel->rect.x + 30, panel->rect.y + 30);
  h.Frame(view);
  EXPECT_TRUE(open);
  // A 480 px panel centred in 800 px leaves 160 px on either side, so this point is on the
  // backdrop.
  h.win().Click(5, 5);
  h.Frame(view);
  EXPECT_FALSE(open);
  open = true;
  // Builds the reopened dialog before the key arrives, so that Escape acts on a dialog that is up.
  h.Frame(view);
  h.win().Key("Escape");
  h.Frame(view);
  EXPECT_FALSE(open);
  // A death test runs its statement in a child process, so the stop does not end this test.
  EXPECT_DEATH(h.Frame([](const Kit& kit, ui::Ui& ui) { Dialog(kit, ui, {}); }), "revorir: Dialog requires Open");
}

// Keeps the value and options from frame to frame, as a real caller would; st is the state
// returned by the latest frame. The field sits in a 240 px wide box.
struct InputHarness {
  Harness h;
  std::string value;
  InputOptions o;
  ui::TextInputState st;
  void Frame() {
    h.FrameIn(240, [&](const Kit& kit, ui::Ui& ui) {
      st = Input(kit, ui, &value, o);
    });
  }
};

TEST(Input, TypingEditingAndSubmit) {
  InputHarness t;
  t.o.Label = "设备名称";
  t.o.MaxLength = 6;
  t.Frame();
  ui::Rect r = t.h.At({"editor"}).rect;
  EXPECT_EQ(r.h, 36);
  t.h.win().Click(r.x + 10, r.y + 10);
  t.Frame();
  EXPECT_TRUE(t.st.focused);
  t.h.win().Type("剪贴板");
  t.Frame();
  EXPECT_EQ(t.value, "剪贴板");
  EXPECT_TRUE(t.st.changed);
  // Both keys are handled in one frame, in order: the caret moves to just before 板, then the
  // character ahead of it, 贴, goes.
  t.h.win().Key("ArrowLeft");
  t.h.win().Key("Backspace");
  t.Frame();
  EXPECT_EQ(t.value, "剪板");  // one whole character before the caret
  // The limit counts characters, not bytes: 剪板 is six bytes but two characters, so four letters
  // still fit, at the caret between the two.
  t.h.win().Type("abcdefgh");  // only up to six characters in all
  t.Frame();
  EXPECT_EQ(t.value, "剪abcd板");
  t.h.win().Key("Home");
  t.h.win().Key("Delete");
  t.Frame();
  EXPECT_EQ(t.value, "abcd板");
  t.h.win().Key("Enter");
  t.Frame();
  EXPECT_TRUE(t.st.submitted);
  // Focused and valid: a 2 px inset ring in border-button-active.
  const ui::Element& ed = t.h.At({"editor"});
  ASSERT_EQ(ed.style.shadows.size(), 1u);
  EXPECT_TRUE(ed.style.shadows[0].inset);
  EXPECT_EQ(ed.style.shadows[0].spread, 2);
  EXPECT_EQ(ed.style.shadows[0].color.Hex(), "#A1A1A1");
}

TEST(Input, ErrorHintPlaceholderAndFailures) {
  InputHarness t;
  t.o.Placeholder = "搜索";
  t.o.Hint = "提示";
  t.o.Error = "不能为空";
  t.Frame();
  // With no Label there is no label row, and the editor takes its accessible name from the
  // placeholder.
  EXPECT_EQ(t.h.Child(t.h.ui().elements()[0], "label-row"), nullptr);
  EXPECT_EQ(t.h.At({"editor"}).label, "搜索");
  EXPECT_EQ(t.h.Child(t.h.ui().elements()[0], "description"), nullptr);
  EXPECT_EQ(t.h.At({"error"}).text, "不能为空");
  EXPECT_EQ(t.h.At({"editor"}).style.background.Hex(), "#FFE2E2");
  EXPECT_EQ(t.h.At({"editor", "text"}).text_style.color.Hex(), "#FF6467");
  ui::Rect r = t.h.At({"editor"}).rect;
  // Hovering would normally draw a ring, so the pointer is moved over the editor to show that the
  // error suppresses it.
  t.h.win().Move(r.x + 5, r.y + 5);
  t.Frame();
  EXPECT_TRUE(t.h.At({"editor"}).style.shadows.empty());  // no ring with an error
  // With the error gone the hint returns, which the "description" lookup below relies on.
  t.o.Error.clear();
  t.o.Password = true;
  t.value = "秘密";
  t.Frame();
  EXPECT_EQ(t.h.At({"editor", "text"}).text, "••");
  // The password stays in the field: not in its accessible value, not in
  // the element dump.
  EXPECT_EQ(t.h.At({"editor"}).value, "••");
  EXPECT_EQ(t.h.ui().Dump().find("秘密"), std::string::npos);
  EXPECT_EQ(t.h.At({"description"}).text, "提示");
  t.o.Size = "small";
  t.Frame();
  EXPECT_EQ(t.h.At({"editor"}).rect.h, 32);
  t.o.Size = "large";
  // The geometry table has no "input/large" entry, so the lookup stops the program.
  EXPECT_DEATH(t.Frame(), "revorir: unknown geometry input/large");
  EXPECT_DEATH(t.h.Frame([](const Kit& kit, ui::Ui& ui) { Input(kit, ui, nullptr, {}); }),
               "revorir: Input requires Value");
}

}  // namespace
}  // namespace kivo::revorir

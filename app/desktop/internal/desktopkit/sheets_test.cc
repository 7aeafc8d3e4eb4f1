/*
 * Drives sheets, alerts and dialogs frame by frame in a headless window whose clock the tests
 * move, and checks elements, focus, the caller's flags and the reported outcomes. Input is
 * injected between frames; the next frame runs the view again, which handles it and writes into
 * the variables it captured. State kept by the modals carries over from frame to frame within one
 * Harness, so a test that needs a fresh opening starts a new one or closes the modal first. Settle
 * runs animations to their end before positions are measured. The last test opens popovers inside
 * a sheet and checks the stacking by pixel and by click.
 */
#include "app/desktop/internal/desktopkit/sheets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/combo_field.h"
#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopkit/token_search.h"
#include "app/desktop/internal/desktopkit/transfer.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;
using View = std::function<void(const Kit&, ui::Ui&)>;

// Draws the frames the view asks for, moving the clock to each, until it
// asks for none; the number drawn (-1 when it never comes to rest).
int Settle(Harness& h, const View& view) {
  // The limit turns an animation that never ends into -1 instead of a hang; callers assert that
  // the result is not negative.
  for (int i = 0; i < 500; ++i) {
    auto next = h.ui().NextFrameAt();
    if (!next) return i;
    // A frame that is already due gives a negative difference, which counts as no wait.
    double wait = std::max(0.0, *next - h.win().NowMs());
    // The cast drops the fraction, so 1 is added to land past the due time: a wait of 16.7 becomes
    // 17, where 16 would be too early.
    h.Step(static_cast<int>(wait) + 1);
    h.Frame(view);
  }
  return -1;
}

// True when the last frame built the element, even if it is still fully transparent, as a sheet's
// panel is in its first frame.
bool Shown(Harness& h, const char* key) { return h.ui().Find(key) != nullptr; }

TEST(Sheet, WidthBySizeWithinTheWindow) {
  // Sizes 5 and -1 are no SheetSize and fall back to the wide 760. In the 500 wide window the
  // panel's maximum of 500 - 32 = 468 wins over 760.
  struct Case {
    int size;
    int window;
    float width;
  } cases[] = {{SheetWide, 1280, 760}, {SheetMedium, 1280, 576}, {SheetNarrow, 1280, 440},
               {5, 1280, 760},         {-1, 1280, 760},          {SheetWide, 500, 468}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " window " << c.window);
    Harness h(false, c.window, 700);
    bool open = true;
    View view = [&](const Kit& kit, ui::Ui& ui) {
      Sheet(kit, ui, [&] { ui.Spacer(); }, {.Size = c.size, .Open = &open, .Title = "标签"});
    };
    h.Frame(view);
    ASSERT_GE(Settle(h, view), 0);
    EXPECT_EQ(h.Get("sheet-panel").rect.w, c.width);
    // Centred in the window, whatever element built it.
    EXPECT_FLOAT_EQ(h.Get("sheet-panel").rect.x, (c.window - c.width) / 2);
    // The backdrop fills the window while the panel keeps its margin.
    EXPECT_EQ(h.Get("sheet-backdrop").rect.w, c.window);
  }
}

TEST(Sheet, ContentTakesItsHeightAndScrollsBeyondTheWindow) {
  struct Case {
    float content;
    int window;
  } cases[] = {{120, 700}, {2000, 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Harness h(false, 1000, c.window);
    bool open = true;
    View view = [&](const Kit& kit, ui::Ui& ui) {
      Sheet(
          kit, ui,
          [&] {
            ui::Style tall;
            tall.height = c.content;
            ui.Key("tall");
            ui.Open(ui::Kind::Box, tall);
            ui.Close();
          },
          {.Open = &open, .Title = "标题", .DoneLabel = "完成"});
    };
    h.Frame(view);
    ASSERT_GE(Settle(h, view), 0);
    const ui::Element& panel = h.Get("sheet-panel");
    const ui::Element& content = h.Get("content");
    // The 200 leaves room for the heading, footer and padding around the content: 120 + 200 fits
    // in 700 and takes this branch, 2000 + 200 does not.
    if (c.content + 200 < c.window) {
      EXPECT_EQ(content.rect.h, c.content) << "short content is shown whole";
      EXPECT_LT(panel.rect.h, c.window - 32);
    } else {
      // The panel's maximum height is 700 - 32 = 668, and the long content has to scroll inside
      // it.
      EXPECT_EQ(panel.rect.h, c.window - 32) << "a long sheet stops 16 short of each edge";
      EXPECT_LT(content.rect.h, c.content);
      // The content area gives way to the heading and the footer but must not collapse.
      EXPECT_GT(content.rect.h, 100);
      EXPECT_EQ(content.kind, ui::Kind::Scroll);
      // The footer stays inside the panel.
      EXPECT_LE(h.Get("footer").rect.bottom(), panel.rect.bottom());
    }
  }
}

TEST(Sheet, PresentsFromZeroAndCallsOnClosedOnceAfterTheDismissalEnds) {
  Harness h(false, 1000, 700);
  // Starts closed, so the hidden state is checked before the first opening.
  bool open = false;
  int closed = 0;
  View view = [&](const Kit& kit, ui::Ui& ui) {
    Sheet(kit, ui, [&] { kit.Text(ui, "内容"); },
          {.Open = &open, .Title = "管理标签", .DoneLabel = "完成", .OnClosed = [&] { ++closed; }});
  };
  h.Frame(view);
  EXPECT_FALSE(Shown(h, "sheet-panel"));
  EXPECT_EQ(h.ui().NextFrameAt(), std::nullopt) << "a hidden sheet asks for no frames";

  open = true;
  h.Frame(view);
  // The first frame starts from nothing: invisible, shrunk and blurred.
  EXPECT_EQ(h.Get("sheet-panel").style.opacity, 0);
  // Both follow from a visibility of 0: the scale is 0.85 + 0.15 * 0 and the blur (1 - 0) * 4.
  EXPECT_FLOAT_EQ(h.Get("sheet-panel").style.transform.scale, 0.85f);
  EXPECT_FLOAT_EQ(h.Get("sheet-panel").style.blur, 4);
  EXPECT_EQ(h.Get("sheet-backdrop").style.opacity, 0);
  // 60 ms has to fall inside the animation, or the opacity would already be 1 below.
  h.Step(60);
  h.Frame(view);
  float mid = h.Get("sheet-panel").style.opacity;
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 1);
  ASSERT_GE(Settle(h, view), 0);
  EXPECT_EQ(h.Get("sheet-panel").style.opacity, 1);
  EXPECT_EQ(h.Get("sheet-panel").style.blur, 0);
  EXPECT_EQ(h.Get("sheet-backdrop").style.opacity, 1);
  EXPECT_EQ(h.Get("sheet-backdrop").style.background, h.kit().scrim());
  EXPECT_EQ(h.Get("sheet-panel").style.background, h.kit().Color("background-full"));
  EXPECT_EQ(h.ui().NextFrameAt(), std::nullopt) << "a shown sheet at rest asks for no frames";

  // Dismissed by the caller: it keeps drawing while it fades, and
  // OnClosed waits for the end.
  open = false;
  // This frame turns the animation's target to 0; the step after it gives the fade time to start.
  h.Frame(view);
  h.Step(60);
  h.Frame(view);
  EXPECT_TRUE(Shown(h, "sheet-panel"));
  EXPECT_EQ(closed, 0);
  // Reopened midway: back up without passing through hidden.
  open = true;
  // The channels turn back from the value they had reached. The sheet never stopped being present,
  // so no dismissal ended and OnClosed stays silent.
  h.Frame(view);
  ASSERT_GE(Settle(h, view), 0);
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(Shown(h, "sheet-panel"));

  open = false;
  h.Frame(view);
  ASSERT_GE(Settle(h, view), 0);
  // OnClosed needs a closed flag and both the panel's and the backdrop's channels back at 0.
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(Shown(h, "sheet-panel"));
  // The sheet is no longer marked present, so further hidden frames cannot report the same
  // dismissal again.
  for (int i = 0; i < 5; ++i) {
    h.Step(100);
    h.Frame(view);
  }
  EXPECT_EQ(closed, 1) << "OnClosed runs once per dismissal";
}

TEST(Sheet, DoneReportsWithoutClosingAndBackdropAndEscapeClearOpen) {
  Harness h(false, 1000, 700);
  bool open = true;
  int done = 0, closed = 0;
  View view = [&](const Kit& kit, ui::Ui& ui) {
    if (Sheet(kit, ui, [] {}, {.Open = &open, .Title = "添加设备", .DoneLabel = "完成", .OnClosed = [&] { ++closed; }}))
      ++done;
  };
  h.Frame(view);
  ASSERT_GE(Settle(h, view), 0);
  const ui::Element& d = h.Get("done");
  // The position comes from the last frame drawn, so the sheet is brought to rest before it is
  // read.
  h.win().Click(d.rect.x + 5, d.rect.y + 5);
  h.Frame(view);
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(open) << "done leaves closing to the caller";
  // The same view without new input: the button is not activated again, so Sheet returns false.
  h.Frame(view);
  EXPECT_EQ(done, 1) << "the outcome holds for one frame";

  // A click on the backdrop (outside the panel) clears the caller's flag;
  // the sheet animates out before it goes.
  h.win().Click(10, 10);
  // The 760 wide panel covers x from 120 to 880 in this window, so the click at x 10 met the
  // backdrop.
  h.Frame(view);
  EXPECT_FALSE(open);
  // Sheet clears the flag after it has built the panel, so the panel is still there in the very
  // frame that handled the click.
  EXPECT_TRUE(Shown(h, "sheet-panel"));
  ASSERT_GE(Settle(h, view), 0);
  EXPECT_FALSE(Shown(h, "sheet-panel"));
  EXPECT_EQ(closed, 1);

  // A click inside the panel does not dismiss; Escape does.
  open = true;
  h.Frame(view);
  ASSERT_GE(Settle(h, view), 0);
  const ui::Element& panel = h.Get("sheet-panel");
  // The panel takes the pointer itself, so a click on its empty part does not fall through to the
  // backdrop.
  h.win().Click(panel.rect.x + 30, panel.rect.y + panel.rect.h / 2);
  h.Frame(view);
  EXPECT_TRUE(open);
  h.win().Key("Escape");
  h.Frame(view);
  EXPECT_FALSE(open);
  ASSERT_GE(Settle(h, view), 0);
  // Opening again marked the sheet present once more, so the second dismissal makes its own call.
  EXPECT_EQ(closed, 2);
}

TEST(Sheet, HeadingAndFooterOnlyWhenSomethingFillsThem) {
  struct Case {
    const char* title;
    bool accessory;
    const char* done;
    bool footer;
    bool want_heading, want_footer;
  } cases[] = {
      {"", false, "", false, false, false},
      {"标题", false, "", false, true, false},
      {"", true, "", false, true, false},
      {"", false, "完成", false, false, true},
      {"", false, "", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.title << "|" << c.accessory << "|" << c.done << "|" << c.footer);
    Harness h(false, 1000, 700);
    bool open = true;
    SheetProps p{.Open = &open, .Title = c.title, .DoneLabel = c.done};
    // An empty builder is enough: Sheet asks whether the function is set, not whether it builds
    // anything.
    if (c.accessory) p.HeadingAccessory = [] {};
    if (c.footer) p.Footer = [] {};
    // One frame will do, since an open sheet builds all its parts at once and animates only how
    // they look.
    h.Frame([&](const Kit& kit, ui::Ui& ui) { Sheet(kit, ui, [] {}, p); });
    EXPECT_EQ(Shown(h, "heading"), c.want_heading);
    EXPECT_EQ(Shown(h, "footer"), c.want_footer);
    // Compares the label's first character with the terminator, so this reads as "the label is not
    // empty".
    EXPECT_EQ(Shown(h, "done"), *c.done != 0);
    // The scrolling area is built in each case, with or without a heading and a footer.
    EXPECT_TRUE(Shown(h, "content"));
    if (*c.title) {
      EXPECT_EQ(h.At({"heading", "title"}).role, "heading");
      EXPECT_EQ(h.Get("sheet-panel").label, c.title);
    }
  }
}

TEST(Sheet, NoFlagOrReducedMotion) {
  Harness h(false, 1000, 700);
  // Without a flag Sheet works on a local one that is false, so a title and a done label alone
  // show nothing.
  h.Frame([](const Kit& kit, ui::Ui& ui) { Sheet(kit, ui, [] {}, {.Title = "x", .DoneLabel = "完成"}); });
  EXPECT_FALSE(Shown(h, "sheet-panel"));

  // Reduced motion: presented and dismissed at once.
  h.win().SetReducedMotion(true);
  bool open = true;
  int closed = 0;
  View view = [&](const Kit& kit, ui::Ui& ui) {
    Sheet(kit, ui, [] {}, {.Open = &open, .Title = "x", .OnClosed = [&] { ++closed; }});
  };
  // No Step moves the clock between these frames, so the full opacity does not depend on waiting
  // for an animation.
  h.Frame(view);
  h.Frame(view);
  EXPECT_EQ(h.Get("sheet-panel").style.opacity, 1);
  open = false;
  h.Frame(view);
  h.Frame(view);
  EXPECT_FALSE(Shown(h, "sheet-panel"));
  // The dismissal still ends through the same path, so OnClosed runs without an animation too.
  EXPECT_EQ(closed, 1);
}

// Owns the flag, the bound values and the props of one alert, and records what it reports. The
// suppression and the field point into the rig and view() captures this, so a rig must stay where
// it is and outlive its views. The props leave Suppression and Field null; a test that wants them
// points the props at the rig's own.
struct AlertRig {
  bool open = true;
  bool checked = false;
  std::string name;
  AlertSuppression suppression{.Label = "不再询问", .Checked = &checked};
  AlertField field{.Label = "名称", .Value = &name, .Placeholder = "设备名称"};
  AlertDialogProps props{.Title = "清除历史记录？", .Message = "此操作无法撤销。", .ConfirmLabel = "清除",
                         .CancelLabel = "取消"};
  // The outcome of the latest frame alone; the two counters below add up all frames.
  AlertOutcome last;
  int confirmed = 0, cancelled = 0;
  View view() {
    return [this](const Kit& kit, ui::Ui& ui) {
      // Copied from the rig in each frame, so a test can change the props between frames and keep
      // using the same view.
      AlertDialogProps p = props;
      p.Open = &open;
      last = AlertDialog(kit, ui, {}, p);
      // A bool adds 0 or 1, so an outcome reported for two frames in a row would be counted twice
      // and show up in the totals.
      confirmed += last.Confirmed;
      cancelled += last.Cancelled;
    };
  }
};

uint64_t IdOf(Harness& h, std::initializer_list<std::string_view> path) { return h.At(path).id; }

TEST(AlertDialog, FocusGoesToTheFieldThenCancelWhenDestructiveElseConfirm) {
  // The field case is destructive as well, which shows that the field goes before the cancel
  // button.
  struct Case {
    const char* name;
    bool destructive, field, busy;
    std::initializer_list<std::string_view> target;  // empty: the panel
  } cases[] = {
      {"plain", false, false, false, {"confirm"}},
      {"destructive", true, false, false, {"cancel"}},
      {"field", true, true, false, {"field", "editor"}},
      {"busy", false, false, true, {"panel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(false, 1000, 700);
    AlertRig r;
    r.props.Destructive = c.destructive;
    if (c.field) r.props.Field = &r.field;
    if (c.busy) r.props.BusyLabel = "正在清除…";
    View v = r.view();
    h.Frame(v);
    h.Frame(v);
    // A busy alert moves the focus to none of its controls, so the dialog's own panel is expected
    // to hold it.
    EXPECT_EQ(h.ui().focused(), IdOf(h, c.target));
    // Focus moved on by the user stays where it went.
    if (!c.busy) {
      // Picks a button that did not get the initial focus: cancel has it when the alert is
      // destructive without a field, so confirm is used there.
      const ui::Element& other = h.Get(c.destructive && !c.field ? "confirm" : "cancel");
      h.ui().Focus(other.id);
      h.Frame(v);
      h.Frame(v);
      // The alert remembers that this opening has already placed the focus and does not take it
      // back in later frames.
      EXPECT_EQ(h.ui().focused(), other.id);
    }
  }
}

TEST(AlertDialog, ButtonsEscapeAndBackdropCloseIt) {
  Harness h(false, 1000, 700);
  AlertRig r;
  View v = r.view();
  // Aims with the rectangle from the last frame, then draws the frame that handles the click, so
  // r.last holds that click's outcome.
  auto click = [&](const char* key) {
    const ui::Element& e = h.Get(key);
    h.win().Click(e.rect.x + 5, e.rect.y + 5);
    h.Frame(v);
  };
  h.Frame(v);
  h.Frame(v);
  click("confirm");
  EXPECT_TRUE(r.last.Confirmed);
  EXPECT_FALSE(r.open);
  // The flag was cleared after the dialog had been built. An alert whose flag is false builds just
  // its anchor, so one more frame removes the panel, with no fade as a sheet has.
  h.Frame(v);
  EXPECT_FALSE(Shown(h, "panel"));

  r.open = true;
  h.Frame(v);
  h.Frame(v);
  click("cancel");
  EXPECT_TRUE(r.last.Cancelled);
  EXPECT_FALSE(r.last.Confirmed);
  EXPECT_FALSE(r.open);

  // KeepOpen: confirmed, still open.
  r.open = true;
  r.props.KeepOpen = true;
  h.Frame(v);
  h.Frame(v);
  click("confirm");
  EXPECT_TRUE(r.last.Confirmed);
  // KeepOpen leaves the flag alone, so closing is up to the caller, for example once its operation
  // has succeeded.
  EXPECT_TRUE(r.open);

  // A disabled confirm reports nothing.
  r.props.ConfirmDisabled = true;
  // Builds the button in its disabled state first, so the click below meets a disabled control.
  h.Frame(v);
  click("confirm");
  EXPECT_FALSE(r.last.Confirmed);

  // Escape and the backdrop dismiss without an outcome.
  h.win().Key("Escape");
  h.Frame(v);
  EXPECT_FALSE(r.open);
  // A dismissal shows in the cleared flag alone; a caller that watches just the outcome would miss
  // it.
  EXPECT_FALSE(r.last.Confirmed || r.last.Cancelled);
  r.open = true;
  h.Frame(v);
  h.Frame(v);
  // The dialog is 480 wide and centred, so it covers x from 260 to 740 and this point lies outside
  // it.
  h.win().Click(5, 5);
  h.Frame(v);
  EXPECT_FALSE(r.open);
  // The two are the plain confirm and the one with KeepOpen; the click on the disabled button
  // added nothing.
  EXPECT_EQ(r.confirmed, 2);
  EXPECT_EQ(r.cancelled, 1);
}

TEST(AlertDialog, BusyHoldsItOpenAndDisablesItsControls) {
  Harness h(false, 1000, 700);
  AlertRig r;
  r.props.Suppression = &r.suppression;
  r.props.Field = &r.field;
  r.props.BusyLabel = "正在清除…";
  View v = r.view();
  h.Frame(v);
  h.Frame(v);
  bool busy_text = false;
  // Searches all elements by text, because the label need not be the text of the element keyed
  // "confirm" itself.
  for (const ui::Element& e : h.ui().elements()) busy_text |= e.text == "正在清除…";
  EXPECT_TRUE(busy_text) << "the confirm button shows the busy text";
  for (const char* key : {"cancel", "confirm"}) {
    const ui::Element& e = h.Get(key);
    h.win().Click(e.rect.x + 5, e.rect.y + 5);
    h.Frame(v);
    // Checked after each click, so a failure names the button that let the alert go.
    EXPECT_TRUE(r.open) << key;
  }
  h.win().Key("Escape");
  h.Frame(v);
  // The dialog does clear the flag on Escape; the alert sets it again at the end of the same
  // frame, so the caller never sees it false.
  EXPECT_TRUE(r.open) << "Escape is undone while busy";
  h.win().Click(5, 5);
  h.Frame(v);
  EXPECT_TRUE(r.open) << "so is a backdrop click";
  // The counters cover all frames so far, so this also rules out an outcome reported in an earlier
  // one.
  EXPECT_EQ(r.confirmed + r.cancelled, 0);
  // The checkbox and the field take nothing while busy.
  const ui::Element& box = h.Get("suppression");
  h.win().Click(box.rect.x + 5, box.rect.y + 5);
  h.Frame(v);
  EXPECT_FALSE(r.checked);
  EXPECT_TRUE(h.At({"field", "editor"}).disabled);
  // A caller clearing the flag mid-operation gets it back next frame.
  r.open = false;
  h.Frame(v);
  // The previous frame left the alert open and busy and it is busy still, so the flag is restored
  // before anything is built and the panel does not drop out for a frame.
  EXPECT_TRUE(r.open);
  EXPECT_TRUE(Shown(h, "panel"));
  // When the work ends the alert stays until something closes it.
  r.props.BusyLabel.clear();
  r.props.Error = "清除失败";
  // An empty busy label ends the hold, but it does not close the alert: the caller can show an
  // error and let the user choose again.
  h.Frame(v);
  h.Frame(v);
  EXPECT_TRUE(r.open);
  EXPECT_EQ(h.Get("error").role, "alert");
  EXPECT_EQ(h.Get("error").text_style.color, h.kit().Color("text-error-primary"));
  const ui::Element& c = h.Get("cancel");
  h.win().Click(c.rect.x + 5, c.rect.y + 5);
  h.Frame(v);
  // With the operation over, cancel works as usual.
  EXPECT_FALSE(r.open);
}

TEST(AlertDialog, SuppressionAndFieldNeedTheirBoundValues) {
  Harness h(false, 1000, 700);
  AlertRig r;
  // Checked stays null here, as Value does in the field below. The alert needs both the struct and
  // the pointer inside it before it builds the control.
  AlertSuppression no_box{.Label = "不再询问"};
  AlertField no_value{.Label = "名称"};
  r.props.Suppression = &no_box;
  r.props.Field = &no_value;
  View v = r.view();
  h.Frame(v);
  EXPECT_FALSE(Shown(h, "suppression"));
  EXPECT_FALSE(Shown(h, "field"));
  EXPECT_FALSE(Shown(h, "error"));
  // Without a field to focus, the confirm button takes it.
  h.Frame(v);
  EXPECT_EQ(h.ui().focused(), h.Get("confirm").id);

  // The controls appear in an alert that is already open. It has placed its focus, so the new
  // field does not pull the focus away from the confirm button.
  r.props.Suppression = &r.suppression;
  r.props.Field = &r.field;
  h.Frame(v);
  h.Frame(v);
  const ui::Element& box = h.Get("suppression");
  h.win().Click(box.rect.x + 5, box.rect.y + 5);
  h.Frame(v);
  EXPECT_TRUE(r.checked) << "the box edits the caller's flag";
  EXPECT_EQ(h.At({"field", "editor"}).label, "名称");
  // The body builder comes first under the heading.
  AlertDialogProps p = r.props;
  // The rig's props carry no flag, since view() sets it on its own copy, so it has to be set here
  // too.
  p.Open = &r.open;
  h.Frame([&](const Kit& kit, ui::Ui& ui) { AlertDialog(kit, ui, [&] { kit.Text(ui, "正文"); }, p); });
  EXPECT_TRUE(Shown(h, "body"));
  // No flag: nothing shown.
  h.Frame([&](const Kit& kit, ui::Ui& ui) { AlertDialog(kit, ui, {}, {.Title = "x"}); });
  // A null flag counts as closed, so the alert returns before it opens its layer.
  EXPECT_FALSE(Shown(h, "panel"));
}

TEST(Dialog, ForwardsToTheDesignSystemsDialog) {
  Harness h(false, 1200, 700);
  bool open = true;
  h.Frame([&](const Kit& kit, ui::Ui& ui) {
    Dialog(kit, ui, {.Open = &open, .Title = "关于", .Description = "版本", .Width = 600});
  });
  EXPECT_EQ(h.Get("panel").rect.w, 600);
  EXPECT_EQ(h.Get("panel").label, "关于");
  EXPECT_EQ(h.Get("panel").description, "版本");
  // Dialog returns early just for a flag that is false. A null flag is passed on to the design
  // system's dialog, which ends the process with this message; the death test runs that in a child
  // process, so the test itself goes on.
  EXPECT_DEATH(h.Frame([](const Kit& kit, ui::Ui& ui) { Dialog(kit, ui, {.Title = "x"}); }),
               "revorir: Dialog requires Open");
}

// Wherever the caller builds it (at the root, in a window overlay's 0 x 0
// anchor, inside a page box away from the origin) the dialog is centred
// in the window and its backdrop covers the whole window.
TEST(Dialog, IsCentredInTheWindowWhereverItIsBuilt) {
  struct Case {
    const char* name;
    // A negative width marks the case without a box; 0 is a real case, the 0 x 0 anchor.
    float left, top, width, height;  // the box it is built in; none when width < 0
  } cases[] = {
      {"root", 0, 0, -1, -1},
      {"zero anchor", 0, 0, 0, 0},
      {"page box", 420, 300, 200, 120},
  };
  for (const Case& c : cases) {
    Harness h(false, 1200, 700);
    bool open = true;
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      if (c.width >= 0) {
        ui::Style box;
        box.absolute = true;
        box.left = c.left;
        box.top = c.top;
        box.width = c.width;
        box.height = c.height;
        ui.Open(ui::Kind::Box, box);
      }
      Dialog(kit, ui, {.Open = &open, .Title = "结果", .Width = 480});
      // Closes the box under the same condition that opened it, to keep Open and Close paired.
      if (c.width >= 0) ui.Close();
    });
    const ui::Rect panel = h.Get("panel").rect, backdrop = h.Get("revorir.dialog").rect;
    // (1200 - 480) / 2 = 360, measured from the window's edge. Placed relative to the page box at
    // 420, the panel would end up elsewhere.
    EXPECT_EQ(panel.x, (1200 - 480) / 2) << c.name;
    // The height comes from the content, so the middle is checked instead of the top: 700 / 2 =
    // 350.
    EXPECT_NEAR(panel.y + panel.h / 2, 350, 1) << c.name;
    EXPECT_EQ(backdrop.x, 0) << c.name;
    EXPECT_EQ(backdrop.y, 0) << c.name;
    EXPECT_EQ(backdrop.w, 1200) << c.name;
    EXPECT_EQ(backdrop.h, 700) << c.name;
  }
}

// Every kind of popover opened from inside a sheet comes above it: its
// rows take the click (not the sheet's backdrop or panel) and its own
// background is what the window shows where it lies.
TEST(PopoverInASheet, DrawsOverTheSheetAndItsRowTakesTheClick) {
  enum Which { Combo, Search, Transfer };
  struct Case {
    const char* name;
    Which which;
    // For the two suggestion fields the key is also the row's index, which the end of the test
    // compares with the reported pick.
    const char* row;  // the popover's element that is clicked
  } cases[] = {
      {"combo field", Combo, "0"},
      {"token search field", Search, "1"},
      {"transfer popover", Transfer, "cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(false, 900, 640);
    // Without motion nothing is caught half faded, which the exact pixel comparison below relies
    // on.
    h.win().SetReducedMotion(true);
    // One flag for each surface, so a click that lands on the sheet's backdrop shows as open
    // turning false by itself.
    bool open = true, search_open = true, transfers_open = true;
    std::string value, search_text, filter;
    int picked = -1;
    std::vector<std::string> cancelled;
    const std::vector<SearchSuggestion> rows = {{.ID = "a", .Label = "alpha"}, {.ID = "b", .Label = "beta"}};
    View view = [&](const Kit& kit, ui::Ui& ui) {
      Sheet(
          kit, ui,
          [&] {
            ui.Open(ui::Kind::Box, ui::Style{.width = 400});
            if (c.which == Combo) {
              ComboFieldProps p;
              p.Label = "tag";
              p.Value = &value;
              p.Suggestions = rows;
              p.AutoFocus = true;
              ComboFieldResult r = ComboField(kit, ui, p);
              // Stored only when a row was picked, so a later frame without a pick does not wipe
              // the result.
              if (r.Picked >= 0) picked = r.Picked;
            } else if (c.which == Search) {
              TokenSearchFieldProps p;
              p.Toolbar = p.Unified = true;
              p.Label = "search";
              p.Value = &search_text;
              p.Open = &search_open;
              p.Suggestions = rows;
              ui.Key("search");
              TokenSearchFieldResult r = TokenSearchField(kit, ui, p);
              if (r.Picked >= 0) picked = r.Picked;
            } else {
              TransferCenterProps p;
              p.Visible = true;
              p.Open = &transfers_open;
              p.Filter = &filter;
              p.TotalCount = p.ActiveCount = 1;
              TransferTaskItem send{.ID = "t1", .Direction = 0, .Title = "report.pdf", .StatusText = "40%"};
              send.CanCancel = true;
              p.Tasks = {send};
              // This popover reports through a callback, so the task's id is recorded here in
              // place of a picked index.
              p.OnCancelTask = [&](const std::string& id) { cancelled.push_back(id); };
              TransferCenter(kit, ui, p);
            }
            ui.Close();
          },
          {.Open = &open, .Title = "Sheet"});
    };
    h.Frame(view);
    Settle(h, view);
    if (c.which == Search) {
      const ui::Element& input = h.At({"search", "input"});
      // Gives the field the focus first; the suggestions would close again without it.
      h.win().Click(input.rect.x + input.rect.w / 2, input.rect.y + input.rect.h / 2);
      h.Frame(view);
      // The screens open the suggestions once the focused field's text
      // changes; a field without focus closes them.
      search_open = true;
      Settle(h, view);
    }
    const ui::Element* pop = nullptr;
    // The popover's key goes on after this prefix, so it is matched by its beginning, and it is
    // searched for among all elements instead of under the sheet.
    for (const ui::Element& e : h.ui().elements()) {
      if (e.key.starts_with("ui.popover:")) pop = &e;
    }
    ASSERT_NE(pop, nullptr) << "no popover";
    ASSERT_GT(pop->rect.w, 0);
    // A point of the popover's own padding, clear of its rows and corners,
    // that lies beyond the sheet's panel, over its dimmed backdrop: near
    // the popover's top when it rises above the panel, else near its foot.
    const ui::Rect panel = h.Get("sheet-panel").rect;
    const float px = pop->rect.x + pop->rect.w / 2;
    // For example, a popover whose top is above the panel's is probed 4 below its own top edge;
    // any other one is probed 2 above its bottom edge.
    const float py = pop->rect.y < panel.y ? pop->rect.y + 4 : pop->rect.bottom() - 2;
    // Guards the probe: over the panel, the comparison would no longer be with the dimmed
    // backdrop.
    ASSERT_FALSE(panel.Contains(px, py));
    EXPECT_EQ(h.win().Pixel(px, py).Hex(), pop->style.background.Hex()) << "the sheet is drawn over the popover";
    // Looked up under the popover's own key, since a short key such as "0" or "cancel" may occur
    // elsewhere in the window.
    const ui::Element& row = h.At({pop->key, c.row});
    h.win().Move(row.rect.x + row.rect.w / 2, row.rect.y + row.rect.h / 2);
    // Lets the popover see the pointer over its row before the click arrives.
    h.Frame(view);
    h.win().Click(row.rect.x + row.rect.w / 2, row.rect.y + row.rect.h / 2);
    h.Frame(view);
    if (c.which == Transfer) {
      EXPECT_EQ(cancelled, std::vector<std::string>{"t1"}) << "the click went to the sheet";
    } else {
      // Turns the digit into its index: for row "1", '1' - '0' = 1, the second suggestion.
      EXPECT_EQ(picked, c.row[0] - '0') << "the click went to the sheet";
    }
    // Had the click gone through to the backdrop, the sheet would have cleared its flag in the
    // same frame.
    EXPECT_TRUE(open) << "the click reached the sheet's backdrop";
  }
}

}  // namespace
}  // namespace kivo::desktopkit

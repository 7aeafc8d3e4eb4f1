/*
 * Checks the dock's pure helpers (filtering, size estimates, name shortening) directly, then
 * drives the whole dock frame by frame through a test window. DockFixture holds what outlives a
 * frame: the props, the picker flag the dock writes through a pointer, the latest result and the
 * sends so far. A test queues clicks, keys or text on the window, and the next Frame() takes them
 * up and fills `last`. Element lookups read the frame drawn last, so a test draws at least one
 * frame before it looks anything up, and often a second so that a change made during the first
 * shows.
 */
#include "app/desktop/internal/desktopkit/actionbar.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

// Ids count from d1, and the first `offline_from` devices are online: Devices(3, 2) gives d1 and
// d2 online and d3 offline. The default of 100 leaves each shorter list wholly online.
std::vector<ActionDockTarget> Devices(int n, int offline_from = 100) {
  std::vector<ActionDockTarget> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(
        {.ID = fmt::format("d{}", i + 1), .Name = fmt::format("Device {}", i + 1), .Online = i < offline_from});
  }
  return out;
}

std::vector<std::string> Ids(const std::vector<ActionDockTarget>& v) {
  std::vector<std::string> out;
  for (const auto& t : v) out.push_back(t.ID);
  return out;
}

// The wanted order is online devices first, then offline ones, each group in its input order. A
// preferred device moves to the front only among the matches: "t" finds Laptop and Tablet, and
// preferring e turns c, e into e, c.
TEST(FilterDockTargets, QueryOrderAndPreferredDevice) {
  std::vector<ActionDockTarget> t = {
      {.ID = "a", .Name = "Office Mac", .Online = false}, {.ID = "b", .Name = "phone", .Online = true},
      {.ID = "c", .Name = "Laptop", .Online = true},      {.ID = "d", .Name = "ÄRGER box", .Online = false},
      {.ID = "e", .Name = "Tablet", .Online = true, .LinkTag = "office"},
  };
  struct Case {
    const char* preferred;
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"b", "c", "e", "a", "d"}},
      {"c", "", {"c", "b", "e", "a", "d"}},   // online preferred goes first
      {"a", "", {"b", "c", "e", "a", "d"}},   // offline preferred keeps its place
      {"", "  OFFICE ", {"a"}},                // trimmed, lower-cased; the link tag is not searched
      {"", "ärg", {"d"}},                      // not only ASCII
      {"", "zz", {}},
      {"e", "t", {"e", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.preferred << "/" << c.query);
    EXPECT_EQ(Ids(filterDockTargets(t, c.preferred, c.query)), c.want);
  }
  EXPECT_EQ(t[0].ID, "a") << "the input is left alone";
}

// The sheet's height is 34 for each row, 22 for each group title that shows and 12 of padding,
// capped at 220, plus 86 for the header, the foot and the two separators (40 + 44 + 2).
TEST(EstimateDockBox, SheetAndRowSizes) {
  ActionDockProps p;
  p.Targets = Devices(5);
  std::vector<ActionDockTarget> three = Devices(3, 2);  // 2 online, 1 offline
  MorphBox b = estimateDockBox("pick", true, three, p, 300, 0);
  // Three rows under two titles: 3 x 34 + 2 x 22 + 12 = 158, and 158 + 86 = 244.
  EXPECT_EQ(b, (MorphBox{300, 244, 18}));
  std::vector<ActionDockTarget> seven = Devices(7, 4);
  // Seven rows would need 7 x 34 + 44 + 12 = 294, so the cap of 220 applies and the sheet is 220 +
  // 86 = 306 high.
  EXPECT_EQ(estimateDockBox("pick", true, seven, p, 368, 0), (MorphBox{368, 306, 18}));
  // With no match the list holds its 52 high line inside the same 12 of padding, hence 64.
  EXPECT_EQ(estimateDockBox("pick", true, {}, p, 368, 0).Height, 64 + 86);
  // Rows: the measured width from 160 on, else the phase's estimate.
  EXPECT_EQ(estimateDockBox("idle", false, {}, p, 368, 240), (MorphBox{240, 44, 22}));
  EXPECT_EQ(estimateDockBox("idle", false, {}, p, 368, 100).Width, 320);
  EXPECT_EQ(estimateDockBox("sending", false, {}, p, 368, 0).Width, 300);
  // The visible list is empty here, so the five counted are those of p.Targets: 84 x 5 + 130 =
  // 550.
  EXPECT_EQ(estimateDockBox("pick", false, {}, p, 368, 0).Width, 84 * 5 + 130);

  // The sheet takes the width less 24, held between 260 and 368: 250 would leave 226 and gets 260,
  // 300 leaves 276, 500 would leave 476 and gets 368. A width of 0 gets the full 368 instead of
  // the lower bound.
  EXPECT_EQ(dockSheetWidth(250), 260);
  EXPECT_EQ(dockSheetWidth(300), 276);
  EXPECT_EQ(dockSheetWidth(500), 368);
  EXPECT_EQ(dockSheetWidth(0), 368);

  // Ten characters stay whole; a longer name keeps nine and an ellipsis, so the result is ten long
  // again. The Chinese name shows that characters are counted, not bytes: its nine kept characters
  // take 27 bytes in UTF-8.
  EXPECT_EQ(truncateDockName("0123456789"), "0123456789");
  EXPECT_EQ(truncateDockName("0123456789A"), "012345678…");
  EXPECT_EQ(truncateDockName("我的工作电脑和平板电脑们"), "我的工作电脑和平板…");
}

// A window with the dock floating in a 600 x 360 box, and another text
// field above it.
struct DockFixture {
  Harness h;
  ActionDockProps props;
  // The caller's side of the picker flag: tests set it to open the picker, and the dock clears it
  // through props.PickerOpen.
  bool picker = false;
  std::string other;
  // The latest frame's result only; the next Frame() overwrites it, so a test reads it before
  // drawing again.
  ActionDockResult last;
  // Each non-empty SendTo in frame order, which shows a send that is repeated in a later frame.
  std::vector<std::string> sent;

  explicit DockFixture(int devices, bool dark = false) : h(dark, 700, 480) {
    props.Floating = true;
    props.Targets = Devices(devices);
    // Points into this very fixture, so a copied or moved fixture would still drive the flag of
    // the one it came from.
    props.PickerOpen = &picker;
    props.ShowPin = true;
    props.MoreEntries = {{.ID = "tags", .Label = "Manage tags", .Icon = "tag"}};
  }
  // Draws one frame with the same keys in the same places each time. The "other" field comes
  // before the dock and lies outside it, so a test can put the focus on a text input that is not
  // the dock's.
  void Frame() {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui::Style f;
      f.width = 300;
      f.height = 28;
      ui.Key("other");
      ui::TextInputBase(ui, &other, f, false, false, 0);
      ui.Close();
      ui::Style box;
      box.width = 600;
      box.height = 360;
      ui.Key("area");
      ui.Open(ui::Kind::Box, box);
      last = ActionDock(kit, ui, props);
      ui.Close();
    });
    if (!last.SendTo.empty()) sent.push_back(last.SendTo);
  }
  // Clicks the middle of the element as the last frame placed it. The click takes effect in the
  // next Frame(), and while a morph still runs the place may be out of date by then.
  void ClickAt(const char* key) {
    const ui::Element& e = h.Get(key);
    h.win().Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
  }
  // The result is an index into the frame's element list, not a row number; -1 when no option is
  // selected.
  int Active() {
    const auto& els = h.ui().elements();
    for (size_t i = 0; i < els.size(); ++i) {
      if (els[i].role == "option" && els[i].selected) return static_cast<int>(i);
    }
    return -1;
  }
  std::string ActiveKey() {
    int i = Active();
    return i < 0 ? "" : h.ui().elements()[static_cast<size_t>(i)].key;
  }
  // Advances the clock by 16 ms a frame for as long as the window asks for another. The limit of
  // 400 rounds (6.4 s) ends the loop for an animation that never rests, so a test that cares
  // checks NextFrameAt() afterwards.
  void Settle() {
    for (int i = 0; i < 400 && h.ui().NextFrameAt(); ++i) {
      h.Step(16);
      Frame();
    }
  }
};

// Three devices are the most the inline row takes; a fourth brings the sheet. Both forms go
// through the same closing steps, so each is run with its own fixture.
TEST(ActionDock, InlineForThreeSheetForFourEscapeAndSendClose) {
  for (int n : {3, 4}) {
    SCOPED_TRACE(n);
    DockFixture f(n);
    f.Frame();
    EXPECT_NE(f.h.ui().Find("idle-row"), nullptr);
    f.ClickAt("send-picker");
    // This frame handles the click and sets the flag; the picker's own elements are looked for
    // only after one more.
    f.Frame();
    EXPECT_TRUE(f.picker);
    f.Frame();
    EXPECT_EQ(f.h.ui().Find("pick-row") != nullptr, n == 3);
    EXPECT_EQ(f.h.ui().Find("pick-sheet") != nullptr, n == 4);
    if (n == 4) {
      EXPECT_NE(f.h.ui().Find("layer-pick-sheet"), nullptr);
    }
    // Escape: the same frame draws the idle row.
    f.h.win().Key("Escape");
    f.Frame();
    EXPECT_FALSE(f.picker);
    EXPECT_NE(f.h.ui().Find("layer-idle-row"), nullptr);
    // A send starting while the picker is open closes it.
    f.picker = true;
    f.Frame();
    // The flag is still true when the send starts, so it is the dock that has to clear it, and the
    // sending row must show in that same frame.
    f.props.Transfer.Sending = true;
    f.Frame();
    EXPECT_FALSE(f.picker);
    EXPECT_NE(f.h.ui().Find("sending-row"), nullptr);
  }
}

TEST(ActionDock, ChipClickSendsAndCloses) {
  DockFixture f(3);
  f.picker = true;
  f.Frame();
  f.Frame();
  f.ClickAt("dev-d2");
  f.Frame();
  EXPECT_EQ(f.last.SendTo, "d2");
  EXPECT_FALSE(f.picker);
  f.picker = true;
  f.Frame();
  // The all-devices chip reports the fixed id "all" rather than the id of a device.
  f.ClickAt("dev-all");
  f.Frame();
  EXPECT_EQ(f.last.SendTo, "all");
}

// Digits pick by key press while the focus is in the dock or on no text
// input; another field's digits stay that field's.
TEST(ActionDock, DigitsFollowTheFocus) {
  // One keystroke and where the focus is when it arrives. `search` is typed first and matters only
  // with the focus in the sheet's search; `disabled2` disables d2.
  struct Case {
    int devices;
    const char* focus;  // "", "other", "search"
    const char* search;
    const char* key;
    bool disabled2;
    const char* want;  // "" : nothing sent
    int via = 0;       // 0: a key press and its text, 1: the text alone (an input method), 2: the key alone
  } cases[] = {
      {5, "", "", "3", false, "d3", 1},
      {5, "", "", "3", false, "d3", 2},
      {5, "other", "", "3", false, "", 1},
      {5, "search", "", "3", false, "d3", 1},
      {3, "", "", "2", false, "d2"},
      {5, "", "", "5", false, "d5"},
      {5, "", "", "7", false, ""},        // never a shortcut
      {3, "", "", "4", false, ""},        // no fourth device
      {5, "", "", "2", true, ""},         // a disabled device is skipped, not replaced
      {5, "other", "", "1", false, ""},   // typed into another field
      {3, "other", "", "1", false, ""},
      {5, "search", "", "3", false, "d3"},  // the sheet's own empty search still picks
      {5, "search", "dev", "1", false, ""},  // a search with text takes the digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.devices << " focus '" << c.focus << "' key " << c.key);
    DockFixture f(c.devices);
    // Index 1 is d2, the device the digit 2 stands for. Nothing may be sent then: the digit must
    // not slide on to d3.
    if (c.disabled2) f.props.Targets[1].Disabled = true;
    f.picker = true;
    f.Frame();
    f.Frame();
    if (std::string(c.focus) == "other") {
      f.ClickAt("other");
      f.Frame();
    } else if (std::string(c.focus) == "search") {
      f.ClickAt("search");
      f.Frame();
      if (*c.search) {
        f.h.win().Type(c.search);
        f.Frame();
      }
    }
    // Both forms are queued before a single frame, so with `via` 0 the dock sees the press and its
    // text together and has to treat them as one pick.
    if (c.via != 1) f.h.win().Key(c.key);
    if (c.via != 2) f.h.win().Type(c.key);
    f.Frame();
    EXPECT_EQ(f.last.SendTo, c.want);
    // The picker closes exactly when something was sent; a digit that picks nothing leaves it
    // open.
    EXPECT_EQ(f.picker, std::string(c.want).empty());
    // With `via` 2 no text was queued, so there is nothing for the other field to have received.
    if (std::string(c.focus) == "other" && c.via != 2) {
      EXPECT_EQ(f.other, c.key);
    }
    f.Frame();
    // The extra frame has no new input, so a pick that was handled twice, by key and by text or in
    // both frames, would make the count 2.
    EXPECT_EQ(f.sent.size(), std::string(c.want).empty() ? 0u : 1u) << "a key acts once";
    if (std::string(c.focus) == "search" && !*c.search) {
      // The picker is gone; opening it again starts with an empty search.
      f.picker = true;
      f.Frame();
      f.Frame();
      EXPECT_EQ(f.h.Get("search").value, "");
    }
  }
}

TEST(ActionDock, ArrowsMoveOnePressAtATimeAndWrap) {
  DockFixture f(5);
  f.picker = true;
  f.Frame();
  f.Frame();
  // Opening the picker makes the first row active without any key.
  EXPECT_EQ(f.ActiveKey(), "row-d1");
  // Held down over many frames: one move for the press.
  f.h.win().KeyDown("ArrowDown");
  // No further key event arrives in these frames, so a dock that moved on the held state instead
  // of on the press would run past d2.
  for (int i = 0; i < 5; ++i) f.Frame();
  EXPECT_EQ(f.ActiveKey(), "row-d2");
  f.h.win().KeyUp("ArrowDown");
  f.Frame();
  // Three repeats arriving within one frame move three rows.
  for (int i = 0; i < 3; ++i) f.h.win().KeyDown("ArrowDown");
  // Counted as presses, not as one held key: from index 1 the three move to index 4, which is d5.
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.ActiveKey(), "row-d5");
  f.h.win().Key("ArrowDown");
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.ActiveKey(), "row-d1") << "Down on the last row wraps";
  f.h.win().Key("ArrowUp");
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.ActiveKey(), "row-d5") << "Up on the first row wraps";
  // Enter in the search sends to the active row.
  f.ClickAt("search");
  f.Frame();
  f.h.win().Key("Enter");
  f.Frame();
  // Enter goes through the search field's submit, which sends to the active row, not to the first
  // one.
  EXPECT_EQ(f.last.SendTo, "d5");
  f.Frame();

  // Arrows typed into another field, or while a send is busy, move nothing.
  f.picker = true;
  f.Frame();
  f.Frame();
  // The click moves the focus out of the dock, so the arrow that follows belongs to the other
  // field.
  f.ClickAt("other");
  f.Frame();
  f.h.win().Key("ArrowDown");
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.ActiveKey(), "row-d1");
}

// The active index counts shown rows, so a search that shortens the list can leave it past the
// end, where Enter would have no row to send to.
TEST(ActionDock, ActiveRowClampsWhenTheListShrinks) {
  DockFixture f(6);
  f.props.Targets[0].Name = "alpha";
  f.props.Targets[1].Name = "alpine";
  f.props.Targets[2].Name = "alps";
  f.picker = true;
  f.Frame();
  f.Frame();
  // Five presses from index 0 reach index 5, the last of six rows.
  for (int i = 0; i < 5; ++i) f.h.win().KeyDown("ArrowDown");
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.ActiveKey(), "row-d6");
  f.ClickAt("search");
  f.Frame();
  // "al" matches alpha, alpine and alps, which are d1 to d3; the other three names start with
  // "Device" and drop out.
  f.h.win().Type("al");
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.ActiveKey(), "row-d3") << "index 5 clamps to 2 with three left";
  // The search is now "alz", which matches none, and the list shows its single line instead of
  // rows.
  f.h.win().Type("z");
  f.Frame();
  f.Frame();
  EXPECT_NE(f.h.ui().Find("empty"), nullptr);
  // The button is disabled by a busy send or an empty p.Targets, and neither holds; the empty
  // search result does not count.
  EXPECT_FALSE(f.h.Get("all").disabled) << "all devices looks at every target";
}

// The sheet's search selects like any field: Ctrl+A then typing replaces
// the search, and the selection is drawn behind its text.
TEST(ActionDock, TheSheetsSearchSelectsAndTypesOver) {
  DockFixture f(6);
  f.props.Targets[0].Name = "alpha";
  f.picker = true;
  f.Frame();
  f.Frame();
  f.ClickAt("search");
  f.Frame();
  f.h.win().Type("alpine");
  f.Frame();
  // The pixel rows compared below must come from the same place, so the morph has to end before
  // the first is taken.
  f.Settle();  // the sheet has grown to its place
  // Takes twenty samples along the text, one pixel below the top of its line. The selection's fill
  // covers the line's full height, so it changes them.
  auto row = [&] {
    const ui::Rect line = f.h.Get("txt").rect;
    std::vector<ui::Color> px;
    const float y = line.y + 1;
    for (float x = line.x + 0.5f; x < line.x + 20; x += 1) px.push_back(f.h.win().Pixel(x, y));
    return px;
  };
  const std::vector<ui::Color> plain = row();
  f.h.win().Key("a", ui::kCtrl);
  f.Frame();
  EXPECT_NE(row(), plain);
  // End drops the selection and leaves the caret behind the last letter, where typing had put it,
  // so the samples must match the first row again.
  f.h.win().Key("End");
  f.Frame();
  EXPECT_EQ(row(), plain) << "the selection dropped";
  // Selecting and typing are queued for one frame and have to apply in that order; appending would
  // give "alpinealp".
  f.h.win().Key("a", ui::kCtrl);
  f.h.win().Type("alp");
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.h.Get("search").value, "alp");
}

// Without reduced motion the first frame still shows the old box and the sheet fades in; with it
// the first frame is already the final one.
TEST(ActionDock, MorphRunsAndRestsAndReducedMotionSkipsIt) {
  for (bool reduce : {false, true}) {
    SCOPED_TRACE(reduce);
    DockFixture f(5);
    f.h.win().SetReducedMotion(reduce);
    f.Frame();
    f.Frame();
    f.Settle();
    EXPECT_FALSE(f.h.ui().NextFrameAt()) << "an idle dock asks for no frames";
    float idle_w = f.h.Get("glass-bg").rect.w;
    f.picker = true;
    f.Frame();
    // Both references are read before Settle() draws further frames; after it the elements are
    // looked up again.
    const ui::Element& glass = f.h.Get("glass-bg");
    const ui::Element& host = f.h.Get("dock-host");
    if (reduce) {
      EXPECT_EQ(glass.rect.w, host.rect.w) << "the glass fills the host";
      EXPECT_EQ(glass.rect.h, host.rect.h);
      EXPECT_EQ(f.h.Get("layer-pick-sheet").style.opacity, 1);
      EXPECT_FALSE(f.h.ui().NextFrameAt());
    } else {
      // Starts from the idle row's box and springs towards the sheet's.
      EXPECT_NEAR(glass.rect.w, idle_w, 1);
      EXPECT_LT(f.h.Get("layer-pick-sheet").style.opacity, 0.01);
      EXPECT_TRUE(f.h.ui().NextFrameAt());
      f.Settle();
      EXPECT_FALSE(f.h.ui().NextFrameAt()) << "the morph comes to rest";
      EXPECT_NEAR(f.h.Get("glass-bg").rect.w, 368, 0.5);
      // Five online devices under one title: 170 + 22 + 12 = 204, below the list's cap of 220,
      // plus the fixed 86 makes 290.
      EXPECT_NEAR(f.h.Get("glass-bg").rect.h, 34 * 5 + 22 + 12 + 86, 0.5);
      EXPECT_EQ(f.h.Get("layer-pick-sheet").style.opacity, 1);
    }
  }
}

TEST(ActionDock, IdleRowQuickSendAndSendingRow) {
  DockFixture f(3);
  // With d1 offline, d2 becomes the quick-send target. Its eleven-character name is shortened in
  // the text, while the label keeps it whole.
  f.props.Targets[0].Online = false;
  f.props.Targets[1].Name = "0123456789A";
  f.props.SendToPrefix = "To ";
  f.Frame();
  // The first online device is preferred; its name shortened.
  EXPECT_EQ(f.h.Get("quick-send").label, "To 0123456789A");
  EXPECT_EQ(f.h.At({"quick-send", "txt"}).text, "To 012345678…");
  EXPECT_EQ(f.h.Child(f.h.Get("send-picker"), "cnt"), nullptr);
  f.ClickAt("quick-send");
  f.Frame();
  EXPECT_EQ(f.last.SendTo, "d2");

  // Progress is held to 0..100 on a bar 84 wide: 150 fills it and -5 leaves it empty. At 42.5 the
  // text says 42% but the fill keeps the half, 35.7. Without a progress value there is no
  // percentage and the fill is 35% of the bar, 29.4.
  struct Case {
    std::optional<double> progress;
    const char* pct;
    float fill;
  } cases[] = {{150.0, "100%", 84}, {-5.0, "0%", 0}, {42.5, "42%", 0.425f * 84}, {std::nullopt, nullptr, 0.35f * 84}};
  // All cases share one fixture, so each has to replace the look of the one before, including
  // taking away the percentage.
  for (const Case& c : cases) {
    f.props.Transfer = {.Sending = true, .Progress = c.progress, .CanCancel = true};
    f.Frame();
    f.Frame();
    EXPECT_NEAR(f.h.Get("fill").rect.w, c.fill, 0.01);
    const ui::Element* pct = f.h.Child(f.h.Get("sending-row"), "pct");
    if (c.pct) {
      ASSERT_NE(pct, nullptr);
      EXPECT_EQ(pct->text, c.pct);
    } else {
      EXPECT_EQ(pct, nullptr);
    }
  }
  // The last case's transfer is still set, with CanCancel true, so its cancel button is the one
  // clicked.
  f.ClickAt("cancel");
  f.Frame();
  EXPECT_TRUE(f.last.CancelSend);
}

TEST(ActionDock, GlassAndCopiedLookInBothSchemes) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    DockFixture f(2, dark);
    f.props.Copied = true;
    f.props.CopyHint = "↩";
    f.Frame();
    const Kit& k = f.h.kit();
    const ui::Element& glass = f.h.Get("glass-bg");
    EXPECT_EQ(glass.style.background, k.Color("dock-background"));
    EXPECT_EQ(glass.style.border_color, k.Color("dock-border"));
    EXPECT_EQ(glass.style.radius.tl, 22);
    EXPECT_EQ(f.h.Get("copy").style.background, k.Color("notification-success-foreground"));
    EXPECT_EQ(f.h.At({"copy", "lbl"}).text, "已复制");
    EXPECT_EQ(f.h.At({"copy", "lbl"}).text_style.color, k.Color(dark ? "background-full" : "text-on-accent"));
    EXPECT_EQ(f.h.Child(f.h.Get("copy"), "kbd"), nullptr) << "no key cap on the confirmed look";
    // The painted pixel inside the glass, beside the row's buttons, is the
    // glass over the window.
    ui::Color px = f.h.win().Pixel(glass.rect.x + 3, glass.rect.y + glass.rect.h / 2);
    // Taken 20 to the left of the glass at the same height, as a sample of the window without the
    // glass.
    ui::Color under = f.h.win().Pixel(glass.rect.x - 20, glass.rect.y + glass.rect.h / 2);
    ui::Color g = k.Color("dock-background");
    // The usual blend of a translucent colour over an opaque one: at alpha 0.5, 200 over 100 gives
    // 150. The tolerance of 2 leaves room for rounding.
    double a = g.a / 255.0;
    EXPECT_NEAR(px.r, g.r * a + under.r * (1 - a), 2) << px.Hex() << " over " << under.Hex();
    EXPECT_NEAR(px.g, g.g * a + under.g * (1 - a), 2);
    EXPECT_NEAR(px.b, g.b * a + under.b * (1 - a), 2);
  }
}

TEST(ActionDock, StatusDotColours) {
  Harness h;
  h.Frame([&](const Kit& kit, ui::Ui& ui) {
    ui.Key("on");
    statusDot(kit, ui, true);
    ui.Key("off");
    statusDot(kit, ui, false);
  });
  ui::Color tert = h.kit().Color("text-tertiary");
  EXPECT_EQ(h.Get("on").style.background, h.kit().Color("notification-success-foreground"));
  // The offline dot is the tertiary text colour at factor 0.55, truncated after adding a half: an
  // alpha of 255 would give 140.75 and so 140.
  EXPECT_EQ(h.Get("off").style.background.a, static_cast<uint8_t>(255 * (tert.a / 255.0 * 0.55) + 0.5));
}

}  // namespace
}  // namespace kivo::desktopkit

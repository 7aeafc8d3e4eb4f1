/*
 * Drives both menus through a test window: build a frame, click or hover at the rectangle an
 * element got, build again, then inspect the elements and the result. Positions come from the last
 * frame built, so every action needs a frame before it, and its effect shows only in a frame after
 * it. The tests cover row roles and layout, which rows can pick, picks from nested submenus, and
 * who keeps the open flag.
 */
#include "app/desktop/internal/desktopkit/menus.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

// Holds one menu whose props a test may change between frames. The result is replaced on every
// frame, so non-empty picks are also collected in a list, which lets a test check over many frames
// that nothing was picked.
struct MenuHarness {
  Harness h{false, 800, 600};
  MenuProps p;
  MenuResult r;
  std::vector<std::string> picks;
  MenuHarness() { p.Label = "排序"; }
  void Frame() {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui.Key("menu");
      r = Menu(kit, ui, p);
      if (!r.Picked.empty()) picks.push_back(r.Picked);
    });
  }
  // Searches the latest elements by the ID in the last result, so call it again after a frame
  // instead of keeping the pointer. Null when no element has that ID.
  const ui::Element* Trigger() {
    for (const auto& e : h.ui().elements()) {
      if (e.id == r.Trigger.id) return &e;
    }
    return nullptr;
  }
  // The first frame is needed to give the trigger a rectangle to click. A failed assertion here
  // leaves only this helper; the calling test runs on.
  void Open() {
    Frame();
    const ui::Element* t = Trigger();
    ASSERT_NE(t, nullptr);
    h.win().Click(t->rect.x + 5, t->rect.y + 5);
    Frame();
    Frame();  // the popup's first frame measures it unseen
  }
  const ui::Element& Row(const char* id) { return h.Get(id); }
  // Builds a single frame after the click, so the result still holds that pick when this returns.
  void ClickRow(const char* id) {
    const ui::Element& e = Row(id);
    h.win().Click(e.rect.x + 20, e.rect.y + e.rect.h / 2);
    Frame();
  }
  // Two frames, so that a submenu opened by the hover has been measured and its rows can be aimed
  // at next.
  void HoverRow(const char* id) {
    const ui::Element& e = Row(id);
    h.win().Move(e.rect.x + 20, e.rect.y + e.rect.h / 2);
    Frame();
    Frame();
  }
};

TEST(Menu, OneCheckedEntryMakesRadioRowsWithALeadingSlot) {
  MenuHarness m;
  m.p.Entries = {{.ID = "name", .Label = "名称", .Checked = true},
                 {.ID = "date", .Label = "日期"},
                 {.Separator = true},
                 {.ID = "size", .Label = "大小"}};
  m.Open();
  // Only "name" is checked, yet all three rows must have the radio role and the slot.
  for (const char* id : {"name", "date", "size"}) {
    EXPECT_EQ(m.Row(id).role, "menuitemradio") << id;
    const ui::Element* lead = m.h.Child(m.Row(id), "lead");
    ASSERT_NE(lead, nullptr) << id;
    EXPECT_EQ(lead->rect.w, 16);
    EXPECT_EQ(lead->rect.h, 16);
  }
  EXPECT_TRUE(m.Row("name").checked);
  EXPECT_NE(m.h.Child(m.Row("name"), "check"), nullptr);
  EXPECT_EQ(m.h.Child(m.Row("date"), "check"), nullptr);
  EXPECT_EQ(m.Row("name").rect.h, 32);
  // The separator: a 1 px line in separator-border.
  const ui::Element* sep = m.h.ui().Find("sep-3");
  ASSERT_NE(sep, nullptr);
  EXPECT_EQ(sep->rect.h, 1);
  EXPECT_EQ(sep->style.background, m.h.kit().Color("separator-border"));
}

TEST(Menu, PlainRowsHaveNoSlotAndCountComesBeforeShortcut) {
  MenuHarness m;
  // The shortcut is given before the count here, but the order on screen is fixed by the row
  // layout, not by the initialiser.
  m.p.Entries = {{.ID = "copy", .Label = "复制", .Shortcut = "Ctrl+C", .Count = "3"},
                 {.ID = "two", .Label = "固定", .Subtitle = "保留在顶部"}};
  m.Open();
  EXPECT_EQ(m.Row("copy").role, "menuitem");
  EXPECT_EQ(m.h.Child(m.Row("copy"), "lead"), nullptr);
  const ui::Element* count = m.h.Child(m.Row("copy"), "count");
  const ui::Element* shortcut = m.h.Child(m.Row("copy"), "shortcut");
  ASSERT_TRUE(count && shortcut);
  EXPECT_LT(count->rect.x, shortcut->rect.x);
  EXPECT_FLOAT_EQ(count->style.opacity, 0.6f);
  EXPECT_GE(m.Row("two").rect.h, 42);
  EXPECT_EQ(m.h.Child(m.Row("two"), "subtitle")->text_style.size, 11);
}

// The colour checks read the label's own text style. Both clicks are judged together by the
// collected list, since the second frame's result would hide a pick made in the first.
TEST(Menu, DisabledAndSubmenuRowsNeverPickAndDisabledWinsOverDestructive) {
  MenuHarness m;
  m.p.Entries = {{.ID = "gone", .Label = "删除", .Destructive = true, .Disabled = true},
                 {.ID = "del", .Label = "删除全部", .Destructive = true},
                 {.ID = "more", .Label = "更多", .Children = {{.ID = "x", .Label = "导出"}}}};
  m.Open();
  EXPECT_EQ(m.h.Child(m.Row("gone"), "label")->text_style.color, m.h.kit().Color("text-tertiary"));
  EXPECT_EQ(m.h.Child(m.Row("del"), "label")->text_style.color, m.h.kit().Color("text-error-primary"));
  EXPECT_NE(m.h.Child(m.Row("more"), "chevron"), nullptr);
  m.ClickRow("gone");
  m.ClickRow("more");
  EXPECT_TRUE(m.picks.empty());
}

TEST(Menu, APickTwoLevelsDeepReachesTheCallerInTheSameFrame) {
  MenuHarness m;
  m.p.Entries = {{.ID = "share",
                  .Label = "发送到",
                  .Children = {{.ID = "devices",
                                .Label = "设备",
                                .Children = {{.ID = "phone", .Label = "手机"}, {.ID = "tablet", .Label = "平板"}}}}}};
  // Each hover opens the next level, so the order matters: "devices" has no row until "share" is
  // open, nor "tablet" until "devices" is.
  m.Open();
  m.HoverRow("share");
  m.HoverRow("devices");
  const ui::Element& tablet = m.Row("tablet");
  m.h.win().Click(tablet.rect.x + 20, tablet.rect.y + 10);
  m.Frame();
  ASSERT_EQ(m.picks.size(), 1u);
  EXPECT_EQ(m.picks[0], "tablet");
  EXPECT_EQ(m.r.Picked, "tablet");  // in the frame of the click
  // A frame without a click starts from a fresh result, so the pick is reported once.
  m.Frame();
  EXPECT_TRUE(m.r.Picked.empty());
}

// The props leave Open null, so the flag has to survive in the menu's own row from frame to frame.
TEST(Menu, KeepsItsOwnOpenFlagAndReturnsTheTriggerWithItsBadge) {
  MenuHarness m;
  m.p.Entries = {{.ID = "a", .Label = "甲"}};
  m.p.Badge = 12;
  m.Open();
  EXPECT_NE(m.h.ui().Find("a"), nullptr);  // still open across frames
  const ui::Element* t = m.Trigger();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->role, "button");
  EXPECT_EQ(t->description, "12");
  EXPECT_EQ(t->label, "排序");
  // With a badge of zero the trigger gets no description at all, rather than "0".
  m.p.Badge = 0;
  m.Frame();
  EXPECT_TRUE(m.Trigger()->description.empty());
  // The row can be clicked only because the menu also stayed open through the badge change.
  m.ClickRow("a");
  EXPECT_EQ(m.picks, std::vector<std::string>{"a"});
}

TEST(ToolbarIconMenu, EntriesFuncOnlyWhileOpenAndDisabledCloses) {
  Harness h(false, 600, 400);
  int calls = 0;
  bool disabled = false;
  MenuResult r;
  // Captures the disabled flag by reference, so changing the variable alters the next frame built.
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    ui.Key("tm");
    r = ToolbarIconMenu(kit, ui,
                        {.EntriesFunc =
                             [&] {
                               ++calls;
                               return std::vector<MenuEntry>{{.ID = "csv", .Label = "CSV", .Icon = "file"}};
                             },
                         .Icon = "more",
                         .Label = "更多",
                         .Disabled = disabled});
  };
  h.Frame(view);
  h.Frame(view);
  // Two frames with the menu closed must not ask for entries.
  EXPECT_EQ(calls, 0);
  const ui::Element* trig = nullptr;
  for (const auto& e : h.ui().elements()) {
    if (e.id == r.Trigger.id) trig = &e;
  }
  ASSERT_NE(trig, nullptr);
  EXPECT_EQ(trig->rect.w, 28);
  // No tooltip was given, so the label stands in for it.
  EXPECT_EQ(trig->tooltip, "更多");
  h.win().Click(trig->rect.x + 5, trig->rect.y + 5);
  h.Frame(view);
  h.Frame(view);
  // Not an exact count: the supplier runs again in each frame that fills the popup.
  EXPECT_GT(calls, 0);
  ASSERT_NE(h.ui().Find("csv"), nullptr);
  // The menu is open at this point, so this checks that disabling closes it, not merely that it
  // blocks opening.
  disabled = true;
  h.Frame(view);
  h.Frame(view);
  EXPECT_EQ(h.ui().Find("csv"), nullptr);
}

}  // namespace
}  // namespace kivo::desktopkit

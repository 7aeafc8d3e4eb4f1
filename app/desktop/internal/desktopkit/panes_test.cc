/*
 * Checks the panes, the detail header, the fact cards and the empty state by building frames in
 * headless windows and reading the laid-out elements back by key. The pane tests put a list and a
 * detail side by side in PaneWindow, or a single full pane in a bare window; the others use the
 * shared Harness. Input and changed flags take effect in the next frame built, so a test changes
 * something, builds a frame and then looks.
 */
#include "app/desktop/internal/desktopkit/panes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"

namespace kivo::desktopkit {
namespace {

// A window of the given width showing a list and a detail pane in a row.
struct PaneWindow {
  // Declared before win because members are initialised in this order and win's constructor takes
  // the clock.
  runtime::FakeClock clock;
  ui::HeadlessWindow win;
  Kit kit = For(false);
  bool show_detail = false;
  // Points into the same object, so changing show_detail alters the next Frame(). A test sets it
  // to null to get panes without a flag.
  const bool* flag = &show_detail;
  explicit PaneWindow(int w) : win(clock, w, 400) {}
  void Frame() {
    win.Frame([&](ui::Ui& ui) {
      kit.ScaledUiRoot(
          ui,
          [&] {
            ui::Style row;
            row.axis = ui::Axis::Row;
            row.grow = 1;
            ui.Open(ui::Kind::Box, row);
            ui.Key("list");
            Pane(kit, ui, PaneList, "历史列表", flag, [&] { kit.Text(ui, "列表"); });
            ui.Key("detail");
            Pane(kit, ui, PaneDetail, "历史详情", flag, [&] { kit.Text(ui, "详情"); });
            ui.Close();
          },
          1);
    });
  }
  // The key must belong to an element of the frame last built, since the result of Find is
  // dereferenced unchecked.
  const ui::Element& Get(const char* k) { return *win.ui().Find(k); }
};

TEST(Pane, ANarrowWindowShowsOnePaneByTheFlag) {
  // 700 is under the 760 limit and the flag starts false, so the list is the pane on show.
  PaneWindow p(700);
  p.Frame();
  EXPECT_EQ(p.Get("list").rect.w, 700);  // grows to fill
  EXPECT_TRUE(p.Get("detail").hidden);
  EXPECT_EQ(p.Get("detail").rect.w, 0);
  EXPECT_EQ(p.Get("list").role, "region");
  EXPECT_EQ(p.Get("list").label, "历史列表");
  p.show_detail = true;
  p.Frame();
  EXPECT_TRUE(p.Get("list").hidden);
  EXPECT_EQ(p.Get("detail").rect.w, 700);
  // The detail's own top padding of 8 replaces the common 6 in a narrow window too; only the
  // widths depend on narrow.
  EXPECT_EQ(p.Get("detail").style.padding.top, 8);
}

TEST(Pane, AWideWindowOrNoFlagShowsBothWithTheirBases) {
  // 760 is the boundary itself and still counts as wide.
  for (int w : {760, 1200}) {
    PaneWindow p(w);
    p.Frame();
    SCOPED_TRACE(w);
    EXPECT_FALSE(p.Get("list").hidden);
    EXPECT_FALSE(p.Get("detail").hidden);
    EXPECT_EQ(p.Get("list").rect.w, 356);
    // The detail gets the remainder: 404 at 760 and 844 at 1200.
    EXPECT_EQ(p.Get("detail").rect.w, w - 356);
    layTokens t = p.kit.layTok();
    EXPECT_EQ(p.Get("list").style.background, t.View);
    ASSERT_EQ(p.Get("list").style.shadows.size(), 1u);
    EXPECT_TRUE(p.Get("list").style.shadows[0].inset);
    EXPECT_EQ(p.Get("list").style.shadows[0].x, -1);
    EXPECT_EQ(p.Get("list").style.shadows[0].color, t.Border);
    EXPECT_EQ(p.Get("detail").style.background, t.Detail);
  }
  // 500 would be narrow with a flag; the null pointer alone keeps both panes visible. Their
  // minimum widths add up to 600, more than the window, so no widths are compared here.
  PaneWindow none(500);
  none.flag = nullptr;
  none.Frame();
  EXPECT_FALSE(none.Get("list").hidden);
  EXPECT_FALSE(none.Get("detail").hidden);
}

TEST(Pane, AFullPaneIsNeverHidden) {
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 500, 300);
  Kit kit = For(true);
  // At 500 wide both flag values make the window narrow, so only the pane's kind keeps it visible.
  for (bool flag : {false, true}) {
    win.Frame([&](ui::Ui& ui) {
      ui.Key("full");
      Pane(kit, ui, PaneFull, "插件", &flag, {});
    });
    EXPECT_FALSE(win.ui().Find("full")->hidden);
    // A full pane sets no background, so whatever lies behind it shows through.
    EXPECT_TRUE(win.ui().Find("full")->style.background.Transparent());
  }
}

TEST(DetailHeader, ButtonsOnlyForTheirLabelsAndTheirClicks) {
  testutil::Harness h;
  DetailHeaderResult r;
  bool all = true;
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    ui.Key("hdr");
    r = DetailHeader(kit, ui, all ? "置顶" : "", all ? "固定在顶部" : "", all ? "删除" : "", [&] {
      ui.Key("lead");
      kit.Text(ui, "文本");
    });
  };
  // The first frame gives the pin button a rectangle to aim the click at.
  h.Frame(view);
  EXPECT_EQ(h.At({"hdr", "pin"}).tooltip, "固定在顶部");
  EXPECT_EQ(h.At({"hdr", "delete"}).label, "删除");
  // Shows the fallback to the label, as DetailHeader passes no tooltip for delete.
  EXPECT_EQ(h.At({"hdr", "delete"}).tooltip, "删除");
  ui::Rect pin = h.At({"hdr", "pin"}).rect;
  h.win().Click(pin.x + 5, pin.y + 5);
  h.Frame(view);
  EXPECT_TRUE(r.PinClicked);
  EXPECT_FALSE(r.DeleteClicked);
  all = false;
  h.Frame(view);
  // Only the leading text is left once both labels are empty.
  EXPECT_EQ(h.Get("hdr").children.size(), 1u);
  EXPECT_FALSE(r.PinClicked || r.DeleteClicked);
}

TEST(FactList, CardsWrapAndKeepTheirMinimumWidth) {
  testutil::Harness h(false, 400, 300);
  std::vector<Fact> facts;
  // Only f0 is monospace, so f1 serves as the contrast below. Six cards need at least 6 x 120 + 5
  // x 8 = 760, more than the 400-wide window, so they have to wrap.
  for (int i = 0; i < 6; ++i) facts.push_back({fmt::format("f{}", i), "大小", "12 KB", i == 0});
  h.FrameIn(300, [&](const Kit& kit, ui::Ui& ui) {
    ui.Key("facts");
    FactList(kit, ui, "详情", facts);
  });
  const ui::Element& list = h.Get("facts");
  EXPECT_EQ(list.role, "group");
  float first_y = h.Get("f0").rect.y;
  bool wrapped = false;
  for (int i = 0; i < 6; ++i) {
    const ui::Element& c = h.Get(fmt::format("f{}", i));
    EXPECT_GE(c.rect.w, 120);
    EXPECT_LE(c.rect.right(), list.rect.right() + 0.5f);
    // One card lower than the first is enough to prove a second line.
    wrapped = wrapped || c.rect.y > first_y;
  }
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(h.At({"f0", "v"}).text_style.family, "monospace");
  EXPECT_NE(h.At({"f1", "v"}).text_style.family, "monospace");
  EXPECT_EQ(h.At({"f1", "l"}).text_style.color, h.kit().Color("text-secondary"));
  EXPECT_EQ(h.Get("f1").style.background, h.kit().layTok().Card);
}

TEST(ContentUnavailable, OnlyWhatIsGivenAndActionsAtLeast280Wide) {
  testutil::Harness h(false, 600, 400);
  h.Frame([](const Kit& kit, ui::Ui& ui) {
    ui.Key("bare");
    ContentUnavailable(kit, ui, "", "没有设备", "", {});
    ui.Key("full");
    ContentUnavailable(kit, ui, "devices", "没有设备", "在另一台设备上登录后它会出现在这里。", [&] {
      ui.Key("act");
      kit.Text(ui, "添加");
    });
  });
  const ui::Element& bare = h.Get("bare");
  // The title alone: an empty icon, an empty description and a null callback add no boxes.
  EXPECT_EQ(bare.children.size(), 1u);
  EXPECT_EQ(bare.role, "status");
  EXPECT_EQ(bare.label, "没有设备");
  EXPECT_EQ(h.At({"full", "icon"}).style.margin.bottom, 8);
  EXPECT_EQ(h.Child(h.At({"full", "icon"}), "")->rect.w, 48);
  // The short text inside would be narrower; the box's minimum width holds it at 280.
  EXPECT_GE(h.At({"full", "actions"}).rect.w, 280);
  EXPECT_EQ(h.At({"full", "desc"}).style.max_width, 360);
  EXPECT_EQ(h.At({"full", "title"}).text_style.size, 20);
}

}  // namespace
}  // namespace kivo::desktopkit

/*
 * Builds settings pages and single rows in a headless window and checks the element tree each
 * frame leaves: rectangles, styles, roles and which optional parts exist. Page wraps a whole page
 * with one group, while the other tests build groups and rows straight through testutil::Harness.
 * Elements are looked up by the keys given while building, so a test draws a frame before it reads
 * one. A click is injected between frames and shows its effect in the next frame built.
 */
#include "app/desktop/internal/desktopkit/settings.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"

namespace kivo::desktopkit {
namespace {

// A settings page of the given width with one group of rows.
struct Page {
  // Declared before win, whose constructor takes it: members are initialised in the order they are
  // declared.
  runtime::FakeClock clock;
  ui::HeadlessWindow win;
  Kit kit = For(false);
  bool on = true;
  int clicks = 0;
  explicit Page(int w) : win(clock, w, 600) {}
  void Frame(const std::function<void(ui::Ui&)>& rows) {
    win.Frame([&](ui::Ui& ui) {
      kit.ScaledUiRoot(
          ui,
          [&] {
            ui.Key("settings");
            SettingsContent(kit, ui, "通用", [&] {
              ui.Key("group");
              SettingsGroup(kit, ui, "启动", {}, "更改后立即生效。", [&] { rows(ui); });
            });
          },
          1);
    });
  }
  // The key must have been built by the last frame, since the result of Find is dereferenced
  // directly.
  const ui::Element& Get(const char* k) { return *win.ui().Find(k); }
};

TEST(SettingsContent, AColumnAtMost740WideCentredOnAWidePage) {
  Page p(1000);
  p.Frame([](ui::Ui&) {});
  const ui::Element& col = p.Get("column");
  EXPECT_EQ(col.rect.w, 740);
  // The column runs from (1000 - 740) / 2 = 130 to 870, so its middle is at 500.
  EXPECT_NEAR(col.rect.x + col.rect.w / 2, 500, 1);
  EXPECT_EQ(p.Get("settings").role, "region");
  EXPECT_EQ(p.Get("settings").label, "通用");
  EXPECT_EQ(p.Get("settings").style.background, p.kit.layTok().Window);
}

TEST(SettingsGroup, HeadAndFooterOnlyWhenGiven) {
  testutil::Harness h(false, 600, 400);
  h.Frame([](const Kit& kit, ui::Ui& ui) {
    ui.Key("bare");
    SettingsGroup(kit, ui, "", {}, "", [] {});
    ui.Key("trail");
    SettingsGroup(
        kit, ui, "", [&] { kit.Text(ui, "开"); }, "", [] {});
    ui.Key("full");
    SettingsGroup(kit, ui, "外观", {}, "说明", [] {});
  });
  EXPECT_EQ(h.Child(h.Get("bare"), "head"), nullptr);
  EXPECT_EQ(h.Child(h.Get("bare"), "footer"), nullptr);
  // A trailing builder is enough to fill the head; the missing title then builds no element of its
  // own.
  EXPECT_NE(h.Child(h.Get("trail"), "trailing"), nullptr);
  EXPECT_EQ(h.Child(h.Get("trail"), "title"), nullptr);
  EXPECT_EQ(h.At({"full", "title"}).text_style.color, h.kit().Color("text-secondary"));
  EXPECT_EQ(h.At({"full", "title"}).text_style.weight, 500);
  EXPECT_EQ(h.At({"full", "footer", "text"}).text_style.color, h.kit().Color("text-tertiary"));
  const ui::Element& body = h.At({"full", "body"});
  EXPECT_EQ(body.style.radius.tl, 12);
  EXPECT_EQ(body.style.background, h.kit().layTok().Card);
  EXPECT_TRUE(body.style.clip);
}

TEST(SettingsRow, TheControlSitsBesideTheTextWhenItFitsAndWrapsUnderItWhenNot) {
  // Gives a row builder bound to one page, so the wide and the narrow page get the same 200 x 30
  // control and differ in width alone.
  auto rows = [](Page& p) {
    return [&p](ui::Ui& ui) {
      ui.Key("row");
      SettingsRow(p.kit, ui, "开机时启动", "登录后在后台启动 Kivo。", false, {}, [&] {
        ui::Style w;
        w.width = 200;
        w.height = 30;
        ui.Key("ctl");
        ui.Open(ui::Kind::Box, w);
        ui.Close();
      });
    };
  };
  Page wide(1000);
  wide.Frame(rows(wide));
  const ui::Element& text = wide.Get("text");
  const ui::Element& ctl = wide.Get("control");
  EXPECT_NEAR(ctl.rect.y + ctl.rect.h / 2, text.rect.y + text.rect.h / 2, 1);  // one line, centred
  EXPECT_GT(ctl.rect.x, text.rect.right());
  // The row with a description is at least 54 high; the row without text in the next test has a
  // minimum of 46.
  EXPECT_GE(wide.Get("row").rect.h, 54);
  // 740 - 2 border - 32 padding: the text grows to fill what the control
  // leaves.
  EXPECT_NEAR(text.rect.w + 16 + 200, 706, 1);
  Page narrow(440);  // 440 - 48 - 2 - 32 = 358 < 224 + 16 + 200
  narrow.Frame(rows(narrow));
  EXPECT_GT(narrow.Get("control").rect.y, narrow.Get("text").rect.bottom());
  // Once the control has wrapped, the text has the line to itself and takes the whole inner width.
  EXPECT_EQ(narrow.Get("text").rect.w, 358);
}

TEST(SettingsRow, DimmedControlOnlyRowsAndAccessories) {
  testutil::Harness h(false, 600, 400);
  int clicks = 0;
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    ui::Style w;
    // Fixes the row's width, so the inner width checked below is 500 - 32 = 468.
    w.width = 500;
    ui.Open(ui::Kind::Box, w);
    ui.Key("only");
    SettingsRow(
        kit, ui, "", "", true, [&] { kit.Text(ui, "新"); },
        [&] {
          ui.Key("btn");
          if (Button(kit, ui, "清除", {}).activated) ++clicks;
        });
    ui.Close();
  };
  h.Frame(view);
  const ui::Element& only = h.Get("only");
  EXPECT_FLOAT_EQ(only.style.opacity, 0.62f);
  EXPECT_EQ(only.style.min_height, 46);
  // No label: no text column, so no accessory either; the control alone.
  ASSERT_EQ(only.children.size(), 1u);
  // children holds indices into the window's element list, not pointers.
  EXPECT_EQ(h.ui().elements()[static_cast<size_t>(only.children[0])].key, "control");
  EXPECT_NEAR(h.Get("control").rect.w, 500 - 32, 1);  // fills the row
  const ui::Element& btn = h.Get("btn");
  EXPECT_NEAR(btn.rect.right(), only.rect.right() - 16, 1);  // packed to the end
  h.win().Click(btn.rect.x + 5, btn.rect.y + 5);
  // The click is handled while the button is built again, so the counter moves in this frame and
  // not at the Click call.
  h.Frame(view);
  EXPECT_EQ(clicks, 1);  // a dimmed row stays usable
}

}  // namespace
}  // namespace kivo::desktopkit

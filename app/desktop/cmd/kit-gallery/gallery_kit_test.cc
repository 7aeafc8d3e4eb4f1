/*
 * Runs the whole kit page in a headless window on a fake clock and checks its sections, colours,
 * input handling and shell layout. Each window has a KitPageState of its own, which the view
 * lambda holds by reference, so the tests read the effect of input straight from that state.
 * Positions for clicks come from the last drawn frame, and a frame is drawn after the input before
 * its effect is checked.
 */
#include "app/desktop/cmd/kit-gallery/gallery_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::kitgallery {
namespace {

// Matches the whole text exactly and returns the first hit in element order, or null. The pointer
// leads into the Ui's own elements, so read it before another frame is drawn.
const ui::Element* TextOf(ui::Ui& ui, std::string_view text) {
  for (const ui::Element& e : ui.elements()) {
    if (e.kind == ui::Kind::Text && e.text == text) return &e;
  }
  return nullptr;
}

// Draws the frames the page asks for, moving the clock to each, until it
// asks for none (entrances play out); false when it never comes to rest.
bool Settle(runtime::FakeClock& clock, ui::HeadlessWindow& win, const ui::HeadlessWindow::View& view) {
  // Needs a frame drawn beforehand, since it asks for the next frame time before it draws. The
  // limit of 500 frames ends the loop when an animation keeps asking for more.
  for (int i = 0; i < 500; ++i) {
    auto next = win.ui().NextFrameAt();
    if (!next) return true;
    // A frame that is already due would give a negative wait; the clamp keeps the clock from going
    // back.
    double wait = std::max(0.0, *next - win.NowMs());
    // The cast rounds down, so 1 is added to reach the requested time: 16.6667 ms gives 16666 + 1
    // = 16667 microseconds. A wait of zero still moves the clock.
    clock.Advance(std::chrono::microseconds(static_cast<int64_t>(wait * 1000) + 1));
    win.Frame(view);
  }
  return false;
}

// KIT_GALLERY_PNG_DIR=DIR keeps the pictures of the headless page, for a
// look by eye.
void Keep(ui::HeadlessWindow& win, const std::string& name) {
  if (const char* dir = std::getenv("KIT_GALLERY_PNG_DIR")) win.SavePng((std::string(dir) + "/" + name).c_str());
}

TEST(KitPage, EverySectionInBothSchemesAndLanguagesAndNothingAnimatesWhenStill) {
  ASSERT_TRUE(revorir::LoadFonts());
  struct Case {
    bool dark;
    const char* language;
    const char* heading;  // the first section's title
    const char* save;
  } cases[] = {
      {false, "zh-CN", "文字与图标", "保存"},
      {true, "zh-CN", "文字与图标", "保存"},
      {false, "en", "Text and icons", "Save"},
      {true, "en", "Text and icons", "Save"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + (c.dark ? " dark" : " light"));
    runtime::FakeClock clock;
    ui::HeadlessWindow win(clock, 1280, 800);
    KitPageState s;
    s.dark = c.dark;
    s.language = c.language;
    s.still = true;
    auto view = [&](ui::Ui& ui) { KitPageView(ui, s); };
    win.Frame(view);
    win.Frame(view);
    // The shell section is not in this list; a test of its own below checks it.
    for (const char* key : {"kit-text", "kit-buttons", "kit-choices", "kit-indicators", "kit-panes", "kit-fields", "kit-settings"}) {
      const ui::Element* sec = win.ui().Find(key);
      ASSERT_NE(sec, nullptr) << key;
      EXPECT_GT(sec->rect.w, 0) << key;
    }
    EXPECT_NE(TextOf(win.ui(), c.heading), nullptr);
    EXPECT_NE(TextOf(win.ui(), c.save), nullptr);
    // The scheme reaches the picture: the window background of the scheme.
    desktopkit::Kit kit = desktopkit::For(c.dark);
    // At x = 2 the point lies in the page's side padding of 24, so no section covers the
    // background there.
    EXPECT_EQ(win.Pixel(2, 2).Hex(), kit.Color("background-full").Hex());
    EXPECT_TRUE(Settle(clock, win, view)) << "a still page comes to rest";
    Keep(win, std::string("kit-") + c.language + (c.dark ? "-dark" : "-light") + ".png");
  }
}

TEST(KitPage, ClicksReachTheKitsControls) {
  ASSERT_TRUE(revorir::LoadFonts());
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 1280, 800);
  KitPageState s;
  s.still = true;
  auto view = [&](ui::Ui& ui) { KitPageView(ui, s); };
  win.Frame(view);
  win.Frame(view);
  const ui::Element* cb = win.ui().Find("checkbox");
  ASSERT_NE(cb, nullptr);
  win.Click(cb->rect.x + 8, cb->rect.y + 8);
  win.Frame(view);
  // Tells something only while a fresh KitPageState starts with this flag true; the same holds for
  // advanced_open below.
  EXPECT_FALSE(s.start_at_login);
  const ui::Element* hd = win.ui().Find("hd");
  ASSERT_NE(hd, nullptr);
  win.Click(hd->rect.x + 4, hd->rect.y + 4);
  win.Frame(view);
  EXPECT_FALSE(s.advanced_open);
  const ui::Element* grid = win.ui().Find("grid");
  ASSERT_NE(grid, nullptr);
  win.Click(grid->rect.x + 5, grid->rect.y + 5);
  win.Frame(view);
  // Accepts the pick in either field, so the test does not depend on which control the key grid
  // was found in.
  EXPECT_EQ(s.view == "grid" || s.layout == "grid", true);
}

TEST(KitPage, ASubmenuPickAndACodePasteOnThePage) {
  ASSERT_TRUE(revorir::LoadFonts());
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 1280, 1400);  // tall enough to show every section
  KitPageState s;
  s.still = true;
  auto view = [&](ui::Ui& ui) { KitPageView(ui, s); };
  auto center = [&](const char* key) {
    const ui::Element* e = win.ui().Find(key);
    EXPECT_NE(e, nullptr) << key;
    // ASSERT_NE returns without a value and so cannot be used in this lambda; a missing key is
    // recorded as a failure and the point falls back to 0, 0.
    return e ? std::pair{e->rect.x + e->rect.w / 2, e->rect.y + e->rect.h / 2} : std::pair{0.f, 0.f};
  };
  win.Frame(view);
  win.Frame(view);
  const ui::Element* more = win.ui().Find("more-menu");
  ASSERT_NE(more, nullptr);
  // The children are indices into elements(), and the first one is the trigger. An empty menu
  // element makes at(0) throw instead of reading out of range.
  const ui::Element& trigger = win.ui().elements()[static_cast<size_t>(more->children.at(0))];
  win.Click(trigger.rect.x + 5, trigger.rect.y + 5);
  win.Frame(view);
  win.Frame(view);
  // The rows are hovered, not clicked, and each is looked up only after the frames of the one
  // before, so that what the hover opens can be found.
  for (const char* row : {"send", "devices"}) {
    auto [x, y] = center(row);
    win.Move(x, y);
    win.Frame(view);
    win.Frame(view);
  }
  auto [tx, ty] = center("tablet");
  win.Click(tx, ty);
  win.Frame(view);
  EXPECT_EQ(s.picked, "tablet");
  // A pasted code keeps its digits only.
  const ui::Element* code = win.ui().Find("code");
  ASSERT_NE(code, nullptr);
  win.Click(code->rect.x + 10, code->rect.y + 10);
  win.Frame(view);
  // Nine digits, two of them full width, with a dash and a space between: the separators drop out,
  // the wide digits become 98, and the field keeps the first six.
  win.clipboard() = "９８7-654 321";
  win.Key("v", ui::kCtrl);
  win.Frame(view);
  win.Frame(view);
  EXPECT_EQ(s.code, "987654");
}

// The shell section is the page's last: the split view as wide as the
// page, inline beside its rail in a wide window, an overlay drawer that
// starts collapsed in one narrower than 900.
TEST(KitPage, TheShellSectionIsLastAndFollowsTheWindowWidth) {
  ASSERT_TRUE(revorir::LoadFonts());
  ASSERT_FALSE(KitSections().empty());
  EXPECT_EQ(KitSections().back(), &KitShellSection);
  struct Case {
    int width;
    bool inline_sidebar;
  };
  // 860 is below the limit of 900 but above 760 and 540, so only the first narrow form is tried
  // here.
  for (Case c : {Case{1280, true}, Case{860, false}}) {
    runtime::FakeClock clock;
    ui::HeadlessWindow win(clock, c.width, 800);
    KitPageState s;
    s.still = true;
    s.language = "en";
    auto view = [&](ui::Ui& ui) { KitPageView(ui, s); };
    win.Frame(view);
    win.Frame(view);
    const ui::Element* box = win.ui().Find("kit-shell");
    ASSERT_NE(box, nullptr) << c.width;
    // 1280 leaves 1232 and 860 leaves 812; the shell below is 2 less, 1230 and 810, for the border
    // of 1 on both sides.
    EXPECT_EQ(box->rect.w, c.width - 48);
    const ui::Element* shell = win.ui().Find("workspace-shell");
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->rect.w, c.width - 48 - 2);  // inside the box's hairline
    EXPECT_EQ(win.ui().Find("split-sidebar") != nullptr, c.inline_sidebar) << c.width;
    const ui::Element* toggle = win.ui().Find("split-toggle");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->label, "Toggle sidebar");
  }
}

}  // namespace
}  // namespace kivo::kitgallery

// The account pages' test window: the settings workspace (or any page
// builder) in a headless window on the mutation stand-in, with the settings
// tests' lookups of elements by their key path and helpers that click and
// wait on frames.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_testutil_test.h"
#include "app/desktop/internal/desktopui/settings/settings_workspace.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"
#include "internal/base/base_testutil_test.h"

namespace kivo::desktopui::testing {

using namespace std::chrono_literals;

// The texts of the text elements under `e`, joined by newlines.
inline std::string TextsUnder(const ui::Ui& ui, const ui::Element* e) {
  if (!e) return "";
  std::string out = e->kind == ui::Kind::Text ? e->text + "\n" : "";
  for (int c : e->children) out += TextsUnder(ui, &ui.elements()[static_cast<size_t>(c)]);
  return out;
}

struct AccountWindow {
  explicit AccountWindow(std::string_view configText, std::string section = "")
      : m(configText) {
    m.win.Settle();
    if (!section.empty()) v().settings = std::move(section);
  }
  viewState& v() { return m.view(); }
  liveState& live() { return m.live(); }
  ui::Ui& ui() { return win.ui(); }
  FakeService& fake() { return m.fake(); }
  // One frame of the settings workspace, or of `page` when set.
  void Frame() { FrameThen({}); }
  // One frame with `after` run once the view is built (a frame of
  // ui::testutil::Shows).
  void FrameThen(const std::function<void(ui::Ui&)>& after) {
    win.Frame([&](ui::Ui& ui) {
      pollMirror(live(), v());
      if (page) {
        page(ui);
      } else {
        settingsWorkspaceView w = settingsWorkspace(v(), ui, false, nullptr);
        desktopkit::SplitView(desktopkit::For(false), ui, w.props, w.content);
      }
      if (after) after(ui);
    });
  }
  // Whether the element at `path` is painted.
  ::testing::AssertionResult Shows(const std::vector<std::string_view>& path) {
    return ui::testutil::Shows(win, path, [&](const std::function<void(ui::Ui&)>& after) { FrameThen(after); });
  }
  void Frames(int n = 2) {
    for (int i = 0; i < n; ++i) Frame();
  }
  // Frames until `pred` holds (a bound against a hung test only).
  bool FramesUntil(const std::function<bool()>& pred) {
    return base::testing::WaitUntil(
        [&] {
          Frame();
          return pred();
        },
        10s);
  }
  // Clicks the middle of `e` (as laid out by the last frame) and draws the
  // frame that delivers the click.
  void Click(const ui::Element* e) {
    ASSERT_NE(e, nullptr);
    win.Click(e->rect.x + e->rect.w / 2, e->rect.y + e->rect.h / 2);
    Frame();
  }
  void Click(std::initializer_list<std::string_view> keys) {
    const ui::Element* e = At(ui(), keys);
    ASSERT_NE(e, nullptr) << std::string(*(keys.end() - 1));
    Click(e);
  }
  void Flip(std::initializer_list<std::string_view> keys) { Click(WithRole(ui(), At(ui(), keys), "switch")); }
  bool SwitchOn(std::initializer_list<std::string_view> keys) {
    const ui::Element* s = WithRole(ui(), At(ui(), keys), "switch");
    EXPECT_NE(s, nullptr) << std::string(*(keys.end() - 1));
    return s && s->checked;
  }
  std::string File() { return fsutil::testing::ReadFile(m.path); }

  MutationWindow m;
  ui::HeadlessWindow win{m.win.clock, 1100, 1600};
  std::function<void(ui::Ui&)> page;
};

}  // namespace kivo::desktopui::testing

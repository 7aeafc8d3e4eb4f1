// What the settings pages' tests share: finding an element by the keys of
// the elements around it, the first element of a role below another, and
// the settings workspace drawn in a headless window over the configuration
// stand-in (whose file each save rewrites).
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_workspace.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::desktopui::testing {

// The element keyed `keys.back()` below elements keyed by the others, in
// order (not necessarily direct children).
inline const ui::Element* At(const ui::Ui& ui, const std::vector<std::string_view>& keys) {
  const int i = ui::testutil::IndexAt(ui, keys);
  return i < 0 ? nullptr : &ui.elements()[static_cast<size_t>(i)];
}

// The first element under `e` (or `e` itself) with the role.
inline const ui::Element* WithRole(const ui::Ui& ui, const ui::Element* e, std::string_view role) {
  if (!e) return nullptr;
  if (e->role == role) return e;
  for (int c : e->children) {
    if (auto* r = WithRole(ui, &ui.elements()[static_cast<size_t>(c)], role)) return r;
  }
  return nullptr;
}

// The settings rows (by key) whose title is shown again inside their
// control outside a button: a field or choice there is named by the row's
// title, and keeps the name as its accessible label only.
inline std::vector<std::string> RowsNamedTwice(const ui::Ui& ui) {
  const auto& all = ui.elements();
  auto at = [&](int i) -> const ui::Element& { return all[static_cast<size_t>(i)]; };
  auto child = [&](int i, std::string_view key) -> int {
    for (int c : at(i).children) {
      if (at(c).key == key) return c;
    }
    return -1;
  };
  // A button may say what its row is about; only other controls count.
  auto shows = [&](int i, std::string_view text, auto&& self) -> bool {
    if (at(i).role == "button") return false;
    if (at(i).text == text) return true;
    for (int c : at(i).children) {
      if (self(c, text, self)) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); ++i) {
    const int row = static_cast<int>(i);
    const int control = child(row, "control");
    const int text = child(row, "text");
    if (control < 0 || text < 0) continue;
    const int label = child(text, "label");
    const int title = label < 0 ? -1 : child(label, "l");
    if (title < 0 || at(title).text.empty()) continue;
    if (shows(control, at(title).text, shows)) out.push_back(at(row).key.empty() ? at(title).text : at(row).key);
  }
  return out;
}

// The settings workspace open on `page`, in a headless window of
// `width` x `height` over the configuration stand-in holding `config`.
// A page's test derives from it and draws its sheets or dialogs above the
// workspace in Above.
struct SettingsWindow {
  explicit SettingsWindow(std::string_view config, std::string_view page, int width = 1100, int height = 3000)
      : m(config), win{m.win.clock, width, height} {
    m.win.Settle();
    v().settings = std::string(page);
  }
  virtual ~SettingsWindow() = default;
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  viewState& v() { return m.view(); }
  liveState& live() { return m.live(); }
  ui::Ui& ui() { return win.ui(); }
  // One frame: the mirror polled, the workspace drawn, its title kept.
  void Frame() { FrameThen({}); }
  // One frame with `after` run once the workspace is built (a frame of
  // ui::testutil::Shows).
  void FrameThen(const std::function<void(ui::Ui&)>& after) {
    win.Frame([&](ui::Ui& ui) {
      pollMirror(live(), v());
      settingsWorkspaceView w = settingsWorkspace(v(), ui, false, nullptr);
      title = w.props.Title;
      desktopkit::SplitView(desktopkit::For(false), ui, w.props, w.content);
      Above(ui);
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
  // Clicks the middle of an element that takes clicks, then draws the
  // frame that shows what the click did.
  void Click(const ui::Element* e) {
    ASSERT_NE(e, nullptr);
    ASSERT_FALSE(e->disabled) << e->key;
    win.Click(e->rect.x + e->rect.w / 2, e->rect.y + e->rect.h / 2);
    Frame();
  }
  // The configuration file as the stand-in last wrote it.
  std::string File() { return fsutil::testing::ReadFile(m.path); }

  MutationWindow m;
  ui::HeadlessWindow win;
  std::string title;

 protected:
  virtual void Above(ui::Ui&) {}
};

}  // namespace kivo::desktopui::testing

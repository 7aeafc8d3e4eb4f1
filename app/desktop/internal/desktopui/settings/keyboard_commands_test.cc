#include "app/desktop/internal/desktopui/settings/keyboard_commands.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/window_commands.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/localconfig/validate.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPlainConfig =
    "[desktop]\n"
    "language = \"en\"\n";

// The service's check of desktop.shortcuts, as kivod installs it: the
// stand-in's configuration file is read through it.
struct ShortcutsCheck {
  ShortcutsCheck() {
    localconfig::SetShortcutsCheck([](const localconfig::OrderedMap<std::vector<std::string>>& m, std::string_view q) {
      desktopkeys::Overrides o;
      for (const auto& [k, v] : m) o[k] = v;
      return desktopkeys::Validate(o, q);
    });
  }
};

// The frame's keyboard commands in a headless window over the mirror's
// stand-in service, with a text field the tests may focus.
struct Keys {
  explicit Keys(std::string_view config = kPlainConfig) : m(config) {
    m.win.Settle();
    v().page = "history";
  }
  viewState& v() { return m.view(); }
  void Frame() {
    win.Frame([&](ui::Ui& ui) {
      pollMirror(m.live(), v());
      bindKeyboardCommands(v(), ui);
      ui::Style s;
      s.width = 200;
      s.height = 30;
      ui.Key("field");
      ui::TextInputBase(ui, &text, s, false, false, 0, {});
      ui.Close();
    });
  }
  void Press(std::string key, uint32_t mods = 0) {
    win.Key(std::move(key), mods);
    Frame();
  }
  void FocusField() {
    Frame();
    const ui::Element* e = win.ui().Find("field");
    ASSERT_NE(e, nullptr);
    win.Click(e->rect.x + 5, e->rect.y + 5);
    Frame();
    ASSERT_TRUE(win.ui().FocusOnTextInput());
  }

  ShortcutsCheck check;
  testing::MutationWindow m;
  ui::HeadlessWindow win{m.win.clock, 600, 200};
  std::string text;
};

TEST(SettingsKeyboardCommands, SettingsToggleReturnsToThePageItOpenedFrom) {
  Keys k;
  k.Frame();
  k.Press(",", ui::kCtrl);
  EXPECT_EQ(k.v().page, "settings");
  k.Press(",", ui::kCtrl);
  EXPECT_EQ(k.v().page, "history");  // never opened from elsewhere: history

  k.Press("2", ui::kCtrl);
  EXPECT_EQ(k.v().page, "devices");
  k.Press(",", ui::kCtrl);
  EXPECT_EQ(k.v().page, "settings");
  // Settings left another way and entered again from the audit page: the
  // toggle still goes back to where it last opened settings.
  k.v().page = "audit";
  k.v().page = "settings";
  k.Press(",", ui::kCtrl);
  EXPECT_EQ(k.v().page, "devices");
}

TEST(SettingsKeyboardCommands, ZoomIsClampedAndModifiersMatchExactly) {
  Keys k;
  k.Frame();
  for (int i = 0; i < 10; ++i) k.Press("=", ui::kCtrl);
  EXPECT_EQ(k.v().zoomStep, 5);
  for (int i = 0; i < 10; ++i) k.Press("-", ui::kCtrl);
  EXPECT_EQ(k.v().zoomStep, -3);

  // Ctrl+Shift+F is "nav.favorites", never "clipboard.search"'s Ctrl+F.
  k.Press("f", ui::kCtrl | ui::kShift);
  EXPECT_EQ(k.v().nav, "pinned");
  EXPECT_FALSE(k.v().search.restore);
  k.Press("f", ui::kCtrl);
  EXPECT_TRUE(k.v().search.restore);
  EXPECT_TRUE(k.v().narrowSearchOpen);
  // Alt+F is bound to nothing.
  k.v().search.restore = false;
  k.Press("f", ui::kAlt);
  EXPECT_FALSE(k.v().search.restore);
}

TEST(SettingsKeyboardCommands, HistoryKeysOnlyOnTheHistoryPageAndPlainKeysTypeInTextFields) {
  Keys k;
  k.Frame();
  k.Press("b", ui::kCtrl);
  EXPECT_TRUE(k.v().sidebarHidden);
  k.Press("g", ui::kCtrl | ui::kShift);
  EXPECT_EQ(k.v().layout, "grid");

  k.v().page = "devices";
  k.Press("b", ui::kCtrl);
  EXPECT_TRUE(k.v().sidebarHidden);  // a history command: not bound here
  k.v().page = "history";

  // T opens the tag editor for the selected entry; in a text field the
  // same key is typing. The stand-in's history has no rows, so one is
  // put in the view.
  entry e;
  e.id = "item-1";
  e.kind = "text";
  k.v().entries = {e};
  k.v().selected = "item-1";
  // A host's input method delivers a plain key as committed text.
  k.win.Type("t");
  k.Frame();
  EXPECT_TRUE(k.v().tagEditor.open);
  EXPECT_EQ(k.v().tagEditor.owner, "item-1");
  EXPECT_EQ(k.v().tagEditor.color, "orange");
  k.v().tagEditor = {};

  k.FocusField();
  k.Press("t");
  k.win.Type("t");
  k.Frame();
  EXPECT_FALSE(k.v().tagEditor.open);
  // Ctrl+F still reaches its command from the field.
  k.Press("f", ui::kCtrl);
  EXPECT_TRUE(k.v().search.restore);
}

constexpr std::string_view kSequenceConfig =
    "[desktop]\n"
    "language = \"en\"\n"
    "\n"
    "[desktop.shortcuts]\n"
    "\"nav.audit\" = [\"ctrl+j ctrl+s\"]\n"
    "\"nav.devices\" = [\"ctrl+s\"]\n"
    "\"nav.plugins\" = []\n";

TEST(SettingsKeyboardCommands, TwoStrokesCompleteOnlyWithinASecond) {
  Keys k(kSequenceConfig);
  k.v().page = "settings";
  k.Frame();
  k.Press("j", ui::kCtrl);
  EXPECT_EQ(k.v().page, "settings");  // pending: nothing ran yet
  k.m.win.clock.Advance(900ms);
  k.Press("q", ui::kAlt);  // a stroke no command uses does not end it
  k.Press("s", ui::kCtrl);
  EXPECT_EQ(k.v().page, "audit");

  k.v().page = "settings";
  k.Press("j", ui::kCtrl);
  k.m.win.clock.Advance(1s);  // the window is strictly less than a second
  k.Press("s", ui::kCtrl);
  EXPECT_EQ(k.v().page, "devices");  // Ctrl+S as a fresh first stroke

  // Two strokes in one frame complete too.
  k.v().page = "settings";
  k.win.Key("j", ui::kCtrl);
  k.win.Key("s", ui::kCtrl);
  k.Frame();
  EXPECT_EQ(k.v().page, "audit");

  // An empty override list leaves its action unbound.
  k.v().page = "settings";
  k.Press("3", ui::kCtrl);
  EXPECT_EQ(k.v().page, "settings");
}

TEST(SettingsKeyboardCommands, RepeatsRunNothingAndKeepThePendingStroke) {
  Keys k(kSequenceConfig);
  k.Frame();
  k.win.KeyDown("=", ui::kCtrl);
  k.win.KeyRepeat("=", ui::kCtrl);
  k.win.KeyRepeat("=", ui::kCtrl);
  k.Frame();
  EXPECT_EQ(k.v().zoomStep, 1);
  k.win.KeyUp("=");

  k.v().page = "settings";
  k.win.KeyDown("j", ui::kCtrl);
  k.Frame();
  k.win.KeyRepeat("j", ui::kCtrl);
  k.Frame();
  k.win.KeyUp("j");
  k.Press("s", ui::kCtrl);
  EXPECT_EQ(k.v().page, "audit");
}

TEST(SettingsKeyboardCommands, HintsFollowTheLoadedOverrides) {
  Keys k(kSequenceConfig);
  EXPECT_EQ(windowShortcutHint(k.v(), "nav.settings"), "Ctrl+,");
  EXPECT_EQ(windowShortcutHint(k.v(), "nav.audit"), "Ctrl+J Ctrl+S");
  EXPECT_EQ(windowShortcutHint(k.v(), "nav.plugins"), "");
  EXPECT_EQ(windowShortcutHint(k.v(), "no.such.action"), "");
}

}  // namespace
}  // namespace kivo::desktopui

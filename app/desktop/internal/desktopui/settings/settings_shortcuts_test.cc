#include "app/desktop/internal/desktopui/settings/settings_shortcuts.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_testutil_test.h"
#include "app/desktop/internal/desktopui/settings/settings_workspace.h"
#include "internal/localconfig/parse.h"
#include "internal/localconfig/validate.h"

namespace kivo::desktopui {
namespace {

using testing::At;

using Lists = std::vector<std::string>;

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


localconfig::Config ConfigOf(std::string_view text) {
  ShortcutsCheck check;
  auto c = localconfig::Parse(text);
  EXPECT_TRUE(c) << text;
  return c ? *c : localconfig::Config{};
}

// applyShortcut through the settings view the frame makes of `v`.
bool applyShortcut(viewState& v, localconfig::Config& copy, const std::string& action,
                   const std::optional<Lists>& list) {
  return withSettingsView(v, [&](settingsView& s) { return applyShortcut(s, copy, action, list); });
}

TEST(SettingsShortcuts, EditsAreCheckedAgainstTheWholeTable) {
  struct Case {
    std::string name, action;
    Lists list;
    bool stored;
  } cases[] = {
      {"mod counts as ctrl", "clipboard.favorite", {"ctrl+f"}, false},
      {"window and history share one space", "nav.settings", {"ctrl+k"}, false},
      {"stack bindings clash only among themselves", "stack.prev", {"ctrl+k"}, true},
      {"a global binding clashes in every scope", "global.showMainWindow", {"ctrl+b"}, false},
      {"a sequence may not start with a one-chord binding", "nav.devices", {"ctrl+b ctrl+x"}, false},
      {"a sequence starting with history's Ctrl+K", "nav.devices", {"ctrl+k ctrl+d"}, false},
      {"a free chord", "nav.devices", {"ctrl+alt+d"}, true},
      {"no normal form", "nav.devices", {"ctrl+nosuchkey"}, false},
      {"more than eight", "nav.devices", {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"}, false},
  };
  for (const auto& c : cases) {
    viewState v;
    localconfig::Config copy = ConfigOf("[desktop]\nlanguage = \"en\"\n");
    EXPECT_EQ(applyShortcut(v, copy, c.action, c.list), c.stored) << c.name;
    const Lists* got = copy.desktop.shortcuts.Find(c.action);
    if (c.stored) {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(*got, c.list) << c.name;
    } else {
      EXPECT_EQ(got, nullptr) << c.name;
    }
  }
}

TEST(SettingsShortcuts, RefusalsGoToThePopoverOrToTheToast) {
  testing::MutationWindow m;
  m.win.Settle();  // the language is known
  viewState& v = m.view();
  localconfig::Config copy = ConfigOf("[desktop]\nlanguage = \"en\"\n");
  v.settingsPages.shortcutEditor = {.id = "clipboard.favorite", .value = "ctrl+f", .index = 0};
  EXPECT_FALSE(applyShortcut(v, copy, "clipboard.favorite", Lists{"ctrl+f"}));
  EXPECT_EQ(v.settingsPages.shortcutEditor.error, kShortcutConflict);
  EXPECT_EQ(v.settingsPages.shortcutEditor.value, "ctrl+f");  // the recording is kept
  EXPECT_EQ(m.Toast(kShortcutConflictToast), nullptr);

  // No popover for the action: the window's message and one toast.
  v.settingsPages.shortcutEditorClose();
  EXPECT_FALSE(applyShortcut(v, copy, "nav.settings", Lists{"ctrl+k"}));
  EXPECT_FALSE(applyShortcut(v, copy, "nav.settings", Lists{"ctrl+f"}));
  EXPECT_EQ(m.live().message, kShortcutConflict);
  int toasts = 0;
  for (const auto& t : m.toasts.items()) toasts += t.id == kShortcutConflictToast ? 1 : 0;
  EXPECT_EQ(toasts, 1);
  ASSERT_NE(m.Toast(kShortcutConflictToast), nullptr);
  EXPECT_EQ(m.Toast(kShortcutConflictToast)->title, "This shortcut conflicts with an existing binding.");
}

TEST(SettingsShortcuts, AStoredProblemBlocksOnlyItsOwnRow) {
  viewState v;
  // Written by hand (the service would refuse it now): an unknown action
  // and a clash with clipboard.search.
  localconfig::Config copy;
  copy.desktop.shortcuts.Set("no.such.action", {"f9"});
  copy.desktop.shortcuts.Set("clipboard.favorite", {"ctrl+f"});
  EXPECT_TRUE(applyShortcut(v, copy, "stack.prev", Lists{"ctrl+k"}));
  EXPECT_FALSE(applyShortcut(v, copy, "nav.devices", Lists{"ctrl+b"}));  // a new clash is still refused
  // The row's reset removes its own bad entry.
  EXPECT_TRUE(applyShortcut(v, copy, "clipboard.favorite", std::nullopt));
  EXPECT_FALSE(copy.desktop.shortcuts.Contains("clipboard.favorite"));
  EXPECT_TRUE(copy.desktop.shortcuts.Contains("no.such.action"));
}

TEST(SettingsShortcuts, ShownListsAndTheQuickPanelKey) {
  viewState v;
  localconfig::Config copy = ConfigOf("[desktop]\nquick_panel_shortcut = \"Win+V\"\n");
  EXPECT_EQ(shownShortcutList(copy, "global.toggleQuickPanel"), Lists{"Ctrl+Alt+V"});
  EXPECT_EQ(shownShortcutList(copy, "global.zoomIn"), (Lists{"mod+equal", "mod+shift+equal"}));
  // Clearing stores an empty list (unbound); the reset brings the key back.
  EXPECT_TRUE(applyShortcut(v, copy, "global.toggleQuickPanel", Lists{}));
  EXPECT_EQ(shownShortcutList(copy, "global.toggleQuickPanel"), Lists{});
  EXPECT_TRUE(applyShortcut(v, copy, "global.toggleQuickPanel", std::nullopt));
  EXPECT_EQ(shownShortcutList(copy, "global.toggleQuickPanel"), Lists{"Ctrl+Alt+V"});
  EXPECT_EQ(copy.desktop.quick_panel_shortcut, "Win+V");
}

ui::InputEvent Key(std::string key, uint32_t mods = 0, bool repeat = false) {
  ui::InputEvent e{ui::InputEvent::Type::Key};
  e.key = std::move(key);
  e.mods = mods;
  e.repeat = repeat;
  return e;
}

TEST(SettingsShortcuts, RecordingKeepsAtMostTwoChords) {
  shortcutEditorState ed{.id = "nav.devices"};
  struct Step {
    ui::InputEvent event;
    bool consumed;
    std::string value;
  } steps[] = {
      {Key("a", ui::kCtrl), true, "ctrl+a"},
      {Key("b", ui::kCtrl), true, "ctrl+a ctrl+b"},
      {Key("c", ui::kCtrl), true, "ctrl+c"},  // a third stroke starts again
      {Key("c", ui::kCtrl, true), true, "ctrl+c"},  // a repeat records nothing
      {Key("Shift_L", ui::kShift), true, "ctrl+c"},  // a modifier alone has no name
      {Key("Tab"), false, "ctrl+c"},
      {Key("Tab", ui::kShift), false, "ctrl+c"},
      {Key("Tab", ui::kCtrl), true, "ctrl+c ctrl+tab"},
      {Key("Enter", ui::kCtrl), true, "ctrl+enter"},
      {Key("k", ui::kCtrl | ui::kAlt | ui::kShift), true, "ctrl+enter ctrl+alt+shift+k"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(handleShortcutRecordInput(ed, s.event), s.consumed) << s.event.key;
    EXPECT_EQ(ed.value, s.value) << s.event.key;
  }
  // A plain key the host's input method delivered as text.
  ed.value.clear();
  ui::InputEvent typed{ui::InputEvent::Type::Text};
  typed.text = "F";
  EXPECT_TRUE(handleShortcutRecordInput(ed, typed));
  EXPECT_EQ(ed.value, "shift+f");

  ed.error = "old";
  EXPECT_TRUE(handleShortcutRecordInput(ed, Key("Enter")));
  EXPECT_TRUE(ed.confirm);
  EXPECT_TRUE(handleShortcutRecordInput(ed, Key("x")));
  EXPECT_TRUE(ed.error.empty());
  EXPECT_TRUE(handleShortcutRecordInput(ed, Key("Escape")));
  EXPECT_TRUE(ed.id.empty());
  EXPECT_FALSE(handleShortcutRecordInput(ed, ui::InputEvent{ui::InputEvent::Type::Move}));
}

// The stand-in reads its file through the check, so it is installed first.
struct Page : ShortcutsCheck, testing::SettingsWindow {
  explicit Page(std::string_view text) : SettingsWindow(text, "shortcuts", 1100, 4000) {}
};

TEST(SettingsShortcuts, RecordingAChipSavesTheBindingToTheFile) {
  Page p("[desktop]\nlanguage = \"en\"\n");
  p.Frames();
  // No overrides: the reset of all is disabled.
  const ui::Element* resetAll = p.ui().Find("reset-shortcuts");
  ASSERT_NE(resetAll, nullptr);
  EXPECT_TRUE(resetAll->disabled);
  const ui::Element* chip = At(p.ui(), {"window", "nav.devices", "chips", "edit-0"});
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->label, "Record Shortcut Ctrl+2");
  p.Click(chip);
  p.Frame();
  EXPECT_EQ(p.v().settingsPages.shortcutEditor.id, "nav.devices");
  ASSERT_NE(p.ui().Find("record"), nullptr);

  // The key area has the focus: a refused chord shows the conflict.
  p.win.Key("b", ui::kCtrl);
  p.Frame();
  p.win.Key("Enter");
  p.Frames();
  const ui::Element* err = p.ui().Find("error");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->role, "alert");
  EXPECT_EQ(p.v().settingsPages.shortcutEditor.value, "ctrl+b");

  // A new stroke clears the error; it joins the kept chord, so a third
  // starts the recording afresh. Enter stores it and the page saves.
  p.win.Key("d", ui::kCtrl | ui::kAlt);
  p.Frame();
  EXPECT_TRUE(p.v().settingsPages.shortcutEditor.error.empty());
  EXPECT_EQ(p.v().settingsPages.shortcutEditor.value, "ctrl+b ctrl+alt+d");
  p.win.Key("d", ui::kCtrl | ui::kAlt);
  p.Frame();
  EXPECT_EQ(p.v().settingsPages.shortcutEditor.value, "ctrl+alt+d");
  p.win.Key("Enter");
  p.Frames();
  EXPECT_TRUE(p.v().settingsPages.shortcutEditor.id.empty());
  ASSERT_TRUE(p.m.Done());
  auto file = localconfig::Parse(p.File());
  ASSERT_TRUE(file) << p.File();
  ASSERT_NE(file->desktop.shortcuts.Find("nav.devices"), nullptr) << p.File();
  EXPECT_EQ(*file->desktop.shortcuts.Find("nav.devices"), Lists{"ctrl+alt+d"});
  p.Frames();
  const ui::Element* saved = At(p.ui(), {"window", "nav.devices", "chips", "edit-0"});
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->label, "Record Shortcut Ctrl+Alt+D");
  EXPECT_FALSE(p.ui().Find("reset-shortcuts")->disabled);
}

// The arrow between two recorded chords is painted and kept from assistive
// technology (the key area's label says what it holds).
TEST(SettingsShortcuts, TheArrowBetweenTwoChordsIsPaintedAsDecoration) {
  Page p("[desktop]\nlanguage = \"en\"\n");
  p.win.SetReducedMotion(true);
  p.Frames();
  p.Click(At(p.ui(), {"window", "nav.devices", "chips", "edit-0"}));
  p.Frame();
  p.win.Key("b", ui::kCtrl);
  p.Frame();
  p.win.Key("d", ui::kCtrl | ui::kAlt);
  p.Frames();
  ASSERT_EQ(p.v().settingsPages.shortcutEditor.value, "ctrl+b ctrl+alt+d");
  EXPECT_TRUE(p.Shows({"keys", "sequence-arrow"}));
  EXPECT_EQ(At(p.ui(), {"keys", "sequence-arrow"})->role, "presentation");
}

// A window draws a frame only on input or when one is asked for. Enter in
// the popover is acted on by the frame after it, so that frame is asked
// for: the recording is saved with no other event (the pointer resting,
// no key released in a later frame).
TEST(SettingsShortcuts, EnterSavesTheRecordingWithoutAnotherEvent) {
  Page p("[desktop]\nlanguage = \"en\"\n");
  // Draws the frames the window asks for, the clock moved to each, until
  // it asks for none.
  auto drawAsked = [&] {
    for (int i = 0; i < 500; ++i) {
      const auto at = p.ui().NextFrameAt();
      if (!at) return true;
      const double wait = *at - p.win.NowMs();
      if (wait > 0) p.m.win.clock.Advance(std::chrono::microseconds(static_cast<int64_t>(wait * 1000) + 1));
      p.Frame();
    }
    return false;
  };
  p.Frames();
  p.Click(At(p.ui(), {"window", "nav.devices", "chips", "edit-0"}));
  p.win.Key("d", ui::kCtrl | ui::kAlt);
  p.Frame();
  ASSERT_EQ(p.v().settingsPages.shortcutEditor.value, "ctrl+alt+d");
  ASSERT_TRUE(drawAsked()) << "the open popover settles";

  p.win.Key("Enter");
  p.Frame();
  ASSERT_TRUE(drawAsked());
  EXPECT_TRUE(p.v().settingsPages.shortcutEditor.id.empty()) << "the popover closed";
  ASSERT_TRUE(p.m.Done());
  auto file = localconfig::Parse(p.File());
  ASSERT_TRUE(file) << p.File();
  const Lists* saved = file->desktop.shortcuts.Find("nav.devices");
  ASSERT_NE(saved, nullptr) << p.File();
  EXPECT_EQ(*saved, Lists{"ctrl+alt+d"});
}

TEST(SettingsShortcuts, ChipsOfEightBindingsAndOfAnUnboundAction) {
  Page p(
      "[desktop]\nlanguage = \"en\"\n\n[desktop.shortcuts]\n"
      "\"nav.devices\" = [\"f1\", \"f2\", \"f3\", \"f4\", \"f5\", \"f6\", \"f7\", \"f8\"]\n"
      "\"nav.plugins\" = []\n");
  p.Frames();
  EXPECT_NE(At(p.ui(), {"nav.devices", "chips", "edit-7"}), nullptr);
  EXPECT_EQ(At(p.ui(), {"nav.devices", "chips", "add-binding"}), nullptr);
  EXPECT_NE(At(p.ui(), {"nav.plugins", "chips", "edit-empty"}), nullptr);
  EXPECT_EQ(At(p.ui(), {"nav.plugins", "chips", "edit-0"}), nullptr);
  EXPECT_NE(At(p.ui(), {"nav.audit", "chips", "add-binding"}), nullptr);

  // Removing the only binding leaves the action unbound, not reset.
  p.Click(At(p.ui(), {"nav.audit", "chips", "edit-0"}));
  p.Frame();
  p.Click(At(p.ui(), {"record", "remove"}));
  ASSERT_TRUE(p.m.Done());
  EXPECT_NE(p.File().find("\"nav.audit\" = []"), std::string::npos) << p.File();

  // The reset of all removes every override.
  p.Frames();
  p.Click(p.ui().Find("reset-shortcuts"));
  ASSERT_TRUE(p.m.Done());
  auto saved = localconfig::Parse(p.File());
  ASSERT_TRUE(saved) << p.File();
  EXPECT_TRUE(saved->desktop.shortcuts.empty()) << p.File();
}

}  // namespace
}  // namespace kivo::desktopui

/*
 * Drives the rules editor in a test window through clicks and typed drafts, then checks the
 * editor's state and the configuration that results. withRules builds a starting file, Editor
 * draws the page from it on a new configuration copy each frame, and Save goes through open, type
 * and press. After a change the tests call m.Done() and then Frames() before they read stored(),
 * so the answer has reached the page. One test leaves the window out and checks the text edit of
 * the file by itself.
 */
#include "app/desktop/internal/desktopui/settings/classification_settings.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/account/account_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "internal/localconfig/parse.h"
#include "internal/plugins/builtinclassify/classifier.h"

namespace kivo::desktopui {
namespace {

using builtinclassify::Rule;
using testing::At;
using testing::TextsUnder;
using testing::WithRole;

constexpr std::string_view kBase =
    "[desktop]\n"
    "language = \"zh-CN\"\n";

// withRules(2) ends in `rules = [{ pattern = "KIV-0", tag = "t0" }, { pattern = "KIV-1", tag =
// "t1" }]`, so a rule's number shows its starting position.
std::string withRules(int n) {
  std::string text(kBase);
  // As the desktop writes them: one inline array under the instance.
  text += "\n[plugins.instances.\"builtin.classify\"]\n";
  // With no rules the instance table is there but has no `rules` key, which is the start the
  // first-rule test needs.
  if (n == 0) return text;
  text += "rules = [";
  for (int i = 0; i < n; ++i) {
    text += (i ? ", " : "") + std::string("{ pattern = \"KIV-") + std::to_string(i) + "\", tag = \"t" +
            std::to_string(i) + "\" }";
  }
  return text + "]\n";
}

// The editor drawn as the classifier's page draws it: on the frame's own
// copy of the loaded configuration.
struct Editor : testing::AccountWindow {
  explicit Editor(std::string_view text) : AccountWindow(text) {
    // The callback holds `this`, so an Editor has to stay where it was built.
    page = [this](ui::Ui& ui) {
      // Taken anew in each frame: an edit that the page does not save is lost when the frame ends.
      localconfig::Config copy = pluginWorkingConfig(live());
      localconfig::Instance inst = pluginInstanceRecord(copy, builtinclassify::kPluginID);
      desktopkit::Kit kit{false, nullptr};
      ui::Style col;
      col.width = 1000;
      ui.Open(ui::Kind::Box, col);
      withSettingsView(v(), [&](settingsView& s) { classificationRules(s, ui, kit, copy, inst); });
      ui.Close();
    };
    // Draws before the constructor returns, so a test can click at once.
    Frames();
  }
  classificationSettings& c() { return v().pluginSettings.classification; }
  localconfig::Instance stored() {
    return pluginInstanceRecord(pluginWorkingConfig(live()), builtinclassify::kPluginID);
  }
  // Opens the editor on `at` (-1: a new rule), types and saves.
  void Save(int at, const std::string& pattern, const std::string& tag) {
    // A new rule is opened from the add row; an existing one by its row, whose key is the rule's
    // index.
    if (at < 0) {
      Click({"add-row", "add"});
    } else {
      Click({std::to_string(at), "edit"});
    }
    Frame();
    // A failed assertion here leaves only Save; the calling test goes on with its next statement.
    ASSERT_TRUE(c().open);
    // The draft is set directly, without key presses; the frame after it lets the editor draw the
    // new text before the save button is clicked.
    c().draft.pattern = pattern;
    c().draft.tag = tag;
    Frame();
    Click({"editor", "save"});
    Frame();
  }
  bool InvalidToast() { return m.Toast(kClassifyInvalidToast) != nullptr; }
};

TEST(AccountClassification, SavingChecksTheRulesWithTheClassifier) {
  Editor e(withRules(1));
  EXPECT_NE(At(e.ui(), {"classification-rules", "0"}), nullptr);
  // The one accepted case has to stay last. It raises the stored count to two, while each refused
  // case expects the single starting rule. The limits are counted in bytes: 22 characters of three
  // bytes make 66, over the 64 that pass, and a pattern passes at 1024 bytes but not at 1025.
  struct Case {
    std::string name, pattern, tag;
    bool ok;
  } cases[] = {
      {"empty pattern", "", "x", false},
      {"blank tag", "a+", "   ", false},
      {"bad expression", "a(", "x", false},
      {"1025-byte pattern", std::string(1025, 'a'), "x", false},
      {"65-byte tag (22 Chinese characters)", "a", std::string(22 * 3 - 1, 'b') + "c", false},
      {"66-byte Chinese tag", "a", [] { std::string s; for (int i = 0; i < 22; ++i) s += "标"; return s; }(), false},
      {"1024 bytes and 64 bytes", std::string(1024, 'a'), std::string(64, 't'), true},
  };
  for (const auto& c : cases) {
    // A refused save leaves the editor open, so it is cancelled before the next case presses add.
    if (e.c().open) e.Click({"editor", "cancel"});
    e.Frames();
    e.Save(-1, c.pattern, c.tag);
    if (!c.ok) {
      EXPECT_TRUE(e.c().open) << c.name;
      EXPECT_TRUE(e.c().invalid) << c.name;
      EXPECT_TRUE(e.InvalidToast()) << c.name;
      EXPECT_EQ(e.c().draft.pattern, c.pattern) << c.name;  // the typed rule stays
      EXPECT_EQ(e.stored().rules.size(), 1u) << c.name;
      continue;
    }
    ASSERT_TRUE(e.m.Done()) << c.name;
    e.Frames();
    EXPECT_EQ(e.live().message, "") << c.name;
    EXPECT_FALSE(e.InvalidToast()) << c.name;
    EXPECT_FALSE(e.c().open) << c.name;
    ASSERT_EQ(e.stored().rules.size(), 2u) << c.name;
    EXPECT_EQ(e.stored().rules[1].pattern, c.pattern);
  }
  EXPECT_EQ(e.live().message, "");
}

// Rule 1 is replaced in place. The spaces around its pattern are part of the expression and stay,
// while those around the tag are cut: "  new  " is stored as "new".
TEST(AccountClassification, EditKeepsThePositionTrimsTheTagAndDeleteSavesTheRest) {
  Editor e(withRules(3));
  e.Save(1, " KIV-x ", "  new  ");
  ASSERT_TRUE(e.m.Done());
  e.Frames();
  EXPECT_EQ(e.live().message, "");
  std::vector<Rule> want{{"KIV-0", "t0"}, {" KIV-x ", "new"}, {"KIV-2", "t2"}};
  EXPECT_EQ(e.stored().rules, want);
  EXPECT_FALSE(e.c().open);

  // Row 0 is deleted three times, since the remaining rows move up after each delete; the stored
  // count goes 2, 1, 0.
  for (int left = 2; left >= 0; --left) {
    e.Click({"0", "delete"});
    ASSERT_TRUE(e.m.Done());
    e.Frames();
    EXPECT_EQ(e.stored().rules.size(), static_cast<size_t>(left));
  }
  // The last delete leaves no `rules` key in the file.
  EXPECT_EQ(e.File().find("rules"), std::string::npos) << e.File();
}

TEST(AccountClassification, TheFileEditWritesRulesInline) {
  // Zero covers a table without a `rules` key, two an array that has to be replaced.
  for (int before : {0, 2}) {
    const std::string text = withRules(before);
    auto cfg = localconfig::Parse(text);
    ASSERT_TRUE(cfg) << text;
    localconfig::Config after = *cfg;
    localconfig::Instance inst = pluginInstanceRecord(after, builtinclassify::kPluginID);
    // The backslash in the pattern must survive being written as TOML and parsed again.
    inst.rules.push_back({"a\\d+", "digits"});
    after.plugins.instances.Set(std::string(builtinclassify::kPluginID), inst);
    auto edited = editedConfigText(text, localconfig::ToJson(*cfg), localconfig::ToJson(after), false);
    ASSERT_TRUE(edited) << before << ": " << edited.error().Text();
    auto back = localconfig::Parse(*edited);
    ASSERT_TRUE(back) << *edited;
    EXPECT_EQ(pluginInstanceRecord(*back, builtinclassify::kPluginID).rules, inst.rules) << *edited;
    // The starting text has `[{` without a space, so `[ {` is found only where the edit wrote the
    // array itself.
    EXPECT_NE(edited->find("rules = [ { pattern"), std::string::npos) << *edited;
  }
}

// The same inline form as in the text edit test, but reached through the editor and read from the
// window's file.
TEST(AccountClassification, TheFirstRuleIsWrittenAsOneInlineArray) {
  Editor e(withRules(0));
  e.Save(-1, "KIV-[0-9]+", "ticket");
  ASSERT_TRUE(e.m.Done());
  e.Frames();
  EXPECT_EQ(e.live().message, "");
  EXPECT_EQ(e.stored().rules, (std::vector<Rule>{{"KIV-[0-9]+", "ticket"}}));
  EXPECT_NE(e.File().find("rules = [ { pattern"), std::string::npos) << e.File();
  EXPECT_TRUE(localconfig::Parse(e.File()));
}

// Sixteen rules have the keys 0 to 15, so row 15 is the last one and must still open for editing.
TEST(AccountClassification, SixteenRulesDisableAddButNotEditing) {
  Editor e(withRules(16));
  const ui::Element* add = WithRole(e.ui(), At(e.ui(), {"add-row", "add"}), "button");
  ASSERT_NE(add, nullptr);
  EXPECT_TRUE(add->disabled);
  const ui::Element* edit = WithRole(e.ui(), At(e.ui(), {"15", "edit"}), "button");
  ASSERT_NE(edit, nullptr);
  EXPECT_FALSE(edit->disabled);
  // Opening the editor disables the rows' buttons.
  e.Click({"15", "edit"});
  e.Frames();
  EXPECT_TRUE(WithRole(e.ui(), At(e.ui(), {"0", "delete"}), "button")->disabled);
}

// Each list holds only departures from the default: a rule that starts on is listed in
// disabled_default_tags once switched off, one that starts off in enabled_optional_tags once
// switched on. Switching back removes the entry.
TEST(AccountClassification, SwitchesWriteTheirTagLists) {
  Editor e(withRules(0));
  // email: on by default; switched off it joins disabled_default_tags.
  EXPECT_TRUE(e.SwitchOn({"optional-classification-rules", "builtin:email"}));
  EXPECT_FALSE(e.SwitchOn({"optional-classification-rules", "builtin:json"}));
  e.Flip({"optional-classification-rules", "builtin:email"});
  ASSERT_TRUE(e.m.Done());
  e.Frames();
  EXPECT_EQ(e.stored().disabled_default_tags, std::vector<std::string>{"builtin:email"});
  e.Flip({"optional-classification-rules", "builtin:json"});
  ASSERT_TRUE(e.m.Done());
  e.Frames();
  EXPECT_EQ(e.stored().enabled_optional_tags, std::vector<std::string>{"builtin:json"});
  e.Flip({"optional-classification-rules", "builtin:email"});
  ASSERT_TRUE(e.m.Done());
  e.Frames();
  EXPECT_TRUE(e.stored().disabled_default_tags.empty());

  // A default rule switched off and on again.
  e.Flip({"default-classification-rules", "builtin:uuid"});
  ASSERT_TRUE(e.m.Done());
  e.Frames();
  EXPECT_EQ(e.stored().disabled_default_tags, std::vector<std::string>{"builtin:uuid"});
  EXPECT_FALSE(e.SwitchOn({"default-classification-rules", "builtin:uuid"}));
  // The email rule has its switch in the optional group, although its off state shares the list
  // with the default rules, so it must not be drawn here a second time.
  EXPECT_EQ(At(e.ui(), {"default-classification-rules", "builtin:email"}), nullptr);
  e.Flip({"default-classification-rules", "builtin:uuid"});
  ASSERT_TRUE(e.m.Done());
  e.Frames();
  EXPECT_TRUE(e.stored().disabled_default_tags.empty());
  EXPECT_TRUE(e.SwitchOn({"default-classification-rules", "builtin:uuid"}));
  EXPECT_EQ(e.live().message, "");
}

TEST(AccountClassification, AnOutsideChangeClosesTheEditorAndCancelEmptiesIt) {
  Editor e(withRules(1));
  e.Click({"add-row", "add"});
  e.Frame();
  e.c().draft.pattern = "typed";
  e.Frame();
  e.Click({"editor", "cancel"});
  e.Frames();
  EXPECT_FALSE(e.c().open);
  e.Click({"add-row", "add"});
  e.Frame();
  EXPECT_TRUE(e.c().open);
  EXPECT_EQ(e.c().draft.pattern, "");  // opened empty after a cancel

  // The rules change elsewhere: the editor closes, the draft goes.
  e.c().draft.pattern = "half";
  localconfig::Config cfg = pluginWorkingConfig(e.live());
  localconfig::Instance inst = pluginInstanceRecord(cfg, builtinclassify::kPluginID);
  inst.rules.push_back({"other", "o"});
  cfg.plugins.instances.Set(std::string(builtinclassify::kPluginID), inst);
  // Saves past the editor, straight from a copy of the live configuration, as a change from
  // another place would arrive.
  saveLiveConfigTOMLThen(e.live(), mutationWindowOf(e.v()), configViewOf(e.v()), false, nullptr,
                         localconfig::ToJson(cfg));
  e.Frames();
  EXPECT_FALSE(e.c().open);
  EXPECT_EQ(e.c().draft.pattern, "");
  ASSERT_TRUE(e.m.Done());
}

TEST(AccountClassification, ARefusedSaveKeepsTheTypedRule) {
  Editor e(withRules(1));
  // The request itself is refused, after the rule has passed the classifier's check, so this is a
  // different path from an invalid draft.
  e.fake().Refuse("PUT /v1/config", 400, "invalid_argument");
  e.Save(-1, "KIV-[0-9]+", "ticket");
  ASSERT_TRUE(e.m.Done());
  // Waits for both signs of the rollback together: the stored rules are back to one and the editor
  // is open again.
  ASSERT_TRUE(e.FramesUntil([&] { return e.stored().rules.size() == 1 && e.c().open; }));
  EXPECT_EQ(e.c().draft.pattern, "KIV-[0-9]+");
  EXPECT_EQ(e.c().draft.tag, "ticket");
  // One rule is stored at index 0, so the new one keeps position 1, the place it would have been
  // appended to.
  EXPECT_EQ(e.c().index, 1);
  EXPECT_EQ(e.stored().rules.size(), 1u);
}

}  // namespace
}  // namespace kivo::desktopui

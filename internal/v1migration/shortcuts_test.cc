/*
 * Runs ImportShortcuts on temporary source and target directories and checks the report together
 * with the config.toml that results. The cases cover a mixed import with a rerun, a target whose
 * own settings take precedence, and malformed documents. The shortcut check is installed by a
 * static initialiser, so it is in place before a test body runs.
 */
#include "internal/v1migration/shortcuts.h"

#include <gtest/gtest.h>

#include "app/service/internal/configkeys/configkeys.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localconfig/parse.h"

namespace kivo::v1migration {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

// Programs install the catalogue's shortcut check first thing; so do these
// tests.
const bool kInstalled = [] {
  configkeys::Install();
  return true;
}();

// A parse failure is recorded as a test failure and yields a default Config, so the caller carries
// on without touching a missing value.
localconfig::Config ConfigOf(const std::string& dir) {
  auto c = localconfig::ParseWithMeta(ReadFile(dir + "/config.toml"));
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? c->config : localconfig::Config{};
}

// The four imports are nav.audit, nav.devices, nav.favorites and the panel toggle that
// enabled=false adds. The null nav.allHistory counts as neither imported nor skipped.
TEST(ImportShortcuts, CarriesMappableBindingsAndCountsTheRest) {
  TestDir src, dst;
  WriteFile(src / "desktop-settings.json", R"({"keyboardShortcuts":{
      "nav.devices":"Ctrl+Shift+F9", "no.such.action":"ctrl+x", "nav.plugins":["bad++key","+"],
      "nav.audit":["  "], "nav.favorites":["ctrl+shift+f8","Ctrl+Shift+F8"], "nav.allHistory":null},
      "quickPanel":{"enabled":false,"doubleTapModifier":"alt"}})");
  WriteFile(src / "settings.json", R"({"keyboard_shortcuts":{"nav.audit":"ctrl+shift+f7"}})");  // not read
  Report r;
  auto st = ImportShortcuts(src.path(), dst.path(), r);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(r.shortcuts_skipped, 3) << "the unknown action and the two bad chords";
  EXPECT_EQ(r.shortcuts_imported, 4);
  auto c = ConfigOf(dst.path());
  EXPECT_EQ(*c.desktop.shortcuts.Find("nav.devices"), std::vector<std::string>{"ctrl+shift+f9"});
  EXPECT_EQ(*c.desktop.shortcuts.Find("nav.favorites"), std::vector<std::string>{"ctrl+shift+f8"});
  EXPECT_TRUE(c.desktop.shortcuts.Find("nav.audit")->empty()) << "all blank: an empty list";
  EXPECT_TRUE(c.desktop.shortcuts.Find("global.toggleQuickPanel")->empty()) << "the panel was off";
  EXPECT_EQ(c.desktop.shortcuts.Find("nav.plugins"), nullptr);
  EXPECT_EQ(c.desktop.quick_panel_double_tap, "alt");

  // On the rerun each importable id is already in the target and the double-tap key is present, so
  // the import returns before Replace and the text stays identical.
  const std::string written = ReadFile(dst / "config.toml");
  Report again;
  ASSERT_TRUE(ImportShortcuts(src.path(), dst.path(), again).has_value());
  EXPECT_EQ(again.shortcuts_imported, 0);
  EXPECT_EQ(ReadFile(dst / "config.toml"), written) << "a rerun writes nothing";
}

TEST(ImportShortcuts, TheTargetsOwnSettingsWin) {
  TestDir src, dst;
  WriteFile(src / "settings.json", R"({"keyboard_shortcuts":{"nav.devices":"ctrl+shift+f9"},
      "quick_panel":{"enabled":false,"double_tap_modifier":"shift"}})");
  // The quick_panel_shortcut key alone blocks the empty toggle binding that the disabled panel
  // would otherwise bring in.
  WriteFile(dst / "config.toml", "[desktop]\nquick_panel_shortcut = \"Ctrl+Alt+V\"\n[desktop.shortcuts]\n"
                                 "\"nav.devices\" = [\"ctrl+shift+f10\"]\n");
  Report r;
  ASSERT_TRUE(ImportShortcuts(src.path(), dst.path(), r).has_value());
  EXPECT_EQ(r.shortcuts_imported, 0);
  auto c = ConfigOf(dst.path());
  EXPECT_EQ(*c.desktop.shortcuts.Find("nav.devices"), std::vector<std::string>{"ctrl+shift+f10"});
  EXPECT_EQ(c.desktop.shortcuts.Find("global.toggleQuickPanel"), nullptr);
  EXPECT_NE(c.desktop.quick_panel_double_tap, "shift") << "only alt, meta and control are carried over";
}

TEST(ImportShortcuts, BadDocumentsAreErrorsAndNothingIsWritten) {
  // One document for each type check: a root that isn't an object, bindings that aren't an object,
  // and a panel section that isn't an object.
  for (const char* doc : {"[1]", R"({"keyboardShortcuts":[1]})", R"({"quickPanel":"on"})"}) {
    TestDir src, dst;
    WriteFile(src / "desktop-settings.json", doc);
    Report r;
    EXPECT_FALSE(ImportShortcuts(src.path(), dst.path(), r).has_value()) << doc;
    // These errors arise while the old settings are read, before the target's configuration is
    // opened, so no file may appear.
    EXPECT_FALSE(std::filesystem::exists(dst / "config.toml")) << doc;
  }
}

}  // namespace
}  // namespace kivo::v1migration

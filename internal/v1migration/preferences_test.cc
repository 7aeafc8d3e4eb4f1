/*
 * Tests both halves of the preference migration on files in temporary directories. The first test
 * runs a table of old settings documents through the reader and compares the merged values and the
 * failure count. The second imports into a configuration that already holds one colour and a
 * theme, checks counters and file content, and then repeats the import with a fresh Report to show
 * that it is idempotent.
 */
#include "internal/v1migration/preferences.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/fsutil/test_dir.h"
#include "internal/localconfig/parse.h"
#include "internal/v1migration/tag_layout.h"

namespace kivo::v1migration {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

TEST(LegacyPreferences, ReadsBothFilesAndDropsWhatCannotBeCarriedOver) {
  struct Case {
    const char* name;
    const char* settings;          // nullptr: absent
    const char* desktop_settings;  // nullptr: absent
    bool favorite_column;
    std::string theme, device;
    std::optional<bool> analytics, exclusion;
    // Counts faults, not dropped values: a wrong version, an unknown theme, a wrong type and a
    // syntax error each add 1, while an absent file adds 0.
    int64_t failures;
  } cases[] = {
      {"settings alone",
       R"({"general":{"device_name":"  laptop ","theme":"dark","usage_analytics_enabled":true},"retention_policy":{"skip_pinned":false}})",
       nullptr, true, "dark", "laptop", true, false, 0},
      {"desktop settings win",
       R"({"general":{"theme":"dark","usage_analytics_enabled":true}})",
       R"({"version":1,"general":{"theme":"light","usageAnalyticsEnabled":false}})", false, "light", "", false,
       std::nullopt, 0},
      {"desktop settings of another version", R"({"general":{"theme":"dark"}})",
       R"({"version":2,"general":{"theme":"light"}})", false, "dark", "", std::nullopt, std::nullopt, 1},
      {"unknown theme", R"({"general":{"theme":"blue"}})", nullptr, false, "", "", std::nullopt, std::nullopt, 1},
      {"long device name", nullptr, nullptr, false, "", "", std::nullopt, std::nullopt, 0},
      {"no settings, favourite column: exclude favourites", nullptr, nullptr, true, "", "", std::nullopt, true, 0},
      {"a member of the wrong type", R"({"general":{"theme":7}})", nullptr, true, "", "", std::nullopt, true, 1},
      {"not JSON", "{", nullptr, false, "", "", std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    TestDir dir;
    if (c.settings) WriteFile(dir / "settings.json", c.settings);
    if (c.desktop_settings) WriteFile(dir / "desktop-settings.json", c.desktop_settings);
    // This case builds its document at run time, with a name of 65 bytes, one over the limit of
    // 64. Its table entry therefore says nullptr and 0 failures.
    if (std::string_view(c.name) == "long device name") {
      WriteFile(dir / "settings.json", R"({"general":{"device_name":")" + std::string(65, 'n') + R"("}})");
    }
    Report r;
    auto p = ReadLegacyPreferences(dir.path(), c.favorite_column, r);
    EXPECT_EQ(p.theme, c.theme) << c.name;
    EXPECT_EQ(p.device_name, c.device) << c.name;
    EXPECT_EQ(p.analytics, c.analytics) << c.name;
    EXPECT_EQ(p.favorites_exclusion, c.exclusion) << c.name;
    // The comparison adds 1 for the long device name, whose failure the table does not carry.
    EXPECT_EQ(r.preference_failures, c.failures + (std::string_view(c.name) == "long device name")) << c.name;
  }
}

TEST(ImportPreferences, WritesOnlyAbsentKeysReadsThemBackAndASecondRunWritesNothing) {
  TestDir dir;
  // The key is pasted into the document as MigrationColorKey returns it, so the result has to be a
  // valid TOML key as it stands. "work" is green here and blue in the import, which makes an
  // overwrite visible.
  WriteFile(dir / "config.toml", "[desktop]\ncolor_mode = \"light\"\n[desktop.tag_colors]\n" + MigrationColorKey("work") +
                                     " = \"green\"\n");
  LegacyPreferences p;
  p.theme = "dark";
  p.device_name = "old laptop";
  p.analytics = false;
  p.favorites_exclusion = true;
  // One pin is true and one false; both have to be written, because false is a value and not an
  // absent preference.
  p.sidebar = {{"work", true}, {"builtin:link", false}};
  std::map<std::string, std::string> colors = {{"work", "blue"}, {"home", "#aabbcc"}};
  Report r;
  ImportPreferences(runtime::Context::Background(), dir.path(), colors, r, p);
  EXPECT_EQ(r.colors_preserved, 1);
  // "home" is the one absent colour: it first raises colors_missing to 1, and the successful write
  // moves it to colors_imported, leaving 0 missing.
  EXPECT_EQ(r.colors_imported, 1);
  EXPECT_EQ(r.colors_missing, 0);
  // Both colours are verified, since the preserved green is checked in the read-back along with
  // the new one.
  EXPECT_EQ(r.colors_verified, 2);
  EXPECT_EQ(r.color_failures, 0);
  EXPECT_EQ(r.preference_failures, 0);
  EXPECT_EQ(r.preferences_imported, 5) << "device name, analytics, exclusion and two pins; the theme was set";
  auto cfg = localconfig::ParseWithMeta(ReadFile(dir / "config.toml"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->config.desktop.color_mode, "light");
  EXPECT_EQ(cfg->config.device_name, "old laptop");
  EXPECT_EQ(cfg->config.history.excluded_tags, std::vector<std::string>{"favorite"});
  EXPECT_EQ(*cfg->config.desktop.tag_colors.Find(MigrationColorKey("work")), "green");
  EXPECT_EQ(*cfg->config.desktop.tag_colors.Find(MigrationColorKey("home")), "#aabbcc");

  // The bytes after the first run are the reference for the second.
  const std::string written = ReadFile(dir / "config.toml");
  Report again;
  ImportPreferences(runtime::Context::Background(), dir.path(), colors, again, p);
  EXPECT_EQ(again.preferences_imported, 0);
  EXPECT_EQ(again.colors_imported, 0);
  // "home" is now an existing key, so both colours count as preserved and nothing is left to add.
  EXPECT_EQ(again.colors_preserved, 2);
  EXPECT_EQ(again.colors_verified, 2);
  // Equal bytes show that a run with nothing to add leaves the document as it was.
  EXPECT_EQ(ReadFile(dir / "config.toml"), written);
}

}  // namespace
}  // namespace kivo::v1migration

/*
 * Checks that an exported backup reads back to the same preferences, that an altered document is
 * refused with the expected text, and that version 1 converts to version-2 values. Most cases
 * start from the export of the default configuration, edit it as a JSON tree and pass the new text
 * through the reader. V1 builds on DefaultDocument, and that on encodePortableSettings, so a
 * broken export makes the reader tests fail as well.
 */
#include "app/desktop/internal/desktopui/settings/settings_backup_document.h"

#include <gtest/gtest.h>

#include "internal/localconfig/config.h"

namespace kivo::desktopui {
namespace {

using nlohmann::ordered_json;

// A version-2 document of the default configuration, as an editable tree.
ordered_json DefaultDocument() {
  auto text = encodePortableSettings(localconfig::Default());
  EXPECT_TRUE(text) << text.error().message();
  // EXPECT_TRUE does not stop the helper, so a failed export falls back to an empty object here
  // and the result is not dereferenced.
  return ordered_json::parse(text ? *text : "{}");
}

// Runs both reading steps in order and gives the text of the first one that fails, so a case need
// not say which step refuses it.
std::string ErrorOf(std::string_view bytes, const localconfig::Config& current = localconfig::Default()) {
  auto doc = decodeBackupDocument(bytes);
  if (!doc) return doc.error().message();
  auto p = portablePreferences(*doc, current);
  return p ? "" : p.error().message();
}

TEST(SettingsBackupDocument, ExportWritesEveryKeyAndReadsBackUnchanged) {
  localconfig::Config c = localconfig::Default();
  auto text = encodePortableSettings(c);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"format\": \"kivo-portable-preferences\",\n  \"version\": 2,\n"
                                "  \"preferences\": {\n    \"desktop.language\": "))
      << *text;
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_FALSE(text->ends_with("\n\n"));
  ordered_json doc = ordered_json::parse(*text);
  // An ASSERT, because the loop below uses its counter as an index into portableSettingKeys.
  ASSERT_EQ(doc["preferences"].size(), 25u);
  size_t i = 0;
  // ordered_json keeps the order of the file, so this compares the written order and not only the
  // set of keys. A plain json object would iterate in sorted order.
  for (auto it = doc["preferences"].begin(); it != doc["preferences"].end(); ++it, ++i) {
    EXPECT_EQ(it.key(), portableSettingKeys()[i].key);
  }
  EXPECT_EQ(ErrorOf(*text), "");

  // A changed configuration round-trips through the file.
  c.sync.files = true;
  // Together the four changed fields cover a boolean, integers and a string, so each kind of value
  // passes through its getter and setter.
  c.history.max_items = 500;
  c.storage.max_bytes = 2 * localconfig::kGiB;
  c.desktop.color_mode = "dark";
  auto changed = encodePortableSettings(c);
  ASSERT_TRUE(changed);
  auto d = decodeBackupDocument(*changed);
  ASSERT_TRUE(d);
  auto p = portablePreferences(*d, localconfig::Default());
  ASSERT_TRUE(p);
  localconfig::Config applied = applyPortableSettings(*p, localconfig::Default());
  // Compares the projections, not the whole configurations, since the file carries only these 25
  // keys.
  EXPECT_EQ(portableSettingsFrom(applied), portableSettingsFrom(c));
  // What is not carried stays the receiver's.
  localconfig::Config receiver = localconfig::Default();
  receiver.device_name = "other";
  receiver.sync.relay.url = "https://relay.example";
  receiver.desktop.quick_panel_shortcut = "Ctrl+`";
  localconfig::Config merged = applyPortableSettings(*p, receiver);
  EXPECT_EQ(merged.device_name, "other");
  EXPECT_EQ(merged.sync.relay.url, "https://relay.example");
  EXPECT_EQ(merged.desktop.quick_panel_shortcut, "Ctrl+`");
  // Shows that the merge took the imported value, so the checks above do not pass merely because
  // nothing was applied.
  EXPECT_TRUE(merged.sync.files);

  localconfig::Config invalid = localconfig::Default();
  // Validate refuses this value, so the export stops before any text is made.
  invalid.desktop.color_mode = "purple";
  auto refused = encodePortableSettings(invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "settings are invalid");
}

TEST(SettingsBackupDocument, TheReaderTakesADocumentOnlyAsAWhole) {
  const std::string good = DefaultDocument().dump(2);
  struct Case {
    std::string name;
    std::function<void(ordered_json&)> edit;
    std::string want;
  } cases[] = {
      {"version 3", [](ordered_json& d) { d["version"] = 3; }, "unsupported settings backup"},
      {"format with text appended", [](ordered_json& d) { d["format"] = "kivo-portable-preferences!"; },
       "unsupported settings backup"},
      {"empty format", [](ordered_json& d) { d["format"] = ""; }, "unsupported settings backup"},
      {"no format", [](ordered_json& d) { d.erase("format"); }, "unsupported settings backup"},
      {"version as a string", [](ordered_json& d) { d["version"] = "2"; }, "invalid settings backup"},
      {"an extra outer member", [](ordered_json& d) { d["extra"] = 1; }, "invalid settings backup"},
      {"an extra preference", [](ordered_json& d) { d["preferences"]["device_name"] = "x"; },
       "invalid settings backup"},
      {"null preferences", [](ordered_json& d) { d["preferences"] = nullptr; }, "settings backup is incomplete"},
      {"24 of 25 keys", [](ordered_json& d) { d["preferences"].erase("sync.files"); },
       "settings backup is incomplete"},
      {"a key in another case",
       [](ordered_json& d) {
         // Removing one key and adding another keeps the count at 25. The size check therefore
         // passes, and only the exact lookup can refuse the document.
         d["preferences"].erase("sync.files");
         d["preferences"]["Sync.files"] = true;
       },
       "settings backup is incomplete"},
      {"a null value", [](ordered_json& d) { d["preferences"]["sync.files"] = nullptr; },
       "settings backup is incomplete"},
      {"a string for a boolean", [](ordered_json& d) { d["preferences"]["sync.files"] = "true"; },
       "invalid settings backup"},
      {"a fraction for an integer", [](ordered_json& d) { d["preferences"]["history.max_items"] = 1.5; },
       "invalid settings backup"},
      {"a number beyond 64 bits", [](ordered_json& d) { d["preferences"]["history.max_items"] = 18446744073709551615u; },
       "invalid settings backup"},
      {"outer members in capitals",
       [](ordered_json& d) {
         // Renaming members needs a new object. The values are unchanged, so acceptance here rests
         // on the outer names being matched without regard to case.
         ordered_json out;
         out["FORMAT"] = d["format"];
         out["Version"] = d["version"];
         out["PREFERENCES"] = d["preferences"];
         d = out;
       },
       ""},
      {"a range checked later, not here", [](ordered_json& d) { d["preferences"]["storage.max_bytes"] = 536870912; },
       ""},
  };
  for (const auto& c : cases) {
    // Each case parses a fresh copy, so an edit does not carry over into the next case.
    ordered_json doc = ordered_json::parse(good);
    c.edit(doc);
    EXPECT_EQ(ErrorOf(doc.dump(2)), c.want) << c.name;
  }

  // Only whitespace may follow the document. A second complete document is refused just like a
  // single stray letter.
  EXPECT_EQ(ErrorOf(good + "\n\n  \n"), "");
  EXPECT_EQ(ErrorOf(good + "\n" + good), "settings backup has trailing content");
  EXPECT_EQ(ErrorOf(good + "x"), "settings backup has trailing content");
  // The first input is cut off in the middle of a member, the second is a complete value but not
  // an object, and the last holds no value at all.
  EXPECT_EQ(ErrorOf("{\"format\": "), "invalid settings backup");
  EXPECT_EQ(ErrorOf("[1]"), "invalid settings backup");
  EXPECT_EQ(ErrorOf(""), "invalid settings backup");
}

// A version-1 document of the defaults with the four older sizes.
std::string V1(int64_t historyBytes, int64_t cacheBytes, int64_t maxFile, int64_t maxTotal) {
  // Three version-2 keys go out and four sizes come in, which turns 25 keys into the 26 that
  // version 1 requires. The sizes are not checked here, so callers can pass values that the reader
  // must refuse.
  ordered_json doc = DefaultDocument();
  doc["version"] = 1;
  auto& p = doc["preferences"];
  p.erase("sync.cross_network_file_max_bytes");
  p.erase("sync.lan_direct.enabled");
  p.erase("storage.max_bytes");
  p["history.max_bytes"] = historyBytes;
  p["file_cache.max_bytes"] = cacheBytes;
  p["limits.max_file_bytes"] = maxFile;
  p["limits.max_total_bytes"] = maxTotal;
  return doc.dump(2);
}

TEST(SettingsBackupDocument, VersionOneIsConverted) {
  constexpr int64_t MiB = 1 << 20, GiB = int64_t{1} << 30;
  struct Case {
    std::string name;
    // These four are the inputs to V1; the two below are the values expected after the conversion.
    int64_t history, cache, maxFile, maxTotal;
    int64_t cross, storage;
  } cases[] = {
      {"a file limit of 0 leaves the total", 2 * GiB, GiB, 0, 50 * MiB, 50 * MiB, 2 * GiB},
      {"both above 100 MiB", 2 * GiB, GiB, 200 * MiB, GiB, 100 * MiB, 2 * GiB},
      {"the smaller of the two", GiB, GiB, 10 * MiB, 20 * MiB, 10 * MiB, GiB},
      {"history below 1 GiB is raised", 512 * MiB, GiB, 0, GiB, 100 * MiB, GiB},
      {"history of 8 GiB stays", 8 * GiB, GiB, 0, GiB, 100 * MiB, 8 * GiB},
  };
  localconfig::Config current = localconfig::Default();
  // Set explicitly because a version-1 file cannot supply this value; the expectation below then
  // does not depend on the default.
  current.sync.lan_direct.enabled = true;
  for (const auto& c : cases) {
    auto doc = decodeBackupDocument(V1(c.history, c.cache, c.maxFile, c.maxTotal));
    ASSERT_TRUE(doc) << c.name;
    auto p = portablePreferences(*doc, current);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ((*p)["sync.cross_network_file_max_bytes"], c.cross) << c.name;
    EXPECT_EQ((*p)["storage.max_bytes"], c.storage) << c.name;
    EXPECT_EQ((*p)["sync.lan_direct.enabled"], true) << c.name;  // never changed by an import
    // The count shows that the four old sizes are gone from the result and the three version-2
    // keys are present.
    EXPECT_EQ(p->size(), 25u);
  }
  // In turn: a total limit of 0 is below its minimum of 1, a cache size of 0 is refused although
  // that size is not carried over, and a history of 9 GiB exceeds the 8 GiB maximum.
  EXPECT_EQ(ErrorOf(V1(GiB, GiB, 0, 0)), "settings backup values are invalid");
  EXPECT_EQ(ErrorOf(V1(GiB, 0, 0, GiB)), "settings backup values are invalid");
  EXPECT_EQ(ErrorOf(V1(9 * GiB, GiB, 0, GiB)), "settings backup values are invalid");
  // A version-1 document carrying a version-2 key is refused.
  ordered_json mixed = ordered_json::parse(V1(GiB, GiB, 0, GiB));
  // The key is unknown to version 1, so the strict read refuses it as invalid before the count of
  // 27 against 26 could report the document as incomplete.
  mixed["preferences"]["storage.max_bytes"] = 0;
  EXPECT_EQ(ErrorOf(mixed.dump()), "invalid settings backup");
}

}  // namespace
}  // namespace kivo::desktopui

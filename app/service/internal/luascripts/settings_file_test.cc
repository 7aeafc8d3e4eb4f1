/*
 * Runs settings through their life in a temporary directory: first read, edit, write, view, and a
 * change of schema. Fixture supplies the script and the paths, and the tests pass values from
 * EditSettings to WriteSettings and back through ReadSettings, as a client's edit would. Some
 * tests place files or directories by hand, to check what is refused and what is repaired.
 */
#include "app/service/internal/luascripts/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/service/internal/luascripts/luascripts_testutil_test.h"

namespace kivo::luascripts {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

struct Fixture {
  TestDir home;
  // Members are initialised in the order they are declared, so home has to stay above lua.
  std::string lua = home / "plugins/lua";
  Script script = Make(testing::kSchema);

  // Scripts made here share one id, so a test can read the file written for one schema with a
  // script that has another.
  static Script Make(const std::string& schema) {
    Script s;
    s.manifest.id = "acme.clip";
    s.schema = settings::Parse(schema).value();
    s.initial_settings = s.schema->NormalizeDefaults("{}").value();
    return s;
  }
  std::string File() const { return home / "plugins/settings/acme.clip.json"; }
};

// A failed stat gives 0, which matches none of the expected modes, so a missing file fails the
// check.
uint32_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Settings, FirstReadWriteAndView) {
  Fixture f;
  const std::string digest = SchemaDigest(f.script.schema);
  auto first = ReadSettings(f.lua, f.script);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->token, digest);
  EXPECT_EQ(first->values, f.script.initial_settings);

  // count is left out of the edit and shows up in the view below with its default, 3.
  auto edited = EditSettings(f.script, first->values, R"({"color":"blue","token":"s3cret"})");
  ASSERT_TRUE(edited) << edited.error().Text();
  auto token = WriteSettings(f.lua, f.script, *edited);
  ASSERT_TRUE(token);
  // The schema digest and the revision have 64 digits each, with a dot between them: 129
  // characters.
  ASSERT_EQ(token->size(), 64 + 1 + 64);
  EXPECT_TRUE(token->starts_with(digest + "."));
  // Secrets are kept in the clear, so only the owner may read the file.
  EXPECT_EQ(Mode(f.File()), 0600u);
  EXPECT_EQ(Mode(f.home / "plugins/settings"), 0700u);
  const std::string file = ReadFile(f.File());
  // Together with the next check this pins the layout: digest and revision in front, secret_paths
  // at the end.
  EXPECT_TRUE(file.starts_with("{\"schema_sha256\":\"" + digest + "\",\"revision\":\"")) << file;
  EXPECT_NE(file.find(",\"secret_paths\":[\"/token\"]}"), std::string::npos) << file;

  auto again = ReadSettings(f.lua, f.script);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, *token);
  auto view = SettingsView(f.script, again->token, again->values);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->values.text, R"({"color":"blue","count":3})");
  EXPECT_EQ(view->values.text.find("s3cret"), std::string::npos);
  // No server object was stored, yet its password is listed as not set, because the schema is
  // walked even where values are missing.
  EXPECT_EQ(view->secrets, (std::map<std::string, bool>{{"/token", true}, {"/server/password", false}}));
  EXPECT_EQ(view->schema.text, f.script.schema->JSON());
  // The same values are written again, so only the new revision can make the tokens differ.
  auto second = WriteSettings(f.lua, f.script, again->values);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *token);
}

// A directory made earlier with a wider mode is narrowed before a secret
// is written into it.
TEST(Settings, NarrowsAWideDirectory) {
  Fixture f;
  // The mode given here depends on the umask, so the chmod that follows sets the wide one
  // explicitly.
  std::filesystem::create_directories(f.home / "plugins/settings");
  ::chmod((f.home / "plugins/settings").c_str(), 0755);
  ASSERT_TRUE(WriteSettings(f.lua, f.script, R"({"token":"x"})"));
  EXPECT_EQ(Mode(f.home / "plugins/settings"), 0700u);
}

TEST(Settings, EditKeepsAndClearsSecrets) {
  Fixture f;
  const std::string stored = R"({"color":"red","token":"t1","server":{"host":"a","password":"p1"}})";
  // In the first case the password and the token come from the stored values, but host falls back
  // to its default h instead of the stored a, since only secrets carry over. The second clears the
  // token with null and keeps the password; the third does the reverse, with a new token.
  struct Case {
    std::string edit, want;
  } cases[] = {
      {R"({"color":"x"})", R"({"color":"x","count":3,"server":{"host":"h","password":"p1"},"token":"t1"})"},
      {R"({"token":null,"server":{"host":"b"}})", R"({"color":"red","count":3,"server":{"host":"b","password":"p1"}})"},
      {R"({"token":"t2","server":{"password":null}})", R"({"color":"red","count":3,"server":{"host":"h"},"token":"t2"})"},
  };
  for (const auto& c : cases) {
    auto r = EditSettings(f.script, stored, c.edit);
    ASSERT_TRUE(r) << c.edit << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.edit;
  }
  // The edit is well-formed JSON, so it is the kind of count that gets it refused.
  auto bad = EditSettings(f.script, stored, R"({"count":"many"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("settings: "), std::string::npos);
}

TEST(Settings, MalformedFilesAreUnavailable) {
  Fixture f;
  const std::string digest = SchemaDigest(f.script.schema);
  const std::string rev = std::string(64, 'e');
  std::filesystem::create_directories(f.home / "plugins/settings");
  // The first two revisions fail as hashes, one for uppercase digits and one for having 63 of
  // them. The third file has an array where the values object belongs.
  for (const std::string& bad : {
           "{\"schema_sha256\":\"" + digest + "\",\"revision\":\"" + std::string(64, 'E') + "\",\"values\":{}}",
           "{\"schema_sha256\":\"" + digest + "\",\"revision\":\"" + std::string(63, 'e') + "\",\"values\":{}}",
           "{\"schema_sha256\":\"" + digest + "\",\"revision\":\"" + rev + "\",\"values\":[]}",
           std::string("not json"),
       }) {
    WriteFile(f.File(), bad);
    auto r = ReadSettings(f.lua, f.script);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "plugin settings unavailable");
    EXPECT_EQ(ReadFile(f.File()), bad);  // left alone
  }
  // The last malformed file has to go first, because create_symlink fails on a path that exists.
  std::filesystem::remove(f.File());
  WriteFile(f.home / "elsewhere.json", "{}");
  std::filesystem::create_symlink(f.home / "elsewhere.json", f.File());
  // The link itself exists, so this must not count as a first read that hands out the initial
  // settings.
  EXPECT_FALSE(ReadSettings(f.lua, f.script));
}

// After an update to another schema, old values carry over only where they
// still fit, and a former secret never becomes visible.
TEST(Settings, CarryOverToANewSchema) {
  Fixture f;
  ASSERT_TRUE(WriteSettings(f.lua, f.script, R"({"color":"blue","count":7,"token":"s"})"));
  // Against the first schema, color is renamed, count turns from a number into a string, and token
  // is no longer write-only.
  Script next = Fixture::Make(R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
    "x-kivo-settings-version":1,"type":"object","additionalProperties":false,"properties":{
      "colour":{"type":"string","default":"green"},
      "count":{"type":"string","default":"n"},
      "token":{"type":"string"}}})");
  auto r = ReadSettings(f.lua, next);
  ASSERT_TRUE(r) << r.error().Text();
  // The stored 7 does not fit a string, so count takes its default n. The old color has no field
  // to go to, and token is dropped because the file lists it as a secret.
  EXPECT_EQ(r->values, R"({"colour":"green","count":"n"})");
  EXPECT_TRUE(r->token.starts_with(SchemaDigest(next.schema) + "."));
}

TEST(Settings, RuntimeConfig) {
  Fixture f;
  auto fresh = RuntimeConfig(f.lua, f.script, nlohmann::json{{"ignored", true}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, nlohmann::json::parse(R"({"color":"red","count":3})"));
  // Without a schema the settings file plays no part, and the configured entries go over the
  // defaults.
  Script plain;
  plain.manifest.id = "acme.plain";
  plain.manifest.defaults = {{"a", 1}, {"b", 2}};
  auto merged = RuntimeConfig(f.lua, plain, nlohmann::json{{"b", 3}, {"c", 4}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, (nlohmann::json{{"a", 1}, {"b", 3}, {"c", 4}}));
  // k is required and has no default. Make still gets its initial settings, so the missing value
  // first shows when RuntimeConfig normalises.
  Script required = Fixture::Make(R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
    "x-kivo-settings-version":1,"type":"object","additionalProperties":false,"required":["k"],"properties":{"k":{"type":"string"}}})");
  auto missing = RuntimeConfig(f.lua, required);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsRequiredSettingsError(missing.error()));
}

TEST(Settings, FieldPaths) {
  EXPECT_EQ(FieldPath("", "color"), "/color");
  EXPECT_EQ(FieldPath("/x", "a/b"), "/x/a~1b");
  EXPECT_EQ(FieldPath("", "a/b~c"), "/a~1b~0c");
}

}  // namespace
}  // namespace kivo::luascripts

/*
 * Checks the manifest code from the bottom up: first the text and PNG predicates, then
 * ParseManifest on TOML text alone, then ReadManifest and DisplayIcon on real directories.
 * Manifests start from the key map LuaKeys returns, whose values are raw TOML text, quotes
 * included; a test changes a few keys, and Toml renders the map with an optional tail of tables.
 * Failures are mostly matched by their exact text, so rewording an error or reordering the checks
 * breaks these tests. Tests that touch files each make their own TestDir and share nothing, but
 * inside one test each step builds on the files left by the step before.
 */
#include "app/service/internal/luascripts/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/service/internal/luascripts/luascripts_testutil_test.h"

namespace kivo::luascripts {
namespace {

using fsutil::testing::TestDir;
using testing::LuaKeys;
using testing::Toml;

TEST(ManifestRules, Identifiers) {
  for (const char* ok : {"a.b", "acme.clip-sync", "x1.y_2.z", "acme.clip_2-x"}) EXPECT_TRUE(ValidID(ok)) << ok;
  // Mostly one fault per string: "acme" has no dot, "a.1b" starts a later element with a digit.
  // "builtin.x" matches the pattern and is refused for its reserved prefix alone.
  for (const char* bad : {"", "a", "acme", "Acme.clip", "A.b", "1a.b", "a..b", "a.b.", "a.1b", "builtin.x",
                          "builtin.clip", "a.b c"}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
  // "a." plus 126 letters is exactly the 128 bytes allowed.
  EXPECT_TRUE(ValidID("a." + std::string(126, 'b')));
  EXPECT_FALSE(ValidID("a." + std::string(127, 'b')));  // 129 bytes
}

TEST(ManifestRules, PathsAndIcons) {
  for (const char* ok : {"a", "a/b.lua", "x/y/z"}) EXPECT_TRUE(LocalPath(ok)) << ok;
  for (const char* bad : {"", "/a", "a/", "./a", "a/./b", "../x", "a//b", "a\\b", "c:d", "."}) {
    EXPECT_FALSE(LocalPath(bad)) << bad;
  }
  // The explicit length 3 keeps the NUL and the "b" in the string. Built from the literal alone it
  // would stop at the NUL and become "a", which is a valid path.
  EXPECT_FALSE(LocalPath(std::string("a\0b", 3)));
  for (const char* ok : {"", "mail-open", "a"}) EXPECT_TRUE(ValidIcon(ok)) << ok;
  // A name can hold no dot and an icon path must end in ".png", so no value passes both rules.
  // That is how one `icon` field can carry either form.
  for (const char* bad : {"Mail", "1a", "a_b", "icons/app.png"}) EXPECT_FALSE(ValidIcon(bad)) << bad;
  // 33 characters, one more than the leading letter and 31 others that the pattern allows.
  EXPECT_FALSE(ValidIcon("a" + std::string(32, 'b')));
  EXPECT_TRUE(ValidIconPath("icons/app.png"));
  // The suffix is case-sensitive, and a right suffix does not excuse a bad path: "../app.png"
  // still fails the local path rule.
  for (const char* bad : {"icons/app.PNG", "../app.png", "./app.png", "app.png/x", "icons/app"}) {
    EXPECT_FALSE(ValidIconPath(bad)) << bad;
  }
  EXPECT_TRUE(ValidIconPNG(testing::Png(256, 256)));
  EXPECT_FALSE(ValidIconPNG(testing::Png(257, 1)));
  // The eight signature bytes alone, with no header or image data behind them.
  EXPECT_FALSE(ValidIconPNG("\x89PNG\r\n\x1a\n"));
  std::string truncated = testing::Png(16, 16);
  // A PNG ends in a 12-byte IEND chunk, so cutting 20 bytes also damages the chunk before it. The
  // signature and the 16 by 16 header survive, so it takes a whole decode to refuse this file.
  truncated.resize(truncated.size() - 20);
  EXPECT_FALSE(ValidIconPNG(truncated));
}

// Each case breaks one rule of an otherwise valid manifest; the first
// rule broken names the failure.
TEST(ParseManifest, RulesInOrder) {
  // `set` replaces or adds top-level keys, and an empty value leaves the key out: the accepted
  // "go" case drops `entry` this way. `tail` goes after the keys, since in TOML a bare key that
  // follows a table header would belong to that table.
  struct Case {
    std::map<std::string, std::string> set;
    std::string tail;
    bool installed;
    std::string want;  // empty: accepted
  } cases[] = {
      {{}, "", false, ""},
      {{{"name", "\"\""}, {"summary", "\"\""}}, "", false, ""},
      {{{"color", "1"}}, "", false, "invalid plugin manifest"},
      {{}, "[[actions]]\nid = \"a\"\nextra = 1\n", false, "invalid plugin manifest"},
      {{}, "[[actions]]\nid = \"a\"\n[actions.cue]\n[actions.cue.match]\nregex = \"x\"\nnope = 1\n", false,
       "invalid plugin manifest"},
      {{}, "[i18n.de]\nname = \"x\"\nother = \"y\"\n", false, "invalid plugin manifest"},
      {{{"version", "1"}}, "", false, "invalid plugin manifest"},
      {{}, "[config]\na = 1\n", false, "invalid plugin manifest"},
      {{}, "this is not toml", false, "invalid plugin manifest"},
      {{{"kind", "\"go\""}, {"entry", ""}, {"module", "\"example.com/p\""}, {"package", "\".\""}}, "", false,
       "invalid plugin identity or kind"},
      {{{"kind", "\"go\""}, {"entry", ""}, {"module", "\"example.com/p\""}, {"package", "\"./cmd/p\""}}, "", true,
       ""},
      {{{"kind", "\"go\""}, {"entry", ""}, {"module", "\"example.com/p\""}, {"package", "\"cmd\""}}, "", true,
       "invalid plugin identity or kind"},
      {{{"capabilities", ""}}, "", false, "invalid plugin identity or kind"},
      {{{"manifest_version", "2"}}, "", false, "invalid plugin identity or kind"},
      {{{"version", "\"1\\t0\""}}, "", false, "invalid plugin identity or kind"},
      {{{"capabilities", "[\"enricher\"]"}}, "", false, "invalid plugin identity or kind"},
      {{{"capabilities", "[\"processor\", \"sync_backend\"]"}}, "", false, "invalid plugin identity or kind"},
      {{{"kind", "\"wasm\""}}, "", false, "invalid plugin identity or kind"},
      {{{"entry", "\"../main.lua\""}}, "", false, "invalid plugin identity or kind"},
      // Only the contract's capabilities; a name is echoed only when plain.
      {{{"capabilities", "[\"processor\", \"root\"]"}}, "", false, "unknown plugin capability \"root\""},
      {{{"capabilities", "[\"network_everything\"]"}}, "", false,
       "unknown plugin capability \"network_everything\""},
      {{{"capabilities", "[\"Processor\"]"}}, "", false, "unknown plugin capability"},
      {{{"capabilities", "[\"a\\u001b[2Jb\"]"}}, "", false, "unknown plugin capability"},
      {{{"capabilities", "[\"" + std::string(33, 'x') + "\"]"}}, "", false, "unknown plugin capability"},
      {{{"capabilities", "[\"action\", \"action\"]"}}, "", false, "plugin capability \"action\" is listed twice"},
      {{{"capabilities", "[\"observer\", \"action\", \"processor\"]"}}, "", false, ""},
      {{{"name", "\"" + std::string(65, 'n') + "\""}}, "", false, "invalid plugin display text"},
      {{}, "[i18n.\"not a tag\"]\nname = \"x\"\n", false, "invalid plugin display text"},
      {{{"icon", "\"icons/app.PNG\""}}, "", false, "invalid plugin icon"},
      {{{"settings_sha256", "\"" + std::string(64, 'a') + "\""}}, "", false, "invalid settings schema declaration"},
      {{{"settings_schema", "\"s.json\""}, {"settings_sha256", "\"" + std::string(64, 'A') + "\""}}, "", false,
       "invalid settings schema declaration"},
      {{{"image_files_as_images", "true"}}, "", false, "image file projection requires an external Go sync backend"},
      {{{"default_channel", "\"x\""}}, "", false, "default channel requires an external Go sync backend"},
      {{{"processor_stage", "\"Guard\""}}, "", false, "invalid plugin processor stage"},
      {{{"processor_stage", "\"guard\""}, {"capabilities", "[\"action\"]"}}, "", false,
       "processor stage requires processor capability"},
  };
  for (const auto& c : cases) {
    // A fresh map for each case, so that one case's changes cannot reach the next.
    auto keys = LuaKeys();
    for (const auto& [k, v] : c.set) keys[k] = v;
    const std::string text = Toml(keys, c.tail);
    auto m = ParseManifest(text, c.installed);
    if (c.want.empty()) {
      EXPECT_TRUE(m) << text << (m ? "" : m.error().Text());
    } else {
      // ASSERT rather than EXPECT, because error() below needs a failed result. A case that is
      // wrongly accepted therefore ends the test, and the cases after it do not run.
      ASSERT_FALSE(m) << text;
      EXPECT_EQ(m.error().Text(), c.want) << text;
    }
  }
}

TEST(ParseManifest, GoArtifactsAndSyncBackend) {
  auto go = LuaKeys();
  // `entry` belongs to the script kind; a "go" manifest names a module and a package instead.
  go.erase("entry");
  go["kind"] = "\"go\"";
  go["module"] = "\"example.com/p\"";
  go["package"] = "\".\"";
  go["capabilities"] = "[\"sync_backend\"]";
  // Together with the kind and the capability above, this makes ExternalSyncBackend() true, which
  // `default_channel` and `image_files_as_images` depend on further down.
  go["external_channels"] = "true";
  const std::string sha = std::string(64, 'b');
  // goarch is fixed at "amd64", so the `os` argument alone decides whether two artifacts are for
  // the same platform.
  auto artifact = [&](const std::string& os, const std::string& asset, const std::string& digest) {
    return "[[artifacts]]\ngoos = \"" + os + "\"\ngoarch = \"amd64\"\nrelease = \"v1\"\nasset = \"" + asset +
           "\"\nexecutable = \"bin/p\"\nsha256 = \"" + digest + "\"\n";
  };
  // Both artifacts share an asset name and a digest and are still accepted, because their goos
  // differs.
  auto ok = ParseManifest(Toml(go, artifact("linux", "p.tar.gz", sha) + artifact("darwin", "p.tar.gz", sha)), true);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->artifacts.size(), 2u);
  EXPECT_TRUE(ok->ExternalSyncBackend());
  // In order: the same platform twice, though with different assets; an asset name holding a
  // slash; a digest in upper-case hex. One message covers all three.
  struct Case {
    std::string tail;
  } bad[] = {{artifact("linux", "p.tar.gz", sha) + artifact("linux", "q.tar.gz", sha)},
             {artifact("linux", "dir/p.tar.gz", sha)},
             {artifact("linux", "p.tar.gz", std::string(64, 'B'))}};
  for (const auto& c : bad) {
    auto m = ParseManifest(Toml(go, c.tail), true);
    ASSERT_FALSE(m) << c.tail;
    EXPECT_EQ(m.error().Text(), "invalid or duplicate plugin artifact");
  }
  // The backend requirement is met here, so the leading space is what gets refused. These last
  // manifests list no artifacts, which a "go" plug-in may do.
  go["default_channel"] = "\" lead\"";
  EXPECT_EQ(ParseManifest(Toml(go), true).error().Text(), "invalid default channel name");
  go["default_channel"] = "\"main\"";
  go["image_files_as_images"] = "true";
  EXPECT_TRUE(ParseManifest(Toml(go), true));
}

TEST(ReadManifest, FilesSchemaAndDefaults) {
  TestDir home;
  const std::string dir = home / "p";
  auto keys = LuaKeys();
  keys["settings_schema"] = "\"schema.json\"";
  testing::WritePlugin(dir, Toml(keys));
  fsutil::testing::WriteFile(dir + "/schema.json", testing::kSchema);
  auto local = ReadManifest(dir, false);
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local->source, testing::kScript);
  ASSERT_TRUE(local->schema);
  // The manifest has no `config` table, so both values come from the schema's own defaults.
  EXPECT_EQ(local->initial_settings, R"({"color":"red","count":3})");

  // Installed: the schema must be pinned, and [config] supplies defaults.
  auto installed = ReadManifest(dir, true);
  // The directory just accepted as local is refused once it counts as installed, because
  // `settings_sha256` is still absent.
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Text(), "plugin schema digest mismatch");
  keys["settings_sha256"] = "\"" + Digest(testing::kSchema) + "\"";
  fsutil::testing::WriteFile(dir + "/spec.toml", Toml(keys, "[config]\ncolor = \"blue\"\n"));
  auto pinned = ReadManifest(dir, true);
  ASSERT_TRUE(pinned) << pinned.error().Text();
  // `config` replaces color alone; count keeps the schema's 3.
  EXPECT_EQ(pinned->initial_settings, R"({"color":"blue","count":3})");
  // One trailing space leaves the JSON meaning the same but changes the file's bytes, and the pin
  // is taken over the bytes.
  fsutil::testing::WriteFile(dir + "/schema.json", std::string(testing::kSchema) + " ");
  EXPECT_EQ(ReadManifest(dir, true).error().Text(), "plugin schema digest mismatch");
  // Same canonical text, other bytes: one schema digest, two file digests.
  auto a = settings::Parse(testing::kSchema);
  auto b = settings::Parse(std::string(testing::kSchema) + " ");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(SchemaDigest(*a), SchemaDigest(*b));
  EXPECT_EQ(SchemaDigest(std::nullopt), "");
  fsutil::testing::WriteFile(dir + "/spec.toml", Toml(keys, "[config]\ncount = \"x\"\n"));
  // Puts back the pinned bytes. With the extra space still there, the digest mismatch would be
  // reported and the wrongly typed count would go untested.
  fsutil::testing::WriteFile(dir + "/schema.json", testing::kSchema);
  auto bad_default = ReadManifest(dir, true);
  ASSERT_FALSE(bad_default);
  EXPECT_TRUE(bad_default.error().Text().find("settings: ") != std::string::npos) << bad_default.error().Text();
}

TEST(ReadManifest, UnreadableFiles) {
  TestDir home;
  const std::string dir = home / "p";
  const std::string spec = Toml(LuaKeys());
  testing::WritePlugin(dir, spec);
  // A manifest that is a link, or over 1 MiB.
  std::filesystem::rename(dir + "/spec.toml", home / "real.toml");
  // The link's target is a valid manifest, so being a link is the sole reason for the refusal.
  std::filesystem::create_symlink(home / "real.toml", dir + "/spec.toml");
  EXPECT_EQ(ReadManifest(dir, false).error().Text(), "plugin manifest unavailable");
  std::filesystem::remove(dir + "/spec.toml");
  // The padding is a TOML comment, so the text stays valid and size alone is at fault: 1,048,576
  // filler bytes on top of the manifest exceed kManifestLimit.
  fsutil::testing::WriteFile(dir + "/spec.toml", spec + "#" + std::string(1 << 20, 'x') + "\n");
  EXPECT_EQ(ReadManifest(dir, false).error().Text(), "plugin manifest unavailable");
  // A good manifest again, so that the read gets as far as the entry.
  fsutil::testing::WriteFile(dir + "/spec.toml", spec);
  // An entry that is a link to a file outside the directory.
  std::filesystem::remove(dir + "/main.lua");
  fsutil::testing::WriteFile(home / "outside.lua", "x");
  std::filesystem::create_symlink(home / "outside.lua", dir + "/main.lua");
  EXPECT_EQ(ReadManifest(dir, false).error().Text(), "plugin entry unavailable");
  std::filesystem::remove(dir + "/main.lua");
  ::mkfifo((dir + "/main.lua").c_str(), 0600);  // never opened, so never blocks
  EXPECT_EQ(ReadManifest(dir, false).error().Text(), "plugin entry unavailable");
  auto keys = LuaKeys();
  keys["settings_schema"] = "\"missing.json\"";
  // main.lua is still the FIFO, so the entry moves to a regular file. Otherwise the entry, not the
  // missing schema, could be what fails.
  keys["entry"] = "\"m.lua\"";
  testing::WritePlugin(dir, Toml(keys), "");
  fsutil::testing::WriteFile(dir + "/m.lua", "x");
  EXPECT_EQ(ReadManifest(dir, false).error().Text(), "plugin schema unavailable");
  EXPECT_FALSE(ReadManifest(home / "nope", false));
}

TEST(DisplayIcon, NamesPathsAndStagedCopies) {
  TestDir home;
  const std::string dir = home / "p";
  std::filesystem::create_directories(dir + "/icons");
  Manifest m;
  m.icon = "mail-open";
  EXPECT_EQ(DisplayIcon(dir, m, false).name, "mail-open");
  m.icon = "icons/app.png";
  const std::string png = testing::Png(32, 32);
  fsutil::testing::WriteFile(dir + "/icons/app.png", png);
  auto icon = DisplayIcon(dir, m, false);
  EXPECT_EQ(icon.name, "");
  EXPECT_EQ(icon.png, png);
  // icons/app.png is present and valid at this point, yet the installed form does not fall back to
  // it.
  EXPECT_TRUE(DisplayIcon(dir, m, true).png.empty());  // installed: only the staged copy counts
  fsutil::testing::WriteFile(dir + "/" + kStagedIconName, png);
  EXPECT_EQ(DisplayIcon(dir, m, true).png, png);
  // The first is a real PNG one pixel too wide; the second is over the 65536-byte limit and no PNG
  // at all. The staged copy from the step above is still in place, so the empty results also show
  // that a local plug-in does not fall back to it.
  for (const std::string& bad : {testing::Png(257, 1), std::string(70000, 'x')}) {
    fsutil::testing::WriteFile(dir + "/icons/app.png", bad);
    auto none = DisplayIcon(dir, m, false);
    EXPECT_TRUE(none.name.empty() && none.png.empty());
  }
}

TEST(PluginSpec, CopiesFields) {
  auto keys = LuaKeys();
  keys["processor_stage"] = "";
  auto m = ParseManifest(Toml(keys, "[[actions]]\nid = \"a\"\ntitle = \"T\"\ntimeout_ms = 5\n"), false);
  ASSERT_TRUE(m) << m.error().Text();
  const plugin::Spec s = m->PluginSpec();
  EXPECT_EQ(s.id, "acme.clip");
  EXPECT_EQ(s.api_version, 1);
  // An unset stage stays empty in the copy; PluginSpec does not fill in "annotate".
  EXPECT_EQ(s.processor_stage, "");
  ASSERT_EQ(s.actions.size(), 1u);
  EXPECT_EQ(s.actions[0].timeout_ms, 5);
}

}  // namespace
}  // namespace kivo::luascripts

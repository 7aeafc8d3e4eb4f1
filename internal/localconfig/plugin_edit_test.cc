/*
 * Checks the edits by comparing whole texts, so a change to any other line fails a test too. The
 * SetLuaEnabled, SetOrderedPluginEnabled and DisableExternalPlugin tests run on a config.toml in a
 * test directory and read it back. RewritePluginList, RewriteKey and TomlKeyName are called
 * directly on strings. CountingFs stands between the edit and the file system to count syncs and
 * to make the rename fail.
 */
#include "internal/localconfig/plugin_edit.h"

#include <gtest/gtest.h>

#include "internal/fsutil/test_dir.h"

namespace kivo::localconfig {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

TEST(PluginEdit, EnableAppendsAndKeepsEveryOtherLine) {
  TestDir dir;
  const std::string path = dir / "config.toml";
  WriteFile(path, "# my settings\ndevice_name = \"x\"  # name\n\n[plugins]\n# Lua list:\nlua = [\n  \"a.one\", # first\n  \"b.two\",\n]\nmirror_url = \"\"\n");
  auto r = SetLuaEnabled(path, "c.three", true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  // The list comes back on one line and loses its inner "# first", while the comment above it and
  // the lines around it stay.
  EXPECT_EQ(ReadFile(path), "# my settings\ndevice_name = \"x\"  # name\n\n[plugins]\n# Lua list:\nlua = [\"a.one\", \"b.two\", \"c.three\"]\nmirror_url = \"\"\n");
  // The id is now listed, so the second call succeeds but reports no change.
  auto again = SetLuaEnabled(path, "c.three", true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// Passes calls on to the real file system, counting each Fsync and failing Rename on demand. An
// edit receives it through its last parameter.
class CountingFs : public fsutil::Fs {
 public:
  int Fsync(int fd) override {
    ++fsyncs;
    return fsutil::Fs::Fsync(fd);
  }
  int Rename(const std::string& a, const std::string& b) override {
    // Returns before the real rename, so the target file is not replaced.
    if (crash) return EIO;
    return fsutil::Fs::Rename(a, b);
  }
  int fsyncs = 0;
  bool crash = false;
};

TEST(PluginEdit, WritesDurablyOrNotAtAll) {
  TestDir dir;
  const std::string path = dir / "config.toml";
  WriteFile(path, "[plugins]\nlua = []\n");
  CountingFs fs;
  ASSERT_TRUE(SetLuaEnabled(path, "a.b", true, fs));
  EXPECT_EQ(fs.fsyncs, 2);  // file, then directory
  fs.crash = true;
  // Fails at the rename, after the lock, both parses and the list edit have gone through.
  EXPECT_FALSE(SetLuaEnabled(path, "c.d", true, fs));
  // Holds "a.b" from the first call and no "c.d": the failed write left the earlier content whole.
  EXPECT_EQ(ReadFile(path), "[plugins]\nlua = [\"a.b\"]\n");
}

TEST(PluginEdit, AddsPluginsTableAtTheEnd) {
  TestDir dir;
  const std::string path = dir / "config.toml";
  // Three newlines at the end shrink to one blank line before the new table.
  WriteFile(path, "device_name = \"x\"\n\n\n");
  ASSERT_TRUE(SetOrderedPluginEnabled(path, "owner.plugin", true));
  EXPECT_EQ(ReadFile(path), "device_name = \"x\"\n\n[plugins]\norder = [\"owner.plugin\"]\n");
  // The id is in no list and has no instance table, so this is a success that changes nothing, not
  // an error.
  auto none = DisableExternalPlugin(path, "other.plugin");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(PluginEdit, DisableAddsEnabledFalseAndEnableRemovesIt) {
  TestDir dir;
  const std::string path = dir / "config.toml";
  const std::string start =
      "[plugins]\nlua = [\"l.url\"]\norder = [\"l.url\"]\n\n[plugins.instances.\"l.url\"]\non_error = \"block_sync\"\n";
  WriteFile(path, start);
  // Both lists lose the id in one call, and the instance, now unlisted and without an enabled
  // line, gains one right under its header.
  ASSERT_TRUE(DisableExternalPlugin(path, "l.url"));
  EXPECT_EQ(ReadFile(path),
            "[plugins]\nlua = []\norder = []\n\n[plugins.instances.\"l.url\"]\nenabled = false\non_error = \"block_sync\"\n");
  // Only `lua` gets the id back and `order` stays empty. Being in one list is enough to remove the
  // enabled line, and on_error is untouched.
  ASSERT_TRUE(SetLuaEnabled(path, "l.url", true));
  EXPECT_EQ(ReadFile(path), "[plugins]\nlua = [\"l.url\"]\norder = []\n\n[plugins.instances.\"l.url\"]\non_error = \"block_sync\"\n");
}

TEST(PluginEdit, QuotedBracketsAndHashesStayInsideStrings) {
  // The first line has depth 1, since its '#' is inside a string. On the second the quoted ']' is
  // skipped and the last one brings the depth to 0, so the value covers two lines and `lua = []`
  // stays.
  const std::string text = "[plugins]\norder = [\"a.x#y\",\n \"b.y]\"]\nlua = []\n";
  EXPECT_EQ(RewritePluginList(text, {"c.z"}, "order"), "[plugins]\norder = [\"c.z\"]\nlua = []\n");
  // Headers with blanks and a comment count; a lua key in another table does not.
  EXPECT_EQ(RewritePluginList("[ plugins ]  # mine\n  lua=[]\n[other]\nlua = 1\n", {"a.b"}, "lua"),
            "[ plugins ]  # mine\nlua = [\"a.b\"]\n[other]\nlua = 1\n");
  // `[plugins] x` is no header because of the text after the bracket, so that line is kept and a
  // new table is appended.
  EXPECT_EQ(RewritePluginList("[other]\nlua = 1\n[plugins] x\n", {"a.b"}, "lua"),
            "[other]\nlua = 1\n[plugins] x\n\n[plugins]\nlua = [\"a.b\"]\n");
}

TEST(PluginEdit, RefusesInvalidFilesAndUnsafeEdits) {
  TestDir dir;
  const std::string path = dir / "config.toml";
  WriteFile(path, "[desktop]\nmode = \"x\"\n");
  // The fault lies in [desktop], far from the lists, yet the file must parse as a whole before any
  // edit.
  auto r = SetLuaEnabled(path, "a.b", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "config.toml is not valid, fix it first: desktop.mode: must be \"normal\" or \"lightweight\"");
  // A dotted assignment outside [plugins] is not found, so the rewrite would
  // add a second `lua` key: refused, the file stays as it was.
  const std::string dotted = "plugins.lua = [\"a.b\"]\n";
  WriteFile(path, dotted);
  r = SetLuaEnabled(path, "c.d", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot edit external plugin lists automatically; edit config.toml by hand");
  // The second parse turned the edit down before the write, so the file still has its old bytes.
  EXPECT_EQ(ReadFile(path), dotted);
}

// Each case gives a whole text and the whole text expected back, so lines that should stay are
// checked along with the edited one.
TEST(RewriteKey, ChangesOnlyTheAssignmentsLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> key;
    // None asks for the key's removal; any other value is TOML as written, quotes included.
    std::optional<std::string> value;
    std::string want;
  };
  const Case cases[] = {
      {"a value under its header keeps its comment", "# top\n[desktop]\nlanguage = \"en\"  # mine\n",
       {"desktop", "language"}, "\"de\"", "# top\n[desktop]\nlanguage = \"de\"  # mine\n"},
      {"a dotted key in the parent table", "[sync]\nrelay.url = \"a\"\n", {"sync", "relay", "url"}, "\"b\"",
       "[sync]\nrelay.url = \"b\"\n"},
      {"a multi-line array is replaced whole", "[plugins]\nlua = [\n  \"a\", # one\n]\nx = 1\n",
       {"plugins", "lua"}, "[\"b\"]", "[plugins]\nlua = [\"b\"]\nx = 1\n"},
      {"a quoted table name", "[plugins.instances.\"a.b\"]\nenabled = true\n",
       {"plugins", "instances", "a.b", "enabled"}, "false", "[plugins.instances.\"a.b\"]\nenabled = false\n"},
      {"a missing key joins its table", "[desktop]\nlanguage = \"en\"\n", {"desktop", "color_mode"}, "\"dark\"",
       "[desktop]\ncolor_mode = \"dark\"\nlanguage = \"en\"\n"},
      {"a missing table goes at the end", "device_name = \"x\"\n\n", {"sync", "relay", "access_key"}, "\"\"",
       "device_name = \"x\"\n\n[sync.relay]\naccess_key = \"\"\n"},
      {"a root key goes before the first table", "# c\n[desktop]\n", {"device_name"}, "\"x\"",
       "# c\ndevice_name = \"x\"\n\n[desktop]\n"},
      {"a removal drops only its lines", "[history]\nmax_items = 5\nretention_days = 3\n", {"history", "max_items"},
       std::nullopt, "[history]\nretention_days = 3\n"},
      {"the same name in another table is left alone", "[a]\nk = 1\n[b]\nk = 2\n", {"b", "k"}, "3",
       "[a]\nk = 1\n[b]\nk = 3\n"},
      {"keys of an array of tables are never taken", "[[t]]\nk = 1\n", {"t", "k"}, "2",
       "[[t]]\nk = 1\n\n[t]\nk = 2\n"},
  };
  // The case name is printed on failure, as all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(RewriteKey(c.text, c.key, c.value), c.want) << c.name;
  // The dot forces quotes, since a bare builtin.lan would read as two names; an underscore may
  // stay bare.
  EXPECT_EQ(TomlKeyName("builtin.lan"), "\"builtin.lan\"");
  EXPECT_EQ(TomlKeyName("max_items"), "max_items");
}

}  // namespace
}  // namespace kivo::localconfig

/*
 * These tests build a plug-in profile in a temporary directory and check what the library makes of
 * it. Files and lock entries are written first, then Scan, Specs, Uninstall or Rollback runs on
 * the local plug-in directory, from which the installed versions beside it are found as well.
 * Errors are compared by their exact text, so rewording one breaks a test. In a scan result the
 * key of an error tells its origin: a directory path for a local plug-in, the id for an installed
 * one, and the installed directory itself for an unreadable lock. The tests for Same and
 * ResolveInstance work on values in memory.
 */
#include "app/service/internal/luascripts/luascripts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/service/internal/luascripts/luascripts_testutil_test.h"
#include "app/service/internal/luascripts/settings_file.h"

namespace kivo::luascripts {
namespace {

using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;
using testing::LuaKeys;
using testing::Toml;

// A fresh profile for one test. home must stay the first member, because the two paths are built
// from it during initialisation.
struct Profile {
  TestDir home;
  std::string lua = home / "plugins/lua";
  std::string installed = home / "plugins/installed";

  void Local(const std::string& name, const std::string& id) { testing::WritePlugin(lua + "/" + name, Toml(LuaKeys(id))); }
  // Writes r as the complete lock, so entries left out of r are gone afterwards. The ASSERT leaves
  // only this helper when it fails; the calling test is marked failed but goes on.
  void Record(const InstallRecord& r) {
    std::filesystem::create_directories(installed);
    ASSERT_TRUE(WriteLock(installed, r));
  }
};

// Seven entries lead to one usable script and three errors. Entries that are not real directories
// leave no trace in either map.
TEST(Scan, LocalDirectory) {
  Profile p;
  auto none = Scan(p.lua);  // a missing directory is no error
  EXPECT_TRUE(none.scripts.empty() && none.errors.empty());

  p.Local("a", "acme.dup");
  p.Local("b", "acme.dup");
  p.Local("c", "acme.dup");
  p.Local("d", "acme.ok");
  testing::WritePlugin(p.lua + "/e", "broken = ");
  WriteFile(p.lua + "/loose-file", "x");  // plain files are ignored
  std::filesystem::create_directory_symlink(p.lua + "/d", p.lua + "/link");  // and links
  auto scan = Scan(p.lua);
  // The id found three times is dropped altogether, so a is unusable as well, although only b and
  // c carry an error for it.
  ASSERT_EQ(scan.scripts.size(), 1u);
  EXPECT_EQ(scan.scripts.at("acme.ok").dir, p.lua + "/d");
  EXPECT_EQ(scan.scripts.at("acme.ok").source, testing::kScript);
  EXPECT_FALSE(scan.errors.contains(p.lua + "/a"));
  EXPECT_EQ(scan.errors.at(p.lua + "/b").Text(), "b: plugin id \"acme.dup\" is installed twice");
  EXPECT_EQ(scan.errors.at(p.lua + "/c").Text(), "c: plugin id \"acme.dup\" is installed twice");
  EXPECT_EQ(scan.errors.at(p.lua + "/e").Text(), "invalid plugin manifest");
  EXPECT_EQ(scan.errors.size(), 3u);
  // An empty path is accepted and yields no scripts.
  EXPECT_TRUE(Scan("").scripts.empty());
}

// Four record entries and one local directory go in, and only acme.lua comes out usable. Each of
// the others breaks one rule and is reported under its id.
TEST(Scan, InstalledPlugins) {
  Profile p;
  InstallRecord r;
  r["acme.lua"] = testing::InstallLua(p.installed, "acme.lua", testing::Commit('1'));
  // The previous version needs its own files and its own record entry; the scan then reports its
  // version number beside the current one.
  r["acme.lua"].previous = std::make_shared<InstalledPlugin>(
      testing::InstallLua(p.installed, "acme.lua", testing::Commit('2'), "0.9.0"));
  r["acme.both"] = testing::InstallLua(p.installed, "acme.both", testing::Commit('1'));
  r["acme.tampered"] = testing::InstallLua(p.installed, "acme.tampered", testing::Commit('1'));
  // The record already holds the digest of the script first written, so changing the file
  // afterwards makes the two disagree.
  WriteFile(p.installed + "/acme.tampered/" + testing::Commit('1') + "/main.lua", "return {}");
  r["acme.moved"] = testing::InstallLua(p.installed, "acme.moved", testing::Commit('1'));
  // Here the files stay as they were and the record is changed: it says 2.0.0 while the manifest
  // on disk says 1.0.0.
  r["acme.moved"].version = "2.0.0";
  p.Record(r);
  p.Local("both", "acme.both");
  auto scan = Scan(p.lua);
  ASSERT_TRUE(scan.scripts.contains("acme.lua"));
  const Script& s = scan.scripts.at("acme.lua");
  EXPECT_EQ(s.commit, testing::Commit('1'));
  EXPECT_EQ(s.source_kind, "lua");
  EXPECT_TRUE(s.has_previous);
  EXPECT_EQ(s.previous_version, "0.9.0");
  EXPECT_EQ(s.dir, p.installed + "/acme.lua/" + testing::Commit('1'));
  EXPECT_EQ(scan.scripts.size(), 1u);
  EXPECT_EQ(scan.errors.at("acme.both").Text(), "plugin ID exists in both local and GitHub installations");
  EXPECT_EQ(scan.errors.at("acme.tampered").Text(), "installed Lua source digest mismatch");
  EXPECT_EQ(scan.errors.at("acme.moved").Text(), "installed plugin manifest mismatch");

  // With an unreadable lock no installed plug-in can be listed, but local ones are still scanned.
  // The conflict over acme.both disappears with the record.
  WriteFile(p.installed + "/installed.lock", "{\"Bad\":{}}");
  auto broken = Scan(p.lua);
  EXPECT_EQ(broken.errors.at(p.installed).Text(), "invalid plugin installation lock");
  EXPECT_TRUE(broken.scripts.contains("acme.both"));  // the local one stands alone again
}

// An installed "go" plug-in: another platform is its own start-up error.
TEST(Scan, GoPluginsCheckPlatformAndExecutable) {
  // The same plug-in is scanned in three states: without its executable, complete, and recorded
  // for another architecture.
  Profile p;
  const std::string spec = Toml(testing::GoKeys("acme.go", "[\"processor\"]"));
  const std::string dir = p.installed + "/acme.go/" + testing::Commit('1');
  // The empty script keeps main.lua from being written, as a Go plug-in has no Lua entry.
  testing::WritePlugin(dir, spec, "");
  InstalledPlugin pin;
  pin.repository = "https://github.com/acme/go";
  pin.commit = testing::Commit('1');
  pin.version = "1.0.0";
  pin.api = 1;
  pin.source = "prebuilt";
  pin.manifest = Digest(spec);
  // This is not the digest of the file written below, and the scan still lists the plug-in. It
  // passes the recorded value on as binary_sha256 and does not hold the executable against it.
  pin.digest = std::string(64, 'c');
  pin.goos = "linux";
  pin.goarch = std::string(HostGOARCH());
  InstallRecord r{{"acme.go", pin}};
  p.Record(r);
  EXPECT_EQ(Scan(p.lua).errors.at("acme.go").Text(), "installed Go plugin executable unavailable");
  std::filesystem::create_directories(dir + "/bin");
  // The literal is split because E is a hex digit and would otherwise be taken into the \x escape.
  WriteFile(dir + "/bin/plugin", "\x7f" "ELF");
  auto ok = Scan(p.lua);
  ASSERT_TRUE(ok.scripts.contains("acme.go"));
  EXPECT_EQ(ok.scripts.at("acme.go").binary_sha256, std::string(64, 'c'));
  EXPECT_EQ(ok.scripts.at("acme.go").Executable(), dir + "/bin/plugin");
  // Only the record changes here; the executable is still in place, so the platform alone causes
  // the refusal.
  r["acme.go"].goarch = "sparc";
  p.Record(r);
  const Error e = Scan(p.lua).errors.at("acme.go");
  EXPECT_EQ(e.Text(), "plugin acme.go was installed for another platform");
  EXPECT_EQ(StartupErrorCode(e), "plugin_platform_mismatch");
  // The plan must keep the specific code and not turn it into the general plugin_unavailable.
  auto plan = Specs(p.lua, {"acme.go"}, nullptr);
  ASSERT_TRUE(plan.unavailable.contains("acme.go"));
  EXPECT_EQ(StartupErrorCode(plan.unavailable.at("acme.go")), "plugin_platform_mismatch");
}

// One enabled plug-in that cannot start is listed as unavailable with its
// reason; the others still get their start records.
TEST(Specs, UnusablePluginsAreMarkedAndTheRestStart) {
  // Four ids are enabled and each ends differently: one starts, one is missing, one is a duplicate
  // and one waits for a setting.
  Profile p;
  p.Local("a-good", "acme.good");
  testing::WritePlugin(p.lua + "/b-broken", "broken = ");
  p.Local("dup1", "acme.dup");
  p.Local("dup2", "acme.dup");
  auto keys = LuaKeys("acme.configured");
  // The schema written below requires key and gives it no default, so the plug-in cannot start
  // until the user sets it.
  keys["settings_schema"] = "\"s.json\"";
  testing::WritePlugin(p.lua + "/c", Toml(keys));
  WriteFile(p.lua + "/c/s.json", R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
    "x-kivo-settings-version":1,"type":"object","additionalProperties":false,"required":["key"],"properties":{"key":{"type":"string"}}})");
  // Returns the error policy and the configuration for an id. Only acme.good gets block_sync, so
  // the checks below show that the answer was used for the right plug-in.
  auto settings_for = [](const std::string& id) {
    return std::pair<std::string, nlohmann::json>{id == "acme.good" ? "block_sync" : "continue",
                                                  nlohmann::json{{"x", 1}}};
  };
  auto plan = Specs(p.lua, {"acme.missing", "acme.good", "acme.dup", "acme.configured"}, settings_for);
  ASSERT_EQ(plan.lua.size(), 1u);
  EXPECT_EQ(plan.lua[0].id, "acme.good");
  EXPECT_EQ(plan.lua[0].on_error, "block_sync");
  EXPECT_EQ(plan.lua[0].config, (nlohmann::json{{"x", 1}}));
  EXPECT_EQ(plan.lua[0].source, testing::kScript);
  // A missing plug-in is explained by the first broken path.
  EXPECT_EQ(plan.unavailable.at("acme.missing").Text(),
            "plugin \"acme.missing\" is not usable: invalid plugin manifest");
  EXPECT_EQ(StartupErrorCode(plan.unavailable.at("acme.missing")), "plugin_unavailable");
  EXPECT_FALSE(plan.unavailable.contains("acme.configured"));  // required setting unset: quietly left out
  EXPECT_TRUE(plan.scripts.contains("acme.configured"));
  EXPECT_TRUE(plan.unavailable.contains("acme.dup"));

  // Without any broken path there is nothing to blame, so the message says plainly that the
  // plug-in is not installed.
  Profile clean;
  auto lone = Specs(clean.lua, {"acme.none"}, nullptr);
  EXPECT_EQ(lone.unavailable.at("acme.none").Text(), "plugin \"acme.none\" is not installed");
  EXPECT_TRUE(Specs(clean.lua, {}, nullptr).unavailable.empty());
}

// Each block starts again from a copy of a and changes what it wants to test, so one difference
// cannot hide another.
TEST(Same, ComparesWhatARestartDependsOn) {
  Script a;
  a.manifest.id = "acme.x";
  a.manifest.version = "1";
  a.manifest.api_version = 1;
  a.manifest.capabilities = {"processor", "observer"};
  a.manifest.events = {"x", "y"};
  a.source = "one";
  Script b = a;
  // The order of capabilities, the source text and the display name may differ without making the
  // scripts unequal.
  b.manifest.capabilities = {"observer", "processor"};
  b.source = "two";
  b.manifest.name = "other";
  EXPECT_TRUE(a.Same(b));
  // An empty stage and "annotate" count as equal, while "guard" does not.
  b.manifest.processor_stage = "annotate";
  EXPECT_TRUE(a.Same(b));
  b.manifest.processor_stage = "guard";
  EXPECT_FALSE(a.Same(b));
  b = a;
  // Unlike capabilities, events are compared in order.
  b.manifest.events = {"y", "x"};
  EXPECT_FALSE(a.Same(b));
  b = a;
  b.commit = testing::Commit('1');
  EXPECT_FALSE(a.Same(b));
  b = a;
  b.schema = settings::Parse(testing::kSchema).value();
  EXPECT_FALSE(a.Same(b));
}

// An instance may carry its implementation's own id. A different id is allowed here for the Go
// sync backend, and refused for the Lua processor.
TEST(ResolveInstance, Rules) {
  Script go;
  go.dir = "/p/acme.sync";
  go.manifest.id = "acme.sync";
  go.manifest.kind = "go";
  go.manifest.capabilities = {"sync_backend"};
  Script lua;
  lua.manifest.id = "acme.lua";
  lua.manifest.kind = "lua";
  lua.manifest.capabilities = {"processor"};
  const std::map<std::string, Script> scripts{{"acme.sync", go}, {"acme.lua", lua}};
  auto same = ResolveInstance(scripts, "acme.lua", "acme.lua");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->instance_id, "acme.lua");
  auto other = ResolveInstance(scripts, "acme.sync", "acme.work");
  ASSERT_TRUE(other);
  // Only the identity changes; the directory is still that of the implementation.
  EXPECT_EQ(other->Instance(), "acme.work");
  EXPECT_EQ(other->dir, "/p/acme.sync");
  // Each row breaks one rule and names the refusal expected for it.
  struct Case {
    std::string impl, instance, want;
  } cases[] = {
      {"acme.none", "acme.none", "plugin implementation is not installed"},
      {"acme.sync", "Bad", "invalid backend instance identity"},
      {"acme.sync", "acme.lua", "instance ID conflicts with an installed implementation"},
      {"acme.lua", "acme.other", "distinct instances require an external Go sync backend"},
  };
  for (const auto& c : cases) {
    auto r = ResolveInstance(scripts, c.impl, c.instance);
    // Stops before error() is called on a result that holds a value.
    ASSERT_FALSE(r) << c.impl;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// The steps build on each other: r stays the expected record until the uninstall that succeeds, so
// each refusal is followed by a check that the lock still equals r.
TEST(UninstallAndRollback, EditTheRecordUnderTheLock) {
  Profile p;
  auto un = Uninstall(p.lua, "acme.lua", nullptr);
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().Text(), "plugin is not installed from GitHub");
  EXPECT_EQ(Rollback(p.lua, "acme.lua").error().Text(), "plugin has no previous installation");

  InstallRecord r;
  r["acme.lua"] = testing::InstallLua(p.installed, "acme.lua", testing::Commit('1'), "1.0.0");
  // InstallLua also writes the files of the older version, which Rollback checks before it selects
  // it.
  InstalledPlugin old = testing::InstallLua(p.installed, "acme.lua", testing::Commit('2'), "0.9.0");
  r["acme.lua"].previous = std::make_shared<InstalledPlugin>(old);
  p.Record(r);
  // Rollback swaps the current and the previous version, commit 1 and commit 2 here.
  ASSERT_TRUE(Rollback(p.lua, "acme.lua"));
  auto once = ReadLock(p.installed).value();
  EXPECT_EQ(once.at("acme.lua").commit, testing::Commit('2'));
  ASSERT_TRUE(once.at("acme.lua").previous);
  EXPECT_EQ(once.at("acme.lua").previous->commit, testing::Commit('1'));
  // One step back is kept, not a chain, so the record does not grow with repeated rollbacks.
  EXPECT_FALSE(once.at("acme.lua").previous->previous);
  ASSERT_TRUE(Rollback(p.lua, "acme.lua"));
  EXPECT_EQ(ReadLock(p.installed).value(), r);  // twice: back where it was

  // A damaged previous version is refused and nothing changes.
  WriteFile(p.installed + "/acme.lua/" + testing::Commit('2') + "/main.lua", "return 1");
  EXPECT_EQ(Rollback(p.lua, "acme.lua").error().Text(), "installed Lua source digest mismatch");
  EXPECT_EQ(ReadLock(p.installed).value(), r);

  // An error from the hook comes back unchanged and leaves the plug-in in the record.
  auto refuse = Uninstall(p.lua, "acme.lua", [] { return Status(Fail(Error::New("config is read-only"))); });
  EXPECT_EQ(refuse.error().Text(), "config is read-only");
  EXPECT_EQ(ReadLock(p.installed).value(), r);
  int hooks = 0;
  ASSERT_TRUE(Uninstall(p.lua, "acme.lua", [&] {
    ++hooks;
    return Status();
  }));
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(ReadLock(p.installed).value().empty());
  // The versions stay for the prune.
  EXPECT_TRUE(std::filesystem::exists(p.installed + "/acme.lua/" + testing::Commit('1')));

  // A lock holding null is refused as invalid and not taken for an empty record.
  WriteFile(p.installed + "/installed.lock", "null");
  EXPECT_EQ(Uninstall(p.lua, "acme.lua", nullptr).error().Text(), "invalid plugin installation lock");
  EXPECT_EQ(Rollback(p.lua, "acme.lua").error().Text(), "invalid plugin installation lock");
}

}  // namespace
}  // namespace kivo::luascripts

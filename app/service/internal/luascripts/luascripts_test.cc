#include "app/service/internal/luascripts/luascripts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/fsutil/test_dir.h"

namespace kivo::luascripts {
namespace {

using fsutil::testing::TestDir;

TEST(ValidID, Forms) {
  for (const char* ok : {"a.b", "acme.clip-sync", "x1.y_2.z"}) EXPECT_TRUE(ValidID(ok)) << ok;
  for (const char* bad : {"", "a", "A.b", "1a.b", "a..b", "a.b.", "a.1b", "builtin.x", "a.b c"}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
  EXPECT_TRUE(ValidID("a." + std::string(126, 'b')));
  EXPECT_FALSE(ValidID("a." + std::string(127, 'b')));
}

// Nothing is usable; everything present is reported with the reason.
TEST(Scan, ReportsWhatIsPresentAsUnusable) {
  TestDir home;
  const std::string lua = home / "plugins/lua";
  auto empty = Scan(lua);  // a missing directory is no error
  EXPECT_TRUE(empty.scripts.empty());
  EXPECT_TRUE(empty.errors.empty());

  std::filesystem::create_directories(lua + "/clip-tools");
  fsutil::testing::WriteFile(lua + "/loose-file", "x");  // plain files are ignored
  std::filesystem::create_directories(home / "plugins/installed");
  fsutil::testing::WriteFile(home / "plugins/installed/installed.lock", "{}");
  auto found = Scan(lua);
  EXPECT_TRUE(found.scripts.empty());
  ASSERT_EQ(found.errors.size(), 2u);
  const auto& dir_err = found.errors.at(lua + "/clip-tools");
  EXPECT_EQ(dir_err.Text(), lua + "/clip-tools: the plug-in installer is not part of this build, so its manifest "
                                  "cannot be read");
  EXPECT_TRUE(dir_err.Is(kUnavailable));
  EXPECT_TRUE(found.errors.at(home / "plugins/installed").Is(kUnavailable));
  EXPECT_EQ(InstallationDir(lua), home / "plugins/installed");
}

TEST(ResolveInstance, Rules) {
  Script go;
  go.dir = "/p/acme.sync";
  go.manifest = {"acme.sync", "1.0", "go", {"sync_backend"}};
  Script lua;
  lua.manifest = {"acme.lua", "1.0", "lua", {"sync_backend"}};
  const std::map<std::string, Script> scripts{{"acme.sync", go}, {"acme.lua", lua}};
  auto same = ResolveInstance(scripts, "acme.sync", "acme.sync");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->instance_id, "acme.sync");
  auto other = ResolveInstance(scripts, "acme.sync", "acme.work");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->instance_id, "acme.work");
  EXPECT_EQ(other->dir, "/p/acme.sync");
  struct Case {
    std::string impl, instance, want;
  } cases[] = {
      {"acme.none", "acme.none", "plugin implementation is not installed"},
      {"acme.sync", "Bad", "invalid backend instance identity"},
      {"builtin.x", "acme.x", "invalid backend instance identity"},
      {"acme.sync", "acme.lua", "instance ID conflicts with an installed implementation"},
      {"acme.lua", "acme.other", "distinct instances require an external Go sync backend"},
  };
  for (const auto& c : cases) {
    auto r = ResolveInstance(scripts, c.impl, c.instance);
    ASSERT_FALSE(r) << c.impl;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// Without an installation record nothing was installed: the installer's
// own refusals. With one, the record is not touched.
TEST(UninstallAndRollback, AnswerFromTheRecordsPresence) {
  TestDir home;
  const std::string lua = home / "plugins/lua";
  int hooks = 0;
  auto hook = [&]() -> Status {
    ++hooks;
    return Ok();
  };
  auto un = Uninstall(lua, "acme.sync", hook);
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().Text(), "plugin is not installed from GitHub");
  auto back = Rollback(lua, "acme.sync");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Text(), "plugin has no previous installation");

  std::filesystem::create_directories(home / "plugins/installed");
  fsutil::testing::WriteFile(home / "plugins/installed/installed.lock", "{\"acme.sync\":{}}");
  auto un2 = Uninstall(lua, "acme.sync", hook);
  ASSERT_FALSE(un2);
  EXPECT_TRUE(un2.error().Is(kUnavailable));
  EXPECT_FALSE(Rollback(lua, "acme.sync"));
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(fsutil::testing::ReadFile(home / "plugins/installed/installed.lock"), "{\"acme.sync\":{}}");
  EXPECT_TRUE(RuntimeConfig(lua, Script{}).error().Is(kUnavailable));
}

}  // namespace
}  // namespace kivo::luascripts

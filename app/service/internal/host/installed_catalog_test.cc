#include "app/service/internal/host/installed_catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/service/internal/luascripts/luascripts.h"
#include "app/service/internal/luascripts/luascripts_testutil_test.h"
#include "app/service/internal/luascripts/manifest.h"
#include "app/service/internal/luascripts/record.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::host {
namespace {

using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

// An installed process plug-in (prebuilt for this machine) in a profile's
// plug-in directories.
struct GoProfile {
  TestDir home;
  std::string lua = home / "plugins/lua";
  std::string installed = home / "plugins/installed";
  std::string dir = installed + "/acme.go/" + luascripts::testing::Commit('1');

  GoProfile() {
    const std::string spec = luascripts::testing::Toml(luascripts::testing::GoKeys("acme.go", "[\"processor\"]"));
    luascripts::testing::WritePlugin(dir, spec, "");
    std::filesystem::create_directories(dir + "/bin");
    WriteFile(dir + "/bin/plugin", "\x7f" "ELF");
    luascripts::InstalledPlugin pin;
    pin.repository = "https://github.com/acme/go";
    pin.commit = luascripts::testing::Commit('1');
    pin.version = "1.0.0";
    pin.api = 1;
    pin.source = "prebuilt";
    pin.manifest = luascripts::Digest(spec);
    pin.digest = std::string(64, 'c');
    pin.goos = "linux";
    pin.goarch = std::string(luascripts::HostGOARCH());
    std::filesystem::create_directories(installed);
    EXPECT_TRUE(luascripts::WriteLock(installed, luascripts::InstallRecord{{"acme.go", pin}}));
  }
};

// An installed process plug-in is not unavailable: it is left for the
// node to start once open; a missing one is unavailable, and nothing of
// either goes to the engine's start.
TEST(InstalledCatalog, InstalledProcessPluginsAreLeftForTheNodeToStart) {
  GoProfile p;
  localconfig::Config c;
  c.plugins.order = {"acme.go", "acme.missing"};
  auto specs = NewInstalledCatalog()->Read(p.lua, {"acme.go", "acme.missing"}, c);
  ASSERT_TRUE(specs) << specs.error().Text();
  EXPECT_EQ(specs->deferred, (std::set<std::string>{"acme.go"}));
  EXPECT_FALSE(specs->unavailable.contains("acme.go"));
  EXPECT_TRUE(specs->unavailable.contains("acme.missing"));
  EXPECT_TRUE(specs->lua.empty());
  EXPECT_TRUE(specs->processes.empty());
}

}  // namespace
}  // namespace kivo::host

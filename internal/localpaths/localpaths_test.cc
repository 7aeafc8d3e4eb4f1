/*
 * Checks how profile directories, sockets and names are resolved, driving the functions through
 * environment variables, the explicit profile and a faked executable path. The fixture resets that
 * process-wide state before each of its tests, so a test sets just the variables it needs and may
 * leave them set. Expected values are full paths and exact error texts, so a change of layout or
 * wording fails here. The name-validation table runs outside the fixture.
 */
#include "internal/localpaths/localpaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/fsutil/test_dir.h"

namespace kivo::localpaths {
namespace {

using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

// Points the user configuration directory into a fresh temporary folder,
// clears every profile variable and fakes the executable's place, so no test
// ever looks at the real home directory.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Environment variables outlive a test, so a KIVO_PROFILE left behind by one case would
    // redirect the next.
    for (const char* v : {"KIVO_HOME", "KIVO_PROFILE", "KIVO_SOCK", "XDG_DATA_HOME"}) ::unsetenv(v);
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "cfg").c_str(), 1);
    // Only bin is created. cfg and home stay missing, which the tests about creating nothing and
    // listing without a configuration directory depend on.
    std::filesystem::create_directories(tmp_ / "bin");
    WriteFile(tmp_ / "bin/kivo", "");
    // The explicit profile outranks every variable, so it has to be cleared as well.
    ASSERT_TRUE(SetProfile(""));
  }
  void TearDown() override { (void)SetProfile(""); }

  TestDir tmp_;
  // Must stay below tmp_: members are built in declaration order and this initializer reads tmp_.
  ScopedExecutablePath exe_{tmp_ / "bin/kivo"};
};

TEST(ProfileName, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The edges matter here: 32 characters pass and 33 fail. The reserved names match by exact case
  // and need the whole word or a following hyphen, so "developer" and "Development" pass while
  // "development-1" does not.
  const Case cases[] = {
      {"", true},          {"default", true},       {"work", true},
      {"a.b", true},       {"My_Work", true},       {std::string(32, 'a'), true},
      {"developer", true}, {"Development", true},   {"Default", true},
      {std::string(33, 'a'), false}, {".hidden", false}, {"-x", false},
      {"a..b", false},     {"../x", false},         {"a b", false},
      {"development", false}, {"development-1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateProfileName(c.name).has_value(), c.ok) << c.name;
  }
  EXPECT_EQ(ValidateProfileName("a..b").error().Text(),
            "invalid profile name \"a..b\" (use 1-32 letters, digits, '.', '_' or '-')");
  EXPECT_EQ(ValidateProfileName("development-1").error().Text(),
            "profile name \"development-1\" is reserved for development builds");
  // Lasts until the end of the test, so the release-build expectations have to come before it.
  ScopedDevelopmentBuild dev(true);
  EXPECT_TRUE(ValidateProfileName("development-1"));
  EXPECT_TRUE(ValidateProfileName("development"));
  EXPECT_EQ(BaseDirName(), "kivo-development");
}

TEST_F(PathsTest, Precedence) {
  const std::string cfg = tmp_ / "cfg";
  EXPECT_EQ(*ResolveDir(), cfg + "/kivo");
  EXPECT_EQ(ActiveProfile().name, "default");

  ::setenv("KIVO_PROFILE", "  work ", 1);
  // The blanks around "  work " are trimmed before the name is validated and appended to the base
  // name.
  EXPECT_EQ(*ResolveDir(), cfg + "/kivo-work");
  EXPECT_EQ(ActiveProfile().name, "work");
  ::setenv("KIVO_PROFILE", "../x", 1);
  // An invalid KIVO_PROFILE is an error, not a fallback to the default profile.
  EXPECT_FALSE(ResolveDir());

  ::setenv("KIVO_HOME", "rel/dir", 1);
  // KIVO_PROFILE still holds the invalid "../x", so success also proves that KIVO_HOME is
  // consulted first. Its relative value is taken from the working directory.
  auto dir = ResolveDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, std::filesystem::current_path().string() + "/rel/dir");
  EXPECT_TRUE(ActiveProfile().custom);
  EXPECT_EQ(ActiveProfile().name, "custom");

  ::setenv("KIVO_SOCK", "relative.sock", 1);
  // KIVO_SOCK is returned as given, without being made absolute.
  EXPECT_EQ(*ResolveSocket(), "relative.sock");

  // An explicit "default" wins over everything and ignores KIVO_SOCK.
  ASSERT_TRUE(SetProfile("default"));
  EXPECT_EQ(*ResolveDir(), cfg + "/kivo");
  EXPECT_EQ(*ResolveSocket(), cfg + "/kivo/kivo.sock");
  EXPECT_EQ(ActiveProfile().name, "default");
  EXPECT_FALSE(ActiveProfile().custom);
  EXPECT_FALSE(SetProfile("a..b"));
  // A rejected name leaves the stored profile unchanged.
  EXPECT_EQ(ExplicitProfile(), "default");
}

TEST_F(PathsTest, ResolveCreatesNothingAndDirCreatesPrivateDir) {
  const std::string dir = tmp_ / "cfg/kivo";
  EXPECT_EQ(*ResolveConfig(), dir + "/config.toml");
  EXPECT_EQ(*ResolveSocket(), dir + "/kivo.sock");
  // Has to be checked before LuaDir, which creates the profile directory.
  EXPECT_FALSE(std::filesystem::exists(dir));
  auto lua = LuaDir();
  ASSERT_TRUE(lua);
  EXPECT_EQ(*lua, dir + "/plugins/lua");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_FALSE(std::filesystem::exists(*lua));
  EXPECT_EQ(fsutil::testing::ModeOf(dir), 0700u);
}

TEST_F(PathsTest, SocketCreatesTheProfileUnlessKivoSockApplies) {
  ::setenv("KIVO_SOCK", "/run/custom.sock", 1);
  EXPECT_EQ(*Socket(), "/run/custom.sock");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "cfg/kivo"));
  ::unsetenv("KIVO_SOCK");
  EXPECT_EQ(*Socket(), tmp_ / "cfg/kivo/kivo.sock");
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "cfg/kivo"));
  EXPECT_FALSE(EvalSymlinks(tmp_ / "cfg/kivo/missing"));
}

TEST_F(PathsTest, MissingLocations) {
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*UserConfigDir(), tmp_ / "home/.config");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative XDG_CONFIG_HOME is refused even though HOME is set and could have supplied a path.
  EXPECT_FALSE(ResolveDir());
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(ResolveDir());
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_FALSE(V1DataDir());  // the home directory is needed even then
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(*V1DataDir(), "/data/app.kivoria.desktop");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*V1DataDir(), "/h/.local/share/app.kivoria.desktop");
}

TEST_F(PathsTest, PortableMode) {
  WriteFile(tmp_ / "bin/portable.dat", "");
  EXPECT_EQ(*ResolveDir(), tmp_ / "bin/data");
  EXPECT_EQ(ActiveProfile().name, "default");
  // Two rows share the name "default": the regular default directory, absent and inactive, and the
  // portable one, appended because it is the current directory.
  auto rows = ListProfiles();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE((*rows)[0].is_default);
  EXPECT_FALSE((*rows)[0].active);
  EXPECT_FALSE((*rows)[0].exists);
  EXPECT_EQ((*rows)[1].name, "default");
  EXPECT_FALSE((*rows)[1].is_default);
  EXPECT_TRUE((*rows)[1].active);
  EXPECT_EQ((*rows)[1].dir, tmp_ / "bin/data");

  std::filesystem::remove(tmp_ / "bin/portable.dat");
  // A directory with the marker's name makes resolution fail; it does not count as a missing
  // marker.
  std::filesystem::create_directory(tmp_ / "bin/portable.dat");
  EXPECT_EQ(ResolveDir().error().Text(), "portable.dat must be a regular file");
}

TEST_F(PathsTest, ListProfiles) {
  const std::string cfg = tmp_ / "cfg";
  // Only work and alpha become named rows. "kivo-" leaves an empty name, "kivo-default" would
  // repeat the default row, ".x" is invalid, the development names are reserved and "other" lacks
  // the prefix.
  for (const char* d : {"kivo", "kivo-work", "kivo-alpha", "kivo-", "kivo-default", "kivo-.x",
                        "kivo-development", "kivo-development-2", "other"}) {
    std::filesystem::create_directories(cfg + "/" + d);
  }
  std::filesystem::create_directories(tmp_ / "elsewhere");
  std::filesystem::create_directory_symlink(tmp_ / "elsewhere", cfg + "/kivo-linked");
  auto rows = ListProfiles();
  ASSERT_TRUE(rows);
  std::vector<std::string> names;
  for (const auto& r : *rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"default", "alpha", "work"}));
  EXPECT_TRUE((*rows)[0].active);
  EXPECT_EQ((*rows)[0].socket, cfg + "/kivo/kivo.sock");
  EXPECT_EQ((*rows)[2].socket, cfg + "/kivo-work/kivo.sock");

  // The linked profile shows up only as the appended active row.
  ::setenv("KIVO_PROFILE", "linked", 1);
  rows = ListProfiles();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ(rows->back().name, "linked");
  // The row carries the link's target, not the path under cfg.
  EXPECT_EQ(rows->back().dir, tmp_ / "elsewhere");
  EXPECT_TRUE(rows->back().exists);
}

TEST_F(PathsTest, ListWithoutConfigDir) {
  auto rows = ListProfiles();
  ASSERT_TRUE(rows);
  // The default profile is listed even when its directory does not exist.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE((*rows)[0].exists);
  EXPECT_TRUE((*rows)[0].active);
  ::setenv("KIVO_HOME", (tmp_ / "custom").c_str(), 1);
  rows = ListProfiles();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].name, "custom");
}

}  // namespace
}  // namespace kivo::localpaths

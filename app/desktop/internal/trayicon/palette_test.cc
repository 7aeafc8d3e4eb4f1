// The panel colour detection over given variables and files, the KDE file
// parser, and the theme watch over a temporary configuration directory.
#include "app/desktop/internal/trayicon/palette.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/base_testutil_test.h"

namespace kivo::trayicon {
namespace {

// Dark means (11r + 16g + 5b) / 32 is below 192: 128,128,128 weighs 128 and is dark, while
// 239,240,241 weighs about 239.8 and is light. Blanks around the parts are accepted. The alpha
// part doesn't affect the weight but must still be a byte, so 10,20,30,256 is rejected.
TEST(KdeColourTest, ReadsHexAndDecimalForms) {
  struct Case {
    const char* text;
    std::optional<bool> dark;
  } cases[] = {
      {"#202020", true},       {"239,240,241", false},  {"128,128,128", true}, {"#fff", std::nullopt},
      {"1,2", std::nullopt},   {"1,2,3,4,5", std::nullopt}, {"256,0,0", std::nullopt},
      {" 10, 20, 30, 255 ", true}, {"10,20,30,256", std::nullopt}, {"#GG0000", std::nullopt},
      {"#FFFFFF", false},      {"-1,0,0", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(KdeColourIsDark(c.text), c.dark) << c.text;
}

// The text mixes good lines with ones the parser must drop: a key before the first group, keys
// under a malformed header, a header holding nothing but a flag, and an empty key. Flags such as
// [$i] and [$e] are stripped from the group and key names they follow.
TEST(KConfigTest, GroupsKeysAndFlags) {
  KConfig k = ParseKConfig(
      "# comment\n; other\nstray=1\n[General]\nColorScheme = BreezeDark \n"
      "[Colors:Window][$i]\nBackgroundNormal[$e]=1,2,3\n"
      "[plasmarc][Theme]\nname=breeze\n"
      "[broken\nlost=1\n[ok] junk\nalso=lost\n[$only]\nflagged=lost\n"
      "[General]\nColorScheme=Later\n=empty\n");
  // A repeated group is merged into the first one, and the later value of a key wins.
  EXPECT_EQ(k.Value("General", "ColorScheme"), "Later");
  EXPECT_EQ(k.Value("Colors:Window", "BackgroundNormal"), "1,2,3");
  EXPECT_EQ(k.Value("plasmarc/Theme", "name"), "breeze");
  // The three are General, Colors:Window and plasmarc/Theme; the rejected headers leave no empty
  // groups behind.
  EXPECT_EQ(k.groups.size(), 3u);
  EXPECT_FALSE(k.Value("General", ""));
  EXPECT_TRUE(ParseKConfig(std::string(kThemeFileLimit + 1, 'a')).groups.empty());
}

// An environment of given variables and files.
struct FakeEnv {
  // The functions made by Env() capture this object, so it must outlive the environment. Entries
  // changed after Env() was called are still seen.
  std::map<std::string, std::string> vars, files;
  // One answer for whatever schema and key is asked.
  std::string gsettings;
  LinuxDesktopEnv Env() {
    LinuxDesktopEnv e;
    // The contains check keeps operator[] from inserting an empty entry for an unset variable.
    e.getenv = [this](const std::string& n) { return vars.contains(n) ? vars[n] : std::string(); };
    e.readFile = [this](const std::string& p) -> base::Result<std::string> {
      if (!files.contains(p)) return base::Fail(base::Error::New("missing"));
      return files[p];
    };
    e.gsetting = [this](const std::string&, const std::string&) { return gsettings; };
    return e;
  }
};

// The variable is a colon-separated list whose entries are compared whole and without regard to
// case, so X-Generic:KDE matches and KDEx does not.
TEST(PaletteTest, KdeIsFoundInTheDesktopList) {
  for (auto [value, kde] : std::vector<std::pair<std::string, bool>>{
           {"KDE", true}, {"kde", true}, {"ubuntu:GNOME", false}, {"X-Generic:KDE", true}, {"", false}, {"KDEx", false}}) {
    FakeEnv f;
    f.vars["XDG_CURRENT_DESKTOP"] = value;
    EXPECT_EQ(f.Env().IsKDE(), kde) << value;
  }
}

// The answers keep the quotes that gsettings prints. Of these four, only prefer-light gives the
// dark glyph; an empty answer, which stands for a failed call, gives the light one.
TEST(PaletteTest, GnomeSettingDecidesOffKde) {
  for (auto [answer, colour] : std::vector<std::pair<std::string, Rgba>>{
           {"'prefer-light'", kDarkGlyph}, {"'prefer-dark'", kLightGlyph}, {"'default'", kLightGlyph}, {"", kLightGlyph}}) {
    FakeEnv f;
    f.vars["XDG_CURRENT_DESKTOP"] = "GNOME";
    f.gsettings = answer;
    EXPECT_EQ(LinuxTrayPalette(f.Env()), colour) << answer;
  }
}

TEST(PaletteTest, XdgDirectoriesKeepOnlyAbsoluteOnes) {
  FakeEnv f;
  f.vars["HOME"] = "/home/u";
  f.vars["XDG_CONFIG_DIRS"] = "/etc/a::rel:/etc/b";
  // The empty entry and the relative "rel" are dropped, and the unset XDG_CONFIG_HOME becomes
  // .config under HOME.
  EXPECT_EQ(f.Env().ConfigDirs(), (std::vector<std::string>{"/home/u/.config", "/etc/a", "/etc/b"}));
  f.vars["XDG_DATA_HOME"] = "relative";
  // A relative XDG_DATA_HOME is skipped, not replaced by the default under HOME, and the unset
  // list yields the two system directories.
  EXPECT_EQ(f.Env().DataDirs(), (std::vector<std::string>{"/usr/local/share", "/usr/share"}));
}

class KdePanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.vars = {{"XDG_CURRENT_DESKTOP", "KDE"}, {"XDG_CONFIG_HOME", "/h/cfg"}, {"XDG_CONFIG_DIRS", "/etc/xdg"},
               {"XDG_DATA_HOME", "/h/data"}, {"XDG_DATA_DIRS", "/usr/share"}};
    // This answer would give the dark glyph, so a light glyph in these tests proves that the KDE
    // files decided.
    f_.gsettings = "'prefer-light'";  // never asked on a KDE that answers
  }
  FakeEnv f_;
};

// The theme named in plasmarc is found in the second data directory, and its 20,20,20 beats the
// light 250,250,250 of kdeglobals.
TEST_F(KdePanelTest, PlasmaThemeColoursComeFirst) {
  f_.files["/h/cfg/plasmarc"] = "[Theme]\nname=night\n";
  f_.files["/usr/share/plasma/desktoptheme/night/colors"] = "[Colors:Window]\nBackgroundNormal=20,20,20\n";
  f_.files["/h/cfg/kdeglobals"] = "[Colors:Window]\nBackgroundNormal=250,250,250\n";
  EXPECT_EQ(KdePanelIsDark(f_.Env()), true);
  EXPECT_EQ(LinuxTrayPalette(f_.Env()), kLightGlyph);
}

// Without a plasmarc the name takes two steps: the look-and-feel package from kdeglobals, then the
// plasmarc/Theme group in that package's defaults. #EFF0F1 is 239,240,241, hence light.
TEST_F(KdePanelTest, ThemeNameFromLookAndFeelDefaults) {
  f_.files["/etc/xdg/kdeglobals"] = "[KDE]\nLookAndFeelPackage=org.kde.breeze\n";
  f_.files["/usr/share/plasma/look-and-feel/org.kde.breeze/contents/defaults"] = "[plasmarc][Theme]\nname=day\n";
  f_.files["/h/data/plasma/desktoptheme/day/colors"] = "[Colors:Window]\nBackgroundNormal=#EFF0F1\n";
  EXPECT_EQ(KdePanelIsDark(f_.Env()), false);
  EXPECT_EQ(LinuxTrayPalette(f_.Env()), kDarkGlyph);
}

// The first file that has the key settles the lookup even though #fff can't be parsed, so the
// 250,250,250 below it is not tried. The scheme's 30,30,40 weighs about 31 and is dark, which
// tells the two paths apart.
TEST_F(KdePanelTest, AnUnreadableTopColourSkipsLowerFilesForTheScheme) {
  f_.files["/h/cfg/kdeglobals"] = "[Colors:Window]\nBackgroundNormal=#fff\n[General]\nColorScheme=Dusk\n";
  f_.files["/etc/xdg/kdeglobals"] = "[Colors:Window]\nBackgroundNormal=250,250,250\n";
  f_.files["/usr/share/color-schemes/Dusk.colors"] = "[Colors:Window]\nBackgroundNormal=30,30,40\n";
  EXPECT_EQ(KdePanelIsDark(f_.Env()), true);
}

// Dark files wait at exactly the paths that joining these names would produce. The nullopt
// therefore shows that the names were refused, not that the files were absent.
TEST_F(KdePanelTest, UnsafeNamesAreNotLookedUp) {
  f_.files["/h/cfg/plasmarc"] = "[Theme]\nname=..\n";
  f_.files["/usr/share/plasma/desktoptheme/../colors"] = "[Colors:Window]\nBackgroundNormal=0,0,0\n";
  f_.files["/h/cfg/kdeglobals"] = "[General]\nColorScheme=a/b\n";
  f_.files["/usr/share/color-schemes/a/b.colors"] = "[Colors:Window]\nBackgroundNormal=0,0,0\n";
  EXPECT_EQ(KdePanelIsDark(f_.Env()), std::nullopt);
  // Unanswered on KDE: the GNOME setting is the fallback.
  EXPECT_EQ(LinuxTrayPalette(f_.Env()), kDarkGlyph);
  EXPECT_FALSE(KdeResourceName("."));
  EXPECT_FALSE(KdeResourceName("a\\b"));
  EXPECT_TRUE(KdeResourceName("Breeze Dark"));
}

class ThemeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tray-theme-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the caller looks at the file.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  std::string dir_;
};

// The limit is inclusive: a file of exactly kThemeFileLimit bytes is read and one byte more is
// refused. A directory gets the same error as an oversized file.
TEST_F(ThemeFileTest, OnlyBoundedRegularFilesAreRead) {
  Write("ok", "[a]\nb=c\n");
  Write("big", std::string(kThemeFileLimit + 1, 'x'));
  Write("limit", std::string(kThemeFileLimit, 'x'));
  EXPECT_EQ(ReadLinuxThemeFile(dir_ + "/ok").value(), "[a]\nb=c\n");
  EXPECT_EQ(ReadLinuxThemeFile(dir_ + "/limit").value().size(), kThemeFileLimit);
  auto big = ReadLinuxThemeFile(dir_ + "/big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "invalid theme file size or type");
  auto d = ReadLinuxThemeFile(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "invalid theme file size or type");
  EXPECT_FALSE(ReadLinuxThemeFile(dir_ + "/missing"));
}

TEST_F(ThemeFileTest, EveryKindOfChangeIsOneTick) {
  FakeEnv f;
  // The list points to a directory that shouldn't exist, so the machine's own KDE files can't
  // cause a tick.
  f.vars = {{"XDG_CURRENT_DESKTOP", "KDE"}, {"XDG_CONFIG_HOME", dir_}, {"XDG_CONFIG_DIRS", "/nonexistent-xdg"}};
  // The constructor takes the baseline, so the first Tick reports nothing until a file changes.
  ThemeFiles files(f.Env());
  EXPECT_FALSE(files.Tick());
  Write("kdeglobals", "[General]\n");  // created
  EXPECT_TRUE(files.Tick());
  EXPECT_FALSE(files.Tick());  // a second tick without change
  Write("plasmarc", "[Theme]\nname=x\n");
  EXPECT_TRUE(files.Tick());
  struct timespec old[2] = {{1000, 0}, {1000, 0}};  // touched: same size, another time
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/plasmarc").c_str(), old, 0), 0);
  EXPECT_TRUE(files.Tick());
  std::filesystem::remove(dir_ + "/kdeglobals");
  EXPECT_TRUE(files.Tick());
  EXPECT_FALSE(files.Tick());
}

TEST_F(ThemeFileTest, WatchCallsBackFromItsThreadUntilCancelled) {
  FakeEnv f;
  f.vars = {{"XDG_CURRENT_DESKTOP", "KDE"}, {"XDG_CONFIG_HOME", dir_}, {"XDG_CONFIG_DIRS", "/nonexistent-xdg"}};
  LinuxDesktopEnv env = f.Env();
  std::atomic<int> calls{0};
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  // The thread holds its own copy of the context but refers to env and calls, which have to live
  // until the join below.
  std::thread watch([&, ctx = ctx] { WatchTheme(ctx, env, [&] { ++calls; }, std::chrono::milliseconds(10)); });
  // The watch takes its first look when it starts: keep changing the file
  // until one change is seen.
  int n = 0;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        // Each write makes the file one byte longer, so the size differs even where two writes get
        // the same modification time.
        Write("kdeglobals", std::string(static_cast<size_t>(++n), 'x'));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return calls.load() >= 1;
      },
      std::chrono::seconds(30)));
  // The watch runs until its context ends, so joining before this call would block forever.
  cancel();
  watch.join();
}

TEST(WatchThemeTest, ReturnsAtOnceOffKde) {
  FakeEnv f;
  f.vars["XDG_CURRENT_DESKTOP"] = "GNOME";
  auto env = f.Env();
  // The context never ends: only the early return lets this finish.
  WatchTheme(runtime::Context::Background(), env, [] { ADD_FAILURE(); });
}

}  // namespace
}  // namespace kivo::trayicon

/*
 * Compares Render's text, counters and paths with literal expectations for each compositor, then
 * exercises quoting, session detection and the file writes. Rendering works on made-up paths, and
 * detection reads a map behind a lambda instead of the process environment. Only the last test
 * writes, inside a TestDir, and its steps build on one another: each sync there is judged against
 * the file the previous one left.
 */
#include "app/desktop/internal/waylandbinds/binds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/fsutil/test_dir.h"

namespace kivo::waylandbinds {
namespace {

// The quick panel's chord travels in its own field, the others in the shortcuts map. Entries not
// named here are unset, not disabled: Settings() with no arguments still makes Render produce
// binds, which the tests below rely on.
localconfig::Desktop Settings(std::vector<std::pair<std::string, std::vector<std::string>>> shortcuts = {},
                              std::string quick = "") {
  localconfig::Desktop d;
  for (auto& [k, v] : shortcuts) d.shortcuts.Set(k, v);
  d.quick_panel_shortcut = quick;
  return d;
}

// A final newline adds no empty entry: "a\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(Binds, RendersEachCompositorsSyntax) {
  // One input reaches each counter. Win+V (which comes out as Ctrl+Alt+V), ctrl+shift+k and f5
  // make Bound 3, the two-step chord is the one Unsupported, ctrl+insert the one Skipped, and the
  // empty list adds to none of them.
  auto d = Settings({{"global.showMainWindow", {"ctrl+shift+k"}},
                     {"global.showFavoritePanel", {}},
                     {"global.toggleFloatingStack", {"ctrl+k ctrl+s", "ctrl+insert", "f5"}}},
                    "Win+V");
  auto niri = Render("niri", "/opt/kivo/kivo-desktop", "/home/u/my kivo", "/cfg", d);
  EXPECT_EQ(niri.ManagedPath, "/cfg/kivo/niri-binds.kdl");
  EXPECT_EQ(niri.Include, "include \"/cfg/kivo/niri-binds.kdl\"");
  EXPECT_EQ(niri.ConfigHint, "~/.config/niri/config.kdl");
  // Comparing the whole list fixes the order too, with the quick panel first. niri's spawn takes
  // each argument as a string of its own and runs no shell, so the space in the profile path needs
  // no further quoting and the variable is set through env.
  EXPECT_EQ(Lines(niri.Content),
            (std::vector<std::string>{
                "// Managed by Kivoria — edits in Settings > Shortcuts update this file automatically.",
                "binds {",
                R"(    Ctrl+Alt+V hotkey-overlay-title="Open Kivoria Quick Panel" { spawn "env" "KIVO_HOME=/home/u/my kivo" "/opt/kivo/kivo-desktop" "--quick-panel"; })",
                R"(    Ctrl+Shift+K hotkey-overlay-title="Open Kivoria" { spawn "env" "KIVO_HOME=/home/u/my kivo" "/opt/kivo/kivo-desktop"; })",
                R"(    F5 hotkey-overlay-title="Toggle Kivoria Floating Stack" { spawn "env" "KIVO_HOME=/home/u/my kivo" "/opt/kivo/kivo-desktop" "--stack"; })",
                "}"}));
  EXPECT_EQ(niri.Bound, 3);
  EXPECT_EQ(niri.Unsupported, 1) << "the two-step shortcut";
  EXPECT_EQ(niri.Skipped, 1) << "insert has no key name";

  auto sway = Render("sway", "/opt/kivo/kivo-desktop", "/home/u/my kivo", "/cfg", d);
  EXPECT_EQ(sway.Include, "include /cfg/kivo/sway-binds.conf");
  // sway hands the exec text to a shell, so the word with the space is single-quoted while the
  // plain program path stays bare.
  EXPECT_EQ(Lines(sway.Content)[1],
            "bindsym Control+Mod1+v exec env 'KIVO_HOME=/home/u/my kivo' /opt/kivo/kivo-desktop --quick-panel");
  // An empty executable falls back to the bare name kivo-desktop, and an empty profile path drops
  // the env prefix altogether.
  auto hypr = Render("hyprland", "", "", "/cfg", Settings({{"global.toggleQuickPanel", {"f2"}}}, "ctrl+alt+v"));
  EXPECT_EQ(hypr.Include, "source = /cfg/kivo/hyprland-binds.conf");
  std::vector<std::string> hl = Lines(hypr.Content);
  EXPECT_NE(std::find(hl.begin(), hl.end(), "bind = , F2, exec, kivo-desktop --quick-panel"), hl.end())
      << "the Shortcuts entry wins over the quick-panel chord, and no modifier leaves the field empty";

  // With no known syntax there is no file to manage or include; Content is then a plain list of
  // chord and command, so even the chord niri has no key name for appears.
  auto generic = Render("generic", "/x", "", "/cfg", d);
  EXPECT_EQ(generic.ManagedPath, "");
  EXPECT_EQ(generic.Include, "");
  EXPECT_EQ(generic.ConfigHint, "");
  EXPECT_NE(generic.Content.find("CTRL+INSERT -> /x --stack\n"), std::string::npos) << "listed, never skipped";
}

TEST(Binds, APathWithALineBreakIsNeverWrittenIntoBinds) {
  auto d = Settings();
  for (const char* c : {"niri", "hyprland", "sway", "generic"}) {
    auto r = Render(c, "/opt/kivo\n/bin/sh -c evil", "", "/cfg", d);
    EXPECT_EQ(r.Bound, 0) << c;
    // The default shortcuts would give binds here, so a count above zero shows they were refused,
    // not absent.
    EXPECT_GT(r.Skipped, 0) << c;
    EXPECT_FALSE(r.Problem.empty()) << c;
    EXPECT_EQ(r.Content.find("evil"), std::string::npos) << c;
    // The profile path is held to the same rule as the program path, and a lone carriage return is
    // enough to refuse the binds.
    r = Render(c, "/opt/kivo", "/home/u\r/p", "/cfg", d);
    EXPECT_EQ(r.Bound, 0) << c;
  }
}

TEST(Binds, QuotingAndSessionDetection) {
  // Without the quotes an empty argument would vanish from the command line.
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("KIVO_HOME=/a/b-c.d:1"), "KIVO_HOME=/a/b-c.d:1");
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: 'it' then \' then 's'.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(KdlString("a\"b\\c\td"), "\"a\\\"b\\\\c\\td\"");
  auto env = [](std::map<std::string, std::string> m) {
    // The map is captured by copy, so the returned lookup stays valid after the temporary it was
    // made from is gone.
    return [m](const std::string& k) -> std::optional<std::string> {
      auto it = m.find(k);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  // A blank variable counts as unset, so the sway socket decides. In the next case an unrecognised
  // desktop name does not end the search either.
  EXPECT_EQ(DetectCompositor(env({{"NIRI_SOCKET", " "}, {"SWAYSOCK", "/run/s"}})), "sway");
  EXPECT_EQ(DetectCompositor(env({{"XDG_CURRENT_DESKTOP", "GNOME"}, {"XDG_SESSION_DESKTOP", "Hyprland"}})), "hyprland");
  EXPECT_EQ(DetectCompositor(env({})), "generic");
  // The operating system outranks the known_wayland flag.
  EXPECT_FALSE(IsWaylandSession("darwin", true, env({})));
  EXPECT_TRUE(IsWaylandSession("linux", false, env({{"XDG_SESSION_TYPE", " Wayland "}})));
  EXPECT_FALSE(IsWaylandSession("linux", false, env({{"WAYLAND_DISPLAY", "  "}})));
}

TEST(Binds, SyncRewritesOnlyOnChangeAndKeepsTheFilePrivate) {
  fsutil::testing::TestDir dir;
  auto d = Settings();
  auto first = SyncForDesktop("sway", "/opt/kivo", "", dir.path(), d);
  ASSERT_FALSE(first.error) << first.error->Text();
  EXPECT_TRUE(first.written);
  struct stat st{};
  ASSERT_EQ(::stat(first.result.ManagedPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((std::filesystem::path(dir.path()) / "kivo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto ino = st.st_ino;
  ASSERT_EQ(::stat(first.result.ManagedPath.c_str(), &st), 0);
  // The inode is what tells the two outcomes apart: a rewrite of equal bytes would leave the same
  // content, but a rename into place would put another inode at the path.
  auto file_ino = st.st_ino;
  auto second = SyncForDesktop("sway", "/opt/kivo", "", dir.path(), d);
  EXPECT_FALSE(second.written);
  EXPECT_EQ(second.result.Content, first.result.Content);
  ASSERT_EQ(::stat(first.result.ManagedPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, file_ino) << "an unchanged file is not touched";
  (void)ino;
  // The program path is part of the binds, so changing it alone changes the bytes and forces a
  // write.
  auto changed = SyncForDesktop("sway", "/opt/kivo2", "", dir.path(), d);
  EXPECT_TRUE(changed.written);
  std::ifstream in(first.result.ManagedPath);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), changed.result.Content);
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir.path()) / "kivo")) {
    EXPECT_EQ(e.path().filename(), "sway-binds.conf") << "no temporary file is left";
  }
  EXPECT_FALSE(SyncForDesktop("generic", "/opt/kivo", "", dir.path(), d).written);
  // A path of blanks is reported as an error and does not become a file named " ".
  auto empty = SyncManagedFile(" ", "x");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "managed shortcut file path is empty");
  // A directory in the way of the file's directory.
  std::ofstream(std::filesystem::path(dir.path()) / "blocker") << "x";
  // blocker is a regular file, so no directory can be made below it; the prefix shows which step
  // failed.
  auto blocked = SyncManagedFile(dir / "blocker/kivo/sway-binds.conf", "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Text().starts_with("create managed shortcut dir: ")) << blocked.error().Text();
}

}  // namespace
}  // namespace kivo::waylandbinds

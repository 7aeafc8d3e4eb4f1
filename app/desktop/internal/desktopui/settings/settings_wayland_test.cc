#include "app/desktop/internal/desktopui/settings/settings_wayland.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>

#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_testutil_test.h"
#include "app/desktop/internal/desktopui/settings/settings_workspace.h"

namespace kivo::desktopui {
namespace {

using testing::At;

using namespace std::chrono_literals;

// The folder outlives the window, whose writes may still be running.
struct ExportDir {
  fsutil::testing::TestDir dir;
};

struct Export : ExportDir, testing::SettingsWindow {
  using Env = std::map<std::string, std::string>;
  explicit Export(Env env = Env{{"WAYLAND_DISPLAY", "wayland-1"}, {"SWAYSOCK", "/run/sway.sock"}})
      : SettingsWindow(testing::kConfigText, "shortcuts", 1100, 4000) {
    waylandShortcutUIState& w = v().settingsPages.wayland;
    w.env = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    w.configDir = dir / "config";
    w.commandSpec = {"/opt/kivo/kivo-desktop", ""};
  }
  waylandShortcutUIState& w() { return v().settingsPages.wayland; }
  bool Settled() {
    return base::testing::WaitUntil(
        [&] {
          Frame();
          return w().writingKey.empty();
        },
        10s);
  }
  std::string Pill() {
    const ui::Element* e = At(ui(), {"wayland-compositor-row", "status", "text"});
    return e ? e->text : "";
  }
 protected:
  void Above(ui::Ui& ui) override { waylandShortcutSheet(v(), ui, false, nullptr); }
};

TEST(SettingsWaylandExport, TheManagedFileFollowsTheShortcutsOffTheUIThread) {
  Export e;
  e.Frame();
  ASSERT_TRUE(e.Settled());
  ASSERT_FALSE(e.w().syncedPath.empty());
  EXPECT_EQ(e.Pill(), "Sway · Synced");
  struct stat st {};
  ASSERT_EQ(::stat(e.w().syncedPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = fsutil::testing::ReadFile(e.w().syncedPath);
  EXPECT_NE(first.find("/opt/kivo/kivo-desktop"), std::string::npos) << first;
  EXPECT_NE(e.ui().Find("copy-include"), nullptr);

  // The sheet shows the include line and, once synced, the synced note.
  e.Click(e.ui().Find("open-config"));
  e.Frame();
  ASSERT_TRUE(e.v().settingsPages.waylandSheetOpen);
  EXPECT_EQ(e.w().mode, "include");
  EXPECT_NE(At(e.ui(), {"snippet", "foot", "sync-ok"}), nullptr);
  EXPECT_NE(e.ui().Find("mode-row"), nullptr);

  // Copying the full snippet copies it as rendered.
  e.w().mode = "full";
  e.Frame();
  e.Click(At(e.ui(), {"snippet", "head", "copy"}));
  ASSERT_TRUE(e.v().clipboardWrite.has_value());
  EXPECT_EQ(*e.v().clipboardWrite, first);
  EXPECT_NE(e.m.Toast("wayland-shortcut-copy"), nullptr);
}

TEST(SettingsWaylandExport, AFailedWriteWaitsBeforeItIsTriedAgainAndRecovers) {
  Export e;
  std::atomic<int> writes{0};
  std::atomic<bool> fail{true};
  e.w().write = [&](const std::string& path, const std::string& content) -> Result<bool> {
    ++writes;
    if (fail) return Fail(Error::New("read-only file system"));
    return waylandbinds::SyncManagedFile(path, content);
  };
  e.Frame();
  ASSERT_TRUE(e.Settled());
  EXPECT_EQ(writes.load(), 1);
  EXPECT_EQ(e.Pill(), "Sync failed");
  for (int i = 0; i < 5; ++i) e.Frame();
  EXPECT_EQ(writes.load(), 1);  // not once a frame
  e.Click(e.ui().Find("open-config"));
  e.Frame();
  EXPECT_NE(At(e.ui(), {"snippet", "foot", "sync-err"}), nullptr);

  fail = false;
  e.m.win.clock.Advance(6s);
  e.Frame();
  ASSERT_TRUE(e.Settled());
  EXPECT_EQ(writes.load(), 2);
  EXPECT_TRUE(e.w().syncErr.empty());
  EXPECT_EQ(e.Pill(), "Sway · Synced");
}

TEST(SettingsWaylandExport, GenericWritesNothingAndX11ShowsNothing) {
  {
    Export e(Export::Env{{"XDG_SESSION_TYPE", "wayland"}});  // no compositor recognised
    e.Frame();
    ASSERT_TRUE(e.Settled());
    EXPECT_EQ(e.w().compositor, "generic");
    EXPECT_TRUE(e.w().syncedPath.empty());
    EXPECT_EQ(e.Pill(), "Generic commands");
    EXPECT_NE(e.ui().Find("copy-full"), nullptr);
    e.Click(e.ui().Find("open-config"));
    e.Frame();
    EXPECT_EQ(e.w().mode, "full");
    EXPECT_EQ(e.ui().Find("mode-row"), nullptr);
    EXPECT_NE(At(e.ui(), {"snippet", "foot", "generic-hint"}), nullptr);
  }
  {
    Export e(Export::Env{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}});
    e.v().settingsPages.waylandSheetOpen = true;
    e.Frame();
    EXPECT_EQ(e.ui().Find("wayland-compositor-row"), nullptr);
    EXPECT_FALSE(e.v().settingsPages.waylandSheetOpen);
    EXPECT_TRUE(e.w().compositor.empty());  // nothing rendered, nothing written
  }
}

TEST(SettingsWaylandExport, AChangedShortcutRewritesTheManagedFileOnce) {
  Export e;
  auto settle = [&] {
    return base::testing::WaitUntil(
        [&] {
          pollMirror(e.m.live(), e.v());
          return e.w().writingKey.empty();
        },
        10s);
  };
  localconfig::Desktop d;
  d.quick_panel_shortcut = "Ctrl+Alt+V";
  (void)withSettingsView(e.v(), [&](settingsView& s) { return syncWaylandShortcutState(s, d); });
  ASSERT_TRUE(settle());
  ASSERT_FALSE(e.w().syncedPath.empty());
  const std::string before = fsutil::testing::ReadFile(e.w().syncedPath);

  d.quick_panel_shortcut = "Ctrl+Shift+K";
  const waylandbinds::RenderResult r =
      withSettingsView(e.v(), [&](settingsView& s) { return syncWaylandShortcutState(s, d); });
  EXPECT_FALSE(e.w().writingKey.empty());  // a new rendering goes at once
  ASSERT_TRUE(settle());
  const std::string after = fsutil::testing::ReadFile(e.w().syncedPath);
  EXPECT_NE(after, before);
  EXPECT_EQ(after, r.Content);

  // The same rendering again starts no write.
  (void)withSettingsView(e.v(), [&](settingsView& s) { return syncWaylandShortcutState(s, d); });
  EXPECT_TRUE(e.w().writingKey.empty());
}

TEST(SettingsWaylandExport, LabelsAndBlankCopies) {
  EXPECT_EQ(waylandCompositorLabel("niri"), "Niri");
  EXPECT_EQ(waylandCompositorLabel("sway"), "Sway");
  EXPECT_EQ(waylandCompositorLabel("hyprland"), "Hyprland");
  EXPECT_EQ(waylandCompositorLabel("weston"), "通用命令");
  viewState v;
  withSettingsView(v, [](settingsView& s) { copyShortcutSnippet(s, " \n\t", "已复制引用行"); });
  EXPECT_FALSE(v.clipboardWrite.has_value());
}

}  // namespace
}  // namespace kivo::desktopui

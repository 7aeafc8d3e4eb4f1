/*
 * Drives the quick panel page in a test window and checks how the accessibility permission is read
 * and shown. Hooks are put straight into the page's state, frames are drawn until a read has
 * settled, and then the state, the pill text and the toast are compared. The cases cover a missing
 * hook, reported values, and hooks replaced in the middle of a read.
 */
#include "app/desktop/internal/desktopui/settings/settings_permissions.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/settings/settings_testutil_test.h"
#include "app/desktop/internal/desktopui/settings/settings_workspace.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using testing::At;

struct Permissions : testing::SettingsWindow {
  Permissions() : SettingsWindow(testing::kConfigText, "quickPanel") {}
  // Each poll draws a frame, because only a drawing starts a due read. loaded alone would not do:
  // it stays true while a repeated read is running.
  bool Read() {
    return base::testing::WaitUntil(
        [&] {
          Frame();
          return v().settingsPages.shortcutPermission.loaded && !v().settingsPages.shortcutPermission.loading;
        },
        10s);
  }
  std::string Pill() {
    const ui::Element* e = At(ui(), {"accessibility-status", "status-pill", "text"});
    // A missing pill gives an empty text, so a comparison fails instead of crashing.
    return e ? e->text : "";
  }
};

TEST(SettingsPermissions, WithoutAReadHookThePlatformHasNoSwitch) {
  Permissions p;
  p.Frame();
  p.Frame();
  EXPECT_EQ(p.v().settingsPages.shortcutPermission.status, "unsupported");
  EXPECT_EQ(p.Pill(), "This platform has no such permission switch");
  EXPECT_EQ(p.ui().Find("open-settings"), nullptr);
  EXPECT_NE(At(p.ui(), {"permission-actions", "refresh"}), nullptr);
}

TEST(SettingsPermissions, ReadsAreShownAndAnUnknownValueIsAFailure) {
  struct Case {
    std::string reported;
    std::string pill, status;
    bool toast;
  } cases[] = {
      {"granted", "Granted", "granted", false},
      {"denied", "Not granted", "denied", false},
      {"maybe", "Unknown", "unknown", true},
  };
  for (const auto& c : cases) {
    Permissions p;
    p.v().settingsPages.shortcutPermission.read = [r = c.reported](const runtime::Context&) -> Result<std::string> { return r; };
    ASSERT_TRUE(p.Read()) << c.reported;
    p.Frame();
    EXPECT_EQ(p.v().settingsPages.shortcutPermission.status, c.status);
    EXPECT_EQ(p.Pill(), c.pill);
    EXPECT_EQ(p.m.Toast("shortcut-perm") != nullptr, c.toast) << c.reported;
    const ui::Element* open = p.ui().Find("open-settings");
    ASSERT_NE(open, nullptr) << c.reported;
    EXPECT_TRUE(open->disabled);  // no open hook on this platform
    if (c.reported == "denied") {
      EXPECT_EQ(p.v().settingsPages.shortcutPermissionStatus, "denied");  // the sidebar warns
    }
  }
}

TEST(SettingsPermissions, AnOutcomeOfReplacedHooksIsDroppedAndReadsRepeatAfterFiveSeconds) {
  Permissions p;
  std::atomic<int> reads{0};
  // Keeps the first hook inside its call until the new hooks are in place.
  std::atomic<bool> hold{true};
  p.v().settingsPages.shortcutPermission.read = [&](const runtime::Context&) -> Result<std::string> {
    ++reads;
    while (hold) std::this_thread::yield();
    return std::string("granted");
  };
  p.Frame();
  ASSERT_TRUE(p.v().settingsPages.shortcutPermission.loading);
  // The session installs new hooks while the first read runs.
  std::atomic<int> freshReads{0};
  shortcutSettingsState fresh;
  // The higher generation is what makes the outcome of the old read count as stale.
  fresh.generation = p.v().settingsPages.shortcutPermission.generation + 1;
  fresh.read = [&freshReads](const runtime::Context&) -> Result<std::string> {
    ++freshReads;
    return std::string("denied");
  };
  // The fresh state is not loading, so the next drawing starts its read without waiting for the
  // old one.
  p.v().settingsPages.shortcutPermission = fresh;
  hold = false;
  ASSERT_TRUE(p.Read());
  EXPECT_EQ(p.v().settingsPages.shortcutPermission.status, "denied");  // not the old hook's "granted"
  EXPECT_EQ(freshReads.load(), 1);

  p.Frame();
  // The clock has not moved, so nextRead still lies ahead.
  EXPECT_FALSE(p.v().settingsPages.shortcutPermission.loading);  // not again before 5 s
  // Goes past the 5 s mark, since a read is due only strictly after it.
  p.m.win.clock.Advance(6s);
  p.Frame();
  ASSERT_TRUE(p.Read());
  EXPECT_EQ(freshReads.load(), 2);
  EXPECT_EQ(reads.load(), 1);  // the replaced hook never runs again
}

}  // namespace
}  // namespace kivo::desktopui

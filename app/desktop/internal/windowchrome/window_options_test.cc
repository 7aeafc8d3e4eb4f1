/*
 * Checks which window options come out for a given platform, frame choice, display server and
 * compositing state, and what the frameless and flyout presets set. The first test runs a table of
 * cases through ConfigureWith, starting from empty options, with the platform passed in as
 * strings.
 */
#include "app/desktop/internal/windowchrome/window_options.h"

#include <gtest/gtest.h>

namespace kivo::windowchrome {
namespace {

TEST(WindowOptionsConfigure, ByPlatformAndFrame) {
  struct Case {
    const char* name;
    std::string os, display;
    bool system_frame, composited;
    // Rows fill this by position, so reordering the fields of WindowOptions changes what every row
    // expects.
    WindowOptions want;
  };
  const Case cases[] = {
      {"linux system frame", "linux", "x11", true, true, {"default", false, false, 0, 0, false, false, 0}},
      {"linux composited x11", "linux", "x11", false, true, {"hidden", true, false, 0, 0, true, false, 0}},
      {"linux x11 without compositing", "linux", "x11", false, false, {"hidden", true, false, 0, 0, false, false, 0}},
      {"linux wayland leaves transparency",
       "linux",
       "wayland",
       false,
       true,
       {"hidden", true, false, 0, 0, false, false, 0}},
      {"darwin", "darwin", "darwin", false, false, {"hidden", false, true, 14, 18, false, false, 0}},
      {"windows", "windows", "windows", false, false, {"hidden", true, false, 0, 0, false, false, 0}},
      {"windows system frame", "windows", "windows", true, false, {"default", false, false, 0, 0, false, false, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigureWith({}, c.os, c.system_frame, c.display, c.composited), c.want) << c.name;
  }
  // Wayland keeps what the caller asked for.
  WindowOptions asked;
  asked.Transparent = true;
  // Compositing is off and the table's Wayland row ends up opaque, so a true here can only be the
  // caller's own request passed through.
  EXPECT_TRUE(ConfigureWith(asked, "linux", false, "wayland", false).Transparent);
}

TEST(WindowOptionsConfigure, FramelessAndFlyouts) {
  WindowOptions f = FramelessOptions({}, "x11", true);
  EXPECT_TRUE(f.Frameless);
  EXPECT_TRUE(f.Transparent);
  EXPECT_TRUE(f.HideWindowButtons);
  WindowOptions fly = FlyoutOptions({});
  EXPECT_EQ(fly.CornerRadius, 12);
  EXPECT_EQ(fly.TitleBarStyle, "default");  // flyouts are not configured
  EXPECT_FALSE(fly.Frameless);
}

}  // namespace
}  // namespace kivo::windowchrome

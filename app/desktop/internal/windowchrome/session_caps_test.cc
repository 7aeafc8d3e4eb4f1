#include "app/desktop/internal/windowchrome/session_caps.h"

#include <map>

#include <gtest/gtest.h>

namespace kivo::windowchrome {
namespace {

using Names = std::vector<std::string>;

TEST(CaptionButtons, FilterKeepsFirstKnownNamesInOrder) {
  EXPECT_EQ(FilterCaptionButtons({"Close", " close ", "MINIMIZE"}), (Names{"close", "minimize"}));
  EXPECT_EQ(FilterCaptionButtons({"icon", "appmenu", "", "maximize", "spacer"}), (Names{"maximize"}));
  EXPECT_TRUE(FilterCaptionButtons({}).empty());
}

TEST(CaptionButtons, SideWidthCountsOnlyKeptButtons) {
  EXPECT_EQ(SideControlsWidth({}), 0);
  EXPECT_EQ(SideControlsWidth({"appmenu"}), 0);
  EXPECT_EQ(SideControlsWidth({"close"}), 54);
  EXPECT_EQ(SideControlsWidth({"minimize", "maximize", "close"}), 142);
  EXPECT_EQ(SideControlsWidth({"close", "CLOSE", "maximize"}), 98);
}

TEST(CaptionButtons, DecorationLayoutSplitsAtTheColon) {
  ButtonLayout l = SplitDecorationLayout("icon,appmenu:minimize,maximize,close");
  EXPECT_EQ(l.Start, (Names{"icon", "appmenu"}));
  EXPECT_EQ(l.End, (Names{"minimize", "maximize", "close"}));
  l = SplitDecorationLayout("close,minimize:");
  EXPECT_EQ(l.Start, (Names{"close", "minimize"}));
  EXPECT_TRUE(l.End.empty());
  l = SplitDecorationLayout("menu");  // no colon: everything is the start
  EXPECT_EQ(l.Start, (Names{"menu"}));
  EXPECT_TRUE(l.End.empty());
  l = SplitDecorationLayout("");
  EXPECT_TRUE(l.Start.empty() && l.End.empty());
}

TEST(DisplayFromEnv, FirstMatchingRuleWins) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"backend wayland without its socket falls to x11", {{"GDK_BACKEND", "wayland,x11"}, {"DISPLAY", ":0"}}, "x11"},
      {"backend order beats the variables",
       {{"GDK_BACKEND", " X11 , wayland"}, {"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-0"}},
       "x11"},
      {"an asterisk is skipped",
       {{"GDK_BACKEND", "*"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       "wayland"},
      {"wayland socket before DISPLAY", {{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":0"}}, "wayland"},
      {"DISPLAY alone", {{"DISPLAY", ":0"}}, "x11"},
      {"session type ignoring case", {{"XDG_SESSION_TYPE", "Wayland"}}, "wayland"},
      {"session type x11", {{"XDG_SESSION_TYPE", "X11"}}, "x11"},
      {"tty session", {{"XDG_SESSION_TYPE", "tty"}}, "unknown"},
      {"nothing", {}, "unknown"},
  };
  for (const Case& c : cases) {
    auto getenv = [&](const std::string& k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(DetectLinuxDisplayFromEnv(getenv), c.want) << c.name;
  }
}

TEST(SessionCapsResolve, LinuxModesAndSurfaces) {
  struct Case {
    const char* name;
    std::string display;
    bool system_frame, ssd, composited, xshape;
    Names leading, trailing;
    SessionCaps want;
  };
  const Case cases[] = {
      {"system frame",
       "x11",
       true,
       false,
       true,
       true,
       {"close"},
       {"close"},
       {"linux", "x11", true, "system-native", {}, {}, 0, false, false, false}},
      {"app menu start, close end",
       "wayland",
       false,
       false,
       false,
       false,
       {"appmenu"},
       {"close"},
       {"linux", "wayland", false, "kivo-csd", {}, {"close"}, 12, false, true, true}},
      {"compositor decorates on wayland",
       "wayland",
       false,
       true,
       false,
       false,
       {},
       {},
       {"linux", "wayland", false, "compositor-ssd", {}, {}, 0, false, true, false}},
      {"ssd preference ignored on x11",
       "x11",
       false,
       true,
       true,
       true,
       {},
       {},
       {"linux", "x11", false, "tiling-minimal", {}, {}, 12, true, true, true}},
      {"x11 shape without compositing",
       "x11",
       false,
       false,
       false,
       true,
       {},
       {},
       {"linux", "x11", false, "tiling-minimal", {}, {}, 12, true, false, true}},
      {"x11 with neither",
       "x11",
       false,
       false,
       false,
       false,
       {},
       {},
       {"linux", "x11", false, "tiling-minimal", {}, {}, 0, true, false, false}},
      {"x11 csd composited",
       "x11",
       false,
       false,
       true,
       false,
       {"close", "minimize"},
       {},
       {"linux", "x11", false, "kivo-csd", {"close", "minimize"}, {}, 12, true, true, true}},
      {"unknown display",
       "unknown",
       false,
       false,
       true,
       true,
       {},
       {"close"},
       {"linux", "unknown", false, "kivo-csd", {}, {"close"}, 0, false, false, false}},
  };
  for (const Case& c : cases) {
    SessionCaps got = ResolveSessionCapsWithProbe("linux", c.display, c.system_frame, c.ssd, c.composited, c.xshape,
                                                  c.leading, c.trailing);
    EXPECT_EQ(got, c.want) << c.name << ": mode " << got.DecorationMode << " radius " << got.CornerRadius;
  }
}

TEST(SessionCapsResolve, OtherSystems) {
  SessionCaps w = ResolveSessionCapsWithProbe("windows", "windows", false, false, false, false, {"close"}, {});
  EXPECT_EQ(w.DecorationMode, "windows-custom");
  EXPECT_TRUE(w.Leading.empty());
  EXPECT_EQ(w.Trailing, (Names{"minimize", "maximize", "close"}));
  EXPECT_EQ(ResolveSessionCapsWithProbe("windows", "windows", true, false, false, false, {}, {}).DecorationMode,
            "system-native");
  EXPECT_EQ(ResolveSessionCapsWithProbe("darwin", "darwin", false, false, false, false, {}, {}).DecorationMode,
            "macos-traffic-lights");
  SessionCaps other = ResolveSessionCapsWithProbe("plan9", "unknown", false, true, true, true, {"close"}, {});
  EXPECT_EQ(other.DecorationMode, "");
  EXPECT_TRUE(other.Leading.empty() && other.Trailing.empty());
  EXPECT_FALSE(other.TransparentSurface || other.RoundedCorners || other.DrawFrame);
}

TEST(SessionCapsResolve, FloatingWindowsKeepRoundedCornersUnderServerDecoration) {
  SessionCaps ssd = ResolveSessionCapsWithProbe("linux", "wayland", false, true, false, false, {}, {});
  SessionCaps floating = SurfaceCapsFor(ssd, true);
  EXPECT_TRUE(floating.RoundedCorners);
  EXPECT_EQ(floating.CornerRadius, 12);
  EXPECT_TRUE(floating.DrawFrame);
  EXPECT_TRUE(floating.TransparentSurface);
  EXPECT_EQ(SurfaceCapsFor(ssd, false), ssd);

  // Elsewhere a floating window only gains the frame line.
  SessionCaps square = ResolveSessionCapsWithProbe("linux", "x11", false, false, false, false, {}, {});
  SessionCaps f2 = SurfaceCapsFor(square, true);
  EXPECT_FALSE(f2.RoundedCorners);
  EXPECT_EQ(f2.CornerRadius, 0);
}

TEST(SessionCapsResolve, WindowCornerRadiusPrefersTheToolkit) {
  SessionCaps rounded = ResolveSessionCapsWithProbe("linux", "wayland", false, false, false, false, {}, {"close"});
  SessionCaps square = ResolveSessionCapsWithProbe("linux", "x11", false, false, false, false, {}, {});
  EXPECT_EQ(WindowCornerRadiusFrom(8, false, rounded), 8);
  EXPECT_EQ(WindowCornerRadiusFrom(std::numeric_limits<float>::infinity(), false, square), 12);
  EXPECT_EQ(WindowCornerRadiusFrom(-3, false, rounded), 12);
  EXPECT_EQ(WindowCornerRadiusFrom(0, true, square), 12);   // system frame, no window
  EXPECT_EQ(WindowCornerRadiusFrom(0, false, square), 12);  // square session still answers 12
}

}  // namespace
}  // namespace kivo::windowchrome

// The global chords the helper asks for, from the desktop settings.
#include "app/desktop/cmd/kivo-desktop/global_binds.h"

#include <gtest/gtest.h>

#include <functional>

namespace kivo::desktop {
namespace {

// Stands for a helper that can act on all four; a case about missing actions passes a smaller set.
const std::set<std::string> kAll{"global.toggleQuickPanel", "global.showMainWindow", "global.showFavoritePanel",
                                 "global.toggleFloatingStack"};

// Each case edits a fresh Desktop and checks both functions on it, so a bind list and its status
// text always come from the same settings.
TEST(GlobalBinds, UserChordsDefaultsAndTheQuickPanelSetting) {
  struct Case {
    const char* name;
    std::function<void(localconfig::Desktop&)> set;
    std::set<std::string> actions;
    std::vector<GlobalBind> binds;
    std::string requested;
  } cases[] = {
      {"defaults only", [](localconfig::Desktop&) {}, kAll, {{"global.toggleFloatingStack", "ctrl+alt+c", ""}}, ""},
      {"the quick panel setting stands for the toggle",
       [](localconfig::Desktop& d) { d.quick_panel_shortcut = "Win+V"; }, kAll,
       {{"global.toggleQuickPanel", "ctrl+alt+v", ""}, {"global.toggleFloatingStack", "ctrl+alt+c", ""}},
       "Ctrl+Alt+V"},
      {"the user's own list wins over the setting",
       [](localconfig::Desktop& d) {
         // Set as well as the list, so a wrong precedence would show up as a "ctrl+alt+v" bind.
         // The binds come out in physical form ("mod" as "ctrl", lower case), while the requested
         // text keeps the spelling given here.
         d.quick_panel_shortcut = "Ctrl+Alt+V";
         d.shortcuts.Set("global.toggleQuickPanel", {"mod+shift+space", "Ctrl+K Ctrl+V"});
       },
       kAll,
       {{"global.toggleQuickPanel", "ctrl+shift+space", ""},
        {"global.toggleQuickPanel", "ctrl+k", "ctrl+v"},
        {"global.toggleFloatingStack", "ctrl+alt+c", ""}},
       "mod+shift+space / Ctrl+K Ctrl+V"},
      {"an empty list removes the default",
       [](localconfig::Desktop& d) { d.shortcuts.Set("global.toggleFloatingStack", {}); }, kAll, {}, ""},
      {"sequences split into their two chords, in the catalogue's order",
       [](localconfig::Desktop& d) {
         // Set before the main window, and also first alphabetically, yet expected after it: only
         // the catalogue's order explains the result. Within one action the chords keep the order
         // of the user's list.
         d.shortcuts.Set("global.showFavoritePanel", {"super+f5"});
         d.shortcuts.Set("global.showMainWindow", {"ctrl+k ctrl+m", "ctrl+alt+m"});
       },
       kAll,
       {{"global.showMainWindow", "ctrl+k", "ctrl+m"},
        {"global.showMainWindow", "ctrl+alt+m", ""},
        {"global.showFavoritePanel", "super+f5", ""},
        {"global.toggleFloatingStack", "ctrl+alt+c", ""}},
       ""},
      {"only actions the helper has",
       [](localconfig::Desktop& d) {
         // The toggle is not among this case's actions, so the setting yields no bind; the
         // requested text still names it, as that function never sees the actions.
         d.quick_panel_shortcut = "Ctrl+Alt+V";
         d.shortcuts.Set("global.showMainWindow", {"ctrl+alt+m"});
         // This id is in the case's actions too, so membership in that set alone must not be
         // enough to produce a bind.
         d.shortcuts.Set("window.search", {"ctrl+alt+s"});
       },
       {"global.showMainWindow", "window.search"}, {{"global.showMainWindow", "ctrl+alt+m", ""}}, "Ctrl+Alt+V"},
  };
  for (const Case& c : cases) {
    localconfig::Desktop d;
    c.set(d);
    auto got = CollectGlobalBinds(d, c.actions);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.binds) << c.name;
    EXPECT_EQ(RequestedQuickPanelShortcut(d), c.requested) << c.name;
  }
}

TEST(GlobalBinds, AnUnreadableChordFailsTheWholeSet) {
  localconfig::Desktop d;
  // The first chord reads and is already collected when "ctrl+", which names no key, fails; the
  // error replaces the whole list.
  d.shortcuts.Set("global.showMainWindow", {"ctrl+alt+m", "ctrl+"});
  auto got = CollectGlobalBinds(d, kAll);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("shortcut"), std::string::npos) << got.error().Text();
  // An action the helper does not have is not read at all.
  EXPECT_TRUE(CollectGlobalBinds(d, {"global.toggleQuickPanel"}));
}

}  // namespace
}  // namespace kivo::desktop

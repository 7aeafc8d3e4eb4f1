// The global chords the helper asks for, from the desktop settings.
#include "app/desktop/cmd/kivo-desktop/global_binds.h"

#include <gtest/gtest.h>

#include <functional>

namespace kivo::desktop {
namespace {

const std::set<std::string> kAll{"global.toggleQuickPanel", "global.showMainWindow", "global.showFavoritePanel",
                                 "global.toggleFloatingStack"};

TEST(GlobalBinds, UserChordsDefaultsAndTheQuickPanelSetting) {
  struct Case {
    const char* name;
    std::function<void(localconfig::Desktop&)> set;
    std::set<std::string> actions;
    std::vector<GlobalBind> binds;
    int unsupported, invalid;
  } cases[] = {
      {"defaults only", [](localconfig::Desktop&) {}, kAll, {{"global.toggleFloatingStack", "ctrl+alt+c"}}, 0, 0},
      {"the quick panel setting stands for the toggle",
       [](localconfig::Desktop& d) { d.quick_panel_shortcut = "Win+V"; }, kAll,
       {{"global.toggleQuickPanel", "ctrl+alt+v"}, {"global.toggleFloatingStack", "ctrl+alt+c"}}, 0, 0},
      {"the user's own list wins over the setting",
       [](localconfig::Desktop& d) {
         d.quick_panel_shortcut = "Ctrl+Alt+V";
         d.shortcuts.Set("global.toggleQuickPanel", {"mod+shift+space"});
       },
       kAll, {{"global.toggleQuickPanel", "ctrl+shift+space"}, {"global.toggleFloatingStack", "ctrl+alt+c"}}, 0, 0},
      {"an empty list removes the default",
       [](localconfig::Desktop& d) { d.shortcuts.Set("global.toggleFloatingStack", {}); }, kAll, {}, 0, 0},
      {"sequences and nonsense are counted, not bound",
       [](localconfig::Desktop& d) {
         d.shortcuts.Set("global.showMainWindow", {"ctrl+k ctrl+m", "ctrl+alt+m", "ctrl+", "Super+F5"});
       },
       kAll,
       {{"global.showMainWindow", "ctrl+alt+m"},
        {"global.showMainWindow", "super+f5"},
        {"global.toggleFloatingStack", "ctrl+alt+c"}},
       1, 1},
      {"only actions the helper has",
       [](localconfig::Desktop& d) {
         d.quick_panel_shortcut = "Ctrl+Alt+V";
         d.shortcuts.Set("global.showMainWindow", {"ctrl+alt+m"});
         d.shortcuts.Set("window.search", {"ctrl+alt+s"});
       },
       {"global.showMainWindow", "window.search"}, {{"global.showMainWindow", "ctrl+alt+m"}}, 0, 0},
  };
  for (const Case& c : cases) {
    localconfig::Desktop d;
    c.set(d);
    GlobalBinds got = CollectGlobalBinds(d, c.actions);
    EXPECT_EQ(got.binds, c.binds) << c.name;
    EXPECT_EQ(got.unsupported, c.unsupported) << c.name;
    EXPECT_EQ(got.invalid, c.invalid) << c.name;
  }
}

}  // namespace
}  // namespace kivo::desktop

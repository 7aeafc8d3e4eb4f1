#include "app/desktop/cmd/kivo-desktop/global_binds.h"

#include "internal/desktopkeys/desktopkeys.h"

namespace kivo::desktop {

GlobalBinds CollectGlobalBinds(const localconfig::Desktop& desktop, const std::set<std::string>& actions) {
  GlobalBinds out;
  const std::string panel = desktop.QuickPanelShortcutForPlatform();
  for (const desktopkeys::Action& a : desktopkeys::Catalogue()) {
    if (a.scope != "global" || !actions.contains(a.id)) continue;
    std::vector<std::string> chords = a.defaults;
    if (const auto* given = desktop.shortcuts.Find(a.id)) {
      chords = *given;
    } else if (a.id == "global.toggleQuickPanel" && !panel.empty()) {
      chords = {panel};
    }
    for (const std::string& c : chords) {
      auto normal = desktopkeys::Normalize(c);
      if (!normal) {
        out.invalid++;
        continue;
      }
      std::string physical = desktopkeys::Physical(*normal);
      if (physical.empty()) {
        out.invalid++;
      } else if (physical.find(' ') != std::string::npos) {
        out.unsupported++;
      } else {
        out.binds.push_back({a.id, physical});
      }
    }
  }
  return out;
}

}  // namespace kivo::desktop

/*
 * Walks the key-binding catalogue once and flattens the desktop settings into binds, with each
 * chord normalized, mapped to physical keys and split at its blank. The first chord that fails
 * ends the walk, so no partial list gets out. The text for the status is built separately,
 * straight from the settings, and so keeps the user's spelling and does not depend on the chords
 * being readable.
 */
#include "app/desktop/cmd/kivo-desktop/global_binds.h"

#include "internal/desktopkeys/desktopkeys.h"

namespace kivo::desktop {
namespace {

constexpr const char* kToggleQuickPanel = "global.toggleQuickPanel";

}  // namespace

Result<std::vector<GlobalBind>> CollectGlobalBinds(const localconfig::Desktop& desktop,
                                                   const std::set<std::string>& actions) {
  std::vector<GlobalBind> out;
  const std::string panel = desktop.QuickPanelShortcutForPlatform();
  for (const desktopkeys::Action& a : desktopkeys::Catalogue()) {
    if (a.scope != "global" || !actions.contains(a.id)) continue;
    std::vector<std::string> chords = a.defaults;
    // Presence decides, not content: an empty list found here still replaces the defaults and the
    // panel setting.
    if (const auto* given = desktop.shortcuts.Find(a.id)) {
      chords = *given;
    } else if (a.id == kToggleQuickPanel && !panel.empty()) {
      chords = {panel};
    }
    for (const std::string& c : chords) {
      auto normal = desktopkeys::Normalize(c);
      if (!normal) return Fail(normal.error());
      // Physical only fails where "mod" meets a "ctrl" of its own.
      std::string physical = desktopkeys::Physical(*normal);
      if (physical.empty()) return Fail(Error::New("repeated shortcut modifier \"ctrl\""));
      // "ctrl+k ctrl+v" has its blank at 6, giving "ctrl+k" and, from 7, "ctrl+v". With no blank,
      // npos makes substr take the whole chord.
      size_t blank = physical.find(' ');
      GlobalBind b{a.id, physical.substr(0, blank), ""};
      if (blank != std::string::npos) b.second = physical.substr(blank + 1);
      out.push_back(std::move(b));
    }
  }
  return out;
}

std::string RequestedQuickPanelShortcut(const localconfig::Desktop& desktop) {
  const auto* given = desktop.shortcuts.Find(kToggleQuickPanel);
  if (given == nullptr) return desktop.QuickPanelShortcutForPlatform();
  std::string joined;
  for (const std::string& c : *given) {
    if (!joined.empty()) joined += " / ";
    joined += c;
  }
  return joined;
}

}  // namespace kivo::desktop

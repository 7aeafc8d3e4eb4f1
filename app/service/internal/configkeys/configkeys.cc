#include "app/service/internal/configkeys/configkeys.h"

#include <map>
#include <string>

#include "internal/desktopkeys/desktopkeys.h"
#include "internal/localconfig/validate.h"

namespace kivo::configkeys {

Status CheckShortcuts(const localconfig::OrderedMap<std::vector<std::string>>& shortcuts,
                      std::string_view quick_panel_shortcut) {
  // A table cannot hold one key twice, so nothing is lost in the map.
  std::map<std::string, std::vector<std::string>> overrides;
  for (const auto& [action, keys] : shortcuts) overrides.emplace(action, keys);
  return desktopkeys::Validate(overrides, quick_panel_shortcut);
}

void Install() { localconfig::SetShortcutsCheck(&CheckShortcuts); }

}  // namespace kivo::configkeys

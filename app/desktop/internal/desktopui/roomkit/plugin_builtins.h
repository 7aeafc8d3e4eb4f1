// The five plug-ins built into the service, as the desktop names and draws
// them: the plug-in workspace's built-in section, and every screen that
// shows a built-in plug-in by its id (the performance views among them).
// The table is constant data; the service's own plug-in list never
// changes it.
//
// Thread-safety: immutable, any thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"

namespace kivo::desktopui {

struct builtinPluginEntry {
  std::string_view id;           // "builtin." and a word
  std::string_view name;         // display name: a catalogue key
  std::string_view description;  // one sentence: a catalogue key
  desktopkit::IconName icon;
  std::string_view tone;   // "teal", "purple" or "accent"
  std::string_view stage;  // pipeline stage label, shown untranslated
  bool zeroConfig = false;
  std::vector<std::string_view> capabilities;  // catalogue keys
  std::vector<std::string_view> events;
};

// The rows in the order of the sidebar's built-in section.
std::span<const builtinPluginEntry> builtinPluginTable();
// The row of this id; nullptr for any other id (compared exactly).
const builtinPluginEntry* builtinPluginByID(std::string_view id);

}  // namespace kivo::desktopui

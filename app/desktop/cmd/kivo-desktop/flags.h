// The command line of kivo-desktop: one or two leading dashes, values after
// "=" or as the next argument, switches that also take "=true"/"=false";
// parsing stops at the first non-flag or after "--". Whether a flag was
// given is kept apart from its value: "--cue=false" is given but off.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kivo::desktop {

struct DesktopFlags {
  bool cue = false;
  bool cue_trigger = false;
  bool stack = false;
  bool quick_panel = false;
  bool quick_panel_favorites = false;
  std::string mode;
  bool background = false;
  std::string role;
  std::string command;
  std::string payload = "null";
  std::vector<std::string> positional;
  std::set<std::string> given;

  bool Given(const std::string& name) const { return given.contains(name); }
};

// The usage listing, as printed after a flag error or a help request.
std::string DesktopUsage();
// On an error the message and the usage listing have been written to
// `err` (when given); a help request fails with "flag: help requested".
Result<DesktopFlags> ParseDesktopFlags(const std::vector<std::string>& args, std::FILE* err);

}  // namespace kivo::desktop

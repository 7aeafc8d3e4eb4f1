// The command line of kivod.
//
//   version | --version [--json]       print the version
//   --login DIR                         the login unit's form: standalone, DIR as KIVO_HOME
//   --desktop-owned | --cli-temporary   the mode (at most one)
//   --profile NAME | -p NAME | --profile=NAME | -p=NAME
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

namespace kivo::kivod {

inline constexpr const char* kUsage = "usage: kivod [--profile NAME] [--desktop-owned|--cli-temporary]";

struct Args {
  std::string mode = "standalone";
  std::string profile;
  bool ok = false;
};
Args ParseArgs(const std::vector<std::string>& args);

// Exactly "--login" and a non-empty directory starting with "/".
bool LoginForm(const std::vector<std::string>& args);

}  // namespace kivo::kivod

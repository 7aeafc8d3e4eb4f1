/*
 * Parses the command line all or nothing: any argument ParseArgs rejects, "--login" included,
 * yields a default Args with ok false.
 */
#include "app/service/cmd/kivod/args.h"

#include <string_view>

namespace kivo::kivod {

Args ParseArgs(const std::vector<std::string>& args) {
  Args a;
  bool mode_set = false, profile_set = false;
  auto set_profile = [&](const std::string& name) {
    // Shared by all four spellings, so "-p a --profile=b" fails; with ok set, an empty profile
    // means none was given.
    if (profile_set || name.empty()) return false;
    profile_set = true;
    a.profile = name;
    return true;
  };
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    if (arg == "--desktop-owned" || arg == "--cli-temporary") {
      if (mode_set) return Args{};
      mode_set = true;
      a.mode = arg == "--desktop-owned" ? "desktop" : "cli-temporary";
    } else if (arg == "--profile" || arg == "-p") {
      // The bound is tested before ++i, which also consumes the value: "-p --desktop-owned" names
      // a profile and sets no mode.
      if (i + 1 >= args.size() || !set_profile(args[++i])) return Args{};
    } else if (arg.starts_with("--profile=")) {
      if (!set_profile(std::string(arg.substr(10)))) return Args{};
    } else if (arg.starts_with("-p=")) {
      if (!set_profile(std::string(arg.substr(3)))) return Args{};
    } else {
      return Args{};
    }
  }
  a.ok = true;
  return a;
}

bool LoginForm(const std::vector<std::string>& args) {
  return args.size() == 2 && args[0] == "--login" && !args[1].empty() && args[1][0] == '/';
}

}  // namespace kivo::kivod

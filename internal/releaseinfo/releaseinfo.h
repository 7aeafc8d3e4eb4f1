// Version output of the three programs ("version" or "--version",
// optionally followed by "--json").
//
// Thread-safety: pure; writes only to the given stream.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::releaseinfo {

struct Release {
  std::string version;       // the product version, "2.4.0"
  std::string build_number;  // stamped at build time
  std::string source_sha;    // 40 hexadecimal digits
};

// The values this build was stamped with.
const Release& Current();

// Prints the version for `args` (the arguments after the program's own
// name) and returns true, or prints nothing and returns false when the
// arguments ask for something else.
bool Print(std::ostream& out, std::string_view program, std::string_view product,
           const std::vector<std::string>& args);
bool Print(std::ostream& out, std::string_view program, std::string_view product,
           const std::vector<std::string>& args, const Release& release);

}  // namespace kivo::releaseinfo

// The command line the desktop UI benchmarks that run a kivod share:
// --quick (a tenth of the rounds), --kivod PATH (the service to start; by
// default the one this tree built, else the kivod beside the program) and
// the bench's own switches. Header-only; included by *_bench.cc alone.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kivo::desktopui::bench {

struct BenchCommandLine {
  bool quick = false;
  std::string kivod;
  std::set<std::string, std::less<>> switches;  // the bench's own, as given

  bool has(std::string_view s) const { return switches.contains(s); }
};

// Reads argv; on anything else prints "usage: <program> [--quick]
// [<own>...] [--kivod PATH]" and returns nullopt.
inline std::optional<BenchCommandLine> ParseBenchCommandLine(int argc, char** argv, std::string_view program,
                                                             std::initializer_list<std::string_view> own) {
  BenchCommandLine c;
#ifdef KIVOD_PATH
  c.kivod = KIVOD_PATH;
#else
  c.kivod = (std::filesystem::path(argv[0]).parent_path() / "kivod").string();
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--quick") {
      c.quick = true;
    } else if (a == "--kivod" && i + 1 < argc) {
      c.kivod = argv[++i];
    } else if (std::find(own.begin(), own.end(), a) != own.end()) {
      c.switches.emplace(a);
    } else {
      std::string usage = "usage: " + std::string(program) + " [--quick]";
      for (std::string_view s : own) usage.append(" [").append(s).append("]");
      std::fprintf(stderr, "%s [--kivod PATH]\n", usage.c_str());
      return std::nullopt;
    }
  }
  return c;
}

}  // namespace kivo::desktopui::bench

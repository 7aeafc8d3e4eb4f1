// Manual pages made from the programs' own help texts, so that a page can
// never say something the program's help does not: the build runs each
// installed program for its help and lays the texts out as roff. A help
// text is kept as written (no-fill, every line as the program prints it);
// only the page's frame (name line, synopsis, headings) is the page's own.
// kivod's help is its usage line alone, so its page also holds a written
// description, checked against that line's options.
//
// Thread-safety: pure functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::dist {

struct ManPage {
  std::string name;      // "kivo"
  std::string section;   // "1"
  std::string source;    // the footer's package and version: "kivo 2.4.0"
  std::string summary;   // the NAME line after the name
  std::string synopsis;  // the arguments after the name
  struct Part {
    std::string heading;  // a section heading, or a subsection's under the last section
    std::string text;     // shown verbatim
    bool subsection = false;
  };
  std::vector<Part> parts;
  std::vector<std::string> see_also;  // "kivod(1)"
};

// The page as roff for the man macros.
std::string Roff(const ManPage& page);

// What a program prints (standard output and standard error together) for
// `args`, and whether it exited with `expected_exit`; the build's runner
// starts the program, a test gives canned texts.
struct HelpOutput {
  int exit_code = 0;
  std::string text;
};
using HelpRunner = std::function<base::Result<HelpOutput>(const std::vector<std::string>& args)>;

// kivo(1): the command list of `kivo help` with each command's `kivo help
// <command>`, and the exit codes. Fails when a help text is missing or does
// not have the shape the page reads (its name line, its groups).
base::Result<ManPage> CliPage(const HelpRunner& kivo, const std::string& version);
// kivod(1): what the service does, its options (each one `kivod --help`'s
// usage line names; the usage and exit 2 are read from it), environment,
// signals, files and exit codes.
base::Result<ManPage> ServicePage(const HelpRunner& kivod, const std::string& version);
// kivo-desktop(1) from `kivo-desktop --help`, which prints its flags and
// exits 1.
base::Result<ManPage> DesktopPage(const HelpRunner& desktop, const std::string& version);

}  // namespace kivo::dist

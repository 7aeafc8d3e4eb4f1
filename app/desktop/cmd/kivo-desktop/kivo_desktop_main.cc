// kivo-desktop: every desktop process runs this program; its arguments say
// whether it is the launcher, the resident helper or one of the view roles.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/desktop/cmd/kivo-desktop/desktop.h"
#include "app/desktop/internal/desktopui/process_memory.h"
#include "app/service/internal/configkeys/configkeys.h"
#include "internal/releaseinfo/releaseinfo.h"

// The toolkit's libraries keep their configuration, font sets and bus
// connections for the life of the process; under LeakSanitizer that is not
// a leak of this program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango\nleak:libdbus-1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\n";
}

int main(int argc, char** argv) {
  auto start = std::chrono::steady_clock::now();
  kivo::desktopui::keepLargeBuffersMapped();
  // Before any configuration is read: without the catalogue's check a file
  // with shortcuts is refused as a whole.
  kivo::configkeys::Install();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "";
  if (program.ends_with("/gui-go") || program == "gui-go") {
    std::erase_if(args, [](const std::string& a) { return a == "--resident-restart" || a == "--background-restart"; });
  }
  if (!args.empty() && (args[0] == "version" || args[0] == "--version")) {
    kivo::releaseinfo::Print(std::cout, "kivo-desktop", "desktop", args);
    return 0;
  }
  auto st = kivo::desktop::RunDesktop(args, start, &argc, &argv);
  if (!st) {
    std::fprintf(stderr, "kivo-desktop: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

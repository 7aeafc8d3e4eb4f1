// kivo: the command-line program.
#include <string>
#include <vector>

#include "app/service/cmd/kivo/entry.h"
#include "app/service/cmd/kivo/terminal.h"
#include "app/service/internal/configkeys/configkeys.h"

int main(int argc, char** argv) {
  kivo::configkeys::Install();
  kivo::cli::InitTerminal();
  // argv[0] is left out: `kivo migrate --json` gives Run {"migrate", "--json"}. Its result is the
  // exit code.
  std::vector<std::string> args(argv + 1, argv + argc);
  return kivo::cli::Run(args);
}

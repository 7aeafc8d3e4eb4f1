// kivo-migrate: `kivo migrate`, which kivo hands on to this program with
// its own arguments (migrate_helper.h).
#include <string>
#include <vector>

#include "app/service/cmd/kivo/migrate_helper.h"
#include "app/service/cmd/kivo/terminal.h"
#include "app/service/internal/configkeys/configkeys.h"

int main(int argc, char** argv) {
  kivo::configkeys::Install();
  kivo::cli::InitTerminal();
  std::vector<std::string> args(argv + 1, argv + argc);
  return kivo::cli::RunMigrateProgram(args);
}

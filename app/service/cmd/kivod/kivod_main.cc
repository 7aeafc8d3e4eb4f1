#include <string>
#include <vector>

#include "app/service/cmd/kivod/daemon.h"
#include "app/service/internal/configkeys/configkeys.h"

int main(int argc, char** argv) {
  kivo::configkeys::Install();
  std::vector<std::string> args(argv + 1, argv + argc);
  return kivo::kivod::DaemonMain(args);
}

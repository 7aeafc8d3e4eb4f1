#include <string>
#include <vector>

#include "app/service/cmd/kivod/daemon.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kivo::kivod::DaemonMain(args);
}

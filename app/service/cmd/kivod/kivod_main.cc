#include <malloc.h>

#include <string>
#include <vector>

#include "app/service/cmd/kivod/daemon.h"
#include "app/service/internal/configkeys/configkeys.h"

int main(int argc, char** argv) {
  kivo::configkeys::Install();
  // A long-running service handles texts of megabytes now and then. glibc
  // raises its mmap threshold after each large buffer is freed, so later
  // ones come from the heap and their pages stay with the process when
  // freed (a 9 MB clip left ~140 MB resident). A fixed threshold keeps
  // every buffer of 256 KiB or more in a mapping of its own, given back
  // when it is freed.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kivo::kivod::DaemonMain(args);
}

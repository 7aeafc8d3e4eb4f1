#include <malloc.h>
#include <signal.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "app/service/cmd/kivod/daemon.h"
#include "app/service/internal/configkeys/configkeys.h"

namespace {
void PipeClosed(int) {}
}  // namespace

int main(int argc, char** argv) {
  kivo::configkeys::Install();
  // A device that drops a LAN direct connection while we write to it must
  // cost that write an error, not end the service: TLS writes go through
  // send() without MSG_NOSIGNAL. A handler rather than SIG_IGN, so the
  // programs the service starts get the default back at exec.
  struct sigaction pipe {};
  pipe.sa_handler = PipeClosed;
  sigemptyset(&pipe.sa_mask);
  ::sigaction(SIGPIPE, &pipe, nullptr);
  // A long-running service handles texts of megabytes now and then. glibc
  // raises its mmap threshold after each large buffer is freed, so later
  // ones come from the heap and their pages stay with the process when
  // freed (a 9 MB clip left ~140 MB resident). A fixed threshold keeps
  // every buffer of 256 KiB or more in a mapping of its own, given back
  // when it is freed.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  // Unless told otherwise SQLite counts every allocation of every
  // connection under one mutex for the whole process, so the writer and
  // all readers queued on it (thread dumps of kivod_load_bench's 64-client
  // mix caught several threads at a time waiting there). The service never
  // reads those counts. Only possible before SQLite's first use.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kivo::kivod::DaemonMain(args);
}

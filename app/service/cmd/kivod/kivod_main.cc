#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "app/service/cmd/kivod/daemon.h"
#include "app/service/internal/configkeys/configkeys.h"

#if KIVO_JEMALLOC
// jemalloc's settings, read at its start (MALLOC_CONF in the environment
// still overrides them, to measure others). The service starts a thread for
// each connection and for each copy it commits, most of them short-lived:
// a thread's cache fills from its arena as it allocates and flushes back
// when it ends, and with the default caches (up to twice a slab's blocks
// per size, blocks up to 32 KiB) those short threads committed copies at
// two thirds of glibc's rate. An eighth of the slots and blocks up to 4 KiB
// cost them less, and hold less in the threads that sit idle after a burst.
// Two arenas: the caches keep their locks cold; an arena the long-lived
// threads share is not purged each time a short thread on it ends, which
// jemalloc does when an arena's last thread goes; and fewer arenas leave
// fewer partly used pages behind. Freed pages go back after a second
// unused, not ten, which keeps the peak of a burst down.
extern "C" {
const char* malloc_conf = "narenas:2,lg_tcache_nslots_mul:-3,tcache_max:4096,dirty_decay_ms:1000";
}
#endif

namespace {
void PipeClosed(int) {}

// The common soft limit of 1,024 descriptors is for programs that use
// select(); a service that holds a connection for each client, its files
// and its peers takes the hard limit, as long-running services do.
void RaiseDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
  l.rlim_cur = l.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &l);
}
}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  kivo::configkeys::Install();
  // A device that drops a LAN direct connection while we write to it must
  // cost that write an error, not end the service: TLS writes go through
  // send() without MSG_NOSIGNAL. A handler rather than SIG_IGN, so the
  // programs the service starts get the default back at exec.
  struct sigaction pipe {};
  pipe.sa_handler = PipeClosed;
  sigemptyset(&pipe.sa_mask);
  ::sigaction(SIGPIPE, &pipe, nullptr);
#if !KIVO_JEMALLOC
  // A long-running service handles texts of megabytes now and then. glibc
  // raises its mmap threshold after each large buffer is freed, so later
  // ones come from the heap and their pages stay with the process when
  // freed (a 9 MB clip left ~140 MB resident). A fixed threshold keeps
  // every buffer of 256 KiB or more in a mapping of its own, given back
  // when it is freed. (jemalloc, where it is linked, decays the pages of
  // freed large buffers by itself.)
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
#endif
  // Unless told otherwise SQLite counts every allocation of every
  // connection under one mutex for the whole process, so the writer and
  // all readers queued on it (thread dumps of kivod_load_bench's 64-client
  // mix caught several threads at a time waiting there). The service never
  // reads those counts. Only possible before SQLite's first use.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kivo::kivod::DaemonMain(args);
}

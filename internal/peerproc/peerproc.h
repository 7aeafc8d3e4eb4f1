// Who is at the other end: the credentials of a Unix-socket peer and the
// executable a process runs, read from the kernel (SO_PEERCRED and
// /proc/<pid>/exe), and the check that a process is one of this
// installation's own programs.
//
// "Own" means: running as this process's effective user, from an
// executable whose file name is one of the given program names. A process
// of the same user could start a renamed copy of anything, so this keeps
// out other users and foreign programs, not a user's own malice.
//
// Thread-safety: stateless; every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::peerproc {

struct Credentials {
  pid_t pid = 0;  // 0: the kernel gave none
  uid_t uid = static_cast<uid_t>(-1);
};
// The peer of a connected Unix socket.
Result<Credentials> PeerCredentials(int fd);

// The target of "/proc/<pid>/exe", as the kernel names it (an executable
// replaced on disk ends in " (deleted)").
Result<std::string> ProcessExecutable(pid_t pid);

// The effective user of a running process.
Result<uid_t> ProcessUser(pid_t pid);

// Whether `pid` is a live process of this effective user whose executable
// (the " (deleted)" mark removed) has one of `programs` as its file name.
Status CheckOwnProgram(pid_t pid, std::span<const std::string_view> programs);

}  // namespace kivo::peerproc

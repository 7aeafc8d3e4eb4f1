/*
 * Asks the kernel who is behind a socket or a process id, and decides whether a process counts as
 * one of the given programs. The peer query works on the descriptor alone; the other lookups go
 * through /proc/<pid>. The final check chains them: the process's user first, then its executable,
 * of which only the last path component is compared. A failed system call comes back as an error
 * that names the call.
 */
#include "internal/peerproc/peerproc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "internal/fsutil/atomic_file.h"

namespace kivo::peerproc {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

std::string ProcPath(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

}  // namespace

Result<Credentials> PeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(fsutil::ErrnoError("getsockopt SO_PEERCRED", errno));
  }
  // A short record carries no user: it reads as uid -1, nobody's.
  if (len < sizeof cred) return Credentials{};
  return Credentials{cred.pid, cred.uid};
}

Result<std::string> ProcessExecutable(pid_t pid) {
  if (pid <= 0) return Fail(Error::New("no process id"));
  std::string path = ProcPath(pid, "exe");
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(fsutil::ErrnoError("readlink " + path, errno));
  // readlink does not report truncation: a result that fills all 4096 bytes may have been cut, so
  // it is refused, while 4095 bytes still pass.
  if (static_cast<size_t>(n) >= buf.size()) return Fail(Error::New("readlink " + path + ": target too long"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<uid_t> ProcessUser(pid_t pid) {
  if (pid <= 0) return Fail(Error::New("no process id"));
  // /proc/<pid> belongs to the process's effective user (for a process
  // that is not dumpable, to root: refused as not ours, which is right).
  struct stat st {};
  std::string path = "/proc/" + std::to_string(pid);
  if (::stat(path.c_str(), &st) != 0) return Fail(fsutil::ErrnoError("stat " + path, errno));
  return st.st_uid;
}

Status CheckOwnProgram(pid_t pid, std::span<const std::string_view> programs) {
  auto uid = ProcessUser(pid);
  if (!uid) return Fail(uid.error());
  if (*uid != ::geteuid()) return Fail(Error::New("process runs as another user"));
  auto exe = ProcessExecutable(pid);
  if (!exe) return Fail(exe.error());
  std::string_view path = *exe;
  if (path.ends_with(kDeletedMark)) path.remove_suffix(kDeletedMark.size());
  // "/opt/kivod" gives "kivod". Without a slash, rfind returns npos and npos + 1 wraps to 0, so
  // the whole string is the name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (std::find(programs.begin(), programs.end(), name) == programs.end()) {
    return Fail(Error::New("process runs a foreign executable"));
  }
  return Ok();
}

}  // namespace kivo::peerproc

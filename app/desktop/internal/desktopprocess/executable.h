// Executable identity: which build a desktop role process runs.
//
// Role processes trust each other only when both run the very same
// executable file as the same user. The running executable's canonical path
// and SHA-256 are computed once per process and re-checked cheaply through a
// file stamp (device, inode, size, modification and change times to the
// nanosecond), so a peer running the same unchanged file is accepted without
// reading it. An executable that an update replaced on disk (the kernel's
// " (deleted)" mark, or the updater's moved-aside names) is told apart from
// a foreign program: the first is a previous build, the second a mismatch.
//
// Thread-safety: every function may be called from any thread; the own
// executable's cache is filled exactly once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::desktopprocess {

// Device, inode, size, modification and change times, compared whole.
struct FileStamp {
  long long device = 0;
  long long inode = 0;
  long long size = 0;
  long long mtime_sec = 0;
  long long mtime_nsec = 0;
  long long ctime_sec = 0;
  long long ctime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

// Following symbolic links; empty when the status cannot be read.
std::optional<FileStamp> StatFileStamp(const std::string& path);
std::optional<FileStamp> FdFileStamp(int fd);

// The SHA-256 of the whole file, 64 lower-case hexadecimal digits.
Result<std::string> FileHash(const std::string& path);

struct StampedHash {
  std::string hash;
  std::optional<FileStamp> stamp;
  // Both stamps (before and after hashing) were taken and are equal.
  bool trusted = false;
};
Result<StampedHash> HashFileWithStamp(const std::string& path);

struct SelfIdentity {
  std::string path;
  std::string sha256;
};
// The canonical path and hash of the running executable. Fails for good once
// the first computation failed, and with "desktop executable changed;
// restart the application" once the file at the path has other content.
Result<SelfIdentity> SelfExecutable();

// The path of the running executable as the kernel names it, with a
// trailing " (deleted)" removed: what a new role process is started from.
Result<std::string> SelfExecutableLink();

// The target of "/proc/<pid>/exe".
Result<std::string> ProcessExecutable(pid_t pid);

struct PeerProcess {
  std::string executable;  // the unresolved "/proc/<pid>/exe" target
  pid_t pid = 0;
};
// The process at the other end of a connected Unix socket, which must run
// as this process's effective user.
Result<PeerProcess> PeerExecutable(int fd);

enum class Side { kOwner, kCaller };
// Checks the peer runs the executable at `expected_path` with content
// `expected_sha256` (the verifier's own); returns the peer's process id. On
// the caller side a replaced executable or other content is reported as a
// previous build (Is(kErrPreviousBuild)); on the owner side always as a
// plain mismatch.
Result<pid_t> VerifyPeer(int fd, Side side, const std::string& expected_path,
                         const std::string& expected_sha256);

// Links resolved; else the directory resolved joined with the last
// component; else the path cleaned lexically.
std::string CanonicalPeerPath(const std::string& path);
// "." + expected name + ".old-" + one or more ASCII digits.
bool IsMovedAsideName(std::string_view name, std::string_view expected_name);
bool MacOSBundleOldExecutable(const std::string& peer, const std::string& expected);
// Whether `peer` (an unresolved executable link) is `expected` replaced by
// an update.
bool IsReplacedExecutable(const std::string& peer, const std::string& expected);

}  // namespace kivo::desktopprocess

/*
 * Checks, creates and deletes the files of an audit database, and reads segment ids out of file
 * names. Sizes come from lstat, so a symbolic link is refused as an invalid file instead of being
 * measured through its target; the check of a whole file set, and the deletion that starts with
 * it, rest on that. The name functions look at text alone.
 */
#include "internal/audit/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/audit/join_errors.h"

namespace kivo::audit {

namespace {
Error Errno(std::string_view what, const std::string& path, int err) {
  return Error::New(std::string(what) + " " + path + ": " + std::strerror(err));
}
}  // namespace

Result<int64_t> AuditFileBytes(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return Fail(Errno("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(kInvalidAuditFile);
  return static_cast<int64_t>(st.st_size);
}

Status AuditRegularFiles(const std::string& path) {
  for (auto suffix : kAuditFileSuffixes) {
    auto r = AuditFileBytes(path + std::string(suffix));
    if (!r) return Fail(r.error());
  }
  return Ok();
}

Status CreateAuditFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Errno("create", path, errno));
  std::optional<Error> err;
  if (::fsync(fd) != 0) err = Errno("fsync", path, errno);
  // Closed even after a failed fsync, so the descriptor is not leaked and both errors reach the
  // caller.
  if (::close(fd) != 0) err = JoinOpt(err, Errno("close", path, errno));
  if (err) return Fail(*err);
  return Ok();
}

Status RemoveAuditFiles(const std::string& path) {
  // All four names are checked before the first unlink, so one invalid entry leaves the whole set
  // in place.
  if (auto st = AuditRegularFiles(path); !st) return st;
  // The database file goes last: after a failure part-way, a repeated call passes over the names
  // already gone (ENOENT).
  for (const char* suffix : {"-journal", "-shm", "-wal", ""}) {
    std::string p = path + suffix;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return Fail(Errno("unlink", p, errno).Wrap("remove retired audit file"));
    }
  }
  return Ok();
}

bool ValidAuditSegmentID(std::string_view id) {
  // "seg_" and 24 lowercase hex digits, 28 characters together.
  if (id.size() != 28 || id.substr(0, 4) != "seg_") return false;
  for (char c : id.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> AuditSegmentFileID(std::string_view name) {
  size_t pos = name.find(".sqlite");
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view id = name.substr(0, pos);
  // ".sqlite" has 7 characters: "<id>.sqlite-wal" leaves "-wal".
  std::string_view rest = name.substr(pos + 7);
  if (!ValidAuditSegmentID(id)) return std::nullopt;
  for (auto s : kAuditFileSuffixes) {
    if (rest == s) return std::string(id);
  }
  return std::nullopt;
}

}  // namespace kivo::audit

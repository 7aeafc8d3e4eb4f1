/*
 * Keeps a size-limited log in the profile directory and can route the process's standard output
 * and error into it. DesktopDaemonLog::Start writes a start line, then points descriptors 1 and 2
 * at a pipe that a reader thread drains through DaemonLog::Append. Start and Append of DaemonLog
 * hold a file lock around their work, so processes sharing the directory take turns at trimming,
 * rotating and writing. Close puts the old streams back, which ends the pipe and lets the reader
 * finish.
 */
#include "app/service/cmd/kivod/daemon_log.h"
#include "internal/base/thread_name.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace kivo::kivod {
namespace {

constexpr std::string_view kNotRegular = "expected a regular daemon log file";
constexpr const char* kTrimTemp = ".desktop-daemon.log.trim";

Error Errno(std::string_view what, int err) { return Error::New(fmt::format("{}: {}", what, std::strerror(err))); }

// A write may take only part of the bytes, so the rest is offered again until nothing is left.
Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("write daemon log", errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Opens `name` in `dir` without following a final symbolic link, and
// checks that what was opened is a regular file.
Result<int> OpenRegular(int dir, std::string_view name, int flags, mode_t mode = 0600) {
  // O_NONBLOCK keeps the open from hanging on a FIFO: opened for writing without a reader, it
  // fails with ENXIO, reported below as not regular.
  int fd = ::openat(dir, std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO || errno == EISDIR) return Fail(Error::New(std::string(kNotRegular)));
    return Fail(Errno("open daemon log", errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error::New(std::string(kNotRegular)));
  }
  // The flag was needed only for the open; callers get a blocking descriptor, which they must
  // close.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<std::unique_ptr<DaemonLog>> DaemonLog::Open(const std::string& profile_dir) {
  int dir = ::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail(Errno("open profile directory", errno));
  return std::unique_ptr<DaemonLog>(new DaemonLog(dir));
}

DaemonLog::~DaemonLog() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (dir_ >= 0) ::close(dir_);
}

// The lock sits on a file of its own because the log itself gets renamed, and a lock on it would
// move along with the old file. The descriptor is opened once and reused.
Status DaemonLog::Lock() {
  if (lock_fd_ < 0) {
    auto fd = OpenRegular(dir_, kDaemonLogLockName, O_RDWR | O_CREAT);
    if (!fd) return Fail(fd.error());
    lock_fd_ = *fd;
  }
  while (::flock(lock_fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(Errno("lock daemon log", errno));
  }
  return Ok();
}

void DaemonLog::Unlock() { ::flock(lock_fd_, LOCK_UN); }

// A missing file counts as 0 bytes, so the first write and the trim need no special case. A
// symbolic link is examined itself and refused.
Result<int64_t> DaemonLog::Size(std::string_view name) {
  struct stat st {};
  if (::fstatat(dir_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return Fail(Errno("stat daemon log", errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error::New(std::string(kNotRegular)));
  return static_cast<int64_t>(st.st_size);
}

// Cuts an overlong file to its newest part; the caller holds the lock. With a file 500 bytes over
// the limit, reading starts at offset 500, and the piece up to the first line end is then dropped.
Status DaemonLog::KeepNewest(std::string_view name) {
  auto size = Size(name);
  if (!size) return Fail(size.error());
  if (*size <= kDaemonLogLimit) return Ok();
  auto fd = OpenRegular(dir_, name, O_RDONLY);
  if (!fd) return Fail(fd.error());
  std::string tail(static_cast<size_t>(kDaemonLogLimit), '\0');
  size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = ::pread(*fd, tail.data() + got, tail.size() - got, *size - kDaemonLogLimit + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(*fd);
  tail.resize(got);
  // Start after the first line end, so the kept part begins with a whole
  // line; a tail without any line end is kept as it is.
  if (auto nl = tail.find('\n'); nl != std::string::npos) tail.erase(0, nl + 1);
  ::unlinkat(dir_, kTrimTemp, 0);
  // O_EXCL ensures a new, empty file, so nothing left by an interrupted trim can mix with the
  // tail.
  auto tmp = OpenRegular(dir_, kTrimTemp, O_WRONLY | O_CREAT | O_EXCL);
  if (!tmp) return Fail(tmp.error());
  Status st = WriteAll(*tmp, tail);
  // Synced before the rename, so the log's name does not come to stand for data that has not
  // reached the disk.
  if (st && ::fsync(*tmp) != 0) st = Fail(Errno("sync daemon log", errno));
  if (::close(*tmp) != 0 && st) st = Fail(Errno("close daemon log", errno));
  if (st && ::renameat(dir_, kTrimTemp, dir_, std::string(name).c_str()) != 0) st = Fail(Errno("cut daemon log", errno));
  if (!st) ::unlinkat(dir_, kTrimTemp, 0);
  return st;
}

Status DaemonLog::Write(std::string_view bytes) {
  auto size = Size(kDaemonLogName);
  if (!size) return Fail(size.error());
  // With 10 bytes of room and a 50-byte chunk, the log becomes the old file, replacing the
  // previous one. An empty log is not rotated, so a chunk larger than the limit is written whole.
  if (*size + static_cast<int64_t>(bytes.size()) > kDaemonLogLimit && *size > 0) {
    // Only the check for a regular file matters here; the size is not used.
    if (auto old = Size(kDaemonLogOldName); !old) return Fail(old.error());
    if (::renameat(dir_, std::string(kDaemonLogName).c_str(), dir_, std::string(kDaemonLogOldName).c_str()) != 0)
      return Fail(Errno("rotate daemon log", errno));
  }
  // Opened anew for each write, so the bytes follow the current name even after another process
  // has rotated the log.
  auto fd = OpenRegular(dir_, kDaemonLogName, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return Fail(fd.error());
  Status st = WriteAll(*fd, bytes);
  if (::close(*fd) != 0 && st) st = Fail(Errno("close daemon log", errno));
  return st;
}

// Both trims and the first line share one lock hold, and a failed step still reaches Unlock.
Status DaemonLog::Start(std::string_view line) {
  if (auto st = Lock(); !st) return st;
  Status st = KeepNewest(kDaemonLogName);
  if (st) st = KeepNewest(kDaemonLogOldName);
  if (st) st = Write(line);
  Unlock();
  return st;
}

Status DaemonLog::Append(std::string_view bytes) {
  if (auto st = Lock(); !st) return st;
  Status st = Write(bytes);
  Unlock();
  return st;
}

Result<std::unique_ptr<DesktopDaemonLog>> DesktopDaemonLog::Start(const std::string& profile_dir,
                                                                    std::string_view mode) {
  auto log = DaemonLog::Open(profile_dir);
  if (!log) return Fail(log.error());
  // Written straight to the file before any redirection, so a failure here leaves the standard
  // streams untouched.
  if (auto st = (*log)->Start(StartLine(runtime::SystemClock().Now(), mode)); !st) return Fail(st.error());
  int p[2];
  // Close-on-exec covers the pipe's own descriptors, but not the dup2 copies on 1 and 2, so child
  // processes inherit those and log too.
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Errno("daemon log pipe", errno));
  std::unique_ptr<DesktopDaemonLog> d(new DesktopDaemonLog());
  d->log_ = std::move(*log);
  // The minimum of 3 keeps the saved copies off the standard descriptor numbers.
  d->saved_out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  d->saved_err_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  int read_end = p[0];
  // The reader holds a plain pointer, so the log must outlive the thread.
  DaemonLog* sink = d->log_.get();
  // Started before the streams are switched, so the pipe has a reader by the time output enters
  // it.
  d->reader_ = std::thread([read_end, sink] {
    base::NameThread("daemon-log");
    std::vector<char> buf(32768);
    while (true) {
      ssize_t n = ::read(read_end, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A chunk that cannot be written is lost; the next one tries again.
      (void)sink->Append(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    ::close(read_end);
  });
  ::fflush(stdout);
  ::fflush(stderr);
  ::dup2(p[1], 1);
  ::dup2(p[1], 2);
  ::close(p[1]);
  return d;
}

// A second call finds the thread already joined and does nothing.
void DesktopDaemonLog::Close() {
  if (!reader_.joinable()) return;
  ::fflush(stdout);
  ::fflush(stderr);
  // Putting the inherited streams back closes the last write ends of the
  // pipe (children that inherited them aside), so the reader sees its end.
  if (saved_out_ >= 0) ::dup2(saved_out_, 1), ::close(saved_out_);
  if (saved_err_ >= 0) ::dup2(saved_err_, 2), ::close(saved_err_);
  saved_out_ = saved_err_ = -1;
  // Returns once the reader has handed what was left in the pipe to Append.
  reader_.join();
}

std::string LocalRFC3339(runtime::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // Made positive before dividing: -12600 seconds gives 3 hours and 30 minutes, printed as -03:30.
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

std::string StartLine(runtime::TimePoint t, std::string_view mode) {
  return fmt::format("{} [desktop] starting kivod mode={} v={}\n", LocalRFC3339(t), mode, kVersion);
}

std::string StderrLine(runtime::TimePoint t, int pid, std::string_view message) {
  return fmt::format("{} [pid={} v={}] kivod: {}\n", LocalRFC3339(t), pid, kVersion, message);
}

// Goes directly to descriptor 2, so it lands in the desktop log while the redirection is in place.
// A failed write is ignored.
void LogDaemonStderrText(std::string_view message) {
  std::string line = StderrLine(runtime::SystemClock().Now(), static_cast<int>(::getpid()), message);
  (void)WriteAll(2, line);
}

}  // namespace kivo::kivod

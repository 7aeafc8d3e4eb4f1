// The desktop service log and the service program's standard-error lines.
//
// A service started by the desktop program (KIVO_DESKTOP_DAEMON_LOG=1) has
// no terminal, so everything it writes to standard output and standard
// error goes to desktop-daemon.log in the profile directory, 2 MiB at most,
// with one older generation desktop-daemon.log.1. Every start and every
// write takes the advisory lock on desktop-daemon.log.lock, so an old
// service shutting down and a new one starting write in turn.
//
// A log left larger than the limit by an earlier run is cut at start to its
// LAST 2,097,152 bytes, beginning after the first line end in them: the
// newest lines are the ones a user is sent to after a failed start.
//
// Names resolve through a handle on the profile directory opened once; a
// name that exists but is not a regular file (a symbolic link included) is
// refused with "expected a regular daemon log file".
//
// Thread-safety: DaemonLog serialises nothing itself; its one reader task is
// the only writer within the process, and the file lock orders processes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/runtime/clock.h"

namespace kivo::kivod {

inline constexpr int64_t kDaemonLogLimit = 2097152;
inline constexpr std::string_view kDaemonLogName = "desktop-daemon.log";
inline constexpr std::string_view kDaemonLogOldName = "desktop-daemon.log.1";
inline constexpr std::string_view kDaemonLogLockName = "desktop-daemon.log.lock";
inline constexpr std::string_view kVersion = "2.4.0";

// The directory handle and the lock file of one profile's log.
class DaemonLog {
 public:
  static Result<std::unique_ptr<DaemonLog>> Open(const std::string& profile_dir);
  ~DaemonLog();
  DaemonLog(const DaemonLog&) = delete;
  DaemonLog& operator=(const DaemonLog&) = delete;

  // Under the lock: cuts both files to the limit (newest bytes kept) and
  // writes `line`.
  Status Start(std::string_view line);
  // Under the lock: Write.
  Status Append(std::string_view bytes);

 private:
  explicit DaemonLog(int dir) : dir_(dir) {}
  Status Lock();
  void Unlock();
  // The caller holds the lock. Rotates first when the bytes would take the
  // current file past the limit.
  Status Write(std::string_view bytes);
  Result<int64_t> Size(std::string_view name);
  Status KeepNewest(std::string_view name);

  int dir_ = -1;
  int lock_fd_ = -1;
};

// Standard output and standard error (and the process-wide plain logger,
// which writes to standard error) go into the log until Close.
class DesktopDaemonLog {
 public:
  static Result<std::unique_ptr<DesktopDaemonLog>> Start(const std::string& profile_dir, std::string_view mode);
  ~DesktopDaemonLog() { Close(); }
  DesktopDaemonLog(const DesktopDaemonLog&) = delete;
  DesktopDaemonLog& operator=(const DesktopDaemonLog&) = delete;
  // Restores the inherited streams and waits until every line written so
  // far is in the file. Later calls do nothing.
  void Close();

 private:
  DesktopDaemonLog() = default;
  std::unique_ptr<DaemonLog> log_;
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::thread reader_;
};

// "2026-03-01T09:30:00+01:00": local time to the second, "Z" for UTC.
std::string LocalRFC3339(runtime::TimePoint t);
// "%s [desktop] starting kivod mode=%s v=%s\n"
std::string StartLine(runtime::TimePoint t, std::string_view mode);
// "%s [pid=%d v=%s] kivod: %s\n"
std::string StderrLine(runtime::TimePoint t, int pid, std::string_view message);

// Writes one standard-error line of the service program to fd 2.
void LogDaemonStderrText(std::string_view message);
template <class... Args>
void LogDaemonStderr(fmt::format_string<Args...> f, Args&&... args) {
  LogDaemonStderrText(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kivo::kivod

// Crash output files in the profile's "logs" directory (0700), both 0600:
//
//   crash-<role>-<pid>-<unix ns>.txt          the fatal crash text of a
//       process, written by its crash handler when it dies of SIGSEGV,
//       SIGBUS, SIGABRT, SIGFPE or SIGILL; empty while the process lives
//       and removed at normal exit;
//   crash-pending-<role>-<pid>-<unix ns>.json  one exception report a
//       process could not hand to the service (written under a leading "."
//       and renamed when complete, so a half-written one is never read).
//
// At most 8 crash files exist: none is created while 8 or more are there,
// so a crash loop cannot fill the disk. The service's analytics start
// reads the files of earlier processes once (ScanPendingCrashes), turning
// each into a report, and removes them; switching analytics off removes
// them unread (ClearPendingCrashes).
//
// The crash handler is async-signal-safe: the file, the executable's name
// and the unwinder are made ready when it is installed, and on a fault it
// only formats into a static buffer and calls write(2), then lets the
// signal kill the process as it would have. An exception nobody catches
// is written as "panic: <its message>" with the stack before abort().
// Its crash text:
//
//   SIGSEGV: segmentation violation
//
//   thread 1 [running]:
//   pc=0x4012ab()
//   	kivod:0
//   ...
//
// Unlike a scan that removes every empty crash text file it meets, this
// one leaves the crash text files of processes that are still running: an
// empty file there is a live process's crash output, and removing it
// would lose that process's crash text.
//
// Thread-safety: InstallCrashOutput once per process (a second call fails
// until the first is cleaned up); the rest from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/observability/exceptions.h"
#include "internal/runtime/clock.h"

namespace kivo::observability {

inline constexpr size_t kMaxCrashFiles = 8;
inline constexpr size_t kMaxCrashRead = 65536;

// Starts writing this process's fatal crash text to a new crash file. The
// clean-up (always callable) uninstalls the handler and removes the file
// when it is still empty. With 8 crash files present nothing is installed.
Result<std::function<void()>> InstallCrashOutput(const std::string& profile_dir, std::string_view role);

// Stores `report` (cleaned; stamped now when it has no time) as a pending
// crash file; success too when 8 crash files leave no room.
Status WritePendingException(const std::string& profile_dir, ExceptionReport report,
                             runtime::Clock& clock = runtime::SystemClock());

// Removes every crash file but this process's own crash text file.
void ClearPendingCrashes(const std::string& profile_dir);

size_t CountCrashFiles(const std::string& logs_dir);
// The process id in a crash file name, or 0.
int64_t CrashFilePID(std::string_view name);
// The role in a crash file name; "kivod" when none or not a known role.
std::string CrashFileRole(std::string_view name);
// The product of a role, for a report without one.
std::string ProductOfRole(std::string_view role, std::string_view default_product);

// The report in a fatal crash text; none when it holds neither a message
// nor frames.
std::optional<ExceptionReport> ParseManagedCrashReport(std::string_view text, std::string_view default_product,
                                                       std::string_view role, runtime::TimePoint file_time);

struct CrashScan {
  std::string profile_dir;
  std::string default_product;  // "cli", "desktop" or "mobile"; else "cli"
  runtime::Clock* clock = nullptr;  // none: the system clock
  std::function<bool()> ended;      // stop early when it says so; may be empty
  // Each report read, with the time it was read at.
  std::function<void(ExceptionReport, runtime::TimePoint)> report;
};

// Reads, hands over and removes the crash files of earlier processes, in
// byte order of their names: 8 at most are read, the rest removed unread;
// empty files are removed, files that cannot be looked at or opened are
// left. This process's crash text and those of running processes are left
// alone. Never fails.
void ScanPendingCrashes(const CrashScan& scan);

// Whether the process that made a crash file (`pid`, at `created`) still
// runs: it exists and was not started after the file was made (a later
// start is another process that got the same id).
bool CrashOwnerRunning(int64_t pid, runtime::TimePoint created);

}  // namespace kivo::observability

// Crash output: where the report of a fatal signal or an uncaught exception
// goes, so that a service that died leaves its last words in the profile.
//
// The service uses the observability crash files (crash_files.h):
// InstallCrashOutput creates logs/crash-<role>-<pid>-<unix ns>.txt (0600,
// exclusively; none when 8 crash files are already there) and installs
// handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, and a terminate
// handler, that write the signal or exception and the crashing thread's
// stack to it in the crash text form the analytics start reads back, then
// let the process die as it would have. The restore operation puts the
// previous handlers back, closes the file and removes it when nothing was
// written.
//
// Thread-safety: install and restore from the main flow, once at a time.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/observability/crash_files.h"

namespace kivo::kivod {

inline constexpr int kMaxCrashFiles = static_cast<int>(observability::kMaxCrashFiles);

inline Result<std::function<void()>> InstallCrashOutput(const std::string& profile_dir, const std::string& role) {
  return observability::InstallCrashOutput(profile_dir, role);
}

}  // namespace kivo::kivod

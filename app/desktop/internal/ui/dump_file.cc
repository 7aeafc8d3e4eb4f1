/*
 * Builds the dump path from the environment and a window number, and keeps the process-wide set of
 * numbers in use, which DumpWindow's constructor and destructor update under one mutex.
 */
#include "app/desktop/internal/ui/dump_file.h"

#include <cerrno>
#include <cstdlib>
#include <set>

#include "internal/base/mutex.h"
#include "internal/fsutil/atomic_file.h"

namespace kivo::ui {
namespace {

base::Mutex g_windows_mu;
std::set<int> g_windows GUARDED_BY(g_windows_mu);

}  // namespace

std::string DumpPath(std::string_view base, std::string_view role, std::string_view program, int window) {
  if (role.empty() && window == 1) return std::string(base);
  std::string path(base);
  path += '.';
  path += role.empty() ? program : role;
  path += '-';
  path += std::to_string(window);
  return path;
}

std::optional<std::string> DumpPathFromEnv(int window) {
  const char* base = std::getenv(kDumpEnv);
  // A variable set to an empty string counts as unset.
  if (base == nullptr || *base == '\0') return std::nullopt;
  const char* role = std::getenv(kDumpRoleEnv);
  return DumpPath(base, role == nullptr ? "" : role, program_invocation_short_name, window);
}

base::Status WriteDumpFile(const std::string& path, std::string_view dump) {
  // Written after every frame: durability is not wanted, only wholeness.
  return fsutil::WriteFileAtomic(path, dump, fsutil::WriteOptions{.mode = 0600, .sync = false});
}

DumpWindow::DumpWindow() {
  base::MutexLock l(g_windows_mu);
  int n = 1;
  // The set iterates in ascending order, so the first mismatch is the lowest gap: {1, 3} gives 2,
  // {1, 2} gives 3. The lock spans search and insert, so two windows cannot pick the same number.
  for (int taken : g_windows) {
    if (taken != n) break;
    ++n;
  }
  g_windows.insert(n);
  number_ = n;
}

DumpWindow::~DumpWindow() {
  base::MutexLock l(g_windows_mu);
  g_windows.erase(number_);
}

}  // namespace kivo::ui

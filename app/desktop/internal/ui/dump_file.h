// Element dumps on disk. KIVO_UI_DUMP=FILE asks every window of the process
// for its element dump (Ui::Dump), written again after each frame. The
// windows of one process, and the role processes it starts, never share a
// file:
//   - the first window of the process that was started with the variable
//     writes FILE;
//   - every other window writes FILE.<role>-<n> beside it, n being the
//     window's number in its own process (1 for the first).
// <role> is KIVO_UI_DUMP_ROLE, which a process that starts a role puts in
// the role's environment (the desktop program's role launch does); a
// process that has it was started by another one, so even its first
// window takes the long name. A process without it (started by the user)
// names its further windows after its program.
//
// Each dump is written whole to a temporary file beside its target and
// renamed over it, so a reader never sees half of one.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::ui {

inline constexpr const char* kDumpEnv = "KIVO_UI_DUMP";
inline constexpr const char* kDumpRoleEnv = "KIVO_UI_DUMP_ROLE";

// The file window `window` of a process writes its dump to. `role` is the
// process's KIVO_UI_DUMP_ROLE (empty when it has none), `program` the name
// its further windows go by when it has none.
std::string DumpPath(std::string_view base, std::string_view role, std::string_view program, int window);

// DumpPath under this process's environment: nullopt when no dump is asked.
std::optional<std::string> DumpPathFromEnv(int window);

// Writes `dump` to `path` through a temporary file beside it (private to
// the user: a dump holds the texts the window shows).
base::Status WriteDumpFile(const std::string& path, std::string_view dump);

// A window's number among the live windows of the process: the lowest one,
// from 1, that no other live window holds. Held for the window's life, so
// a process's first window is 1 for as long as it is open.
class DumpWindow {
 public:
  DumpWindow();
  ~DumpWindow();
  DumpWindow(const DumpWindow&) = delete;
  DumpWindow& operator=(const DumpWindow&) = delete;

  int number() const { return number_; }

 private:
  int number_;
};

}  // namespace kivo::ui

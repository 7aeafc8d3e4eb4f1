// kivo migrate runs as a program of its own, kivo-migrate, installed with
// kivo. The import reads every format of the earlier version (images,
// archives, its sealed stores, the keyring over D-Bus) through the full
// engine, and linking all that into kivo made every command pay for it at
// start-up; so kivo only hands `kivo migrate` on, and only kivo-migrate
// links the import.
//
// kivo's side: ExecMigrateHelper replaces the kivo process with the helper
// (same arguments, standard streams, process and so exit code);
// RunMigrateHelper runs it as a child, for `kivo init`, which goes on after
// an import. The helper's side: RunMigrateProgram, its entry, defined in
// cmd_migrate.cc and linked into kivo-migrate only.
//
// Thread-safety: run on the entry's thread.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kivo::cli {

inline constexpr char kMigrateHelperName[] = "kivo-migrate";

// The helper of the running executable (links of its path resolved): in
// the installation's helper directory when it is there, else beside it.
Result<std::string> MigrateHelperPath();

// `args` are kivo's own arguments (global flags and "migrate" included).
// Returns only when the helper cannot be started: the failure is reported
// as a migration failure record (JSON when `json`) and 1 returned.
int ExecMigrateHelper(const std::vector<std::string>& args, bool json);

// Runs the helper with `args` as a child on this process's standard
// streams and environment and waits for it to end, whatever `ctx` does: it
// shares the terminal's process group, so an interrupt reaches it directly
// and it answers in its own way. Its exit code (1 when it was killed); a
// helper that cannot be started is reported as by ExecMigrateHelper.
int RunMigrateHelper(const std::vector<std::string>& args, bool json);

// The helper's entry, given the arguments kivo was given.
int RunMigrateProgram(const std::vector<std::string>& args);

}  // namespace kivo::cli

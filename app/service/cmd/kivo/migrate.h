// kivo migrate and the pieces kivo init shares with it: the import of the
// earlier major version's data (through the initialisation-state interface,
// which answers for the upgrade component until that is built), failure
// records, flag-error sanitising and the v1 source checks.
//
// Thread-safety: run on the entry's thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::cli {

struct MigrateOptions {
  std::string source;
  std::string target;   // absolute
  std::string service;  // credential service; "" means the default
  bool dry_run = false;
  bool json = false;
  bool stdin_passphrase = false;
  int in_fd = 0;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

int ExecuteMigration(const runtime::Context& ctx, const MigrateOptions& o);

// One failure record: JSON {"error","next_command","reason"} or "error: msg".
void MigrationFailure(bool json, std::FILE* w, std::string_view reason, std::string_view message,
                      std::string_view next);

// A usage message that names the flag but never repeats its value.
std::string SanitizeFlagParseError(std::string_view command, const Error& err);
bool ValidFlagName(std::string_view text, std::string* name);

// True when `path` does not exist or is an empty directory.
bool SourceAbsentOrEmpty(const std::string& path);
// The v1 data directory and, with a plain KV_PROFILE, its "-<profile>" twin.
Result<std::vector<std::string>> DiscoverV1Sources();
// KV_PROFILE when it is non-empty and holds no slash or backslash.
std::string PlainKvProfile();

}  // namespace kivo::cli

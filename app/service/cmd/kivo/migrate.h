// The pieces of kivo migrate that kivo init shares with it: failure
// records, flag-error sanitising and the v1 source checks. The migration
// itself runs in its own program (migrate_helper.h).
//
// Thread-safety: run on the entry's thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::cli {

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

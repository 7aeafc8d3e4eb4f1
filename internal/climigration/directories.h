// The check that an earlier-version source and a profile directory are
// apart, for the commands that look for earlier data before any import.
//
// Apart from import.h so that such a command (`kivo init`) links nothing
// of the import itself.
//
// Thread-safety: a pure function over the file system.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kivo::climigration {

// Both given, neither inside the other (links resolved; a target that does
// not exist yet is judged by its nearest existing ancestor).
Status ValidateDirectories(const std::string& source, const std::string& target);

}  // namespace kivo::climigration

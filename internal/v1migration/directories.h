// The source and target directories of an import: where they really are,
// and that neither lies inside the other.
//
// Kept apart from the run (run.h) so that a program which only checks
// directories before handing an import on, such as `kivo init`, links
// none of the import's engine and decoders.
//
// Thread-safety: pure functions over the file system; no state.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kivo::v1migration {

// Both directories given and neither inside the other, links resolved; a
// target that does not exist yet is judged by its nearest existing
// ancestor.
Status ValidateDirectories(const std::string& source, const std::string& target);
// The absolute path with every link resolved; the part that does not exist
// yet is appended to its nearest existing ancestor as written.
Result<std::string> CanonicalDirectory(const std::string& path);

}  // namespace kivo::v1migration

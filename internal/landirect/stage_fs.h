// File-system steps shared by the pull client and the sweep: confined
// opens beneath a directory handle, owned stages, removal of a stage, free
// space with the 1 GiB reserve. Internal to the landirect package.
//
// Thread-safety: functions of their arguments only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/fsutil/confined_root.h"

namespace kivo::landirect {

// openat2 beneath `dir`, following no link anywhere; -1 with errno.
int OpenBeneath(int dir, const std::string& rel, uint64_t flags, uint64_t mode);
// The errno of the last call as an error.
Error Errno(std::string_view what);
// Bytes available to unprivileged users; kErrPayloadUnavailable when the
// file system cannot say.
Result<int64_t> FreeBytes(int fd);
// At least `need` bytes beyond the reserve, else kErrInsufficientDiskSpace.
Status CheckSpace(int fd, int64_t need);
// Removes `name` in `dir` and everything below it, never following a link.
bool RemoveTree(int dir, const std::string& name);
// The stage `name` in `dest` when it is ours: a valid name, a real
// directory, the same file once opened, and an owner marker holding
// exactly its name; an empty handle otherwise.
fsutil::UniqueFd OpenOwnedStage(int dest, const std::string& name);
// Creates the directories of `rel` beneath `root` (mode 0700); an existing
// directory is fine, anything else on the way fails.
bool MkdirAllBeneath(int root, const std::string& rel);

}  // namespace kivo::landirect

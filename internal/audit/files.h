// File functions of the audit store. A database file is always handled
// together with its companions ("-wal", "-shm", "-journal"), and nothing is
// followed through a symbolic link.
//
// Thread-safety: pure functions over the file system.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::audit {

inline constexpr std::array<std::string_view, 4> kAuditFileSuffixes = {"", "-wal", "-shm",
                                                                        "-journal"};

inline constexpr ErrorKind kInvalidAuditFile{"invalid audit database file"};

// Size of a regular file; 0 when missing; kInvalidAuditFile when it is
// something else (directory, link, pipe, socket, device).
Result<int64_t> AuditFileBytes(const std::string& path);
// AuditFileBytes over the four names of the file set; the first error.
Status AuditRegularFiles(const std::string& path);
// Creates the file exclusively, mode 0600, flushed to disk.
Status CreateAuditFile(const std::string& path);
// Deletes the file set: "-journal", "-shm", "-wal", then the file itself.
Status RemoveAuditFiles(const std::string& path);

// The segment id a file name in the segment directory belongs to, if any.
std::optional<std::string> AuditSegmentFileID(std::string_view name);
bool ValidAuditSegmentID(std::string_view id);

}  // namespace kivo::audit

// Unpacks a verified release archive (gzip-compressed tar) into a new
// private directory on the installation's file system, for
// ReplaceInstallation. Only regular files and directories are made; links,
// devices and names that would leave the directory (absolute, "..") are
// refused, so an archive can place nothing outside `dest`. Bounded: at
// most 4096 entries and 2 GiB in all.
//
// Thread-safety: pure function over the file system.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kivo::appupdates {

inline constexpr int kMaxEntries = 4096;
inline constexpr int64_t kMaxUnpacked = int64_t{2} << 30;

// `dest` must not exist; it is created 0700 and removed again on failure.
Status UnpackRelease(const std::string& archive, const std::string& dest);

}  // namespace kivo::appupdates

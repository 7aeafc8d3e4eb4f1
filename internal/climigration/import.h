// Checking an earlier-version source directory and importing it into a
// profile.
//
// The import itself (reading the earlier version's encrypted profile and
// running the migration) belongs to the upgrade component, which is not part
// of this build yet: until it is, Import refuses with "source_invalid"
// instead of pretending to import anything. Everything around it that this
// package owns works: the key slot check and hash, the directory check and
// the match against a pending import of another source.
//
// Thread-safety: pure functions over the files named.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::climigration {

inline constexpr ErrorKind kErrUnsupportedSource{"v1 migration: unsupported or damaged source format"};
inline constexpr ErrorKind kErrPendingSource{"complete the pending source before importing a different source"};
inline constexpr ErrorKind kErrImportUnavailable{
    "v1 migration: importing earlier-version profiles is not available in this build"};

// The largest key slot file accepted (8 MiB).
inline constexpr size_t kMaxKeyslotBytes = 8u << 20;

// An import failure: a reason code to branch on and the cause to show.
struct ImportError {
  std::string reason;  // "source_invalid", "source_target_overlap", "source_mismatch", ...
  Error cause;
  std::string Text() const { return cause.Text(); }
};
template <class T>
using ImportResult = std::expected<T, ImportError>;

// SHA-256 (lower-case hex) of <source>/vault/keyslot.json, at most 8 MiB.
Result<std::string> KeyslotSHA256(const std::string& source_dir);

// Both given, neither inside the other (links resolved; a target that does
// not exist yet is judged by its nearest existing ancestor).
Status ValidateDirectories(const std::string& source, const std::string& target);

// The key slot hash (empty in a dry run) or the refusal.
ImportResult<std::string> ValidateSource(const std::string& source_dir, const std::string& target_dir, bool dry_run);

struct ImportRequest {
  std::string source_dir;
  std::string source_service;
  std::string keyslot_sha256;
  std::string target_dir;
  bool dry_run = false;
};
// Refused with "source_invalid" until the earlier-version import is built.
ImportResult<void> Import(const ImportRequest& req);

}  // namespace kivo::climigration

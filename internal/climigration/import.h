// Checking an earlier-version source directory and importing it into a
// profile.
//
// Import runs the upgrade component's migration of an opened earlier
// profile into a profile directory under the profile's transition lock,
// recording the import as pending before it starts and as complete (outcome
// "imported") once the run is complete, so that a partial, failed or
// cancelled import can be resumed with the same source only.
//
// Thread-safety: runs on the caller's thread; the transition lock keeps two
// imports (and service starts) of one profile apart across processes.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/climigration/directories.h"
#include "internal/climigration/state.h"
#include "internal/runtime/context.h"
#include "internal/v1migration/run.h"
#include "internal/v1migration/source.h"

namespace kivo::climigration {

inline constexpr ErrorKind kErrUnsupportedSource{"v1 migration: unsupported or damaged source format"};
inline constexpr ErrorKind kErrPendingSource{"complete the pending source before importing a different source"};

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

// The key slot hash (empty in a dry run) or the refusal.
ImportResult<std::string> ValidateSource(const std::string& source_dir, const std::string& target_dir, bool dry_run);

struct ImportRequest {
  std::string source_dir;
  std::string source_service;
  std::string keyslot_sha256;
  std::string target_dir;
  bool dry_run = false;
  v1migration::ProgressFn progress;
  // Writes the final record; empty: Write.
  std::function<Status(const std::string& dir, const State& state)> publish;
};

struct ImportOutcome {
  v1migration::Report report;
  // An ImportError, or the run's own failure (reason empty) for a run that
  // ended neither complete nor partial, or nothing.
  std::optional<ImportError> error;
};

// Imports the opened `source` (which the caller closes afterwards unless
// this closed it: `source.closed()`).
ImportOutcome Import(const runtime::Context& ctx, v1migration::Source& source, const ImportRequest& req);

}  // namespace kivo::climigration

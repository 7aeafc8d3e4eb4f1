// The migration run: an opened earlier-version profile imported into a
// profile of this system.
//
// Run registers the earlier tag names, imports every history entry with
// its content and tags through an offline migration session of the engine
// (which holds the target's data-directory lock, so a running service makes
// it fail with "in_use"), then opens the target afresh and verifies every
// imported entry byte for byte. Entries are found again by (source id,
// entry id), so a second run imports nothing twice and adds tags an entry
// gained since, while its item is untouched. A dry run only reads the
// source and never touches the target.
//
// Thread-safety: runs on the caller's thread from start to end and calls
// the progress callback on it; while it walks the source, the source is
// read on a thread of its own (walk_ahead.h) and must not be used by
// anyone else, and the import's batches are stored on another
// (batch_store.h).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/runtime/context.h"
#include "internal/v1migration/directories.h"
#include "internal/v1migration/records.h"
#include "internal/v1migration/source.h"

namespace kivo::v1migration {

using ProgressFn = std::function<void(const Progress&)>;

// The report and, for a run that is neither "ready", "complete" nor
// "partial", the failure (the report still carries every count reached).
struct RunResult {
  Report report;
  Status error;
};

RunResult Run(Source& source, const runtime::Context& ctx, const std::string& target, bool dry_run,
              const ProgressFn& progress);

}  // namespace kivo::v1migration

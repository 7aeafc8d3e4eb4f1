// Schema texts and the step-wise migration of `kivo.db` (package-internal).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/store/sql.h"
#include "internal/store/records.h"

namespace kivo::store {

// Tables made at every open, before the migration runs.
extern const char kEveryOpenSchema[];
// The search tables, indexes and triggers, made at every open after the
// migration.
extern const std::string kSearchSchema;
// The trigger-kept history totals, made at every open after the search tables.
extern const char kTotalsSchema[];

// The table of items whose list time is not their creation time, its
// index and triggers; filled from the order rows when it is first made.
extern const char kDisplacedOrderSchema[];
Status prepareDisplacedOrder(Conn& c);

// Error for a file newer than this code.
Error NewerSchemaError(int64_t version);

// How an older file's full-text indexes are rebuilt: `batch_docs`
// document ids per committed batch (about a second's work), and at most
// `most_batches` batches in this call (all of them when negative; tests
// stop halfway to see a later open go on). `progress`, when set, is told
// the documents done and in all before the first batch and after each
// committed one (see SearchRebuild in store.h).
struct RebuildPace {
  int64_t batch_docs = 8192;
  int64_t most_batches = -1;
  std::function<void(int64_t done, int64_t total)> progress;
};

// Brings the database on `c` to kSchemaVersion, one committed step at a
// time, and goes on with a rebuild of the full-text indexes an earlier
// open left unfinished.
Status migrate(Conn& c, const RebuildPace& pace = {});

Result<bool> tableExists(Conn& c, std::string_view table);
Status ensureColumn(Conn& c, std::string_view table, std::string_view column, std::string_view definition);

}  // namespace kivo::store

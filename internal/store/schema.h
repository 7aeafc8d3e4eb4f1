// Schema texts and the step-wise migration of `kivo.db` (package-internal).
#pragma once

#include "internal/base/error.h"
#include "internal/store/sql.h"
#include "internal/store/store.h"

namespace kivo::store {

// Tables made at every open, before the migration runs.
extern const char kEveryOpenSchema[];
// The search tables, indexes and triggers, made at every open after the
// migration.
extern const char kSearchSchema[];

// Moves the documents queued for the full-text index into it (inside the
// caller's write transaction) and records a mark; see kSearchSchema.
Status flushSearchQueue(Conn& c);
// The condition, on history_search_docs, of a document still queued: its id
// is above the last mark's.
extern const char kQueuedDoc[];
// How many documents, and bytes of folded text, are queued.
Result<SearchQueue> readSearchQueue(Conn& c);

// Error for a file newer than this code.
Error NewerSchemaError(int64_t version);

// Brings the database on `c` to kSchemaVersion, one committed step at a time.
Status migrate(Conn& c);

Result<bool> tableExists(Conn& c, std::string_view table);
Status ensureColumn(Conn& c, std::string_view table, std::string_view column, std::string_view definition);

}  // namespace kivo::store

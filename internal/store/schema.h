// Schema texts and the step-wise migration of `kivo.db` (package-internal).
#pragma once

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

// Brings the database on `c` to kSchemaVersion, one committed step at a time.
Status migrate(Conn& c);

Result<bool> tableExists(Conn& c, std::string_view table);
Status ensureColumn(Conn& c, std::string_view table, std::string_view column, std::string_view definition);

}  // namespace kivo::store

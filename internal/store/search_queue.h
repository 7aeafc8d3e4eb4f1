// The search queue's writes (package-internal); the design and its
// invariants are at the top of search_index.h. Every function runs inside
// the caller's write transaction on the main connection, except
// flushSearchIndexLocked, which runs its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sqlite/conn.h"
#include "internal/store/db.h"
#include "internal/store/records.h"

namespace kivo::store {

// The condition, on history_search_docs, of a document still queued: its id
// is above the last mark's.
extern const char kQueuedDoc[];

// Moves every queued document into the index and records a mark.
Status flushSearchQueue(sqlite::Conn& c);
// How many documents, and bytes of folded text, are queued.
Result<SearchQueue> readSearchQueue(sqlite::Conn& c);

// Writes an item's search-state row and, when it is ready and within the
// budget, queues its documents.
Status insertSearch(Db& db, sqlite::Conn& c, int64_t seq, const std::vector<SearchDocument>& docs, bool ready,
                    int64_t budget) REQUIRES(db.mu);
// Replaces one plug-in's documents of an item; true when any changed.
Result<bool> replaceEnrichmentSearch(Db& db, sqlite::Conn& c, int64_t seq, std::string_view plugin_id,
                                     const std::vector<SearchDocument>& docs, int64_t budget) REQUIRES(db.mu);
// Queues documents and moves the queue into the index once it is full.
Status queueDocs(Db& db, sqlite::Conn& c, int64_t seq, const std::string& source, const char* default_kind,
                 const std::vector<SearchDocument>& docs) REQUIRES(db.mu);
// Moves the queue into the index in a transaction of its own.
Status flushSearchIndexLocked(Db& db) REQUIRES(db.mu);

}  // namespace kivo::store

// The item of every search document, kept as runs of document ids
// (package-internal).
//
// A first count of a common term visits every match of the term in the
// index and needs each match's item. Looking each one up in
// history_search_doc_item is a b-tree descent per match, as costly as the
// index reading itself at a million items. But documents are written with
// their item, one after another, so a document's item is nearly always its
// id plus the same difference as the document before: history_search_doc_runs
// keeps one row where that difference changes (an item with several
// documents, a document added to an older item, an id given again), and a
// reading takes the item of a chunk of matches from the few runs over their
// range, in memory.
//
// The rule the table keeps: for every row of history_search_docs, the run
// with the highest first_doc at or below its id has
// delta = item_seq - id. Triggers keep it on every insert and on every
// change of a document's id or item (whoever writes, older code included);
// a delete leaves the other documents' items as they were, and drops a run
// left without documents, so the table holds about one row per document
// written out of step and never grows with deletions. A file from before
// the table, or that lost its triggers (a documents table made again),
// gets its runs made afresh at the next open, in one pass over
// history_search_doc_item (about a second at a million documents); the
// table and triggers need no schema version: a program that does not read
// them still keeps them right through the triggers.
//
// Thread-safety: plain functions over a connection the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/base/error.h"
#include "internal/sqlite/conn.h"

namespace kivo::store {

// Makes the table and its triggers (at every open, after the search
// tables, inside the caller's write transaction), filling it from the
// documents when the file did not have it.
Status prepareDocRuns(sqlite::Conn& c);

struct DocRun {
  int64_t first_doc = 0;
  int64_t delta = 0;  // item seq - document id over the run
};

// The runs over the document ids lo..hi: the one holding lo, then every one
// starting up to hi, in id order; nullopt when there are more than `limit`
// (looking each document up is then cheaper).
Result<std::optional<std::vector<DocRun>>> readDocRuns(sqlite::Conn& c, int64_t lo, int64_t hi, size_t limit);

// The item of each of `ids` (ascending) by `runs` (in id order, covering
// them as readDocRuns gives them), appended to `seqs`; false, with `seqs`
// as it was, when an id lies below the first run (a table not kept: the
// caller looks the documents up instead).
bool itemsByRuns(const std::vector<int64_t>& ids, const std::vector<DocRun>& runs, std::vector<int64_t>& seqs);

}  // namespace kivo::store

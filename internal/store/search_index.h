// SearchIndex: the full-text search over the history: searches, match
// counts and filter candidates on the read-only search connection, and the
// writes that keep the index complete (repair, unready items, flushing).
//
// The search queue. Writing a document into an FTS5 table costs a new index
// segment per commit, which caps single writes far below what clipboard
// traffic and sync bursts need. So a new document (history_search_docs) is
// only queued; the queued documents move into the index (history_search_fts)
// together, and each move records a mark (history_search_marks).
//
// Invariants:
//  - Document ids that were indexed are never reused, not even the id of a
//    deleted newest document: a new id is one above the highest document
//    id, the highest marked id and the highest id of a large document's row
//    of progress (which outlives its document for a while).
//  - The queue is exactly the documents whose id is above the last mark's
//    doc_id. A move indexes all of them, in id order, and then writes a mark
//    carrying the highest document id and the list position (order time,
//    seq) of the newest item at that moment.
//  - Every indexed document at or below a mark's doc_id belongs to an item no
//    newer than that mark's position. Order rows never change once written
//    (the schema refuses updates), so an item's position is fixed, and a
//    search can read the index newest document first and stop at the first
//    mark that is older than the page it has found.
//  - Deleting a queued document needs no index change; deleting an indexed
//    one removes it from the index (trigger history_search_ad, which fires
//    only for ids at or below the last mark).
//  - Searches test the queued documents by containment, so a queued document
//    is found exactly as an indexed one: when the queue moves changes
//    nothing any search answers.
//  - Large documents (a folded text of 1 MiB or more) never enter the queue
//    or these indexes: they are indexed in windows off the commit path and
//    found by containment until then (window_index.h).
//  - The queue moves once it holds 64 documents or 256 KiB of folded text
//    (bounding what a search scans outside the index; a bulk writer's
//    mover lets it grow to a larger bound, search_queue.h), on
//    FlushSearchIndex, and on Close. Db::queue counts it to decide when; the counts are a
//    trigger, not a record (a rolled-back write leaves them off by a batch
//    at most, which changes no answer), and are read afresh at open.
//
// Implemented in search.cc (queries) and search_index.cc (writes); the
// queue itself in search_queue.cc.
// Thread-safety: every method may be called from any thread. Queries hold
// Db::search_mu, writes Db::mu.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/context.h"
#include "internal/store/db.h"
#include "internal/store/records.h"

namespace kivo::store {

class TermCounts;
class TermSetWriter;

// What one call of SearchIndex::CompactIndexes did.
struct IndexCompaction {
  // Merge steps that changed an index, and free pages given back.
  int64_t merge_steps = 0;
  int64_t pages_freed = 0;
  // Nothing is left to merge or give back (until the next writes).
  bool done = false;
};
// The work of one merge step: about this many index pages written (FTS5's
// 'merge'), a few milliseconds under the write lock, which a commit that
// comes meanwhile waits for.
inline constexpr int64_t kCompactionStepPages = 64;
// The free pages one step gives back to the file system.
inline constexpr int64_t kCompactionVacuumPages = 256;
// The segments of an index are merged into one once the smaller ones
// together hold this share of the largest's pages or more: each merge
// into one rewrites the whole index, which has grown by at least that
// share since the last, so a document is rewritten about 17 times over
// the index's life, beside the merges of its levels.
inline constexpr int64_t kWholeMergeShare = 16;
// The merge steps one call takes at most, by default.
inline constexpr int64_t kCompactionSteps = 256;

class SearchIndex {
 public:
  explicit SearchIndex(Db& db);
  ~SearchIndex();
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  Status RepairSearch(int64_t seq, const std::vector<SearchDocument>& docs, bool ready, int64_t budget);
  // Up to 32 items after `after_seq` whose documents are not in the index,
  // leaving out those the base budget refused while it still has no room for
  // them (the cost they needed exceeds `budget`, 0 or less for the default,
  // less what the index holds): reading and rebuilding those again would
  // only be refused again.
  Result<std::vector<HistoryItem>> SearchUnready(int64_t after_seq, int64_t budget = 0);
  // Moves the documents still queued for the full-text index into it. Not
  // needed for correct answers (searches read the queue too); writes do it
  // on their own once the queue is full, and Close does it on the way out.
  Status FlushSearchIndex();
  // Folded bytes of the large documents still waiting for the window
  // indexer (window_index.h); until it is done they are found by
  // containment.
  Result<int64_t> PendingWindowBytes();
  // The sizes of the windowed index for documents written from now on
  // (tests and benchmarks; the defaults suit everything else).
  void SetWindowPolicy(const WindowPolicy& p);
  // Merges the full-text indexes' segments while the service is idle, then
  // gives the file's free pages back, one bounded step at a time, each in a
  // transaction of its own (a write waits behind one step at most).
  //
  // A document enters the indexes in a segment of its batch, and FTS5
  // merges segments as writes come in only once a level holds eight of
  // them (store.cc: fewer merges per insert). Every segment repeats the
  // terms it holds and the first document of each, which for texts of many
  // distinct words (each pair of words meeting is a boundary token of the
  // trigram index) was a fifth of the trigram index: 10,000 texts of 1.6
  // KB from 20,000 words took 18.9 MB there, 15.3 MB with each level
  // merged into one segment, and 14.8 MB as one segment. So each level
  // that holds two segments or more is merged into one (usermerge 2): a
  // level's segments are rewritten once per level they climb, not the
  // whole index at every idle moment; all the segments are merged into one
  // only once the smaller ones have grown to kWholeMergeShare of the
  // largest. The pages the merges leave free go
  // back to the file system where the file keeps track of them (files this
  // code makes, auto_vacuum=INCREMENTAL); a file made by an earlier
  // version keeps its size and reuses them for later writes.
  //
  // At most `max_steps` merge and vacuum steps run (a look that finds
  // nothing to do is not one); a call after a partial
  // one goes on where it stopped (FTS5 keeps a merge under way in the
  // index). Stops early, between steps, when `ctx` ends. A store that has
  // deferred its indexing (History::DeferSearchIndex) merges nothing.
  Result<IndexCompaction> CompactIndexes(const runtime::Context& ctx, int64_t max_steps = kCompactionSteps);
  // Writes the kept term sets still due and ends their writer's thread
  // (term_set_writer.h); the store's Close calls it before the main
  // connection closes. Counts after it keep their sets in memory only.
  void StopTermSetWriter();
  // Term sets the writer has written (tests).
  int64_t TermSetsWritten() const;

  // ---- search queries ----
  Result<SearchResult> SearchHistory(const runtime::Context& ctx, const SearchRead& r);
  Result<CountResult> CountHistorySearches(const runtime::Context& ctx, const std::vector<SearchFilter>& filters,
                                           int64_t now_ms);
  // `query` is a folded text (fold.h); a candidate is kept when its folded
  // value or label contains it.
  Result<CandidateResult> SearchCandidates(const runtime::Context& ctx, std::string_view field,
                                           std::string_view query, std::string_view after_key,
                                           std::string_view exclude_tag, int limit, int64_t now_ms);

 private:
  Db& db_;
  // Counts by term, kept current between counts (term_counts.h).
  std::unique_ptr<TermCounts> terms_ GUARDED_BY(db_.search_mu);
  // Writes the sets terms_ marks as due; declared after it, so it ends
  // (writing what is due) while terms_ is still there.
  std::unique_ptr<TermSetWriter> term_sets_;
};

}  // namespace kivo::store

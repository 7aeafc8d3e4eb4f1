// TermCounts: counts of the items that contain search terms, kept current
// from what changed since they were last asked for (package-internal).
//
// A count by terms alone visits every match of its terms: for a term common
// in a large history that is hundreds of thousands of documents each time
// (the index read alone takes a good part of a second at a million items).
// So for each term counted lately, TermCounts keeps the documents that
// contain it with their items, and brings them up to date on each count
// from three facts of the schema:
//  - document ids only grow, except that the id of a deleted queued document
//    (above the last mark) may be given again: new documents are those
//    above the highest id seen, plus any reused ids (see below);
//  - every deleted document is logged in history_search_gone (trigger),
//    whose sequence only grows; the log keeps its last 65,536 entries, and
//    an entry that needs one already dropped starts the term afresh;
//  - documents are never changed in place.
// A new document is tested by containment (as the queue is), a logged one
// is dropped. The count is then the distinct items of the kept documents
// (for several terms: the items having each), less those whose expiry has
// passed (few: the sweep removes them, and a partial index finds them).
// Each kept item carries what the other item conditions test (kind,
// origin, device, creation time: never changed by the store; a change by
// anything else is logged too and starts the term afresh), so a count by
// terms with those conditions is answered from the kept items as well;
// tags, extensions and rich text, which are not kept, are then tested for
// the items left, against the store's indexes of them.
// So the answer is exactly what reading the rows gives, at the cost of the
// changes since the last count.
//
// The first reading of a common term reads all its matches from the index
// and finds their items from the runs of document ids kept beside the
// documents (doc_runs.h: a few rows for the whole history, so no look-up
// per match), and nothing else: a document's item exists while the
// document does (the foreign key removes the documents with their item, on
// every connection this code opens). The item rows are read only when a count
// tests their fields, once per kept item, in seq order. A reading that
// wants no fields takes every match from the index in one statement (at a
// million items a common term's take as long as the index's own count of
// them), then adds them a chunk at a time. Cut short by a call's deadline,
// a reading keeps the chunks it added and is continued by the next count
// rather than started again (a deadline within that one statement keeps
// nothing of the call).
//
// Kept sets outlive the process: a complete entry read afresh with at least
// kSaveMinDocs documents, or that took in kSaveAfterChanges documents or
// changes since it was last saved, is written
// (after the count has answered, by the search index's writer thread on
// the main connection: term_set_writer.h) to
// history_search_term_sets, compactly: its term, its marks, then its items
// and documents sorted and delta-encoded as varints (about 6 bytes per
// document). The first count of a term after open loads its saved set and
// brings it up to date from the changes logged since, exactly as a kept
// entry is; a saved set that does not decode, that names another term, or
// whose log entries were dropped, is read afresh. The table keeps the
// kMaxTermEntries sets saved last. Anything that rewrites history_search_docs or its log other than
// through rows (a table rebuilt, the log's sequence reset) must empty it.
//
// Bounded memory: at most kMaxTermDocs documents are kept over all terms
// (about 48 bytes each with their item); a term with more matches than that is counted
// from the index each time, and the least recently counted term makes room
// for a new one.
//
// Terms read afresh one after another (a search text typed letter by
// letter, each letter matching most of a large history) would each read
// the document index and every item's row again: once a count needs that
// for many items (kFieldCacheFrom), the item of every document and the
// fields of every item are kept for all terms (about 40 bytes an item,
// brought up to date from the same log), and a first reading then costs the
// term's index matches alone. A first reading that its first chunk foretells
// to match that many reads its matches without their item rows: their
// fields come from that cache afterwards.
//
// The cache of every item's fields outlives the process as well: saved
// (through the fields saver, on the main connection) to
// history_search_item_fields in blocks of kFieldBlockItems items, about 7
// bytes an item, with one row of marks (the log entry the blocks are as of,
// the highest seq they cover). A process that needs the cache loads the
// blocks (under 10 ms at a million items, where a walk of the item rows
// takes 200 ms and a look-up per match of a common term 90 ms), marks the
// items changed since as the log gives them, and reads the items written
// since. Where the cache holds fewer than half the items (a history whose
// blocks were never saved), a first reading reads its matches with their
// rows as before, and the cache reads the next four blocks' items: the
// blocks are built over several counts, none paying the whole walk. Where
// the items a count wants lie sparse among those the cache does not hold
// yet, it reads such a step too, and the wanted ones beyond by row.
// Blocks whose log entries were dropped, or that do not decode or follow
// one another, are read from the rows again (from the first such on), and
// saved again. A save keeps the rule that every block on disk is as of the
// marks' log entry: it writes the blocks that changed (new items, items
// changed since) and the marks in one transaction. Anything that rewrites
// clip_items other than through rows, or resets the log's sequence, must
// empty that table too.
//
// Thread-safety: not thread-safe; the search index uses it under
// Db::search_mu, inside the read snapshot of the count.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/context.h"
#include "internal/sqlite/conn.h"
#include "internal/store/doc_runs.h"
#include "internal/store/records.h"
#include "internal/store/term_matches.h"
#include "internal/store/trigrams.h"

namespace kivo::store {

using sqlite::Conn;

inline constexpr size_t kMaxTermDocs = 1 << 20;
inline constexpr size_t kMaxTermEntries = 16;
// How many entries of history_search_gone the trigger keeps.
inline constexpr int64_t kGoneLogKeep = 65536;
// Documents read or changes applied after which a kept set is saved again;
// a set read afresh is saved at once from this many documents on.
inline constexpr size_t kSaveAfterChanges = 4096;
inline constexpr size_t kSaveMinDocs = 256;
// A count that must read the fields of at least this many items makes the
// cache of every item's fields instead.
inline constexpr size_t kFieldCacheFrom = 65536;
// Items per saved block of the cache of every item's fields: a new item
// rewrites only the last block when the cache is saved again.
// A count reads four blocks' items into that cache at a time while the
// items it wants lie sparse among those the cache does not hold yet.
inline constexpr size_t kFieldBlockItems = 16384;

// Registers kivo_match_ids, with which a reading that wants no item fields
// takes a term's index matches in one statement (term_counts_read.cc); a
// connection without it steps through them.
Status registerMatchIds(sqlite3* db);

// The saved sets (made at every open; a file without them saves nothing
// until then).
extern const char kTermSetsSchema[];
// Saves one set on the main connection in its own transaction, keeping the
// kMaxTermEntries sets saved last.
Status SaveTermSet(Conn& main, std::string_view term, std::string_view body);
// The saved blocks of the cache of every item's fields that a save writes:
// the marks' row, the blocks from `drop_from` on replaced (0: every block),
// and the blocks changed before it.
struct FieldBlocks {
  std::string marks;
  int64_t drop_from = 0;
  std::vector<std::pair<int64_t, std::string>> blocks;  // (the seq below the block's first, body)
};
// Writes them on the main connection in one transaction.
Status SaveFieldBlocks(Conn& main, const FieldBlocks& blocks);

class TermCounts {
 public:
  // `chunk`: how many index matches a first reading takes at a time;
  // `save_after`: the changes after which a kept set is saved again;
  // `field_cache_from`: how many item fields one count must read to make
  // the cache of every item's fields; `field_block`: the items of a saved
  // block of it (a step of its building is four blocks).
  explicit TermCounts(int64_t chunk = 16384, size_t save_after = kSaveAfterChanges,
                      size_t field_cache_from = kFieldCacheFrom, size_t field_block = kFieldBlockItems)
      : chunk_(chunk),
        save_after_(save_after),
        field_cache_from_(field_cache_from),
        field_block_(field_block),
        field_step_(4 * field_block) {}
  // Called after each chunk of a reading (tests end a call there).
  void set_after_chunk(std::function<void()> f) { after_chunk_ = std::move(f); }
  // Writes a set to keep across opens; absent: sets are kept in memory only.
  // Called inside a count (the caller's search lock held): true when saved,
  // false when the writer is busy (tried again at a later count); a failure
  // only means the set is read afresh after the next open.
  using Saver = std::function<Result<bool>(const std::string& term, const std::string& body)>;
  void set_saver(Saver s) { saver_ = std::move(s); }
  // Writes the blocks of the cache of every item's fields, as the saver
  // writes sets; absent: the cache is kept in memory only.
  using FieldsSaver = std::function<Result<bool>(const FieldBlocks& blocks)>;
  void set_fields_saver(FieldsSaver s) { fields_saver_ = std::move(s); }
  // Saves sets off the count instead (term_set_writer.h): a count only
  // marks a set as due and calls `wake`; TakeDue then encodes the due sets.
  // Replaces the saver.
  void set_deferred_saves(std::function<void()> wake) { wake_ = std::move(wake); }
  // The sets marked due since the last call, encoded as (term, body), the
  // least recently counted term first; under the lock the counts are
  // made under. A set whose entry was dropped meanwhile is left out, and
  // one whose reading a later count cut short waits until it is complete
  // again.
  std::vector<std::pair<std::string, std::string>> TakeDue();

  // Whether Count can answer `f`: every filter with terms, none of them
  // empty.
  static bool Answers(const SearchFilter& f);
  // The number of unexpired items at `now_ms` that satisfy `f` (which
  // Answers); nullopt when a term has too many matches to keep (the caller
  // counts from the index).
  // `fields_soon`: a later count of the same call tests the items' kept
  // fields, so a first reading reads them with the items where that is
  // cheaper than reading them afterwards.
  Result<std::optional<int64_t>> Count(Conn& c, const runtime::Context& ctx, const SearchFilter& f, int64_t now_ms,
                                       bool fields_soon = false);
  // Whether a count of `f` tests the fields kept with the items (kind,
  // origin, device, creation time).
  static bool TestsFields(const SearchFilter& f);
  // Forgets every term (a failed read).
  void Clear() {
    entries_.clear();
    summary_ = Summary{};
    fields_ = FieldCache{};
    doc_map_ = DocMap{};
  }
  size_t KeptDocs() const;
  // Items whose fields are kept for every term (0 until a count needed the
  // fields of kFieldCacheFrom items at once).
  size_t CachedFields() const { return fields_.items.size(); }
  // Documents whose items are kept for every term (0 until a first reading
  // of a term matching at least kFieldCacheFrom of them).
  size_t MappedDocs() const { return doc_map_.docs.size(); }
  // Sets loaded from the saved table, and sets saved or, with deferred
  // saves, taken to be saved (for tests).
  int64_t loads() const { return loads_; }
  int64_t saves() const { return saves_; }
  // Items whose fields were loaded from the saved blocks, and saves of the
  // blocks (for tests).
  int64_t field_loads() const { return field_loads_; }
  int64_t field_saves() const { return field_saves_; }
  // A saved set read as a load reads it and written out again; nullopt
  // when it does not decode. For the fuzz target of the saved form.
  // The set is taken for the term it names.
  std::optional<std::string> ReencodeSaved(std::string_view body) {
    Entry e;
    if (!Decode(body, e, /*any_term=*/true)) return std::nullopt;
    return Encode(e);
  }
  // A saved block of the cache of every item's fields read as a load reads
  // the first block and written out again (the cache is left empty);
  // nullopt when it does not decode. For the fuzz target of the saved form.
  std::optional<std::string> ReencodeFieldBlock(std::string_view body);

  // What a kept item carries: its seq, how many kept documents it has, and
  // the item fields the conditions test (names as ids into names_).
  // The fields are read from the item only once a count tests them
  // (`known`): a count by terms alone needs the items' seqs, which the
  // document index gives without a look at each item's row.
  struct Item {
    int64_t seq = 0;
    int32_t live = 0;
    uint16_t kind = 0;
    uint16_t origin = 0;
    uint32_t device = 0;
    bool known = false;
    int64_t created_ms = 0;
  };

 private:
  struct Marks {
    int64_t max_doc = 0;   // highest document id
    int64_t max_mark = 0;  // highest indexed document id
    int64_t gone_min = 0;  // lowest kept deletion log entry (0: empty log)
    int64_t gone_max = 0;  // highest deletion log entry
  };
  struct Entry {
    std::string term;
    // Every document up to seen.max_doc was looked at, as of the log entry
    // seen.gone_max. An entry is complete when that reaches the newest
    // document; a first reading cut short by the call's end keeps what it
    // read, and the next count goes on from there.
    Marks seen;
    bool complete = false;
    std::vector<std::pair<int64_t, int64_t>> docs;  // (doc id, item seq) by doc id; seq 0: gone
    std::vector<Item> items;                        // by seq
    int64_t live_items = 0;
    size_t dead_docs = 0;
    size_t unsaved = 0;  // documents added or dropped since the set was saved or loaded
    bool fresh = false;  // read afresh and not saved since
    bool due = false;    // to be taken by TakeDue (deferred saves)
    // Changes whenever the documents, items or their fields change (unique
    // over all entries), so what is worked out from an entry is kept by it.
    uint64_t stamp = 0;
    uint64_t known_at = UINT64_MAX;  // the stamp at which every live item had its fields
    const Item* Find(int64_t seq) const;
  };
  // The live unexpired items of an entry by their kept fields, with the
  // sorted creation times of each group: a count testing only kept fields
  // is then a look at each group, not at each item. Kept for the entry
  // and the expired items it was made for.
  struct Group {
    uint16_t kind = 0;
    uint16_t origin = 0;
    uint32_t device = 0;
    std::vector<int64_t> created;
  };
  // The fields of every item, by seq, once a count needed many of them: a
  // term read afresh takes its items' fields from here instead of reading
  // each item's row again (for a term of most items, a walk of the whole
  // item table at every new term). Kept as the entries are: items only
  // come with higher seqs (never reused), and every change of a kept field
  // is logged with the item's negated seq; an item changed since is
  // dropped from the cache (read from its row when wanted), and a log that
  // dropped entries the cache had not seen (or went back) starts it afresh.
  // Removed items may stay: only the fields of items a term's documents
  // still hold are looked up. About 24 bytes an item.
  struct Fields {
    int64_t seq = 0;
    int64_t created_ms = 0;
    uint32_t device = 0;
    uint16_t kind = 0;
    uint16_t origin = 0;  // kStaleOrigin: changed since it was read
  };
  static constexpr uint16_t kStaleOrigin = UINT16_MAX;
  struct FieldCache {
    std::vector<Fields> items;  // by seq
    int64_t max_seq = 0;        // every item up to here read (or gone)
    int64_t gone_max = -1;      // the log entry up to which changes are applied; -1: not made
    // The saved blocks: items[0, saved) are on disk as of the marks saved
    // last, but for the blocks (by index) in `dirty`, whose items changed
    // since; `unsaved`: items added or changed since a save was last tried.
    size_t saved = 0;
    size_t unsaved = 0;
    std::vector<size_t> dirty;
  };
  // The item of every indexed document, by document id, once a first
  // reading of a term that matches a large part of the index needed them:
  // later such readings find their matches' items here instead of walking
  // the document index again. Kept from the log as the entries are: every
  // removed document is logged, and an id given again can only be one
  // above every document left, so a logged id is looked at afresh and the
  // reading forward starts above the highest document there is. About 16
  // bytes a document.
  struct DocMap {
    std::vector<std::pair<int64_t, int64_t>> docs;  // (doc id, item seq) by id; seq 0: gone
    int64_t max_doc = 0;                            // every document up to here read
    int64_t gone_max = -1;                          // -1: not made
  };
  Status MapDocs(Conn& c, const runtime::Context& ctx, const Marks& m);
  // Makes the cache or brings it up to `m`, reading forward as far as the
  // items whose fields are `wanted` (ascending) make worth it; a reading
  // cut short by the call's end keeps what it read.
  Status CacheFields(Conn& c, const runtime::Context& ctx, const Marks& m, const std::vector<int64_t>& wanted);
  // Whether the cache holds the items up to half the highest seq at least.
  Result<bool> FieldsCoverMost(Conn& c);
  // The part of CacheFields that reads up to `limit` items above the
  // cache's.
  Status ReadNewFields(Conn& c, const runtime::Context& ctx, int64_t limit);
  // Fills the unread fields of `e` from the cache.
  void FillFromCache(Entry& e);
  // Makes the cache from the saved blocks that hold as of `m` (in seq
  // order, up to the first that does not); nothing when there are none.
  void LoadFields(Conn& c, const Marks& m);
  // Saves the blocks of the cache that are not on disk as they are.
  void MaybeSaveFields();
  std::string EncodeFieldBlock(size_t block) const;
  // Appends the items of one saved block following `after` (the seq below
  // its first); false, with the cache as it was, when it does not decode.
  bool DecodeFieldBlock(std::string_view body, int64_t after, int64_t* last);
  struct Summary {
    const Entry* entry = nullptr;
    uint64_t stamp = 0;
    std::vector<int64_t> expired;
    std::vector<Group> groups;
  };
  // The groups of `e` (whose live items all have their fields).
  const Summary& Summarise(const Entry& e, const std::vector<int64_t>& expired);
  void Touch(Entry& e) { e.stamp = ++stamps_; }

  Result<Marks> ReadMarks(Conn& c);
  Result<std::vector<Entry*>> Entries(Conn& c, const runtime::Context& ctx, const std::vector<std::string>& terms);
  // Reads the fields of the live items of `e` not read yet, in seq order a
  // chunk at a time; an item that is gone takes its documents with it.
  Status Know(Conn& c, const runtime::Context& ctx, Entry& e);
  // Gives the items of `e` whose fields are not read yet the fields other
  // kept entries read: an item's fields change only with a logged change
  // (which starts an entry afresh), so an entry that has seen every logged
  // item change up to `m` holds them as they are.
  Status Borrow(Conn& c, Entry& e, const Marks& m);
  // The entry of `term` brought up to `m`; null when it has too many matches.
  Result<Entry*> Sync(Conn& c, const runtime::Context& ctx, const std::string& term, const Marks& m);
  // Brings `e` up to `m`: drops the logged documents, then reads forward.
  Status Update(Conn& c, const runtime::Context& ctx, Entry& e, const Marks& m);
  // Reads the documents containing the term from id `from` on: the indexed
  // ones from the index a chunk at a time, then the queued ones.
  Status Forward(Conn& c, const runtime::Context& ctx, Entry& e, const Marks& m, int64_t from);
  // Adds the rows of one chunk: (doc, seq), with (kind, origin, device,
  // created) when `fields`.
  struct Got {
    int64_t doc;
    Item item;
  };
  // The parts of Forward. ForwardIndexed reads the index's matches from
  // `from` a chunk at a time, up to the last indexed document; it ends
  // early only once the term has more than kMaxTermDocs documents.
  // ForwardUnindexed adds the large and the queued documents and marks the
  // entry complete.
  Status ForwardIndexed(Conn& c, const runtime::Context& ctx, Entry& e, const Marks& m, int64_t from);
  // The rest of a sparse reading from `from`, each match joined to its
  // item row through the run holding it (`runs`, covering from..the last
  // indexed document), with the item's fields.
  Status ForwardJoined(Conn& c, const runtime::Context& ctx, Entry& e, const Marks& m, int64_t from,
                       const std::vector<DocRun>& runs);
  Status ForwardUnindexed(Conn& c, Entry& e, const Marks& m, int64_t from);
  // The items of the documents `ids` (ascending) as the document map holds
  // them, and as history_search_doc_item does (walked over their range
  // when `dense`), added to `got`.
  void MappedItems(const std::vector<int64_t>& ids, std::vector<Got>& got) const;
  static Status LookedUpItems(Conn& c, const std::vector<int64_t>& ids, bool dense, std::vector<Got>& got);
  // The items of the documents `ids` (ascending) by the runs of
  // history_search_doc_runs over their range (doc_runs.h), or as
  // LookedUpItems finds them when the runs there are many, added to `got`.
  static Status RunItems(Conn& c, const std::vector<int64_t>& ids, bool dense, std::vector<Got>& got);
  // Gives the items of `got` their fields from the item rows, dropping the
  // documents whose item is gone.
  Status WithFields(Conn& c, std::vector<Got>& got);
  // The fields of those of the items `seqs` (ascending, distinct) that
  // exist, appended to `got` in seq order.
  Status ReadFields(Conn& c, const std::vector<int64_t>& seqs, std::vector<Fields>& got);
  Status AddRows(Entry& e, sqlite::Stmt& st, int64_t* last_doc, bool fields);
  // Adds documents read whole (a failed read leaves the entry as it was).
  void Add(Entry& e, const std::vector<Got>& got);
  // Add for documents above every kept one whose items come in seq order
  // from the last kept item on; false, with nothing changed, otherwise.
  bool Append(Entry& e, const std::vector<Got>& got);
  void Reset(Entry& e, const Marks& m);
  void Kill(Entry& e, int64_t doc);
  void Compact(Entry& e);
  void MakeRoom(const Entry* keep);
  // The saved set of `term` as a complete entry, or false (none, or one
  // that does not decode).
  bool Load(Conn& c, Entry& e);
  std::optional<std::string> Encode(const Entry& e) const;
  // Decodes a saved set into `e`; false when it does not decode or names
  // a term other than e.term (with `any_term`, `e` takes the one it names).
  bool Decode(std::string_view body, Entry& e, bool any_term = false);
  void MaybeSave(Entry& e);
  uint32_t Intern(std::string_view name);
  // As Intern, first trying the id `last` (which it then sets).
  uint32_t Intern(std::string_view name, uint32_t& last);
  // The id of a name already seen (none: no kept item has it).
  std::optional<uint32_t> Lookup(const std::string& name) const;

  const int64_t chunk_;
  const size_t save_after_;
  const size_t field_cache_from_;
  const size_t field_block_;
  const size_t field_step_;
  bool read_fields_ = false;  // during a count: read the fields with the items
  std::function<void()> after_chunk_;
  Saver saver_;
  FieldsSaver fields_saver_;
  std::function<void()> wake_;
  int64_t loads_ = 0;
  int64_t saves_ = 0;
  int64_t field_loads_ = 0;
  int64_t field_saves_ = 0;
  std::list<Entry> entries_;  // most recently counted first
  uint64_t stamps_ = 0;
  Summary summary_;
  FieldCache fields_;
  DocMap doc_map_;
  Marks marks_;  // the marks of the count under way
  std::vector<std::string> names_{""};
  std::vector<std::pair<std::string, uint32_t>> name_ids_;  // sorted by name
};

}  // namespace kivo::store

// The readings of TermCounts from the database: a term's documents from
// its index, the large and the queued documents, the fields of kept
// items, and the caches of every item's fields and every document's item.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "internal/store/doc_runs.h"
#include "internal/store/query.h"
#include "internal/store/term_counts.h"
#include "internal/store/term_counts_internal.h"
#include "internal/store/window_index.h"

namespace kivo::store {
namespace {

using termcounts::ByDoc;
using termcounts::kDenseSpan;

// The most runs over which the rest of a sparse reading is joined to the
// item rows, a statement per run.
constexpr size_t kJoinedRuns = 16;

// A statement over the rows of `ids` (ascending, not empty): when they are
// `dense` in their range, `walk` reads the range from the first to the
// last (bound as its two parameters); otherwise `listed` looks each up
// (bound as one JSON array, read in its order).
Result<sqlite::Stmt> PrepareOver(Conn& c, const std::vector<int64_t>& ids, bool dense, const char* walk,
                                 const char* listed) {
  auto st = c.Prepare(dense ? walk : listed);
  if (!st) return Fail(st.error());
  if (dense) {
    st->Bind(1, ids.front()).Bind(2, ids.back());
  } else {
    st->Bind(1, jsonIds(ids));
  }
  return st;
}

// The integers `sql` lists for its one parameter `arg`.
Result<std::vector<int64_t>> Ints(Conn& c, const char* sql, int64_t arg) {
  std::vector<int64_t> out;
  auto st = c.Prepare(sql);
  if (!st) return Fail(st.error());
  st->BindAll(arg);
  if (auto r = st->ForEach([&](const sqlite::Row& row) { out.push_back(row.Int(0)); }); !r) return Fail(r.error());
  return out;
}

// kivo_match_ids(list, id), an aggregate: appends each id to the list
// bound as `list` (a pointer of type kMatchIdsType), and fails the
// statement once the list holds more than kMaxTermDocs ids. A reading
// that steps through a common term's matches one row at a time costs
// about half again the index's own count of them (each row handed out
// of the statement, a million-item history's common term 17 ms against
// 11); handed to an aggregate they cost about what the count does.
constexpr char kMatchIdsFunction[] = "kivo_match_ids";
constexpr char kMatchIdsType[] = "kivo_match_ids";
constexpr char kMatchIdsFull[] = "kivo_match_ids: more matches than are kept";

void matchIdsStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The list is found once per statement (a pointer's type is compared by
  // its name), then kept in the aggregate's context.
  auto** list = static_cast<std::vector<int64_t>**>(sqlite3_aggregate_context(ctx, sizeof(std::vector<int64_t>*)));
  if (list == nullptr) return sqlite3_result_error_nomem(ctx);
  if (*list == nullptr) *list = static_cast<std::vector<int64_t>*>(sqlite3_value_pointer(argv[0], kMatchIdsType));
  std::vector<int64_t>* ids = *list;
  if (ids == nullptr) return sqlite3_result_error(ctx, "kivo_match_ids: no list", -1);
  if (ids->size() > kMaxTermDocs) return sqlite3_result_error(ctx, kMatchIdsFull, -1);
  ids->push_back(sqlite3_value_int64(argv[1]));
}

void matchIdsFinal(sqlite3_context* ctx) { sqlite3_result_null(ctx); }

// The ids `q` selects (each of its parts in id order, one after another),
// in id order; when there are more than kMaxTermDocs, some of them (more
// than kMaxTermDocs, still in order). Nullopt when the connection has no
// kivo_match_ids.
Result<std::optional<std::vector<int64_t>>> CollectIds(Conn& c, const IndexedMatches& q) {
  auto st = c.Prepare(fmt::format("SELECT {}(?, id) FROM ({})", kMatchIdsFunction, q.sql));
  if (!st) {
    if (st.error().Text().find(kMatchIdsFunction) != std::string::npos) return std::optional<std::vector<int64_t>>();
    return Fail(st.error());
  }
  // Room for as many as are ever kept, made once: only the pages written
  // take memory, and growing step by step would copy the list into fresh
  // pages at every step.
  std::vector<int64_t> ids;
  ids.reserve(kMaxTermDocs + 1);
  sqlite3_bind_pointer(st->raw(), 1, &ids, kMatchIdsType, nullptr);
  st->BindArgs(q.args, 2);
  if (auto r = st->Run(); !r && ids.size() <= kMaxTermDocs) return Fail(r.error());
  // The parts are disjoint and each comes in id order: merged run by run.
  for (auto run = std::is_sorted_until(ids.begin(), ids.end()); run != ids.end();) {
    auto next = std::is_sorted_until(run, ids.end());
    std::inplace_merge(ids.begin(), run, next);
    run = next;
  }
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return std::optional<std::vector<int64_t>>(std::move(ids));
}

// Steps `matches` (one id a row) for up to `chunk` ids into `ids`; true
// once it has no more rows.
Result<bool> NextIds(sqlite::Stmt& matches, int64_t chunk, std::vector<int64_t>& ids) {
  ids.clear();
  while (static_cast<int64_t>(ids.size()) < chunk) {
    auto row = matches.Step();
    if (!row) return Fail(row.error());
    if (!*row) return true;
    ids.push_back(matches.Int(0));
  }
  return false;
}

}  // namespace

Status registerMatchIds(sqlite3* db) {
  if (sqlite3_create_function_v2(db, kMatchIdsFunction, 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr,
                                 matchIdsStep, matchIdsFinal, nullptr) != SQLITE_OK) {
    return Fail(Error::New("store: cannot register the match ids function"));
  }
  return Ok();
}

// Indexed documents, from the term's index in id order, by one reading of
// the index taken a chunk at a time; the progress is kept after each
// chunk. A chunk's matches find their items from the document runs over
// their range (doc_runs.h): a few rows, where a look-up per match (even in
// history_search_doc_item, a few bytes an entry) cost as much as the index
// reading itself. Where the runs are many, chunks of matches dense in
// their range of ids are found by one walk over that range of
// history_search_doc_item, sparse ones by a look-up each. A dense reading
// over a large part of the index takes its items from the map of every
// document's item instead (made by the first such). Sparse chunks come
// with their items' fields when a count wants them: read now, a chunk's
// item rows are read front to back once.
Status TermCounts::Forward(Conn& c, const runtime::Context& ctx, Entry& e, const Marks& m, int64_t from) {
  e.complete = false;
  // The reading stops early only once the term has too many documents to
  // keep; the entry is then dropped by its caller.
  if (from <= m.max_mark) {
    if (auto r = ForwardIndexed(c, ctx, e, m, from); !r) return r;
    if (e.docs.size() > kMaxTermDocs) return Ok();
  }
  return ForwardUnindexed(c, e, m, from);
}

Status TermCounts::ForwardIndexed(Conn& c, const runtime::Context& ctx, Entry& e, const Marks& m, int64_t from) {
  std::vector<int64_t> ids;
  std::vector<Got> got;
  bool mapped = false;  // the document map is up to `m` in this call
  const bool fresh = e.docs.empty();
  // Without fields, every match is taken in one statement and then added
  // a chunk at a time, as a reading stepping through them does; a reading
  // that wants fields steps (a sparse one goes on by a join after its
  // first chunk). The index holds no document above the last mark in any
  // snapshot (search_index.h), so that statement is not bounded above: the
  // bound cost the index's reading of a common term a millisecond (should
  // one slip in, the queued documents' reading finds it kept already).
  std::optional<std::vector<int64_t>> all;
  size_t taken = 0;
  std::optional<sqlite::Stmt> matches;
  if (!read_fields_) {
    auto got_all =
        CollectIds(c, indexedMatches(e.term, Reading::kEvery, " AND rowid >= ?", {from}, ""));
    if (!got_all) return Fail(got_all.error());
    all = std::move(*got_all);
  }
  if (all && fresh) {
    // Room for every match, made once (room not written to takes no
    // memory); a stepping reading foretells it from its first chunk below.
    e.docs.reserve(all->size());
    e.items.reserve(all->size());
  }
  // A chunk's items, grown once rather than step by step.
  if (all) got.reserve(std::min(all->size(), static_cast<size_t>(chunk_)));
  if (!all) {
    const IndexedMatches q =
        indexedMatches(e.term, Reading::kEvery, " AND rowid >= ? AND rowid <= ?", {from, m.max_mark}, "ORDER BY id");
    auto st = c.Prepare(q.sql);
    if (!st) return Fail(st.error());
    st->BindArgs(q.args, 1);
    matches = std::move(*st);
  }
  for (bool done = false, first = true; !done; first = false) {
    if (auto err = ctx.Err()) return Fail(*err);
    got.clear();
    if (all) {
      const size_t n = std::min(all->size() - taken, static_cast<size_t>(chunk_));
      ids.assign(all->begin() + static_cast<std::ptrdiff_t>(taken),
                 all->begin() + static_cast<std::ptrdiff_t>(taken + n));
      taken += n;
      done = taken == all->size();
    } else {
      auto ended = NextIds(*matches, chunk_, ids);
      if (!ended) return Fail(ended.error());
      done = *ended;
    }
    const bool dense = !ids.empty() && ids.back() - ids.front() < kDenseSpan * static_cast<int64_t>(ids.size());
    // The matches the first chunk's density foretells for the whole reading.
    const double foretold =
        ids.empty() ? 0
                    : static_cast<double>(ids.size()) * static_cast<double>(m.max_mark - ids.front() + 1) /
                          static_cast<double>(ids.back() - ids.front() + 1);
    // So many that their items' fields are taken from the cache of every
    // item's fields once the reading is done, where its saved blocks hold
    // most items (loaded in a few milliseconds, where a look-up per match
    // of a common term costs most of a tenth of a second at a million
    // items), rather than from a look-up of each match's item row now.
    // Without them the matches are read with their rows (which costs less
    // than looking the same rows up afterwards) and the cache takes a step.
    if (first && read_fields_ && !done && foretold >= static_cast<double>(field_cache_from_)) {
      if (fields_.gone_max < 0) LoadFields(c, m);
      auto most = FieldsCoverMost(c);
      if (!most) return Fail(most.error());
      if (*most) read_fields_ = false;
    }
    if (!ids.empty()) {
      // Decided by the first chunk, whose matches stand for the reading's.
      if (dense && first &&
          (doc_map_.gone_max >= 0 || m.max_mark - ids.front() >= static_cast<int64_t>(field_cache_from_))) {
        if (auto r = MapDocs(c, ctx, m); !r) return r;
        mapped = true;
      }
      if (mapped) {
        MappedItems(ids, got);
      } else if (auto r = RunItems(c, ids, dense, got); !r) {
        return r;
      }
      if (read_fields_ && !dense) {
        if (auto r = WithFields(c, got); !r) return r;
      }
      Add(e, got);
    }
    const int64_t last = done ? m.max_mark : ids.back();
    e.seen.max_doc = std::max(e.seen.max_doc, last);
    if (e.docs.size() > kMaxTermDocs) return Ok();
    if (after_chunk_) after_chunk_();
    if (first && fresh && !done && !ids.empty() && !all) {
      // Room for the matches the first chunk's density foretells, made
      // once: growing a vector of a few megabytes step by step writes every
      // step's copy into fresh pages, which cost the reading more than its
      // index did (room not written to takes no memory).
      const auto room = static_cast<size_t>(std::min(foretold * 1.125, static_cast<double>(kMaxTermDocs + 1)));
      e.docs.reserve(room);
      e.items.reserve(room);
    }
    // Sparse matches whose items' fields are wanted, over a few runs: the
    // rest is read by statements that join each match to its item row
    // directly (its seq is its id plus the run's difference), so a match
    // is one row handed over, not an id and then a look-up of its item.
    if (first && !done && read_fields_ && !mapped && !dense) {
      auto runs = readDocRuns(c, last + 1, m.max_mark, kJoinedRuns);
      if (!runs) return Fail(runs.error());
      if (*runs && !(*runs)->empty() && (*runs)->front().first_doc <= last + 1) {
        return ForwardJoined(c, ctx, e, m, last + 1, **runs);
      }
    }
  }
  return Ok();
}

Status TermCounts::ForwardJoined(Conn& c, const runtime::Context& ctx, Entry& e, const Marks& m, int64_t from,
                                 const std::vector<DocRun>& runs) {
  std::vector<Got> got;
  uint32_t last_name[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX};
  for (size_t k = 0; k < runs.size(); ++k) {
    const int64_t lo = std::max(from, runs[k].first_doc);
    const int64_t hi = k + 1 < runs.size() ? std::min(m.max_mark, runs[k + 1].first_doc - 1) : m.max_mark;
    if (lo > hi) continue;
    IndexedMatches q =
        indexedMatches(e.term, Reading::kEvery, " AND rowid >= ? AND rowid <= ?", {lo, hi}, "ORDER BY id");
    q.args.emplace_back(runs[k].delta);
    auto st = c.Prepare(fmt::format(
        "SELECT f.id, i.seq, i.kind, i.origin_kind, i.device_id, i.created_ms FROM ({0}) f "
        "CROSS JOIN clip_items i ON i.seq = f.id + ? ORDER BY f.id",
        q.sql));
    if (!st) return Fail(st.error());
    st->BindArgs(q.args, 1);
    for (bool done = false; !done;) {
      if (auto err = ctx.Err()) return Fail(*err);
      got.clear();
      int64_t last = 0;
      for (int64_t rows = 0; rows < chunk_; ++rows) {
        auto row = st->Step();
        if (!row) return Fail(row.error());
        if (!*row) {
          done = true;
          break;
        }
        // A match whose item is gone has no row here (the inner join), as
        // in WithFields; the match is still looked at.
        last = st->Int(0);
        Item it;
        it.seq = st->Int(1);
        it.live = 1;
        it.kind = static_cast<uint16_t>(Intern(st->TextView(2), last_name[0]));
        it.origin = static_cast<uint16_t>(Intern(st->TextView(3), last_name[1]));
        it.device = Intern(st->TextView(4), last_name[2]);
        it.created_ms = st->Int(5);
        it.known = true;
        got.push_back({last, it});
      }
      Add(e, got);
      e.seen.max_doc = std::max(e.seen.max_doc, done ? hi : last);
      if (e.docs.size() > kMaxTermDocs) return Ok();
      if (after_chunk_) after_chunk_();
    }
  }
  return Ok();
}

void TermCounts::MappedItems(const std::vector<int64_t>& ids, std::vector<Got>& got) const {
  const auto& docs = doc_map_.docs;
  auto at = std::lower_bound(docs.begin(), docs.end(), std::pair<int64_t, int64_t>{ids.front(), 0}, ByDoc);
  for (int64_t id : ids) {
    while (at != docs.end() && at->first < id) ++at;
    if (at == docs.end()) break;
    if (at->first != id || at->second == 0) continue;
    Item it;
    it.seq = at->second;
    it.live = 1;
    got.push_back({id, it});
  }
}

Status TermCounts::LookedUpItems(Conn& c, const std::vector<int64_t>& ids, bool dense, std::vector<Got>& got) {
  auto st = PrepareOver(c, ids, dense,
                        "SELECT id, item_seq FROM history_search_docs INDEXED BY history_search_doc_item "
                        "WHERE id >= ? AND id <= ?",
                        "SELECT d.id, d.item_seq FROM json_each(?) j CROSS JOIN history_search_docs d "
                        "INDEXED BY history_search_doc_item ON d.id = j.value ORDER BY j.key");
  if (!st) return Fail(st.error());
  size_t k = 0;
  return st->ForEach([&](const sqlite::Row& row) {
    const int64_t doc = row.Int(0);
    while (k < ids.size() && ids[k] < doc) ++k;
    if (k == ids.size() || ids[k] != doc) return;
    Item it;
    it.seq = row.Int(1);
    it.live = 1;
    got.push_back({doc, it});
  });
}

Status TermCounts::RunItems(Conn& c, const std::vector<int64_t>& ids, bool dense, std::vector<Got>& got) {
  // More runs than a few per match: one look-up per match costs less.
  auto runs = readDocRuns(c, ids.front(), ids.back(), ids.size() * static_cast<size_t>(kDenseSpan));
  if (!runs) return Fail(runs.error());
  std::vector<int64_t> seqs;
  seqs.reserve(ids.size());
  if (!*runs || !itemsByRuns(ids, **runs, seqs)) return LookedUpItems(c, ids, dense, got);
  for (size_t k = 0; k < ids.size(); ++k) {
    Item it;
    it.seq = seqs[k];
    it.live = 1;
    got.push_back({ids[k], it});
  }
  return Ok();
}

Status TermCounts::WithFields(Conn& c, std::vector<Got>& got) {
  std::vector<int64_t> seqs;
  seqs.reserve(got.size());
  for (const Got& g : got) seqs.push_back(g.item.seq);
  // Documents mostly come in their items' order.
  if (!std::is_sorted(seqs.begin(), seqs.end())) std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  std::vector<Fields> fields;
  if (auto r = ReadFields(c, seqs, fields); !r) return r;
  size_t out = 0;
  for (const Got& g : got) {
    auto f = std::lower_bound(fields.begin(), fields.end(), g.item.seq,
                              [](const Fields& a, int64_t s) { return a.seq < s; });
    if (f == fields.end() || f->seq != g.item.seq) continue;  // a document whose item is gone
    Got kept = g;
    kept.item.kind = f->kind;
    kept.item.origin = f->origin;
    kept.item.device = f->device;
    kept.item.created_ms = f->created_ms;
    kept.item.known = true;
    got[out++] = kept;
  }
  got.resize(out);
  return Ok();
}

Status TermCounts::ReadFields(Conn& c, const std::vector<int64_t>& seqs, std::vector<Fields>& got) {
  if (seqs.empty()) return Ok();
  // Walked over the range when the items are dense in it, so the item rows
  // are read front to back either way.
  const bool dense = seqs.back() - seqs.front() < kDenseSpan * static_cast<int64_t>(seqs.size());
  auto st = PrepareOver(c, seqs, dense,
                        "SELECT seq, kind, origin_kind, device_id, created_ms FROM clip_items "
                        "WHERE seq >= ? AND seq <= ?",
                        "SELECT i.seq, i.kind, i.origin_kind, i.device_id, i.created_ms FROM json_each(?) j "
                        "CROSS JOIN clip_items i ON i.seq = j.value ORDER BY j.key");
  if (!st) return Fail(st.error());
  size_t want = 0;
  uint32_t last[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX};
  // Read whole before anything changes, as AddRows does.
  got.reserve(got.size() + seqs.size());
  return st->ForEach([&](const sqlite::Row& row) {
    const int64_t seq = row.Int(0);
    while (want < seqs.size() && seqs[want] < seq) ++want;
    if (want == seqs.size() || seqs[want] != seq) return;
    Fields f;
    f.seq = seq;
    f.kind = static_cast<uint16_t>(Intern(row.TextView(1), last[0]));
    f.origin = static_cast<uint16_t>(Intern(row.TextView(2), last[1]));
    f.device = Intern(row.TextView(3), last[2]);
    f.created_ms = row.Int(4);
    got.push_back(f);
  });
}

Status TermCounts::ForwardUnindexed(Conn& c, Entry& e, const Marks& m, int64_t from) {
  // Large documents, queued or not: they are indexed in windows, not in the
  // term's index, and their texts are not loaded whole (window_index.h).
  {
    auto st = c.Prepare(fmt::format(
        "SELECT d.id, d.item_seq, i.kind, i.origin_kind, i.device_id, i.created_ms FROM "
        "(SELECT DISTINCT id FROM ({})) w CROSS JOIN history_search_docs d INDEXED BY history_search_doc_item "
        "ON d.id = w.id LEFT JOIN clip_items i ON i.seq = d.item_seq WHERE d.id >= ?",
        windowedMatches(e.term)));
    if (!st) return Fail(st.error());
    st->Bind(1, ftsPhrase(e.term)).Bind(2, e.term).Bind(3, from);
    int64_t large_last = 0;
    if (auto r = AddRows(e, *st, &large_last, true); !r) return r;
  }
  // Queued documents, by containment (one bound, so that only the queue's
  // range of ids is read).
  auto st = c.Prepare(
      "SELECT d.id, d.item_seq, i.kind, i.origin_kind, i.device_id, i.created_ms FROM history_search_docs d "
      "LEFT JOIN clip_items i ON i.seq = d.item_seq WHERE d.id >= ? AND "
      "d.id NOT IN (SELECT doc_id FROM history_search_large) AND instr(d.folded, ?) > 0");
  if (!st) return Fail(st.error());
  st->Bind(1, std::max(from, m.max_mark + 1)).Bind(2, e.term);
  int64_t queued_last = 0;
  if (auto r = AddRows(e, *st, &queued_last, true); !r) return r;
  e.seen.max_doc = std::max({e.seen.max_doc, m.max_mark, m.max_doc});
  e.complete = true;
  return Ok();
}

Status TermCounts::Know(Conn& c, const runtime::Context& ctx, Entry& e) {
  // The blocks of the cache the writer was too busy to take are offered
  // again at each count that tests the fields.
  MaybeSaveFields();
  if (e.known_at == e.stamp) return Ok();
  std::vector<size_t> unknown;
  for (size_t k = 0; k < e.items.size(); ++k)
    if (e.items[k].live > 0 && !e.items[k].known) unknown.push_back(k);
  if (!unknown.empty() && (fields_.gone_max >= 0 || unknown.size() >= field_cache_from_)) {
    std::vector<int64_t> wanted;
    wanted.reserve(unknown.size());
    for (size_t k : unknown) wanted.push_back(e.items[k].seq);
    if (auto r = CacheFields(c, ctx, marks_, wanted); !r) return r;
    FillFromCache(e);
    std::erase_if(unknown, [&](size_t k) { return e.items[k].known; });
  } else if (unknown.empty() && e.items.size() >= field_cache_from_) {
    // A large term read with its item rows (the cache did not hold most
    // items): the cache takes a step for the counts after this one. The
    // count needs nothing of it, so a step that fails (the call's end)
    // leaves the count as it is, and the cache as far as it read.
    const Status step = CacheFields(c, ctx, marks_, {});
    (void)step;
  }
  if (unknown.empty()) {
    e.known_at = e.stamp;
    return Ok();
  }
  // A chunk at a time, each reading the item rows it needs front to back.
  std::vector<int64_t> gone;
  for (size_t at = 0; at < unknown.size(); at += static_cast<size_t>(chunk_)) {
    if (auto err = ctx.Err()) return Fail(*err);
    const size_t end = std::min(unknown.size(), at + static_cast<size_t>(chunk_));
    std::vector<int64_t> seqs;
    seqs.reserve(end - at);
    for (size_t k = at; k < end; ++k) seqs.push_back(e.items[unknown[k]].seq);
    std::vector<Fields> got;
    if (auto r = ReadFields(c, seqs, got); !r) return r;
    size_t g = 0;
    for (size_t k = at; k < end; ++k) {
      Item& it = e.items[unknown[k]];
      if (g < got.size() && got[g].seq == it.seq) {
        it.kind = got[g].kind;
        it.origin = got[g].origin;
        it.device = got[g].device;
        it.created_ms = got[g].created_ms;
        it.known = true;
        ++g;
      } else {
        gone.push_back(it.seq);  // its documents outlived it (a foreign key left off)
      }
    }
  }
  Touch(e);
  for (auto& d : e.docs) {
    if (d.second != 0 && std::binary_search(gone.begin(), gone.end(), d.second)) Kill(e, d.first);
  }
  Compact(e);
  e.known_at = e.stamp;
  return Ok();
}

Status TermCounts::CacheFields(Conn& c, const runtime::Context& ctx, const Marks& m,
                               const std::vector<int64_t>& wanted) {
  FieldCache& fc = fields_;
  if (fc.gone_max >= 0 && (m.gone_max < fc.gone_max || m.gone_min > fc.gone_max + 1)) fc = FieldCache{};
  // Made from the saved blocks where they hold, then brought up to date
  // as a kept cache is.
  if (fc.gone_max < 0) LoadFields(c, m);
  if (fc.gone_max < 0) {
    // The rows read from here on are as of this log entry or later.
    fc.gone_max = m.gone_max;
  } else if (m.gone_max > fc.gone_max) {
    auto changed = Ints(c, "SELECT -doc_id FROM history_search_gone WHERE seq > ? AND doc_id < 0", fc.gone_max);
    if (!changed) return Fail(changed.error());
    for (int64_t seq : *changed) {
      auto it = std::lower_bound(fc.items.begin(), fc.items.end(), seq,
                                 [](const Fields& f, int64_t s) { return f.seq < s; });
      if (it == fc.items.end() || it->seq != seq || it->origin == kStaleOrigin) continue;
      it->origin = kStaleOrigin;
      const auto at = static_cast<size_t>(it - fc.items.begin());
      if (at < fc.saved) {
        const size_t block = at / field_block_;
        auto d = std::lower_bound(fc.dirty.begin(), fc.dirty.end(), block);
        if (d == fc.dirty.end() || *d != block) fc.dirty.insert(d, block);
      }
      fc.unsaved++;
    }
    fc.gone_max = m.gone_max;
  }
  // How far the cache reads forward: to the newest item where the wanted
  // items not in it lie dense among the rows left (a walk costs about what
  // reading them one by one does) or the rows left are few; otherwise the
  // next four blocks of items, the wanted ones beyond read by row, so the
  // first counts on a large history whose blocks were never saved build
  // them a step at a time rather than each paying a walk of every row.
  auto newest = c.QueryOptionalInt("SELECT max(seq) FROM clip_items");
  if (!newest) return Fail(newest.error());
  const int64_t left = newest->value_or(0) - fc.max_seq;
  const auto beyond =
      static_cast<int64_t>(wanted.end() - std::upper_bound(wanted.begin(), wanted.end(), fc.max_seq));
  const bool whole = left <= static_cast<int64_t>(field_step_) || beyond * termcounts::kDenseSpan >= left;
  // Saved once read (a reading cut short by the call's end is saved by a
  // later count).
  if (auto r = ReadNewFields(c, ctx, whole ? INT64_MAX : static_cast<int64_t>(field_step_)); !r) return r;
  MaybeSaveFields();
  return Ok();
}

Result<bool> TermCounts::FieldsCoverMost(Conn& c) {
  if (fields_.gone_max < 0) return false;
  auto newest = c.QueryOptionalInt("SELECT max(seq) FROM clip_items");
  if (!newest) return Fail(newest.error());
  return fields_.max_seq >= newest->value_or(0) / 2;
}

Status TermCounts::ReadNewFields(Conn& c, const runtime::Context& ctx, int64_t limit) {
  FieldCache& fc = fields_;
  // New items, in seq order; what was read stays if the call ends first.
  auto st = c.Prepare(
      "SELECT seq, kind, origin_kind, device_id, created_ms FROM clip_items WHERE seq > ? ORDER BY seq");
  if (!st) return Fail(st.error());
  st->BindAll(fc.max_seq);
  uint32_t last[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX};
  for (int64_t rows = 0; rows < limit; ++rows) {
    if (rows % chunk_ == 0) {
      if (auto err = ctx.Err()) return Fail(*err);
    }
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    Fields f;
    f.seq = st->Int(0);
    f.kind = static_cast<uint16_t>(Intern(st->TextView(1), last[0]));
    f.origin = static_cast<uint16_t>(Intern(st->TextView(2), last[1]));
    if (f.origin == kStaleOrigin) return Ok();  // more names than the cache can tell apart: the rest read by row
    f.device = Intern(st->TextView(3), last[2]);
    f.created_ms = st->Int(4);
    fc.items.push_back(f);
    fc.max_seq = f.seq;
    fc.unsaved++;
  }
  return Ok();
}

Status TermCounts::MapDocs(Conn& c, const runtime::Context& ctx, const Marks& m) {
  DocMap& dm = doc_map_;
  if (dm.gone_max >= 0 && (m.gone_max < dm.gone_max || m.gone_min > dm.gone_max + 1)) dm = DocMap{};
  auto place = [&dm](int64_t doc, int64_t seq) {
    if (dm.docs.empty() || doc > dm.docs.back().first) {
      if (seq != 0) dm.docs.emplace_back(doc, seq);
      return;
    }
    auto it = std::lower_bound(dm.docs.begin(), dm.docs.end(), std::pair<int64_t, int64_t>{doc, 0}, ByDoc);
    if (it != dm.docs.end() && it->first == doc) {
      it->second = seq;
    } else if (seq != 0) {
      dm.docs.insert(it, {doc, seq});
    }
  };
  if (dm.gone_max < 0) {
    dm.gone_max = m.gone_max;
  } else if (m.gone_max > dm.gone_max) {
    auto gone = Ints(c, "SELECT doc_id FROM history_search_gone WHERE seq > ? AND doc_id > 0", dm.gone_max);
    if (!gone) return Fail(gone.error());
    // A logged id may have been given to a new document since: each is
    // looked at as it is now.
    for (int64_t doc : *gone) {
      if (doc > dm.max_doc) continue;
      auto seq = c.QueryOptionalInt("SELECT item_seq FROM history_search_docs WHERE id = ?", {doc});
      if (!seq) return Fail(seq.error());
      place(doc, seq->value_or(0));
    }
    dm.gone_max = m.gone_max;
  }
  // Ids above the highest document left may be given again: read forward
  // from there.
  dm.max_doc = std::min(dm.max_doc, m.max_doc);
  auto st = c.Prepare(
      "SELECT id, item_seq FROM history_search_docs INDEXED BY history_search_doc_item WHERE id > ? ORDER BY id");
  if (!st) return Fail(st.error());
  st->BindAll(dm.max_doc);
  for (int64_t rows = 0;; ++rows) {
    if (rows % chunk_ == 0) {
      if (auto err = ctx.Err()) return Fail(*err);
    }
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    place(st->Int(0), st->Int(1));
    dm.max_doc = st->Int(0);
  }
  return Ok();
}

void TermCounts::FillFromCache(Entry& e) {
  const std::vector<Fields>& cached = fields_.items;
  size_t j = 0;
  bool any = false;
  for (Item& it : e.items) {
    if (it.known || it.live == 0) continue;
    while (j < cached.size() && cached[j].seq < it.seq) ++j;
    if (j == cached.size()) break;
    const Fields& f = cached[j];
    if (f.seq != it.seq || f.origin == kStaleOrigin) continue;
    it.kind = f.kind;
    it.origin = f.origin;
    it.device = f.device;
    it.created_ms = f.created_ms;
    it.known = true;
    any = true;
  }
  if (any) Touch(e);
}


}  // namespace kivo::store

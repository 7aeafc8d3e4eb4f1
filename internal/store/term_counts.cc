#include "internal/store/term_counts.h"
#include "internal/store/window_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>

#include "internal/sqlite/txn.h"

namespace kivo::store {
namespace {

bool ByDoc(const std::pair<int64_t, int64_t>& a, const std::pair<int64_t, int64_t>& b) { return a.first < b.first; }

// Rows are walked rather than looked up one by one when the wanted ones
// make up at least one in this many of a range.
constexpr int64_t kDenseSpan = 4;

// Integers as a JSON array, bound as one parameter and read with json_each.
std::string jsonList(const std::vector<int64_t>& v) {
  std::string out = "[";
  for (size_t k = 0; k < v.size(); ++k) {
    if (k > 0) out += ',';
    out += std::to_string(v[k]);
  }
  out += ']';
  return out;
}
bool BySeq(const TermCounts::Item& a, const TermCounts::Item& b) { return a.seq < b.seq; }

// The saved form's version; a set of another version is read afresh. The
// first version read every item's fields with the item; it still decodes.
constexpr uint64_t kSetVersion = 2;
constexpr uint64_t kSetVersionAllKnown = 1;
// Bounds a saved set must keep to be decoded at all.
constexpr uint64_t kMaxSetNames = 1 << 20;
constexpr uint64_t kMaxSetName = 4096;

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutSigned(std::string& out, int64_t v) {
  PutVarint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

// Reads a saved set; every read is checked, and any fault makes `ok` false.
class SetReader {
 public:
  explicit SetReader(std::string_view b) : b_(b) {}
  uint64_t Varint() {
    // Most values of a set are deltas below 128: one byte.
    if (pos_ < b_.size() && static_cast<uint8_t>(b_[pos_]) < 0x80) return static_cast<uint8_t>(b_[pos_++]);
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) break;
      const auto byte = static_cast<uint8_t>(b_[pos_++]);
      v |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return v;
    }
    ok = false;
    return 0;
  }
  int64_t Signed() {
    const uint64_t z = Varint();
    return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
  }
  // A value that must lie in [0, limit].
  int64_t Bounded(uint64_t limit) {
    const uint64_t v = Varint();
    if (v > limit) ok = false;
    return ok ? static_cast<int64_t>(v) : 0;
  }
  std::string_view Bytes(size_t n) {
    if (n > b_.size() - pos_) {
      ok = false;
      return {};
    }
    auto out = b_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  bool Done() const { return ok && pos_ == b_.size(); }
  bool ok = true;

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace

const char kTermSetsSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS history_search_term_sets (
  term TEXT PRIMARY KEY,
  used INTEGER NOT NULL,
  body BLOB NOT NULL
);
)sql";

Status SaveTermSet(Conn& main, std::string_view term, std::string_view body) {
  auto txn = sqlite::Txn::Begin(main, sqlite::Txn::kWrite);
  if (!txn) return Fail(txn.error());
  if (auto r = main.Exec(
          "INSERT INTO history_search_term_sets (term, used, body) "
          "VALUES (?, (SELECT coalesce(max(used), 0) + 1 FROM history_search_term_sets), ?) "
          "ON CONFLICT (term) DO UPDATE SET used = excluded.used, body = excluded.body",
          {term, sqlite::Blob{std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size())}});
      !r) {
    return Fail(r.error());
  }
  if (auto r = main.Exec(
          "DELETE FROM history_search_term_sets WHERE term NOT IN "
          "(SELECT term FROM history_search_term_sets ORDER BY used DESC LIMIT ?)",
          {static_cast<int64_t>(kMaxTermEntries)});
      !r) {
    return Fail(r.error());
  }
  return txn->Commit();
}

bool TermCounts::Answers(const SearchFilter& f) {
  if (f.Terms.empty()) return false;
  return std::none_of(f.Terms.begin(), f.Terms.end(), [](const std::string& t) { return t.empty(); });
}

size_t TermCounts::KeptDocs() const {
  size_t n = 0;
  for (const auto& e : entries_) n += e.docs.size();
  return n;
}

const TermCounts::Item* TermCounts::Entry::Find(int64_t seq) const {
  Item key;
  key.seq = seq;
  auto it = std::lower_bound(items.begin(), items.end(), key, BySeq);
  return it != items.end() && it->seq == seq && it->live > 0 ? &*it : nullptr;
}

uint32_t TermCounts::Intern(std::string_view name, uint32_t& last) {
  // Rows read in a run mostly repeat the previous row's names.
  if (last < names_.size() && names_[last] == name) return last;
  return last = Intern(name);
}

uint32_t TermCounts::Intern(std::string_view name) {
  auto it = std::lower_bound(name_ids_.begin(), name_ids_.end(), name,
                             [](const auto& a, std::string_view b) { return a.first < b; });
  if (it != name_ids_.end() && it->first == name) return it->second;
  const auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  name_ids_.insert(it, {std::string(name), id});
  return id;
}

std::optional<uint32_t> TermCounts::Lookup(const std::string& name) const {
  auto it = std::lower_bound(name_ids_.begin(), name_ids_.end(), std::pair<std::string, uint32_t>{name, 0},
                             [](const auto& a, const auto& b) { return a.first < b.first; });
  if (it != name_ids_.end() && it->first == name) return it->second;
  return std::nullopt;
}

Result<TermCounts::Marks> TermCounts::ReadMarks(Conn& c) {
  auto st = c.Prepare(
      "SELECT (SELECT coalesce(max(id), 0) FROM history_search_docs), "
      "(SELECT coalesce(max(doc_id), 0) FROM history_search_marks), "
      "(SELECT coalesce(min(seq), 0) FROM history_search_gone), "
      "(SELECT coalesce(max(seq), 0) FROM history_search_gone)");
  if (!st) return Fail(st.error());
  auto row = st->Optional([](const sqlite::Row& r) { return Marks{r.Int(0), r.Int(1), r.Int(2), r.Int(3)}; });
  if (!row) return Fail(row.error());
  return row->value_or(Marks{});
}

void TermCounts::Kill(Entry& e, int64_t doc) {
  auto d = std::lower_bound(e.docs.begin(), e.docs.end(), std::pair<int64_t, int64_t>{doc, 0}, ByDoc);
  if (d == e.docs.end() || d->first != doc || d->second == 0) return;
  Item key;
  key.seq = d->second;
  d->second = 0;
  e.dead_docs++;
  e.unsaved++;
  Touch(e);
  auto it = std::lower_bound(e.items.begin(), e.items.end(), key, BySeq);
  if (it != e.items.end() && it->seq == key.seq && it->live > 0 && --it->live == 0) e.live_items--;
}

void TermCounts::Compact(Entry& e) {
  if (e.dead_docs * 2 <= e.docs.size()) return;
  std::erase_if(e.docs, [](const auto& d) { return d.second == 0; });
  std::erase_if(e.items, [](const Item& i) { return i.live == 0; });
  e.dead_docs = 0;
  Touch(e);
}

void TermCounts::Reset(Entry& e, const Marks& m) {
  e.docs.clear();
  e.items.clear();
  e.live_items = 0;
  e.dead_docs = 0;
  e.unsaved = 0;
  e.fresh = true;
  e.complete = false;
  e.seen = m;
  e.seen.max_doc = 0;
  Touch(e);
}

Status TermCounts::AddRows(Entry& e, sqlite::Stmt& st, int64_t* last_doc, bool fields) {
  uint32_t last[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX};
  // The chunk is read whole before anything changes, so a failed read
  // leaves the entry as it was.
  std::vector<Got> got;
  if (auto r = st.ForEach([&](const sqlite::Row& row) {
        const int64_t doc = row.Int(0);
        *last_doc = std::max(*last_doc, doc);
        Item it;
        it.seq = row.Int(1);
        it.live = 1;
        if (fields) {
          if (row.IsNull(2)) return;  // a document whose item is gone
          it.kind = static_cast<uint16_t>(Intern(row.TextView(2), last[0]));
          it.origin = static_cast<uint16_t>(Intern(row.TextView(3), last[1]));
          it.device = Intern(row.TextView(4), last[2]);
          it.created_ms = row.Int(5);
          it.known = true;
        }
        got.push_back({doc, it});
      });
      !r) {
    return r;
  }
  Add(e, got);
  return Ok();
}

void TermCounts::Add(Entry& e, const std::vector<Got>& got) {
  std::vector<Item> added;
  for (const Got& g : got) {
    if (e.docs.empty() || g.doc > e.docs.back().first) {
      e.docs.emplace_back(g.doc, g.item.seq);
    } else {
      auto d = std::lower_bound(e.docs.begin(), e.docs.end(), std::pair<int64_t, int64_t>{g.doc, 0}, ByDoc);
      if (d != e.docs.end() && d->first == g.doc) {
        if (d->second != 0) continue;  // already kept
        d->second = g.item.seq;
        e.dead_docs--;
      } else {
        e.docs.insert(d, {g.doc, g.item.seq});
      }
    }
    added.push_back(g.item);
  }
  if (added.empty()) return;
  Touch(e);
  e.unsaved += added.size();
  // Documents mostly come in their items' order: sorted only when not.
  if (!std::is_sorted(added.begin(), added.end(), BySeq)) std::sort(added.begin(), added.end(), BySeq);
  if (e.items.empty() || added.front().seq > e.items.back().seq) {
    // New items only (the common case): appended.
    for (const Item& it : added) {
      if (!e.items.empty() && e.items.back().seq == it.seq) {
        e.items.back().live += it.live;
        if (!e.items.back().known && it.known) e.items.back() = Item{it.seq, e.items.back().live, it.kind, it.origin,
                                                                    it.device, true, it.created_ms};
        continue;
      }
      e.items.push_back(it);
      e.live_items++;
    }
    return;
  }
  // Merged into the items by seq; an item met again gains a document.
  const auto mid = static_cast<std::ptrdiff_t>(e.items.size());
  e.items.insert(e.items.end(), added.begin(), added.end());
  std::inplace_merge(e.items.begin(), e.items.begin() + mid, e.items.end(), BySeq);
  size_t out = 0;
  for (size_t i = 0; i < e.items.size(); ++i) {
    if (out > 0 && e.items[out - 1].seq == e.items[i].seq) {
      Item& kept = e.items[out - 1];
      const int32_t live = kept.live + e.items[i].live;
      if (!kept.known && e.items[i].known) kept = e.items[i];
      kept.live = live;
    } else {
      e.items[out++] = e.items[i];
    }
  }
  e.items.resize(out);
  e.live_items = std::count_if(e.items.begin(), e.items.end(), [](const Item& i) { return i.live > 0; });
}

Status TermCounts::Forward(Conn& c, const runtime::Context& ctx, Entry& e, const Marks& m, int64_t from) {
  e.complete = false;
  // Indexed documents, from the term's index in id order, by one reading
  // of the index taken a chunk at a time; the progress is kept after each
  // chunk. A match finds its item through history_search_doc_item, whose
  // entries are a few bytes each: the document rows themselves hold the
  // text, so reading item_seq from them reads a page or more per match,
  // most of the first reading's time. When the first chunk's matches are
  // dense in their range of ids, each chunk's items come from one walk over
  // that range of history_search_doc_item (a step per entry costs a
  // fraction of a look-up). Otherwise SQLite looks each match up as it
  // reads the index from the start, with the item's fields when a count
  // wants them (each match is then a row handed over once, not an id and
  // then its item).
  std::vector<int64_t> ids;
  std::vector<Got> got;
  int64_t last = from - 1;  // every id up to here looked at
  bool sparse = false;
  bool mapped = false;  // the document map is up to `m` in this call
  if (from <= m.max_mark) {
    auto matches = c.Prepare(fmt::format(
        "SELECT rowid FROM {0} WHERE {0} MATCH ? AND rowid >= ? AND rowid <= ? ORDER BY rowid", termIndex(e.term)));
    if (!matches) return Fail(matches.error());
    matches->Bind(1, ftsPhrase(e.term)).Bind(2, from).Bind(3, m.max_mark);
    for (bool done = false; !done && !sparse;) {
      if (auto err = ctx.Err()) return Fail(*err);
      ids.clear();
      got.clear();
      while (static_cast<int64_t>(ids.size()) < chunk_) {
        auto row = matches->Step();
        if (!row) return Fail(row.error());
        if (!*row) {
          done = true;
          break;
        }
        ids.push_back(matches->Int(0));
      }
      if (!ids.empty()) {
        const bool dense = ids.back() - ids.front() < kDenseSpan * static_cast<int64_t>(ids.size());
        if (!dense && last < from) {
          // Decided by the first chunk: the joined reading takes it all,
          // this chunk included (its items then come with their fields).
          sparse = true;
          break;
        }
        // A dense reading over a large part of the index takes its items
        // from the map of every document's item (made by the first such).
        if (dense && last < from && !mapped &&
            (doc_map_.gone_max >= 0 || m.max_mark - ids.front() >= static_cast<int64_t>(field_cache_from_))) {
          if (auto r = MapDocs(c, ctx, m); !r) return r;
          mapped = true;
        }
        if (mapped) {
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
          Add(e, got);
          last = done ? m.max_mark : ids.back();
          e.seen.max_doc = std::max(e.seen.max_doc, last);
          if (e.docs.size() > kMaxTermDocs) return Ok();
          if (after_chunk_) after_chunk_();
          continue;
        }
        auto st = c.Prepare(dense ? "SELECT id, item_seq FROM history_search_docs INDEXED BY history_search_doc_item "
                                    "WHERE id >= ? AND id <= ?"
                                  : "SELECT d.id, d.item_seq FROM json_each(?) j CROSS JOIN history_search_docs d "
                                    "INDEXED BY history_search_doc_item ON d.id = j.value ORDER BY j.key");
        if (!st) return Fail(st.error());
        if (dense) {
          st->Bind(1, ids.front()).Bind(2, ids.back());
        } else {
          st->Bind(1, jsonList(ids));
        }
        size_t k = 0;
        if (auto r = st->ForEach([&](const sqlite::Row& row) {
              const int64_t doc = row.Int(0);
              while (k < ids.size() && ids[k] < doc) ++k;
              if (k == ids.size() || ids[k] != doc) return;
              Item it;
              it.seq = row.Int(1);
              it.live = 1;
              got.push_back({doc, it});
            });
            !r) {
          return r;
        }
        Add(e, got);
      }
      last = done ? m.max_mark : ids.back();
      e.seen.max_doc = std::max(e.seen.max_doc, last);
      if (e.docs.size() > kMaxTermDocs) return Ok();
      if (after_chunk_) after_chunk_();
    }
  }
  if (sparse && last < m.max_mark) {
    const char* index = termIndex(e.term);
    auto st = c.Prepare(fmt::format(
        "SELECT {0}.rowid, d.item_seq{1} FROM {0} CROSS JOIN history_search_docs d INDEXED BY history_search_doc_item "
        "ON d.id = {0}.rowid{2} WHERE {0} MATCH ? AND {0}.rowid >= ? AND {0}.rowid <= ? ORDER BY {0}.rowid",
        index, read_fields_ ? ", i.kind, i.origin_kind, i.device_id, i.created_ms" : "",
        read_fields_ ? " LEFT JOIN clip_items i ON i.seq = d.item_seq" : ""));
    if (!st) return Fail(st.error());
    st->Bind(1, ftsPhrase(e.term)).Bind(2, last + 1).Bind(3, m.max_mark);
    uint32_t last_name[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX};
    for (bool done = false; !done;) {
      if (auto err = ctx.Err()) return Fail(*err);
      got.clear();
      int64_t rows = 0;
      while (rows < chunk_) {
        auto row = st->Step();
        if (!row) return Fail(row.error());
        if (!*row) {
          done = true;
          break;
        }
        ++rows;
        const int64_t doc = st->Int(0);
        last = doc;
        Item it;
        it.seq = st->Int(1);
        it.live = 1;
        if (read_fields_) {
          if (st->IsNull(2)) continue;  // a document whose item is gone
          it.kind = static_cast<uint16_t>(Intern(st->TextView(2), last_name[0]));
          it.origin = static_cast<uint16_t>(Intern(st->TextView(3), last_name[1]));
          it.device = Intern(st->TextView(4), last_name[2]);
          it.created_ms = st->Int(5);
          it.known = true;
        }
        got.push_back({doc, it});
      }
      Add(e, got);
      if (done) last = m.max_mark;
      e.seen.max_doc = std::max(e.seen.max_doc, last);
      if (e.docs.size() > kMaxTermDocs) return Ok();
      if (after_chunk_) after_chunk_();
    }
  }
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
  if (e.known_at == e.stamp) return Ok();
  std::vector<size_t> unknown;
  for (size_t k = 0; k < e.items.size(); ++k)
    if (e.items[k].live > 0 && !e.items[k].known) unknown.push_back(k);
  if (!unknown.empty() && (fields_.gone_max >= 0 || unknown.size() >= field_cache_from_)) {
    if (auto r = CacheFields(c, ctx, marks_, true); !r) return r;
    FillFromCache(e);
    std::erase_if(unknown, [&](size_t k) { return e.items[k].known; });
  }
  if (unknown.empty()) {
    e.known_at = e.stamp;
    return Ok();
  }
  // Bound as one JSON array per chunk and joined in seq order, so each
  // chunk reads the item rows it needs front to back.
  std::vector<int64_t> gone;
  uint32_t last[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX};
  for (size_t at = 0; at < unknown.size(); at += static_cast<size_t>(chunk_)) {
    if (auto err = ctx.Err()) return Fail(*err);
    const size_t end = std::min(unknown.size(), at + static_cast<size_t>(chunk_));
    std::vector<int64_t> seqs;
    seqs.reserve(end - at);
    for (size_t k = at; k < end; ++k) seqs.push_back(e.items[unknown[k]].seq);
    // Walked over the chunk's range when its items are dense in it.
    const bool dense = seqs.back() - seqs.front() < kDenseSpan * static_cast<int64_t>(seqs.size());
    auto st = c.Prepare(dense ? "SELECT seq, kind, origin_kind, device_id, created_ms FROM clip_items "
                                "WHERE seq >= ? AND seq <= ?"
                              : "SELECT i.seq, i.kind, i.origin_kind, i.device_id, i.created_ms FROM json_each(?) j "
                                "CROSS JOIN clip_items i ON i.seq = j.value ORDER BY j.key");
    if (!st) return Fail(st.error());
    if (dense) {
      st->Bind(1, seqs.front()).Bind(2, seqs.back());
    } else {
      st->Bind(1, jsonList(seqs));
    }
    size_t want = 0;
    // Read whole before anything changes, as AddRows does.
    struct Got {
      int64_t seq;
      uint16_t kind, origin;
      uint32_t device;
      int64_t created;
    };
    std::vector<Got> got;
    got.reserve(seqs.size());
    if (auto r = st->ForEach([&](const sqlite::Row& row) {
          const int64_t seq = row.Int(0);
          while (want < seqs.size() && seqs[want] < seq) ++want;
          if (want == seqs.size() || seqs[want] != seq) return;
          got.push_back({seq, static_cast<uint16_t>(Intern(row.TextView(1), last[0])),
                         static_cast<uint16_t>(Intern(row.TextView(2), last[1])), Intern(row.TextView(3), last[2]),
                         row.Int(4)});
        });
        !r) {
      return r;
    }
    size_t g = 0;
    for (size_t k = at; k < end; ++k) {
      Item& it = e.items[unknown[k]];
      if (g < got.size() && got[g].seq == it.seq) {
        it.kind = got[g].kind;
        it.origin = got[g].origin;
        it.device = got[g].device;
        it.created_ms = got[g].created;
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

Status TermCounts::CacheFields(Conn& c, const runtime::Context& ctx, const Marks& m, bool make) {
  FieldCache& fc = fields_;
  if (fc.gone_max >= 0 && (m.gone_max < fc.gone_max || m.gone_min > fc.gone_max + 1)) fc = FieldCache{};
  if (fc.gone_max < 0) {
    if (!make) return Ok();
    // The rows read from here on are as of this log entry or later.
    fc.gone_max = m.gone_max;
  } else if (m.gone_max > fc.gone_max) {
    auto st = c.Prepare("SELECT -doc_id FROM history_search_gone WHERE seq > ? AND doc_id < 0");
    if (!st) return Fail(st.error());
    st->BindAll(fc.gone_max);
    std::vector<int64_t> changed;
    if (auto r = st->ForEach([&](const sqlite::Row& row) { changed.push_back(row.Int(0)); }); !r) return r;
    for (int64_t seq : changed) {
      auto it = std::lower_bound(fc.items.begin(), fc.items.end(), seq,
                                 [](const Fields& f, int64_t s) { return f.seq < s; });
      if (it != fc.items.end() && it->seq == seq) it->origin = kStaleOrigin;
    }
    fc.gone_max = m.gone_max;
  }
  // New items, in seq order; what was read stays if the call ends first.
  auto st = c.Prepare(
      "SELECT seq, kind, origin_kind, device_id, created_ms FROM clip_items WHERE seq > ? ORDER BY seq");
  if (!st) return Fail(st.error());
  st->BindAll(fc.max_seq);
  uint32_t last[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX};
  for (int64_t rows = 0;; ++rows) {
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
    auto st = c.Prepare("SELECT doc_id FROM history_search_gone WHERE seq > ? AND doc_id > 0");
    if (!st) return Fail(st.error());
    st->BindAll(dm.gone_max);
    std::vector<int64_t> gone;
    if (auto r = st->ForEach([&](const sqlite::Row& row) { gone.push_back(row.Int(0)); }); !r) return r;
    // A logged id may have been given to a new document since: each is
    // looked at as it is now.
    for (int64_t doc : gone) {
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

Status TermCounts::Update(Conn& c, const runtime::Context& ctx, Entry& e, const Marks& m) {
  // Nothing written since the entry was brought up to date (the counts of
  // one call share a snapshot): no document to read or drop.
  if (e.complete && e.seen.max_doc == m.max_doc && e.seen.max_mark == m.max_mark && e.seen.gone_min == m.gone_min &&
      e.seen.gone_max == m.gone_max) {
    return Ok();
  }
  int64_t rescan = e.seen.max_doc + 1;
  if (m.gone_max != e.seen.gone_max) {
    // Entries this term needs were dropped from the log (or the log went
    // back): start afresh.
    if (m.gone_max < e.seen.gone_max || (m.gone_min > e.seen.gone_max + 1)) {
      Reset(e, m);
      return Forward(c, ctx, e, m, 1);
    }
    auto st = c.Prepare("SELECT doc_id FROM history_search_gone WHERE seq > ? ORDER BY seq");
    if (!st) return Fail(st.error());
    st->BindAll(e.seen.gone_max);
    bool item_changed = false;
    std::vector<int64_t> gone;
    if (auto r = st->ForEach([&](const sqlite::Row& row) {
          const int64_t doc = row.Int(0);
          if (doc < 0) {  // an item's kept fields changed
            item_changed = true;
            return false;
          }
          gone.push_back(doc);
          return true;
        });
        !r) {
      return r;
    }
    if (item_changed) {
      Reset(e, m);
      return Forward(c, ctx, e, m, 1);
    }
    for (int64_t doc : gone) {
      Kill(e, doc);
      // A queued document's id may be given again to a new document: look
      // at that id afresh.
      if (doc > e.seen.max_mark && doc <= e.seen.max_doc) rescan = std::min(rescan, doc);
    }
    e.seen.gone_min = m.gone_min;
    e.seen.gone_max = m.gone_max;
  }
  e.seen.max_mark = std::max(e.seen.max_mark, m.max_mark);
  if (auto r = Forward(c, ctx, e, m, rescan); !r) return r;
  Compact(e);
  return Ok();
}

Result<TermCounts::Entry*> TermCounts::Sync(Conn& c, const runtime::Context& ctx, const std::string& term,
                                            const Marks& m) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.term == term; });
  if (it != entries_.end()) {
    entries_.splice(entries_.begin(), entries_, it);
  } else {
    entries_.emplace_front();
    entries_.front().term = term;
    // A set saved by an earlier count (this process or another) continues
    // from its marks; otherwise the term is read from the start.
    if (!Load(c, entries_.front())) Reset(entries_.front(), m);
  }
  Entry& e = entries_.front();
  Status s = Update(c, ctx, e, m);
  if (e.docs.size() > kMaxTermDocs) {  // too many: not kept
    entries_.pop_front();
    return nullptr;
  }
  if (!s) {
    // A reading cut short by the call's end is kept for the next count;
    // after any other failure the entry is dropped.
    if (!ctx.Err()) entries_.pop_front();
    return Fail(s.error());
  }
  if (read_fields_) {
    if (auto r = Borrow(c, e, m); !r) {
      entries_.pop_front();
      return Fail(r.error());
    }
  }
  MaybeSave(e);
  MakeRoom(&e);
  return &e;
}

Status TermCounts::Borrow(Conn& c, Entry& e, const Marks& m) {
  if (e.known_at == e.stamp) return Ok();
  auto unknown = std::count_if(e.items.begin(), e.items.end(), [](const Item& it) { return it.live > 0 && !it.known; });
  for (const Entry& o : entries_) {
    if (unknown == 0) break;
    if (&o == &e || o.items.empty()) continue;
    if (o.seen.gone_max != m.gone_max) {
      // Entries the log dropped (or a log that went back) may have held a
      // change: nothing is borrowed from that entry.
      if (o.seen.gone_max > m.gone_max || m.gone_min > o.seen.gone_max + 1) continue;
      auto changed =
          c.QueryOptionalInt("SELECT 1 FROM history_search_gone WHERE seq > ? AND doc_id < 0 LIMIT 1", {o.seen.gone_max});
      if (!changed) return Fail(changed.error());
      if (changed->has_value()) continue;
    }
    // Both by seq: one merge.
    size_t j = 0;
    for (Item& it : e.items) {
      if (it.known || it.live == 0) continue;
      while (j < o.items.size() && o.items[j].seq < it.seq) ++j;
      if (j == o.items.size()) break;
      const Item& from = o.items[j];
      if (from.seq != it.seq || !from.known) continue;
      it.kind = from.kind;
      it.origin = from.origin;
      it.device = from.device;
      it.created_ms = from.created_ms;
      it.known = true;
      --unknown;
      Touch(e);
    }
  }
  return Ok();
}

void TermCounts::MaybeSave(Entry& e) {
  if (!saver_ || !e.complete) return;
  // A set read afresh is saved once it is worth it: even a few hundred
  // matches cost a fresh process milliseconds of index and row reads.
  const bool worth = e.unsaved >= save_after_ || (e.fresh && e.docs.size() >= kSaveMinDocs);
  if (!worth) return;
  auto body = Encode(e);
  auto saved = body ? saver_(e.term, *body) : Result<bool>(false);
  if (saved && !*saved && body) return;  // the writer is busy: a later count tries again
  // Tried once per batch of changes: a set that cannot be written is not
  // tried again at every count.
  e.unsaved = 0;
  e.fresh = false;
  if (saved && *saved) ++saves_;
}

bool TermCounts::Load(Conn& c, Entry& e) {
  auto st = c.Prepare("SELECT body FROM history_search_term_sets WHERE term = ?");
  if (!st) return false;  // a file opened without the table saves nothing
  st->BindAll(e.term);
  bool ok = false;
  auto r = st->ForEach([&](const sqlite::Row& row) {
    auto b = row.BlobView(0);
    ok = Decode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), e);
    return false;
  });
  if (!r || !ok) return false;
  Touch(e);
  ++loads_;
  return true;
}

// The saved form, all varints: version; the marks (max_doc, max_mark,
// gone_min, gone_max); the names the items use; the live items by seq
// (seq delta, then 1 and the fields when they were read: kind, origin and
// device as indexes into those names, created as a signed delta from the
// previous read item's; 0 when they were not); the live documents by id (id delta, then the index of
// their item as a signed delta from the previous document's).
std::optional<std::string> TermCounts::Encode(const Entry& e) const {
  std::vector<const Item*> items;
  items.reserve(static_cast<size_t>(e.live_items));
  for (const Item& it : e.items)
    if (it.live > 0) items.push_back(&it);
  std::vector<int64_t> local(names_.size(), -1);
  std::vector<uint32_t> used;
  auto name = [&](uint32_t id) {
    if (local[id] < 0) {
      local[id] = static_cast<int64_t>(used.size());
      used.push_back(id);
    }
    return static_cast<uint64_t>(local[id]);
  };
  std::string body;
  body.reserve(e.docs.size() * 6 + items.size() * 8 + 64);
  std::string list;
  list.reserve(items.size() * 8);
  int64_t prev_seq = 0, prev_created = 0;
  for (const Item* it : items) {
    PutVarint(list, static_cast<uint64_t>(it->seq - prev_seq));
    prev_seq = it->seq;
    PutVarint(list, it->known ? 1 : 0);
    if (!it->known) continue;
    PutVarint(list, name(it->kind));
    PutVarint(list, name(it->origin));
    PutVarint(list, name(it->device));
    PutSigned(list, it->created_ms - prev_created);
    prev_created = it->created_ms;
  }
  PutVarint(body, kSetVersion);
  for (int64_t v : {e.seen.max_doc, e.seen.max_mark, e.seen.gone_min, e.seen.gone_max})
    PutVarint(body, static_cast<uint64_t>(v));
  PutVarint(body, used.size());
  for (uint32_t id : used) {
    PutVarint(body, names_[id].size());
    body += names_[id];
  }
  PutVarint(body, items.size());
  body += list;
  size_t live_docs = 0;
  for (const auto& d : e.docs) live_docs += d.second != 0;
  PutVarint(body, live_docs);
  int64_t prev_doc = 0, prev_idx = 0;
  size_t idx = 0;
  for (const auto& [doc, seq] : e.docs) {
    if (seq == 0) continue;
    // Documents mostly follow their items' order: the item is most often
    // the previous document's or the next one.
    if (items[idx]->seq != seq) {
      if (idx + 1 < items.size() && items[idx + 1]->seq == seq) {
        ++idx;
      } else {
        auto it = std::lower_bound(items.begin(), items.end(), seq,
                                   [](const Item* a, int64_t s) { return a->seq < s; });
        if (it == items.end() || (*it)->seq != seq) return std::nullopt;  // not kept consistently: not saved
        idx = static_cast<size_t>(it - items.begin());
      }
    }
    PutVarint(body, static_cast<uint64_t>(doc - prev_doc));
    PutSigned(body, static_cast<int64_t>(idx) - prev_idx);
    prev_doc = doc;
    prev_idx = static_cast<int64_t>(idx);
  }
  return body;
}

bool TermCounts::Decode(std::string_view body, Entry& e) {
  SetReader r(body);
  constexpr auto kMax = static_cast<uint64_t>(INT64_MAX);
  const uint64_t version = r.Varint();
  if ((version != kSetVersion && version != kSetVersionAllKnown) || !r.ok) return false;
  Marks m;
  m.max_doc = r.Bounded(kMax);
  m.max_mark = r.Bounded(kMax);
  m.gone_min = r.Bounded(kMax);
  m.gone_max = r.Bounded(kMax);
  const auto n_names = static_cast<size_t>(r.Bounded(kMaxSetNames));
  if (!r.ok) return false;
  // Each name is interned once; the items refer to them by index.
  std::vector<uint32_t> ids;
  ids.reserve(n_names);
  for (size_t i = 0; i < n_names && r.ok; ++i) {
    const std::string_view name = r.Bytes(static_cast<size_t>(r.Bounded(kMaxSetName)));
    if (r.ok) ids.push_back(Intern(name));
  }
  const auto n_items = static_cast<size_t>(r.Bounded(kMaxTermDocs));
  if (!r.ok) return false;
  std::vector<Item> items;
  items.reserve(n_items);
  int64_t seq = 0, created = 0;
  for (size_t i = 0; i < n_items && r.ok; ++i) {
    Item it;
    const int64_t step = r.Bounded(kMax - static_cast<uint64_t>(seq));
    if (!r.ok || step < 1) return false;
    seq += step;
    it.seq = seq;
    it.known = version == kSetVersionAllKnown || r.Bounded(1) == 1;
    if (!r.ok) return false;
    if (it.known) {
      const int64_t k = r.Bounded(n_names - 1), o = r.Bounded(n_names - 1), d = r.Bounded(n_names - 1);
      // A damaged set may hold deltas that run past the range: refused.
      if (__builtin_add_overflow(created, r.Signed(), &created)) return false;
      if (!r.ok || n_names == 0) return false;
      it.created_ms = created;
      it.kind = static_cast<uint16_t>(ids[static_cast<size_t>(k)]);
      it.origin = static_cast<uint16_t>(ids[static_cast<size_t>(o)]);
      it.device = ids[static_cast<size_t>(d)];
    }
    items.push_back(it);
  }
  const auto n_docs = static_cast<size_t>(r.Bounded(kMaxTermDocs));
  if (!r.ok) return false;
  std::vector<std::pair<int64_t, int64_t>> docs;
  docs.reserve(n_docs);
  int64_t doc = 0, idx = 0;
  for (size_t i = 0; i < n_docs && r.ok; ++i) {
    const int64_t step = r.Bounded(kMax - static_cast<uint64_t>(doc));
    if (__builtin_add_overflow(idx, r.Signed(), &idx)) return false;
    if (!r.ok || step < 1 || idx < 0 || static_cast<size_t>(idx) >= items.size()) return false;
    doc += step;
    if (doc > m.max_doc) return false;
    docs.emplace_back(doc, items[static_cast<size_t>(idx)].seq);
    items[static_cast<size_t>(idx)].live++;
  }
  if (!r.Done()) return false;
  // Every saved item is held by a saved document.
  if (std::any_of(items.begin(), items.end(), [](const Item& it) { return it.live == 0; })) return false;
  e.seen = m;
  e.complete = true;
  e.docs = std::move(docs);
  e.items = std::move(items);
  e.live_items = static_cast<int64_t>(e.items.size());
  e.dead_docs = 0;
  e.unsaved = 0;
  e.fresh = false;
  return true;
}

const TermCounts::Summary& TermCounts::Summarise(const Entry& e, const std::vector<int64_t>& expired) {
  if (summary_.entry == &e && summary_.stamp == e.stamp && summary_.expired == expired) return summary_;
  summary_ = Summary{&e, e.stamp, expired, {}};
  std::vector<std::pair<uint64_t, size_t>> index;  // group key -> position, sorted
  uint64_t last_key = UINT64_MAX;
  size_t last = 0;
  for (const Item& it : e.items) {
    if (it.live <= 0) continue;
    if (!expired.empty() && std::binary_search(expired.begin(), expired.end(), it.seq)) continue;
    const uint64_t key = uint64_t{it.kind} | uint64_t{it.origin} << 16 | uint64_t{it.device} << 32;
    if (key != last_key) {
      auto at = std::lower_bound(index.begin(), index.end(), std::pair<uint64_t, size_t>{key, 0});
      if (at == index.end() || at->first != key) {
        at = index.insert(at, {key, summary_.groups.size()});
        summary_.groups.push_back(Group{it.kind, it.origin, it.device, {}});
      }
      last_key = key;
      last = at->second;
    }
    summary_.groups[last].created.push_back(it.created_ms);
  }
  // Items mostly come in creation order: sorted only when not.
  for (Group& g : summary_.groups) {
    if (!std::is_sorted(g.created.begin(), g.created.end())) std::sort(g.created.begin(), g.created.end());
  }
  return summary_;
}

void TermCounts::MakeRoom(const Entry* keep) {
  size_t kept = KeptDocs();
  for (auto it = entries_.end();
       it != entries_.begin() && (kept > kMaxTermDocs || entries_.size() > kMaxTermEntries);) {
    --it;
    if (&*it == keep) continue;
    kept -= it->docs.size();
    it = entries_.erase(it);
  }
}

Result<std::vector<TermCounts::Entry*>> TermCounts::Entries(Conn& c, const runtime::Context& ctx,
                                                             const std::vector<std::string>& terms) {
  std::vector<Entry*> es;
  auto m = ReadMarks(c);
  if (!m) return Fail(m.error());
  marks_ = *m;
  std::vector<std::string> distinct = terms;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Entries are synced one at a time; an entry made later may push out an
  // earlier one, so each is found again by term after all are synced.
  for (const auto& t : distinct) {
    auto e = Sync(c, ctx, t, *m);
    if (!e) return Fail(e.error());
    if (*e == nullptr) return es;
  }
  for (const auto& t : distinct) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.term == t; });
    if (it == entries_.end()) return std::vector<Entry*>();  // the terms together do not fit
    es.push_back(&*it);
  }
  std::sort(es.begin(), es.end(), [](const Entry* a, const Entry* b) { return a->live_items < b->live_items; });
  return es;
}

namespace {

// Keeps the candidates (item seqs, ascending) that belong to a set the
// store reads by an index: `set_sql` lists the set's seqs (any order, its
// last parameter a limit), `each_sql` keeps those of a JSON array of seqs
// (its first parameter) that belong to it. A set far larger than the
// candidates is not read whole: past candidates * kSetSpan + kSetSlack
// rows, each candidate is looked up instead (as it is without `set_sql`).
constexpr size_t kSetSpan = 16;
constexpr size_t kSetSlack = 256;

// The seqs `set_sql` lists (its last parameter a limit), sorted and
// distinct; nullopt when there are more than `limit`.
Result<std::optional<std::vector<int64_t>>> ReadSet(Conn& c, const std::string& set_sql,
                                                   const std::vector<std::string>& values, size_t limit) {
  std::vector<int64_t> set;
  auto st = c.Prepare(set_sql);
  if (!st) return Fail(st.error());
  int k = 1;
  for (const auto& v : values) st->Bind(k++, v);
  st->Bind(k, static_cast<int64_t>(limit + 1));
  if (auto r = st->ForEach([&](const sqlite::Row& row) { set.push_back(row.Int(0)); }); !r) return Fail(r.error());
  if (set.size() > limit) return std::optional<std::vector<int64_t>>();
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return std::optional<std::vector<int64_t>>(std::move(set));
}

Status KeepIn(Conn& c, const runtime::Context& ctx, std::vector<int64_t>& cands, const std::string& set_sql,
              const std::vector<std::string>& values, const std::string& each_sql, int64_t chunk) {
  if (cands.empty()) return Ok();
  std::optional<std::vector<int64_t>> set;
  if (!set_sql.empty()) {
    auto got = ReadSet(c, set_sql, values, cands.size() * kSetSpan + kSetSlack);
    if (!got) return Fail(got.error());
    set = std::move(*got);
  }
  const bool whole = set.has_value();
  std::vector<int64_t> kept;
  if (whole) {
    std::set_intersection(cands.begin(), cands.end(), set->begin(), set->end(), std::back_inserter(kept));
  } else {
    for (size_t at = 0; at < cands.size(); at += static_cast<size_t>(chunk)) {
      if (auto err = ctx.Err()) return Fail(*err);
      const size_t end = std::min(cands.size(), at + static_cast<size_t>(chunk));
      auto st = c.Prepare(each_sql);
      if (!st) return Fail(st.error());
      st->Bind(1, jsonList(std::vector<int64_t>(cands.begin() + static_cast<std::ptrdiff_t>(at),
                                                cands.begin() + static_cast<std::ptrdiff_t>(end))));
      int k = 2;
      for (const auto& v : values) st->Bind(k++, v);
      if (auto r = st->ForEach([&](const sqlite::Row& row) { kept.push_back(row.Int(0)); }); !r) return r;
    }
  }
  cands = std::move(kept);
  return Ok();
}

std::string marks(size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) out += k == 0 ? "?" : ",?";
  return out;
}

std::string tagSet(size_t n) {
  return fmt::format("SELECT item_seq FROM clip_tags INDEXED BY clip_tags_tag WHERE tag IN ({}) LIMIT ?", marks(n));
}

}  // namespace

bool TermCounts::TestsFields(const SearchFilter& f) {
  return !f.Kinds.empty() || !f.OriginKinds.empty() || !f.DeviceID.empty() || f.FromMs != 0 || f.BeforeMs != 0 ||
         !f.Types.empty() || !f.Sources.empty();
}

Result<std::optional<int64_t>> TermCounts::Count(Conn& c, const runtime::Context& ctx, const SearchFilter& f,
                                                 int64_t now_ms, bool fields_soon) {
  if (!Answers(f)) return std::optional<int64_t>();
  // Once every item's fields are kept, a first reading takes none from the
  // item rows.
  read_fields_ = (fields_soon || TestsFields(f)) && fields_.gone_max < 0;
  auto es = Entries(c, ctx, f.Terms);
  read_fields_ = false;
  if (!es) return Fail(es.error());
  if (es->empty()) return std::optional<int64_t>();
  // The item conditions kept with the items are tested on the first
  // entry's items: their fields are read now if they were not before (and
  // before the names of the conditions are looked up among those the
  // fields brought). Tags, extensions and rich text are not kept: the
  // items left after those tests are tested against the store's indexes.
  const bool fields = TestsFields(f);
  const bool plain = !fields && f.Tags.empty() && f.Extensions.empty();
  if (fields) {
    if (auto r = Know(c, ctx, *(*es)[0]); !r) return Fail(r.error());
  }

  // Items whose expiry has passed (few: the sweep removes them, and a
  // partial index finds them).
  std::vector<int64_t> expired;
  if (now_ms > 0) {
    auto st = c.Prepare(
        "SELECT seq FROM clip_items INDEXED BY clip_items_expiring WHERE expires_ms <> 0 AND expires_ms <= ?");
    if (!st) return Fail(st.error());
    st->BindAll(now_ms);
    if (auto r = st->ForEach([&](const sqlite::Row& row) { expired.push_back(row.Int(0)); }); !r) {
      return Fail(r.error());
    }
    std::sort(expired.begin(), expired.end());
  }
  if (es->size() == 1 && plain) {
    int64_t n = (*es)[0]->live_items;
    for (int64_t seq : expired)
      if ((*es)[0]->Find(seq) != nullptr) --n;
    return std::optional<int64_t>(n);
  }

  // The conditions, as ids of kept names; a name no kept item has matches
  // nothing.
  auto ids = [&](const std::vector<std::string>& names) {
    std::vector<uint32_t> out;
    for (const auto& n : names)
      if (auto id = Lookup(n)) out.push_back(*id);
    return out;
  };
  auto has = [](const std::vector<uint32_t>& v, uint32_t id) { return std::find(v.begin(), v.end(), id) != v.end(); };
  // "richtext" is a text item with an HTML part: tested on the store.
  std::vector<std::string> plain_types;
  bool rich = false;
  for (const auto& t : f.Types) {
    if (t == "richtext") {
      rich = true;
    } else {
      plain_types.push_back(t);
    }
  }
  const std::vector<uint32_t> kinds = ids(f.Kinds), origins = ids(f.OriginKinds), types = ids(plain_types);
  const std::vector<uint32_t> local = ids({"local_system", "explicit", "action"});
  const std::optional<uint32_t> remote = Lookup("remote_device");
  const std::optional<uint32_t> text = Lookup("text");
  const std::optional<uint32_t> device = f.DeviceID.empty() ? std::nullopt : Lookup(f.DeviceID);
  struct Source {
    int what;  // 0 local, 1 device, 2 an origin kind
    std::optional<uint32_t> id;
  };
  std::vector<Source> sources;
  for (const auto& s : f.Sources) {
    if (s.Kind == "local") {
      sources.push_back({0, std::nullopt});
    } else if (s.Kind == "device") {
      sources.push_back({1, Lookup(s.DeviceID)});
    } else {
      sources.push_back({2, Lookup(s.Kind)});
    }
  }
  enum Verdict { kFails, kPasses, kIfRich };
  auto passes = [&](const Item& it, bool timed) {
    if (!f.Kinds.empty() && !has(kinds, it.kind)) return kFails;
    if (!f.OriginKinds.empty() && !has(origins, it.origin)) return kFails;
    if (!f.DeviceID.empty() && !(remote && it.origin == *remote && device && it.device == *device)) return kFails;
    if (timed && f.FromMs > 0 && it.created_ms < f.FromMs) return kFails;
    if (timed && f.BeforeMs > 0 && it.created_ms >= f.BeforeMs) return kFails;
    if (!f.Sources.empty()) {
      bool any = false;
      for (const Source& s : sources) {
        if (s.what == 0) any = any || has(local, it.origin);
        if (s.what == 1) any = any || (remote && it.origin == *remote && s.id && it.device == *s.id);
        if (s.what == 2) any = any || (s.id && it.origin == *s.id);
      }
      if (!any) return kFails;
    }
    if (!f.Types.empty() && !has(types, it.kind)) return rich && text && it.kind == *text ? kIfRich : kFails;
    return kPasses;
  };
  // Only kept fields tested on one term: counted group by group, the
  // creation bounds by the groups' sorted times.
  if (fields && es->size() == 1 && !rich && f.Tags.empty() && f.Extensions.empty()) {
    const Summary& sum = Summarise(*(*es)[0], expired);
    int64_t n = 0;
    for (const Group& g : sum.groups) {
      Item probe;
      probe.kind = g.kind;
      probe.origin = g.origin;
      probe.device = g.device;
      probe.known = true;
      if (passes(probe, false) != kPasses) continue;
      auto lo = f.FromMs > 0 ? std::lower_bound(g.created.begin(), g.created.end(), f.FromMs) : g.created.begin();
      auto hi = f.BeforeMs > 0 ? std::lower_bound(g.created.begin(), g.created.end(), f.BeforeMs) : g.created.end();
      if (lo < hi) n += hi - lo;
    }
    return std::optional<int64_t>(n);
  }
  // Tags: every one of them, or any with TagAny. The items of the first
  // are the candidates when they are few beside the term's (a tag of a few
  // items among a term of most): read from the tag's index, each is looked
  // up among the kept items.
  std::vector<std::vector<std::string>> groups;
  if (f.TagAny) {
    if (!f.Tags.empty()) groups.push_back(f.Tags);
  } else {
    for (const auto& t : f.Tags) groups.push_back({t});
  }
  std::optional<std::vector<int64_t>> tagged;
  if (!groups.empty()) {
    auto got = ReadSet(c, tagSet(groups[0].size()), groups[0], (*es)[0]->items.size() / kSetSpan);
    if (!got) return Fail(got.error());
    tagged = std::move(*got);
  }
  // The items every term's entry keeps, unexpired, passing the kept
  // conditions; those that pass only as rich text are tested apart. With
  // nothing tested after the kept conditions they are only counted.
  const bool listed = !groups.empty() || !f.Extensions.empty();
  std::vector<int64_t> cands, if_rich;
  int64_t passed = 0;
  auto consider = [&](const Item& it) {
    if (!expired.empty() && std::binary_search(expired.begin(), expired.end(), it.seq)) return;
    for (size_t k = 1; k < es->size(); ++k)
      if ((*es)[k]->Find(it.seq) == nullptr) return;
    const Verdict v = fields ? passes(it, true) : kPasses;
    if (v == kPasses) {
      if (listed) {
        cands.push_back(it.seq);
      } else {
        ++passed;
      }
    }
    if (v == kIfRich) if_rich.push_back(it.seq);
  };
  if (tagged) {
    for (int64_t seq : *tagged)
      if (const Item* it = (*es)[0]->Find(seq)) consider(*it);
  } else {
    for (const Item& it : (*es)[0]->items)
      if (it.live > 0) consider(it);
  }
  if (!if_rich.empty()) {
    if (auto r = KeepIn(c, ctx, if_rich,
                        "SELECT item_seq FROM clip_item_parts INDEXED BY clip_item_parts_html "
                        "WHERE mime = 'text/html' LIMIT ?",
                        {},
                        "SELECT j.value FROM json_each(?) j WHERE EXISTS(SELECT 1 FROM clip_item_parts p "
                        "INDEXED BY clip_item_parts_html WHERE p.item_seq = j.value AND p.mime = 'text/html')",
                        chunk_);
        !r) {
      return Fail(r.error());
    }
    if (listed) {
      std::vector<int64_t> both;
      std::merge(cands.begin(), cands.end(), if_rich.begin(), if_rich.end(), std::back_inserter(both));
      cands = std::move(both);
    } else {
      passed += static_cast<int64_t>(if_rich.size());
    }
  }
  if (!listed) return std::optional<int64_t>(passed);
  for (size_t g = tagged ? 1 : 0; g < groups.size(); ++g) {
    const std::string in = marks(groups[g].size());
    if (auto r = KeepIn(c, ctx, cands, tagSet(groups[g].size()), groups[g],
                        fmt::format("SELECT j.value FROM json_each(?) j WHERE EXISTS(SELECT 1 FROM clip_tags t "
                                    "WHERE t.item_seq = j.value AND t.tag IN ({}))",
                                    in),
                        chunk_);
        !r) {
      return Fail(r.error());
    }
  }
  if (!f.Extensions.empty()) {
    const std::string in = marks(f.Extensions.size());
    if (auto r = KeepIn(c, ctx, cands,
                        fmt::format("SELECT item_seq FROM history_search_docs INDEXED BY history_search_extension "
                                    "WHERE extension IN ({}) LIMIT ?",
                                    in),
                        f.Extensions,
                        fmt::format("SELECT j.value FROM json_each(?) j WHERE EXISTS(SELECT 1 FROM history_search_docs "
                                    "d WHERE d.item_seq = j.value AND d.extension IN ({}))",
                                    in),
                        chunk_);
        !r) {
      return Fail(r.error());
    }
  }
  return std::optional<int64_t>(static_cast<int64_t>(cands.size()));
}

}  // namespace kivo::store

// The saved sets of TermCounts: the table that keeps them across opens,
// their compact form, and when an entry is saved or loaded.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "internal/sqlite/txn.h"
#include "internal/store/term_counts.h"

namespace kivo::store {
namespace {

// The saved form's version; a set of another version is read afresh. The
// form names its term, and a set is loaded only for that term: a body
// stored under another term's key (a writer's mix-up) would otherwise pass
// every check of the form and give that term's counts. The two earlier
// versions did not name it, so nothing tells whose set they are: they are
// read afresh as well, and saved again in this form.
constexpr uint64_t kSetVersion = 3;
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

// The names a saved body's entries use, numbered in the order of first use
// and written ahead of the entries that refer to them by those numbers.
class UsedNames {
 public:
  explicit UsedNames(size_t names) : local_(names, -1) {}
  uint64_t operator()(uint32_t id) {
    if (local_[id] < 0) {
      local_[id] = static_cast<int64_t>(used_.size());
      used_.push_back(id);
    }
    return static_cast<uint64_t>(local_[id]);
  }
  void Put(std::string& body, const std::vector<std::string>& names) const {
    PutVarint(body, used_.size());
    for (uint32_t id : used_) {
      PutVarint(body, names[id].size());
      body += names[id];
    }
  }

 private:
  std::vector<int64_t> local_;
  std::vector<uint32_t> used_;
};

}  // namespace

// history_search_item_fields: the row at -1 holds the marks, each other
// row one block of the cache of every item's fields, keyed by the seq
// below its first item.
const char kTermSetsSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS history_search_term_sets (
  term TEXT PRIMARY KEY,
  used INTEGER NOT NULL,
  body BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS history_search_item_fields (
  after_seq INTEGER PRIMARY KEY,
  body BLOB NOT NULL
);
)sql";

Status SaveFieldBlocks(Conn& main, const FieldBlocks& blocks) {
  auto blob = [](const std::string& b) {
    return sqlite::Blob{std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size())};
  };
  auto txn = sqlite::Txn::Begin(main, sqlite::Txn::kWrite);
  if (!txn) return Fail(txn.error());
  if (auto r = main.Exec("DELETE FROM history_search_item_fields WHERE after_seq >= ?", {blocks.drop_from}); !r) {
    return Fail(r.error());
  }
  auto put = [&](int64_t key, const std::string& body) -> Status {
    if (auto r = main.Exec("INSERT OR REPLACE INTO history_search_item_fields (after_seq, body) VALUES (?, ?)",
                           {key, blob(body)});
        !r) {
      return Fail(r.error());
    }
    return Ok();
  };
  for (const auto& [after, body] : blocks.blocks) {
    if (auto r = put(after, body); !r) return r;
  }
  if (auto r = put(-1, blocks.marks); !r) return r;
  return txn->Commit();
}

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

void TermCounts::MaybeSave(Entry& e) {
  if ((!saver_ && !wake_) || !e.complete) return;
  // A set read afresh is saved once it is worth it: even a few hundred
  // matches cost a fresh process milliseconds of index and row reads.
  const bool worth = e.unsaved >= save_after_ || (e.fresh && e.docs.size() >= kSaveMinDocs);
  if (!worth) return;
  if (wake_) {
    // Encoded by TakeDue and written by the writer's thread, once per
    // batch of changes as below.
    e.unsaved = 0;
    e.fresh = false;
    e.due = true;
    wake_();
    return;
  }
  auto body = Encode(e);
  auto saved = body ? saver_(e.term, *body) : Result<bool>(false);
  if (saved && !*saved && body) return;  // the writer is busy: a later count tries again
  // Tried once per batch of changes: a set that cannot be written is not
  // tried again at every count.
  e.unsaved = 0;
  e.fresh = false;
  if (saved && *saved) ++saves_;
}

// The saved form of the field blocks, all varints. The marks: version,
// the log entry the blocks are as of, the highest seq they cover, the
// items they hold. A block: version; the highest seq it covers; the names
// its items use; its items by seq (seq delta from the one before, the
// seq below the block for the first; then 1 for an item changed since it
// was read, whose fields are read from its row, or 0 and kind, origin and
// device as indexes into those names, created as a signed delta from the
// previous item's).
namespace {
constexpr uint64_t kFieldsVersion = 1;
}  // namespace

void TermCounts::LoadFields(Conn& c, const Marks& m) {
  FieldCache& fc = fields_;
  auto st = c.Prepare("SELECT after_seq, body FROM history_search_item_fields ORDER BY after_seq");
  if (!st) return;  // a file opened without the table saves nothing
  int64_t gone_max = -1, max_seq = 0, expected = -1;
  auto r = st->ForEach([&](const sqlite::Row& row) {
    auto b = row.BlobView(1);
    const std::string_view body(reinterpret_cast<const char*>(b.data()), b.size());
    if (row.Int(0) == -1) {
      SetReader marks(body);
      constexpr auto kMax = static_cast<uint64_t>(INT64_MAX);
      const bool known = marks.Varint() == kFieldsVersion;
      const int64_t g = marks.Bounded(kMax), s = marks.Bounded(kMax), n = marks.Bounded(kMax);
      // As of a log entry whose successors the log no longer holds (or a
      // log that went back): not loaded.
      if (!known || !marks.Done() || m.gone_max < g || m.gone_min > g + 1) return false;
      gone_max = g;
      max_seq = s;
      expected = 0;
      fc.items.reserve(static_cast<size_t>(std::min({n, s, static_cast<int64_t>(kMaxTermDocs) * 16})));
      return true;
    }
    if (expected < 0 || row.Int(0) != expected) return false;
    const size_t before = fc.items.size();
    int64_t last = 0;
    if (!DecodeFieldBlock(body, expected, &last) || last > max_seq) {
      fc.items.resize(before);
      return false;
    }
    expected = last;
    // A block of another size ends the blocks that follow the rule the
    // next save writes by.
    return fc.items.size() - before == field_block_;
  });
  if (!r || gone_max < 0 || expected <= 0) {
    fc = FieldCache{};
    return;
  }
  fc.gone_max = gone_max;
  fc.max_seq = expected;
  fc.saved = fc.items.size();
  fc.unsaved = 0;
  field_loads_ += static_cast<int64_t>(fc.items.size());
}

std::string TermCounts::EncodeFieldBlock(size_t block) const {
  const FieldCache& fc = fields_;
  const size_t from = block * field_block_;
  const size_t to = std::min(fc.items.size(), from + field_block_);
  const int64_t last = to == fc.items.size() ? fc.max_seq : fc.items[to - 1].seq;
  UsedNames name(names_.size());
  std::string list;
  list.reserve((to - from) * 6);
  int64_t prev_seq = from == 0 ? 0 : fc.items[from - 1].seq, prev_created = 0;
  for (size_t k = from; k < to; ++k) {
    const Fields& f = fc.items[k];
    PutVarint(list, static_cast<uint64_t>(f.seq - prev_seq));
    prev_seq = f.seq;
    if (f.origin == kStaleOrigin) {
      PutVarint(list, 1);
      continue;
    }
    PutVarint(list, 0);
    PutVarint(list, name(f.kind));
    PutVarint(list, name(f.origin));
    PutVarint(list, name(f.device));
    PutSigned(list, f.created_ms - prev_created);
    prev_created = f.created_ms;
  }
  std::string body;
  body.reserve(list.size() + 64);
  PutVarint(body, kFieldsVersion);
  PutVarint(body, static_cast<uint64_t>(last));
  name.Put(body, names_);
  PutVarint(body, to - from);
  body += list;
  return body;
}

bool TermCounts::DecodeFieldBlock(std::string_view body, int64_t after, int64_t* last) {
  SetReader r(body);
  constexpr auto kMax = static_cast<uint64_t>(INT64_MAX);
  if (r.Varint() != kFieldsVersion || !r.ok) return false;
  const int64_t end = r.Bounded(kMax);
  const auto n_names = static_cast<size_t>(r.Bounded(kMaxSetNames));
  if (!r.ok || end < after) return false;
  std::vector<uint32_t> ids;
  ids.reserve(n_names);
  for (size_t i = 0; i < n_names && r.ok; ++i) {
    const std::string_view name = r.Bytes(static_cast<size_t>(r.Bounded(kMaxSetName)));
    if (!r.ok) return false;
    ids.push_back(Intern(name));
  }
  // Kinds and origins are kept in 16 bits, the highest a mark.
  if (!ids.empty() && names_.size() > kStaleOrigin) return false;
  const auto n = static_cast<size_t>(r.Bounded(static_cast<uint64_t>(end - after)));
  // Every item takes two bytes at least: a count beyond that is damage, not
  // room to make.
  if (!r.ok || n > body.size()) return false;
  std::vector<Fields>& items = fields_.items;
  items.reserve(items.size() + n);
  int64_t seq = after, created = 0;
  for (size_t i = 0; i < n; ++i) {
    Fields f;
    const int64_t step = r.Bounded(static_cast<uint64_t>(end - seq));
    if (!r.ok || step < 1) return false;
    seq += step;
    f.seq = seq;
    const int64_t stale = r.Bounded(1);
    if (!r.ok) return false;
    if (stale == 1) {
      f.origin = kStaleOrigin;
    } else {
      const int64_t k = r.Bounded(n_names - 1), o = r.Bounded(n_names - 1), d = r.Bounded(n_names - 1);
      if (__builtin_add_overflow(created, r.Signed(), &created)) return false;
      if (!r.ok || n_names == 0) return false;
      f.kind = static_cast<uint16_t>(ids[static_cast<size_t>(k)]);
      f.origin = static_cast<uint16_t>(ids[static_cast<size_t>(o)]);
      f.device = ids[static_cast<size_t>(d)];
      f.created_ms = created;
    }
    items.push_back(f);
  }
  if (!r.Done()) return false;
  *last = end;
  return true;
}

std::optional<std::string> TermCounts::ReencodeFieldBlock(std::string_view body) {
  fields_ = FieldCache{};
  int64_t last = 0;
  std::optional<std::string> out;
  if (DecodeFieldBlock(body, 0, &last)) {
    fields_.max_seq = last;
    out = EncodeFieldBlock(0);
  }
  fields_ = FieldCache{};
  return out;
}

void TermCounts::MaybeSaveFields() {
  FieldCache& fc = fields_;
  if (!fields_saver_ || fc.gone_max < 0 || fc.unsaved == 0) return;
  const bool worth =
      fc.unsaved >= save_after_ || (fc.saved == 0 && fc.items.size() >= kSaveMinDocs) || !fc.dirty.empty();
  if (!worth) return;
  const size_t n = fc.items.size();
  auto after = [&](size_t block) { return block == 0 ? int64_t{0} : fc.items[block * field_block_ - 1].seq; };
  // The block saved last may have been the last one, covering up to the
  // highest seq then: written again with the blocks after it.
  const size_t from = fc.saved == 0 ? 0 : (fc.saved - 1) / field_block_;
  FieldBlocks out;
  out.drop_from = after(from);
  for (size_t block : fc.dirty)
    if (block < from) out.blocks.emplace_back(after(block), EncodeFieldBlock(block));
  for (size_t block = from; block * field_block_ < n; ++block) {
    out.blocks.emplace_back(after(block), EncodeFieldBlock(block));
  }
  PutVarint(out.marks, kFieldsVersion);
  for (int64_t v : {fc.gone_max, fc.max_seq, static_cast<int64_t>(n)}) PutVarint(out.marks, static_cast<uint64_t>(v));
  auto saved = fields_saver_(out);
  if (saved && !*saved) return;  // the writer is busy: a later count tries again
  // Tried once per batch of changes, as the sets are.
  fc.unsaved = 0;
  if (saved) {
    fc.saved = n;
    fc.dirty.clear();
    ++field_saves_;
  }
}

std::vector<std::pair<std::string, std::string>> TermCounts::TakeDue() {
  std::vector<std::pair<std::string, std::string>> out;
  // Least recently counted first: the table keeps the sets written last.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    Entry& e = *it;
    if (!e.due || !e.complete) continue;
    e.due = false;
    if (auto body = Encode(e)) {
      out.emplace_back(e.term, std::move(*body));
      ++saves_;
    }
  }
  return out;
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

// The saved form, all varints: version; the term (its length, then its
// bytes); the marks (max_doc, max_mark,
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
  UsedNames name(names_.size());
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
  PutVarint(body, e.term.size());
  body += e.term;
  for (int64_t v : {e.seen.max_doc, e.seen.max_mark, e.seen.gone_min, e.seen.gone_max})
    PutVarint(body, static_cast<uint64_t>(v));
  name.Put(body, names_);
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

bool TermCounts::Decode(std::string_view body, Entry& e, bool any_term) {
  SetReader r(body);
  constexpr auto kMax = static_cast<uint64_t>(INT64_MAX);
  if (r.Varint() != kSetVersion || !r.ok) return false;
  const std::string_view term = r.Bytes(static_cast<size_t>(r.Bounded(body.size())));
  if (!r.ok || (!any_term && term != e.term)) return false;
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
    it.known = r.Bounded(1) == 1;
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
  if (any_term) e.term = term;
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


}  // namespace kivo::store

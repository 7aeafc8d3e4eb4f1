// The kept entries of TermCounts: finding, adding and dropping their
// documents and items, bringing them up to the log, and making room. The
// readings from the database are in term_counts_read.cc, the saved sets in
// term_counts_saved.cc, the count itself in term_counts_filter.cc.
#include "internal/store/term_counts.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "internal/store/term_counts_internal.h"

namespace kivo::store {

using termcounts::ByDoc;
using termcounts::BySeq;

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

bool TermCounts::Append(Entry& e, const std::vector<Got>& got) {
  int64_t doc = e.docs.empty() ? INT64_MIN : e.docs.back().first;
  int64_t seq = e.items.empty() ? INT64_MIN : e.items.back().seq;
  for (const Got& g : got) {
    if (g.doc <= doc || g.item.seq < seq) return false;
    doc = g.doc;
    seq = g.item.seq;
  }
  for (const Got& g : got) {
    e.docs.emplace_back(g.doc, g.item.seq);
    if (!e.items.empty() && e.items.back().seq == g.item.seq) {
      // The item met again gains a document (and its fields, if known now).
      Item& kept = e.items.back();
      const int32_t live = kept.live + g.item.live;
      if (kept.live <= 0 && live > 0) e.live_items++;  // it had lost its documents
      if (!kept.known && g.item.known) kept = g.item;
      kept.live = live;
      continue;
    }
    e.items.push_back(g.item);
    e.live_items++;
  }
  Touch(e);
  e.unsaved += got.size();
  return true;
}

void TermCounts::Add(Entry& e, const std::vector<Got>& got) {
  if (got.empty()) return;
  // A reading forward brings documents above every kept one, of items
  // from the last kept on: appended in place.
  if (Append(e, got)) return;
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


}  // namespace kivo::store

#include "internal/store/term_counts.h"

#include <fmt/format.h>

#include <algorithm>

namespace kivo::store {

size_t TermCounts::KeptDocs() const {
  size_t n = 0;
  for (const auto& e : entries_) n += e.docs.size();
  return n;
}

bool TermCounts::Entry::Has(int64_t seq) const {
  auto it = std::lower_bound(items.begin(), items.end(), std::pair<int64_t, int32_t>{seq, 0});
  return it != items.end() && it->first == seq && it->second > 0;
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

void TermCounts::Add(Entry& e, int64_t doc, int64_t seq) {
  auto d = std::lower_bound(e.docs.begin(), e.docs.end(), std::pair<int64_t, int64_t>{doc, 0},
                            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (d != e.docs.end() && d->first == doc) {
    if (d->second != 0) return;  // already kept
    d->second = seq;
    e.dead_docs--;
  } else {
    e.docs.insert(d, {doc, seq});  // almost always at the end
  }
  auto it = std::lower_bound(e.items.begin(), e.items.end(), std::pair<int64_t, int32_t>{seq, 0});
  if (it != e.items.end() && it->first == seq) {
    if (it->second++ == 0) e.live_items++;
  } else {
    e.items.insert(it, {seq, 1});
    e.live_items++;
  }
}

void TermCounts::Kill(Entry& e, int64_t doc) {
  auto d = std::lower_bound(e.docs.begin(), e.docs.end(), std::pair<int64_t, int64_t>{doc, 0},
                            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (d == e.docs.end() || d->first != doc || d->second == 0) return;
  const int64_t seq = d->second;
  d->second = 0;
  e.dead_docs++;
  auto it = std::lower_bound(e.items.begin(), e.items.end(), std::pair<int64_t, int32_t>{seq, 0});
  if (it != e.items.end() && it->first == seq && it->second > 0 && --it->second == 0) e.live_items--;
}

void TermCounts::Compact(Entry& e) {
  if (e.dead_docs * 2 <= e.docs.size()) return;
  std::erase_if(e.docs, [](const auto& d) { return d.second == 0; });
  std::erase_if(e.items, [](const auto& i) { return i.second == 0; });
  e.dead_docs = 0;
}

Status TermCounts::Build(Conn& c, Entry& e, const Marks& m) {
  e.docs.clear();
  e.items.clear();
  e.live_items = 0;
  e.dead_docs = 0;
  // Only documents whose item exists count (as in every search read).
  auto st = c.Prepare(fmt::format(
      "SELECT d.id, d.item_seq FROM ({}) f CROSS JOIN history_search_docs d ON d.id = f.id "
      "CROSS JOIN clip_items i ON i.seq = d.item_seq",
      matchingDocs(e.term)));
  if (!st) return Fail(st.error());
  st->Bind(1, ftsPhrase(e.term)).Bind(2, e.term);
  bool over = false;
  if (auto r = st->ForEach([&](const sqlite::Row& row) {
        if (e.docs.size() >= kMaxTermDocs) {
          over = true;
          return false;
        }
        e.docs.emplace_back(row.Int(0), row.Int(1));
        return true;
      });
      !r) {
    return r;
  }
  if (over) {
    e.docs.clear();
    e.docs.shrink_to_fit();
    e.live_items = -1;  // too many: not kept
    return Ok();
  }
  std::sort(e.docs.begin(), e.docs.end());
  std::vector<int64_t> seqs;
  seqs.reserve(e.docs.size());
  for (const auto& d : e.docs) seqs.push_back(d.second);
  std::sort(seqs.begin(), seqs.end());
  for (size_t i = 0; i < seqs.size();) {
    size_t j = i;
    while (j < seqs.size() && seqs[j] == seqs[i]) ++j;
    e.items.emplace_back(seqs[i], static_cast<int32_t>(j - i));
    i = j;
  }
  e.live_items = static_cast<int64_t>(e.items.size());
  e.seen = m;
  return Ok();
}

Status TermCounts::Update(Conn& c, Entry& e, const Marks& m) {
  int64_t rescan = e.seen.max_doc + 1;
  if (m.gone_max != e.seen.gone_max) {
    // Entries this term needs were dropped from the log (or the log went
    // back): start afresh.
    if (m.gone_max < e.seen.gone_max || (m.gone_min > e.seen.gone_max + 1)) return Build(c, e, m);
    auto st = c.Prepare("SELECT doc_id FROM history_search_gone WHERE seq > ? ORDER BY seq");
    if (!st) return Fail(st.error());
    st->BindAll(e.seen.gone_max);
    if (auto r = st->ForEach([&](const sqlite::Row& row) {
          const int64_t doc = row.Int(0);
          Kill(e, doc);
          // A queued document's id may be given again to a new document:
          // look at that id afresh.
          if (doc > e.seen.max_mark && doc <= e.seen.max_doc) rescan = std::min(rescan, doc);
        });
        !r) {
      return r;
    }
  }
  auto st = c.Prepare(
      "SELECT d.id, d.item_seq FROM history_search_docs d CROSS JOIN clip_items i ON i.seq = d.item_seq "
      "WHERE d.id >= ? AND instr(d.folded, ?) > 0");
  if (!st) return Fail(st.error());
  st->Bind(1, rescan).Bind(2, e.term);
  if (auto r = st->ForEach([&](const sqlite::Row& row) { Add(e, row.Int(0), row.Int(1)); }); !r) return r;
  const int64_t max_doc = std::max(e.seen.max_doc, m.max_doc);
  e.seen = m;
  e.seen.max_doc = max_doc;
  Compact(e);
  if (e.docs.size() > kMaxTermDocs) e.live_items = -1;
  return Ok();
}

void TermCounts::MakeRoom(size_t docs, const Entry* keep) {
  size_t kept = KeptDocs();
  for (auto it = entries_.end(); it != entries_.begin() && (kept + docs > kMaxTermDocs ||
                                                           entries_.size() > kMaxTermEntries);) {
    --it;
    if (&*it == keep) continue;
    kept -= it->docs.size();
    it = entries_.erase(it);
  }
}

Result<TermCounts::Entry*> TermCounts::Sync(Conn& c, const runtime::Context& ctx, const std::string& term,
                                            const Marks& m) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.term == term; });
  Status s = Ok();
  if (it != entries_.end()) {
    entries_.splice(entries_.begin(), entries_, it);
    s = Update(c, entries_.front(), m);
  } else {
    entries_.emplace_front();
    entries_.front().term = term;
    s = Build(c, entries_.front(), m);
  }
  if (!s || entries_.front().live_items < 0) {
    entries_.pop_front();
    if (!s) return Fail(s.error());
    return nullptr;
  }
  MakeRoom(0, &entries_.front());
  return &entries_.front();
}

Result<std::optional<int64_t>> TermCounts::Count(Conn& c, const runtime::Context& ctx,
                                                 const std::vector<std::string>& terms, int64_t now_ms) {
  if (terms.empty()) return std::optional<int64_t>();
  auto m = ReadMarks(c);
  if (!m) return Fail(m.error());
  std::vector<std::string> distinct = terms;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Entries are synced one at a time; an entry made later may push out an
  // earlier one, so each is found again by term after all are synced.
  for (const auto& t : distinct) {
    auto e = Sync(c, ctx, t, *m);
    if (!e) {
      Clear();
      return Fail(e.error());
    }
    if (*e == nullptr) return std::optional<int64_t>();
  }
  std::vector<const Entry*> es;
  for (const auto& t : distinct) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.term == t; });
    if (it == entries_.end()) return std::optional<int64_t>();  // the terms together do not fit
    es.push_back(&*it);
  }
  std::sort(es.begin(), es.end(), [](const Entry* a, const Entry* b) { return a->live_items < b->live_items; });
  auto in_all = [&](int64_t seq, size_t from) {
    for (size_t k = from; k < es.size(); ++k)
      if (!es[k]->Has(seq)) return false;
    return true;
  };
  int64_t n = 0;
  if (es.size() == 1) {
    n = es[0]->live_items;
  } else {
    for (const auto& [seq, live] : es[0]->items)
      if (live > 0 && in_all(seq, 1)) ++n;
  }
  if (now_ms > 0) {
    auto st = c.Prepare(
        "SELECT seq FROM clip_items INDEXED BY clip_items_expiring WHERE expires_ms <> 0 AND expires_ms <= ?");
    if (!st) return Fail(st.error());
    st->BindAll(now_ms);
    if (auto r = st->ForEach([&](const sqlite::Row& row) {
          if (in_all(row.Int(0), 0)) --n;
        });
        !r) {
      return Fail(r.error());
    }
  }
  return std::optional<int64_t>(n);
}

}  // namespace kivo::store

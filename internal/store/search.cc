// Search queries over the history and its full-text index, run on the
// read-only search handle.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>

#include "internal/store/doc_window.h"
#include "internal/store/fold.h"
#include "internal/store/grams.h"
#include "internal/store/query.h"
#include "internal/store/schema.h"
#include "internal/store/sql.h"
#include "internal/store/search_index.h"
#include "internal/store/search_queue.h"
#include "internal/store/term_counts.h"
#include "internal/store/term_matches.h"
#include "internal/store/trigrams.h"
#include "internal/store/window_index.h"

namespace kivo::store {

namespace {

// A large document's folded text is read in windows (window_index.h), not
// loaded whole as instr would.
void addTerm(Pred& p, const std::string& term) {
  p.conds.push_back(fmt::format(
      "EXISTS(SELECT 1 FROM history_search_docs d WHERE d.item_seq=o.item_seq AND CASE WHEN d.id IN "
      "(SELECT doc_id FROM history_search_large) THEN {}(d.id, ?) ELSE instr(d.folded,?)>0 END)",
      kDocContainsFunction));
  p.args.emplace_back(std::string(term));
  p.args.emplace_back(std::string(term));
}


// The FROM clause of a search: the items (with their order rows), or, with
// a driving term, the items that have a document matching it. CROSS JOIN
// keeps SQLite from walking the whole list order to probe the match set.
struct From {
  std::string sql;
  Args args;
};

From searchFrom(const std::optional<std::string>& driving) {
  if (!driving) return From{kItemFrom, {}};
  IndexedMatches docs = matchingDocs(*driving);
  return From{fmt::format("(SELECT DISTINCT d.item_seq AS s FROM ({}) f CROSS JOIN history_search_docs d "
                          "ON d.id = f.id) m "
                          "CROSS JOIN clip_items i ON i.seq = m.s CROSS JOIN clip_item_order o ON o.item_seq = m.s",
                          docs.sql),
              std::move(docs.args)};
}

// searchPredicate, leaving out the term at `skip` (the driving term).
Pred buildSearchPredicate(bool with_text, const SearchRead& r, int skip) {
  const SearchFilter& f = r.Filter;
  HistoryQuery q;
  q.Filter = static_cast<const HistoryFilter&>(f);
  if (f.TagAny) q.Filter.Tags.clear();
  q.Upper = r.Upper;
  q.After = r.After;
  q.AfterTime = r.AfterTime;
  q.NowMs = r.NowMs;
  Pred p = historyPredicate(q);
  if (f.TagAny && !f.Tags.empty()) {
    p.conds.push_back("EXISTS(SELECT 1 FROM clip_tags t WHERE t.item_seq=o.item_seq AND t.tag IN (" +
                      placeholders(f.Tags.size()) + "))");
    for (const auto& t : f.Tags) p.args.emplace_back(std::string(t));
  }
  if (!f.Types.empty()) {
    std::string alt;
    for (const auto& t : f.Types) {
      if (!alt.empty()) alt += " OR ";
      if (t == "richtext") {
        alt +=
            "(i.kind='text' AND EXISTS(SELECT 1 FROM clip_item_parts WHERE item_seq=o.item_seq AND "
            "mime='text/html'))";
      } else {
        alt += "i.kind=?";
        p.args.emplace_back(std::string(t));
      }
    }
    p.conds.push_back("(" + alt + ")");
  }
  if (!f.Sources.empty()) {
    std::string alt;
    for (const auto& s : f.Sources) {
      if (!alt.empty()) alt += " OR ";
      if (s.Kind == "local") {
        alt += "i.origin_kind IN ('local_system','explicit','action')";
      } else if (s.Kind == "device") {
        alt += "(i.origin_kind='remote_device' AND i.device_id=?)";
        p.args.emplace_back(std::string(s.DeviceID));
      } else {
        alt += "i.origin_kind=?";
        p.args.emplace_back(std::string(s.Kind));
      }
    }
    p.conds.push_back("(" + alt + ")");
  }
  if (with_text) {
    if (!f.Extensions.empty()) {
      p.conds.push_back("EXISTS(SELECT 1 FROM history_search_docs d WHERE d.item_seq=o.item_seq AND d.extension IN (" +
                        placeholders(f.Extensions.size()) + "))");
      for (const auto& e : f.Extensions) p.args.emplace_back(std::string(e));
    }
    for (size_t i = 0; i < f.Terms.size(); ++i) {
      if (static_cast<int>(i) != skip) addTerm(p, f.Terms[i]);
    }
  }
  return p;
}

Error searchErr(const runtime::Context& ctx, const Error& e) {
  if (auto ce = ctx.Err()) return *ce;
  return e;
}

Result<uint64_t> readRevision(Conn& c) {
  auto r = c.QueryOptionalInt("SELECT revision FROM history_state WHERE id = 1");
  if (!r) return Fail(r.error());
  return static_cast<uint64_t>(r->value_or(0));
}

// The read snapshot of one search call, and the history revision it sees.
struct Snapshot {
  Txn txn;
  uint64_t revision;
};

Result<Snapshot> beginSnapshot(Conn& c, const runtime::Context& ctx) {
  auto txn = Txn::Begin(c, Txn::kRead);
  if (!txn) return Fail(searchErr(ctx, txn.error()));
  auto rev = readRevision(c);
  if (!rev) return Fail(searchErr(ctx, rev.error()));
  return Snapshot{std::move(*txn), *rev};
}

// Whether every item the non-text conditions select is indexed. Items that
// are not are exactly the state rows with ready = 0 (see the partial index),
// so this looks only at those. An unindexed item does not stop a search: it
// answers from the index for the items it holds and says that it is
// incomplete. Items stay unindexed for good (a text over the size limit, an
// unreadable blob, an index whose budget is full), so refusing the search
// instead would refuse every text search over them for good.
// The unready rows drive the query: left to itself, SQLite walks an index of
// the conditions instead (creation bounds: every item in the range, half a
// second at a million items) to find the few rows the partial index holds.
Result<bool> checkSearchReady(Conn& c, const SearchRead& r) {
  Pred p = buildSearchPredicate(false, r, -1);
  auto hit = c.QueryOptionalInt(fmt::format("SELECT 1 FROM history_search_state s INDEXED BY history_search_state_unready "
                                    "CROSS JOIN clip_items i ON i.seq = s.item_seq "
                                    "CROSS JOIN clip_item_order o ON o.item_seq = i.seq "
                                    "WHERE s.ready = 0 AND {} LIMIT 1",
                                    p.Joined()),
                        p.args);
  if (!hit) return Fail(hit.error());
  return !hit->has_value();
}

// The driving term: the term with the fewest index matches, counting each
// up to `limit` (past that, the longest). -1 when there is no term.
Result<int> chooseDriving(Conn& c, const SearchFilter& f, int64_t limit) {
  std::vector<int> terms;
  for (size_t i = 0; i < f.Terms.size(); ++i) {
    if (!f.Terms[i].empty()) terms.push_back(static_cast<int>(i));
  }
  if (terms.empty()) return -1;
  int best = terms.front();
  for (int i : terms) {
    if (codePoints(f.Terms[i]) > codePoints(f.Terms[best])) best = i;
  }
  if (terms.size() == 1) return best;
  int64_t best_n = limit;
  for (int i : terms) {
    // The index's candidates, unconfirmed: an estimate is all a choice
    // needs, and confirming would read the texts.
    auto n = c.QueryOptionalInt(fmt::format("SELECT count(*) FROM (SELECT 1 FROM {0} WHERE {0} MATCH ? LIMIT ?)",
                                            termIndex(f.Terms[i])),
                                {termCandidates(f.Terms[i]), best_n});
    if (!n) return Fail(n.error());
    if (n->value_or(0) < best_n) {
      best_n = n->value_or(0);
      best = i;
    }
  }
  return best;
}

// A list position: order time, then seq, compared as a pair.
struct Position {
  int64_t ms = 0;
  int64_t seq = 0;
  auto operator<=>(const Position&) const = default;
};

// The large documents containing the driving term (window_index.h), given
// to `evaluate` before the ordinary index is read, as the queued ones are:
// their windows are not in that index, so its marks say nothing of them.
// Where a window's trigram index found the term, it also says where it
// first occurs in the document (the window's first character plus the
// phrase's first offset in the window; the least over the windows).
template <class Evaluate>
Status windowedHits(Conn& c, const std::string& term, std::map<int64_t, int64_t>& first_at, Evaluate& evaluate) {
  const bool positions = codePoints(term) >= 3;
  const std::string first =
      positions ? fmt::format("w.first - 1 + {}(history_search_win_fts)", kFirstMatchFunction) : "0";
  const std::string indexed = positions ? "history_search_win_fts" : "history_search_win_short";
  // The same two parts as windowedMatches, the first with positions.
  const std::string sql = fmt::format(
      "SELECT w.doc_id, {1} FROM {0} CROSS JOIN history_search_windows w ON w.id = {0}.rowid "
      "CROSS JOIN history_search_large l ON l.doc_id = w.doc_id WHERE {0} MATCH ? AND l.tail >= {2} "
      "UNION ALL SELECT l.doc_id, 0 FROM history_search_large l CROSS JOIN history_search_docs d "
      "ON d.id = l.doc_id WHERE (l.done < l.bytes OR l.tail < {2}) AND {3}(d.id, ?)",
      indexed, first, static_cast<int64_t>(term.size()) - 1, kDocContainsFunction);
  auto st = c.Prepare(sql);
  if (!st) return Fail(st.error());
  st->Bind(1, ftsPhrase(term)).Bind(2, term);
  std::map<int64_t, int64_t> found;
  if (auto r = st->ForEach([&](const Row& row) {
        auto [at, fresh] = found.try_emplace(row.Int(0), row.Int(1));
        if (!fresh && row.Int(1) > 0 && (at->second == 0 || row.Int(1) < at->second)) at->second = row.Int(1);
      });
      !r) {
    return Fail(r.error());
  }
  if (found.empty()) return Ok();
  std::vector<int64_t> ids;
  for (const auto& [doc, at] : found) {
    ids.push_back(doc);
    if (at > 0) first_at[doc] = at;
  }
  return evaluate(std::span<const int64_t>(ids));
}

// The newest `limit` items (limit >= 0) that have a document
// containing the driving term and satisfy `p`, as list positions, newest
// first.
//
// The queued documents containing the term are looked at first. The index
// is then read newest document first, a batch at a time; each batch's
// documents are joined to their items and the other conditions. Reading
// stops once `limit` hits are known and the mark covering the unread
// documents shows that none of them belongs to an item newer than the
// limit-th hit. Matches of a term common in recent history are therefore
// read only as far back as the page reaches, and a rare term's few matches
// are all read.
Result<std::vector<Position>> drivenHits(Conn& c, const runtime::Context& ctx, const std::string& term,
                                         const Pred& p, int64_t limit, std::map<int64_t, int64_t>& first_at) {
  std::vector<Position> hits;
  std::set<int64_t> seen;
  if (limit == 0) return hits;
  // A match's item is read from the narrow id-to-item index, not from the
  // document row (which holds the texts), and the item's row only once the
  // conditions on its order row and its tags, parts and documents (which
  // name o.item_seq) have passed.
  const std::string eval_sql = fmt::format(
      "SELECT o.order_ms, o.item_seq FROM (SELECT DISTINCT d.item_seq AS s FROM history_search_docs d "
      "INDEXED BY history_search_doc_item WHERE d.id IN (SELECT value FROM json_each(?))) m "
      "CROSS JOIN clip_item_order o ON o.item_seq = m.s CROSS JOIN clip_items i ON i.seq = m.s WHERE {}",
      p.Joined());
  auto evaluate = [&](std::span<const int64_t> ids) -> Status {
    auto st = c.Prepare(eval_sql);
    if (!st) return Fail(st.error());
    st->Bind(1, jsonIds(ids));
    st->BindArgs(p.args, 2);
    if (auto r = st->ForEach([&](const Row& row) {
      if (seen.insert(row.Int(1)).second) hits.push_back(Position{row.Int(0), row.Int(1)});
    });
        !r) {
      return Fail(r.error());
    }
    return Ok();
  };
  {
    auto st = c.Prepare(kQueuedMatches);
    if (!st) return Fail(st.error());
    st->Bind(1, term);
    std::vector<int64_t> queued;
    if (auto r = st->ForEach([&](const Row& row) {
      queued.push_back(row.Int(0));
    });
        !r) {
      return Fail(r.error());
    }
    if (!queued.empty()) {
      if (auto r = evaluate(queued); !r) return Fail(r.error());
    }
  }
  if (auto r = windowedHits(c, term, first_at, evaluate); !r) return Fail(r.error());
  auto candidates = NewestCandidates::Open(c, term);
  if (!candidates) return Fail(candidates.error());
  // The cursor is read in batches, each evaluated before the next is read:
  // each match of a long phrase costs the index more than evaluating a
  // batch. The first batch is the page's size; a page still short reads as
  // many matches as the share of hits so far says it lacks.
  //
  // Once the page is full, its last hit (kth) bounds what is left: a match
  // whose covering mark (the first at or above its id) is no newer than kth
  // belongs, with every older document, to an item no newer than kth, so
  // reading stops there, without evaluating it. The matches read before it
  // (under a mark newer than kth) are evaluated together. The mark covering
  // a range of ids is looked up once: ids in (below, cover] share it.
  struct Cover {
    int64_t below = 0;  // the next lower mark's doc_id (0 when none)
    int64_t doc = -1;   // this mark's doc_id; -1 before any lookup
    Position top;
    bool found = false;
  } cover;
  auto covering = [&](int64_t id) -> Status {
    if (cover.doc >= id && id > cover.below) return Ok();
    auto st = c.Prepare(
        "SELECT doc_id, top_ms, top_seq, (SELECT coalesce(max(doc_id), 0) FROM history_search_marks "
        "WHERE doc_id < m.doc_id) FROM history_search_marks m WHERE doc_id >= ? ORDER BY doc_id LIMIT 1");
    if (!st) return Fail(st.error());
    st->BindAll(id);
    auto mark = st->Optional([](const Row& r) {
      return Cover{r.Int(3), r.Int(0), Position{r.Int(1), r.Int(2)}, true};
    });
    if (!mark) return Fail(mark.error());
    // No mark at or above an indexed id cannot happen (the index holds only
    // documents at or below the last mark); treat it as bounding nothing.
    cover = mark->value_or(Cover{id - 1, id, Position{}, false});
    return Ok();
  };
  auto kth = [&]() {
    std::nth_element(hits.begin(), hits.begin() + (limit - 1), hits.end(), std::greater<>());
    hits.resize(static_cast<size_t>(limit));
    return hits[static_cast<size_t>(limit - 1)];
  };
  size_t batch = static_cast<size_t>(std::clamp<int64_t>(limit, 1, 4096));
  int64_t read = 0;
  std::vector<int64_t> ids;
  bool done = false;
  while (!done) {
    if (auto e = ctx.Err()) return Fail(*e);
    ids.clear();
    const bool full = static_cast<int64_t>(hits.size()) >= limit;
    const Position bound = full ? kth() : Position{};
    while (ids.size() < batch) {
      auto next = candidates->Next();
      if (!next) return Fail(next.error());
      if (!*next) {
        done = true;
        break;
      }
      const int64_t id = **next;
      if (full) {
        if (auto r = covering(id); !r) return Fail(r.error());
        if (cover.found && cover.top <= bound) {
          done = true;
          break;
        }
      }
      ids.push_back(id);
    }
    if (ids.empty()) break;
    read += static_cast<int64_t>(ids.size());
    if (auto r = candidates->Confirm(ids); !r) return Fail(r.error());
    if (!ids.empty()) {
      if (auto r = evaluate(ids); !r) return Fail(r.error());
    }
    const int64_t found = static_cast<int64_t>(hits.size());
    if (found >= limit) {
      // Past a full page each match is checked against its mark anyway;
      // evaluating every 64 keeps the bound (the page's last hit) fresh.
      batch = 64;
    } else if (found == 0) {
      batch = std::min<size_t>(batch * 2, 4096);
    } else {
      // The estimate from a few hits is rough, and every match read past
      // the page costs as much as one on it; so a batch is at most a quarter
      // of what was read (and 256 at least), which keeps the overshoot
      // small while the batches still grow with a sparse term.
      const int64_t most = std::clamp<int64_t>(read / 4, 256, 4096);
      batch = static_cast<size_t>(std::clamp<int64_t>((limit - found) * read * 5 / (4 * found), 16, most));
    }
  }
  std::sort(hits.begin(), hits.end(), std::greater<>());
  if (static_cast<int64_t>(hits.size()) > limit) hits.resize(static_cast<size_t>(limit));
  return hits;
}

}  // namespace

Pred searchPredicate(bool with_text, const SearchRead& r) { return buildSearchPredicate(with_text, r, -1); }

Result<SearchResult> SearchIndex::SearchHistory(const runtime::Context& ctx, const SearchRead& r) {
  if (auto e = ctx.Err()) return Fail(*e);
  if (auto v = checkLimit(r.Limit); !v) return Fail(v.error());
  if (auto v = checkFilter(r.Filter); !v) return Fail(v.error());
  // Searches read beside the writer and beside each other.
  auto lease = db_.reads->Acquire();
  if (!lease) return Fail(lease.error());
  Conn& c = **lease;
  CancelScope guard(c, ctx);
  auto snap = beginSnapshot(c, ctx);
  if (!snap) return Fail(snap.error());
  SearchResult out;
  out.Revision = snap->revision;
  auto max = c.QueryOptionalInt("SELECT coalesce(max(seq), 0) FROM clip_items");
  if (!max) return Fail(searchErr(ctx, max.error()));
  out.MaxSeq = max->value_or(0);
  auto ready = checkSearchReady(c, r);
  if (!ready) return Fail(searchErr(ctx, ready.error()));
  out.Ready = *ready;

  // With a term of 3 or more characters, the term with the fewest index
  // matches drives the query from the index (drivenHits) and the page's
  // rows are read once it is known. Without one, the list order is walked
  // with the conditions tested per item.
  const int64_t probe = std::clamp<int64_t>(out.MaxSeq / 1000, 256, 2000);
  auto driving = chooseDriving(c, r.Filter, probe);
  if (!driving) return Fail(searchErr(ctx, driving.error()));
  Result<std::vector<HistoryItem>> items = std::vector<HistoryItem>();
  // Where the driving term first occurs in each index match read.
  std::map<int64_t, int64_t> first_at;
  if (*driving >= 0) {
    Pred p = buildSearchPredicate(true, r, *driving);
    auto hits = drivenHits(c, ctx, r.Filter.Terms[*driving], p, r.Limit, first_at);
    if (!hits) return Fail(searchErr(ctx, hits.error()));
    if (!hits->empty()) {
      std::vector<int64_t> seqs;
      for (const Position& h : *hits) seqs.push_back(h.seq);
      items = queryItems(c,
                         fmt::format("SELECT {} FROM clip_items i CROSS JOIN clip_item_order o ON o.item_seq = i.seq "
                                     "WHERE i.seq IN (SELECT value FROM json_each(?)) "
                                     "ORDER BY o.order_ms DESC, o.item_seq DESC",
                                     kItemCols),
                         {jsonIds(seqs)}, false);
    }
  } else {
    Pred p = buildSearchPredicate(true, r, -1);
    p.args.emplace_back(static_cast<int64_t>(r.Limit));
    items = queryItems(c,
                       fmt::format("SELECT {} FROM {} WHERE {} ORDER BY o.order_ms DESC, o.item_seq DESC LIMIT ?",
                                   kItemCols, kItemFrom, p.Joined()),
                       p.args, false);
  }
  if (!items) return Fail(searchErr(ctx, items.error()));
  // Each hit's preview comes from its preferred document: one containing
  // the first term, then a base document, then the oldest; it starts 24
  // characters before the match. A hit's texts can be long (a rare phrase
  // is found mostly in long texts), so each document's folded text is read
  // once, to find the term (not at all without a term, nor where the
  // driving term is the first and the index said where it is), and only
  // the chosen document's body, once, for its excerpt.
  struct Preview {
    int64_t doc = 0;
    int64_t at = 0;  // the term's first character, from 1; 0 when absent
    bool base = false;
    std::string match_kind;
    std::string text;
  };
  std::map<int64_t, Preview> previews;
  if (!items->empty()) {
    std::vector<int64_t> seqs;
    for (const auto& it : *items) seqs.push_back(it.Seq);
    // The documents' texts are read in bounded windows (doc_window.h), not
    // as whole values: a hit of many megabytes costs a window per request.
    std::map<int64_t, std::vector<Preview>> docs;
    auto st = c.Prepare(
        "SELECT item_seq, id, source, doc_kind FROM history_search_docs "
        "WHERE item_seq IN (SELECT value FROM json_each(?)) ORDER BY item_seq, id");
    if (!st) return Fail(searchErr(ctx, st.error()));
    st->Bind(1, jsonIds(seqs));
    if (auto e = st->ForEach([&](const Row& row) {
          const bool base = row.Text(2) == "base";
          docs[row.Int(0)].push_back(Preview{row.Int(1), 0, base, base ? "base" : row.Text(3), {}});
        });
        !e) {
      return Fail(searchErr(ctx, e.error()));
    }
    const std::string_view first_term =
        r.Filter.Terms.empty() ? std::string_view() : std::string_view(r.Filter.Terms.front());
    auto rank = [](const Preview& p) { return std::make_tuple(p.at > 0, p.base, -p.doc); };
    DocReader reader(c);
    for (auto& [seq, list] : docs) {
      if (auto e = ctx.Err()) return Fail(*e);
      Preview* chosen = nullptr;
      for (Preview& d : list) {
        if (auto known = first_at.find(d.doc); *driving == 0 && known != first_at.end()) {
          d.at = known->second;
        } else if (!first_term.empty()) {
          auto pos = reader.FindInFolded(d.doc, first_term);
          if (!pos) return Fail(searchErr(ctx, pos.error()));
          d.at = *pos;
        }
        if (chosen == nullptr || rank(d) > rank(*chosen)) chosen = &d;
      }
      const int64_t start = std::max<int64_t>(chosen->at - 24, 1);
      // A large document's windows say where a character near the excerpt
      // starts in the body (none for other documents).
      BodyStart from;
      {
        auto hint = c.Prepare(
            "SELECT first - 1, body_off FROM history_search_windows WHERE doc_id = ? AND first <= ? "
            "ORDER BY first DESC LIMIT 1");
        if (!hint) return Fail(searchErr(ctx, hint.error()));
        hint->Bind(1, chosen->doc).Bind(2, start);
        auto got = hint->Optional([](const Row& row) { return BodyStart{row.Int(0), row.Int(1)}; });
        if (!got) return Fail(searchErr(ctx, got.error()));
        from = got->value_or(BodyStart{});
      }
      auto text = reader.BodyWindow(chosen->doc, start, 512, from);
      if (!text) return Fail(searchErr(ctx, text.error()));
      chosen->text = std::move(*text);
      previews[seq] = std::move(*chosen);
    }
  }
  for (auto& it : *items) {
    SearchHit hit;
    if (auto p = previews.find(it.Seq); p != previews.end()) {
      hit.Preview = std::move(p->second.text);
      hit.MatchKind = std::move(p->second.match_kind);
    }
    hit.Item = std::move(it);
    out.Hits.push_back(std::move(hit));
  }
  return out;
}

namespace {

// How far chooseDriving counts the matches of each term of a count.
constexpr int64_t kCountProbe = 100000;

// Whether a filter only selects by item kind and origin, which the item
// counts (history_item_counts, kept by triggers) answer without reading the
// items. "richtext" depends on the parts, so it is not among them.
bool summarised(const SearchFilter& f) {
  return f.Terms.empty() && f.Extensions.empty() && f.Tags.empty() && f.Kinds.empty() && f.OriginKinds.empty() &&
         f.DeviceID.empty() && f.FromMs == 0 && f.BeforeMs == 0 &&
         std::find(f.Types.begin(), f.Types.end(), "richtext") == f.Types.end();
}

// The count of a summarised filter: the matching items counted on write,
// less those among them whose expiry has passed (the sweep removes those
// within a minute, so there are few, and a partial index finds them).
Result<int64_t> summaryCount(Conn& c, const SearchRead& r) {
  SearchRead bare;
  bare.Filter = r.Filter;
  Pred p = buildSearchPredicate(false, bare, -1);
  auto total = c.QueryOptionalInt(fmt::format("SELECT coalesce(sum(i.n), 0) FROM history_item_counts i WHERE {}",
                                              p.Joined()),
                                  p.args);
  if (!total) return Fail(total.error());
  int64_t n = total->value_or(0);
  if (r.NowMs > 0) {
    Args args{r.NowMs};
    args.insert(args.end(), p.args.begin(), p.args.end());
    auto expired = c.QueryOptionalInt(
        fmt::format("SELECT count(*) FROM clip_items i INDEXED BY clip_items_expiring "
                    "WHERE i.expires_ms <> 0 AND i.expires_ms <= ? AND {}",
                    p.Joined()),
        args);
    if (!expired) return Fail(expired.error());
    n -= expired->value_or(0);
  }
  return n;
}

// The one tag of a filter that selects by that tag alone (in either match
// mode), which the tag counts (history_tag_counts, kept by triggers)
// answer without visiting every item; nullptr for any other filter.
const std::string* summarisedTag(const SearchFilter& f) {
  if (f.Tags.size() != 1 || !f.Types.empty() || !f.Sources.empty()) return nullptr;
  SearchFilter rest = f;
  rest.Tags.clear();
  return summarised(rest) ? &f.Tags.front() : nullptr;
}

// The count of the items holding `tag`: its count kept on write, less the
// items holding it whose expiry has passed (few, as in summaryCount).
Result<int64_t> tagCount(Conn& c, const std::string& tag, int64_t now_ms) {
  auto total = c.QueryOptionalInt("SELECT n FROM history_tag_counts WHERE tag = ?", {tag});
  if (!total) return Fail(total.error());
  int64_t n = total->value_or(0);
  if (now_ms > 0) {
    auto expired = c.QueryOptionalInt(
        "SELECT count(*) FROM clip_items i INDEXED BY clip_items_expiring "
        "WHERE i.expires_ms <> 0 AND i.expires_ms <= ? "
        "AND EXISTS(SELECT 1 FROM clip_tags t WHERE t.item_seq = i.seq AND t.tag = ?)",
        {now_ms, tag});
    if (!expired) return Fail(expired.error());
    n -= expired->value_or(0);
  }
  return n;
}

}  // namespace

Result<CountResult> SearchIndex::CountHistorySearches(const runtime::Context& ctx, const std::vector<SearchFilter>& filters,
                                                int64_t now_ms) {
  if (auto e = ctx.Err()) return Fail(*e);
  if (filters.size() > kMaxFilterValues) {
    return Fail(Error::Coded("invalid_argument", fmt::format("store: at most {} filters per count", kMaxFilterValues)));
  }
  for (const SearchFilter& f : filters) {
    if (auto v = checkFilter(f); !v) return Fail(v.error());
  }
  base::MutexLock l(db_.search_mu);
  Conn& c = *db_.search;
  if (c.closed()) return Fail(c.Prepare("SELECT 1").error());
  CancelScope guard(c, ctx);
  auto snap = beginSnapshot(c, ctx);
  if (!snap) return Fail(snap.error());
  CountResult out;
  out.Revision = snap->revision;
  out.Ready = true;
  // The counts of one call share the entries kept by term: when any of them
  // tests the items' fields, a first reading reads those with the items.
  const bool fields_soon = std::any_of(filters.begin(), filters.end(), [](const SearchFilter& f) {
    return TermCounts::Answers(f) && TermCounts::TestsFields(f);
  });
  for (size_t i = 0; i < filters.size(); ++i) {
    // Counts, like searches, count what the index holds: an unindexed item
    // is counted by its filters but never by its text.
    SearchRead r;
    r.Filter = filters[i];
    r.NowMs = now_ms;
    bool reused = false;
    for (size_t j = 0; j < i; ++j) {
      if (filters[j] == filters[i]) {
        out.Counts.push_back(out.Counts[j]);
        reused = true;
        break;
      }
    }
    if (reused) continue;
    if (out.Ready) {
      // As a search says it: the counts leave out the text of the items
      // not in the index, which this count's conditions select.
      auto ready = checkSearchReady(c, r);
      if (!ready) return Fail(searchErr(ctx, ready.error()));
      out.Ready = *ready;
    }
    if (summarised(r.Filter)) {
      auto n = summaryCount(c, r);
      if (!n) return Fail(searchErr(ctx, n.error()));
      out.Counts.push_back(*n);
      continue;
    }
    if (const std::string* tag = summarisedTag(r.Filter)) {
      auto n = tagCount(c, *tag, now_ms);
      if (!n) return Fail(searchErr(ctx, n.error()));
      out.Counts.push_back(*n);
      continue;
    }
    // Terms (with any other conditions): the counts kept by term answer
    // from what changed since they were last asked for.
    if (TermCounts::Answers(r.Filter)) {
      auto kept = terms_->Count(c, ctx, r.Filter, now_ms, fields_soon);
      if (!kept) return Fail(searchErr(ctx, kept.error()));
      if (*kept) {
        out.Counts.push_back(**kept);
        continue;
      }
    }
    // A count visits every match of its driving term, so the term with the
    // fewest matches drives it from its index.
    auto driving = chooseDriving(c, r.Filter, kCountProbe);
    if (!driving) return Fail(searchErr(ctx, driving.error()));
    Pred p = buildSearchPredicate(true, r, *driving);
    From from = searchFrom(*driving >= 0 ? std::optional<std::string>(r.Filter.Terms[*driving]) : std::nullopt);
    Args args = from.args;
    args.insert(args.end(), p.args.begin(), p.args.end());
    auto n = c.QueryOptionalInt(fmt::format("SELECT count(*) FROM {} WHERE {}", from.sql, p.Joined()), args);
    if (!n) return Fail(searchErr(ctx, n.error()));
    out.Counts.push_back(n->value_or(0));
  }
  return out;
}


Result<CandidateResult> SearchIndex::SearchCandidates(const runtime::Context& ctx, std::string_view field,
                                                std::string_view query, std::string_view after_key,
                                                std::string_view exclude_tag, int limit, int64_t now_ms) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto lease = db_.reads->Acquire();
  if (!lease) return Fail(lease.error());
  Conn& c = **lease;
  CancelScope guard(c, ctx);
  auto snap = beginSnapshot(c, ctx);
  if (!snap) return Fail(snap.error());
  CandidateResult out;
  out.Revision = snap->revision;
  // Tags and sources are read from the items; extensions from the index,
  // which may not hold every unexpired item yet.
  out.Ready = true;
  if (field == "extension") {
    auto unready = c.QueryOptionalInt(
        "SELECT 1 FROM history_search_state s INDEXED BY history_search_state_unready "
        "CROSS JOIN clip_items i ON i.seq = s.item_seq "
        "WHERE s.ready = 0 AND (i.expires_ms = 0 OR i.expires_ms > ?) LIMIT 1",
        {now_ms});
    if (!unready) return Fail(searchErr(ctx, unready.error()));
    out.Ready = !unready->has_value();
  }

  std::string sql;
  Args args;
  if (field == "tag") {
    // The tags of items are counted on write, so the names are read
    // without visiting every tag row.
    sql = "SELECT name, name, name, '', '' FROM (SELECT name FROM history_labels UNION "
          "SELECT tag FROM history_tag_counts WHERE n > 0) "
          "WHERE name <> ? ORDER BY CAST(name AS BLOB)";
    args.emplace_back(std::string(exclude_tag));
  } else if (field == "source") {
    sql =
        "SELECT k, min(v), min(lbl), min(kind), min(dev) FROM ("
        "SELECT 'local' AS k, 'local' AS v, '本机' AS lbl, 'local' AS kind, '' AS dev "
        "UNION SELECT "
        "CASE s.origin_kind WHEN 'remote_device' THEN 'device:' || s.device_id ELSE s.origin_kind END, "
        "CASE s.origin_kind WHEN 'remote_device' THEN s.device_id ELSE s.origin_kind END, "
        "CASE s.origin_kind WHEN 'remote_device' THEN coalesce(nullif(dv.name, ''), nullif(dv.reported_name, ''), "
        "s.device_id) WHEN 'migration' THEN '从旧版导入' ELSE '外部来源' END, "
        "CASE s.origin_kind WHEN 'remote_device' THEN 'device' ELSE s.origin_kind END, s.device_id "
        // The origins counted on write, less the items whose expiry has
        // passed (few: the sweep removes them), found through their index.
        "FROM (SELECT origin_kind, device_id, sum(n) AS n FROM history_item_counts "
        "WHERE origin_kind IN ('remote_device', 'external', 'migration') GROUP BY origin_kind, device_id) s "
        "LEFT JOIN devices dv ON dv.id = s.device_id "
        "WHERE s.n > (SELECT count(*) FROM clip_items e INDEXED BY clip_items_expiring WHERE e.expires_ms <> 0 "
        "AND e.expires_ms <= ?1 AND e.origin_kind = s.origin_kind AND e.device_id = s.device_id)"
        ") GROUP BY k ORDER BY CAST(k AS BLOB)";
    args.emplace_back(now_ms);
  } else if (field == "extension") {
    // The extensions counted on write (those of indexed documents), less the
    // documents of items whose expiry has passed (few), found from those
    // items.
    sql = "SELECT x.extension, x.extension, x.extension, '', '' FROM history_search_ext_counts x "
          "WHERE x.n > (SELECT count(*) FROM clip_items e INDEXED BY clip_items_expiring "
          "CROSS JOIN history_search_docs d ON d.item_seq = e.seq "
          "WHERE e.expires_ms <> 0 AND e.expires_ms <= ?1 AND d.extension = x.extension) "
          "ORDER BY CAST(x.extension AS BLOB)";
    args.emplace_back(now_ms);
  } else {
    return Fail(Error::New("invalid catalogue field"));
  }
  auto st = c.Prepare(sql);
  if (!st) return Fail(searchErr(ctx, st.error()));
  st->BindArgs(args);
  const std::string q(query);
  if (limit <= 0) return out;
  auto read = st->ForEach([&](const Row& row) {
    SearchCandidate cand{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4)};
    if (!after_key.empty() && !(std::string_view(cand.Key) > after_key)) return true;
    if (!q.empty() && FoldText(cand.Value).find(q) == std::string::npos &&
        FoldText(cand.Label).find(q) == std::string::npos) {
      return true;
    }
    out.Candidates.push_back(std::move(cand));
    return static_cast<int>(out.Candidates.size()) < limit;
  });
  if (!read) return Fail(searchErr(ctx, read.error()));
  return out;
}

}  // namespace kivo::store

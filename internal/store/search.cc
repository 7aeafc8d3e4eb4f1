// Search queries over the history and its full-text index, run on the
// read-only search handle.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/store/query.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace kivo::store {

namespace {

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

// The term as one FTS5 phrase: in double quotes, inner quotes doubled. It is
// bound as a parameter, never spliced into SQL.
std::string ftsPhrase(std::string_view term) {
  std::string out = "\"";
  for (char ch : term) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

// A term of 3 or more characters occurs in a folded text exactly when the
// text is an FTS5 trigram match of the term as one quoted phrase (the
// trigram tokenizer indexes every 3-character window, case-sensitively), so
// the two tests of a term are interchangeable and each query uses the one
// that is cheap for it:
//   - the driving term, if any, is read from the FTS index outwards: the set
//     of items with a matching document, cheap when matches are few;
//   - every other term is a per-item containment test while the list order
//     is walked, cheap when matches are common and the walk stops early.
// Terms of 1 or 2 characters are never in the index and are always tested
// by containment.
void addTerm(Pred& p, const std::string& term) {
  p.conds.push_back("EXISTS(SELECT 1 FROM history_search_docs d WHERE d.item_seq=i.seq AND instr(d.folded,?)>0)");
  p.args.push_back(term);
}

// The FROM clause of a search: the items (with their order rows), or, with
// a driving term, the items that have a document matching it. CROSS JOIN
// keeps SQLite from walking the whole list order to probe the match set.
struct From {
  std::string sql;
  Args args;
};

// With the driving term's matching document ids already read (as a JSON
// array), the index is not searched a second time.
From searchFromIds(const std::string& ids_json) {
  return From{"(SELECT DISTINCT d.item_seq AS s FROM history_search_docs d "
              "WHERE d.id IN (SELECT value FROM json_each(?))) m "
              "CROSS JOIN clip_items i ON i.seq = m.s CROSS JOIN clip_item_order o ON o.item_seq = m.s",
              {ids_json}};
}

From searchFrom(const std::optional<std::string>& driving) {
  if (!driving) return From{kItemFrom, {}};
  return From{"(SELECT DISTINCT d.item_seq AS s FROM history_search_fts f JOIN history_search_docs d "
              "ON d.id = f.rowid WHERE f.history_search_fts MATCH ?) m "
              "CROSS JOIN clip_items i ON i.seq = m.s CROSS JOIN clip_item_order o ON o.item_seq = m.s",
              {ftsPhrase(*driving)}};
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
    p.conds.push_back("EXISTS(SELECT 1 FROM clip_tags t WHERE t.item_seq=i.seq AND t.tag IN (" +
                      placeholders(f.Tags.size()) + "))");
    for (const auto& t : f.Tags) p.args.push_back(t);
  }
  if (!f.Types.empty()) {
    std::string alt;
    for (const auto& t : f.Types) {
      if (!alt.empty()) alt += " OR ";
      if (t == "richtext") {
        alt += "(i.kind='text' AND EXISTS(SELECT 1 FROM clip_item_parts WHERE item_seq=i.seq AND mime='text/html'))";
      } else {
        alt += "i.kind=?";
        p.args.push_back(t);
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
        p.args.push_back(s.DeviceID);
      } else {
        alt += "i.origin_kind=?";
        p.args.push_back(s.Kind);
      }
    }
    p.conds.push_back("(" + alt + ")");
  }
  if (with_text) {
    if (!f.Extensions.empty()) {
      p.conds.push_back("EXISTS(SELECT 1 FROM history_search_docs d WHERE d.item_seq=i.seq AND d.extension IN (" +
                        placeholders(f.Extensions.size()) + "))");
      for (const auto& e : f.Extensions) p.args.push_back(e);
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
  auto r = c.QueryInt("SELECT revision FROM history_state WHERE id = 1");
  if (!r) return Fail(r.error());
  return static_cast<uint64_t>(r->value_or(0));
}

// Whether every item the non-text conditions select is indexed. Items that
// are not are exactly the state rows with ready = 0 (see the partial index),
// so this looks only at those.
Result<bool> checkSearchReady(Conn& c, const SearchRead& r) {
  Pred p = buildSearchPredicate(false, r, -1);
  auto hit = c.QueryInt(fmt::format("SELECT 1 FROM history_search_state s JOIN clip_items i ON i.seq = s.item_seq "
                                    "JOIN clip_item_order o ON o.item_seq = i.seq "
                                    "WHERE s.ready = 0 AND {} LIMIT 1",
                                    p.Joined()),
                        p.args);
  if (!hit) return Fail(hit.error());
  if (!hit->has_value()) return true;
  if (!r.Filter.Terms.empty() || !r.Filter.Extensions.empty()) return Fail(kSearchIndexIncomplete);
  return false;
}

// The driving term: the 3+-character term with the fewest FTS matches, if
// they are fewer than `limit`, with the ids of its matching documents as a
// JSON array. Index -1 when no term qualifies.
struct Driving {
  int index = -1;
  std::string ids_json;
};

Result<Driving> chooseDriving(Conn& c, const SearchFilter& f, int64_t limit) {
  Driving best;
  int64_t best_n = limit;
  for (size_t i = 0; i < f.Terms.size(); ++i) {
    if (codePoints(f.Terms[i]) < 3) continue;
    auto st = c.Prepare("SELECT rowid FROM history_search_fts WHERE history_search_fts MATCH ? LIMIT ?");
    if (!st) return Fail(st.error());
    st->Bind(1, ftsPhrase(f.Terms[i])).Bind(2, best_n);
    std::string ids = "[";
    int64_t n = 0;
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      if (n++ > 0) ids += ',';
      ids += std::to_string(st->Int(0));
    }
    if (n < best_n) {
      best_n = n;
      best.index = static_cast<int>(i);
      best.ids_json = ids + "]";
    }
  }
  return best;
}

}  // namespace

Pred searchPredicate(bool with_text, const SearchRead& r) { return buildSearchPredicate(with_text, r, -1); }

Result<SearchResult> Store::SearchHistory(const runtime::Context& ctx, const SearchRead& r) {
  if (auto e = ctx.Err()) return Fail(*e);
  base::MutexLock l(search_mu_);
  Conn& c = *search_;
  if (c.closed()) return Fail(c.Prepare("SELECT 1").error());
  ProgressGuard guard(c, ctx);
  auto txn = Txn::Begin(c, false);
  if (!txn) return Fail(searchErr(ctx, txn.error()));
  SearchResult out;
  auto rev = readRevision(c);
  if (!rev) return Fail(searchErr(ctx, rev.error()));
  out.Revision = *rev;
  auto max = c.QueryInt("SELECT coalesce(max(seq), 0) FROM clip_items");
  if (!max) return Fail(searchErr(ctx, max.error()));
  out.MaxSeq = max->value_or(0);
  auto ready = checkSearchReady(c, r);
  if (!ready) return Fail(searchErr(ctx, ready.error()));
  out.Ready = *ready;

  // Plan, in the order of cost: a term with few index matches drives the
  // query from the index. Otherwise terms are common and the list order is
  // walked with a containment test per item, but only over the first
  // kWalk items: when that stretch holds a full page, it is the answer;
  // when it does not, the term is of middling frequency and the longest
  // 3+-character term drives the query after all. Every path returns the
  // same rows; only the cost differs.
  // Reading up to `drive_below` index matches costs about as much as a
  // walk down a few hundred items; past that, a term that is too common to
  // drive and too rare to fill a page within kWalk items (1 item in 40) is
  // driven anyway, at a cost in proportion to its matches.
  constexpr int64_t kWalk = 2000;
  const int64_t drive_below = std::clamp<int64_t>(out.MaxSeq / 1000, 256, 2000);
  auto driving = chooseDriving(c, r.Filter, drive_below);
  if (!driving) return Fail(searchErr(ctx, driving.error()));
  auto run = [&](int drive, const std::optional<std::pair<int64_t, int64_t>>& floor,
                 const std::string* ids_json) -> Result<std::vector<HistoryItem>> {
    Pred p = buildSearchPredicate(true, r, drive);
    if (floor) {
      p.conds.push_back("(o.order_ms, o.item_seq) >= (?, ?)");
      p.args.push_back(floor->first);
      p.args.push_back(floor->second);
    }
    From from = ids_json != nullptr ? searchFromIds(*ids_json)
                : searchFrom(drive >= 0 ? std::optional<std::string>(r.Filter.Terms[drive]) : std::nullopt);
    p.args.push_back(static_cast<int64_t>(r.Limit));
    std::vector<HistoryItem> rows;
    // A bare driving-term search needs only the order rows of its matches
    // to pick the page, so the item rows are read for the page alone.
    const std::string sql =
        ids_json != nullptr && p.conds.empty()
            ? fmt::format("SELECT {} FROM (SELECT o.item_seq AS s, o.order_ms AS om FROM (SELECT DISTINCT "
                          "d.item_seq AS s FROM history_search_docs d WHERE d.id IN (SELECT value FROM json_each(?))) m "
                          "CROSS JOIN clip_item_order o ON o.item_seq = m.s ORDER BY o.order_ms DESC, o.item_seq DESC "
                          "LIMIT ?) x CROSS JOIN clip_items i ON i.seq = x.s CROSS JOIN clip_item_order o ON o.item_seq = x.s "
                          "ORDER BY x.om DESC, x.s DESC",
                          kItemCols)
            : fmt::format("SELECT {} FROM {} WHERE {} ORDER BY o.order_ms DESC, o.item_seq DESC LIMIT ?", kItemCols,
                          from.sql, p.Joined());
    auto st = c.Prepare(sql);
    if (!st) return Fail(st.error());
    st->BindArgs(from.args);
    st->BindArgs(p.args, static_cast<int>(from.args.size()) + 1);
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      rows.push_back(scanItem(*st));
    }
    return rows;
  };
  int fallback = -1;
  for (size_t t = 0; t < r.Filter.Terms.size(); ++t) {
    size_t len = codePoints(r.Filter.Terms[t]);
    if (len >= 3 && (fallback < 0 || len > codePoints(r.Filter.Terms[fallback]))) fallback = static_cast<int>(t);
  }
  std::optional<std::pair<int64_t, int64_t>> floor;
  if (driving->index < 0 && fallback >= 0 && r.Limit > 0) {
    // The item kWalk places down the list (from the page's start).
    HistoryQuery paging;
    paging.Upper = r.Upper;
    paging.After = r.After;
    paging.AfterTime = r.AfterTime;
    Pred pp = historyPredicate(paging);
    pp.args.push_back(kWalk);
    auto st = c.Prepare(fmt::format("SELECT o.order_ms, o.item_seq FROM clip_item_order o WHERE {} "
                                    "ORDER BY o.order_ms DESC, o.item_seq DESC LIMIT 1 OFFSET ?",
                                    pp.Joined()));
    if (!st) return Fail(searchErr(ctx, st.error()));
    st->BindArgs(pp.args);
    auto row = st->Step();
    if (!row) return Fail(searchErr(ctx, row.error()));
    if (*row) floor.emplace(st->Int(0), st->Int(1));
  }
  auto items = run(driving->index, floor, driving->index >= 0 ? &driving->ids_json : nullptr);
  if (!items) return Fail(searchErr(ctx, items.error()));
  if (floor && static_cast<int64_t>(items->size()) < r.Limit) {
    items = run(fallback, std::nullopt, nullptr);
    if (!items) return Fail(searchErr(ctx, items.error()));
  }
  const std::string first_term = r.Filter.Terms.empty() ? std::string() : r.Filter.Terms.front();
  for (auto& it : *items) {
    if (auto e = ctx.Err()) return Fail(*e);
    if (auto f = fill(c, it, false); !f) return Fail(searchErr(ctx, f.error()));
    SearchHit hit;
    {
      // Preferred document: one containing the term, then a base document,
      // then the oldest. The preview starts 24 characters before the match.
      auto st = c.Prepare(
          "SELECT substr(body, max(instr(folded, ?1) - 24, 1), 512), source, doc_kind "
          "FROM history_search_docs WHERE item_seq = ?2 "
          "ORDER BY instr(folded, ?1) > 0 DESC, source = 'base' DESC, id LIMIT 1");
      if (!st) return Fail(searchErr(ctx, st.error()));
      st->Bind(1, first_term).Bind(2, it.Seq);
      auto row = st->Step();
      if (!row) return Fail(searchErr(ctx, row.error()));
      if (*row) {
        hit.Preview = st->Text(0);
        std::string source = st->Text(1);
        hit.MatchKind = source == "base" ? "base" : st->Text(2);
      }
    }
    hit.Item = std::move(it);
    out.Hits.push_back(std::move(hit));
  }
  return out;
}

Result<CountResult> Store::CountHistorySearches(const runtime::Context& ctx, const std::vector<SearchFilter>& filters,
                                                int64_t now_ms) {
  if (auto e = ctx.Err()) return Fail(*e);
  base::MutexLock l(search_mu_);
  Conn& c = *search_;
  if (c.closed()) return Fail(c.Prepare("SELECT 1").error());
  ProgressGuard guard(c, ctx);
  auto txn = Txn::Begin(c, false);
  if (!txn) return Fail(searchErr(ctx, txn.error()));
  CountResult out;
  auto rev = readRevision(c);
  if (!rev) return Fail(searchErr(ctx, rev.error()));
  out.Revision = *rev;
  for (size_t i = 0; i < filters.size(); ++i) {
    SearchRead r;
    r.Filter = filters[i];
    r.NowMs = now_ms;
    if (auto ready = checkSearchReady(c, r); !ready) return Fail(searchErr(ctx, ready.error()));
    bool reused = false;
    for (size_t j = 0; j < i; ++j) {
      if (filters[j] == filters[i]) {
        out.Counts.push_back(out.Counts[j]);
        reused = true;
        break;
      }
    }
    if (reused) continue;
    // A count visits every match, so the longest 3+-character term (the
    // likeliest to be rare) drives it from the index.
    int driving = -1;
    for (size_t t = 0; t < r.Filter.Terms.size(); ++t) {
      size_t len = codePoints(r.Filter.Terms[t]);
      if (len >= 3 && (driving < 0 || len > codePoints(r.Filter.Terms[driving]))) driving = static_cast<int>(t);
    }
    Pred p = buildSearchPredicate(true, r, driving);
    From from = searchFrom(driving >= 0 ? std::optional<std::string>(r.Filter.Terms[driving]) : std::nullopt);
    Args args = from.args;
    args.insert(args.end(), p.args.begin(), p.args.end());
    auto n = c.QueryInt(fmt::format("SELECT count(*) FROM {} WHERE {}", from.sql, p.Joined()), args);
    if (!n) return Fail(searchErr(ctx, n.error()));
    out.Counts.push_back(n->value_or(0));
  }
  return out;
}

namespace {

std::string lowerASCII(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

}  // namespace

Result<CandidateResult> Store::SearchCandidates(const runtime::Context& ctx, std::string_view field,
                                                std::string_view query, std::string_view after_key,
                                                std::string_view exclude_tag, int limit, int64_t now_ms) {
  if (auto e = ctx.Err()) return Fail(*e);
  base::MutexLock l(search_mu_);
  Conn& c = *search_;
  if (c.closed()) return Fail(c.Prepare("SELECT 1").error());
  ProgressGuard guard(c, ctx);
  auto txn = Txn::Begin(c, false);
  if (!txn) return Fail(searchErr(ctx, txn.error()));
  CandidateResult out;
  auto rev = readRevision(c);
  if (!rev) return Fail(searchErr(ctx, rev.error()));
  out.Revision = *rev;

  std::string sql;
  Args args;
  if (field == "tag") {
    sql = "SELECT name, name, name, '', '' FROM (SELECT name FROM history_labels UNION SELECT tag FROM clip_tags) "
          "WHERE name <> ? ORDER BY CAST(name AS BLOB)";
    args.push_back(std::string(exclude_tag));
  } else if (field == "source") {
    sql =
        "SELECT k, min(v), min(lbl), min(kind), min(dev) FROM ("
        "SELECT 'local' AS k, 'local' AS v, '本机' AS lbl, 'local' AS kind, '' AS dev "
        "UNION SELECT DISTINCT "
        "CASE i.origin_kind WHEN 'remote_device' THEN 'device:' || i.device_id ELSE i.origin_kind END, "
        "CASE i.origin_kind WHEN 'remote_device' THEN i.device_id ELSE i.origin_kind END, "
        "CASE i.origin_kind WHEN 'remote_device' THEN coalesce(nullif(dv.name, ''), nullif(dv.reported_name, ''), "
        "i.device_id) WHEN 'migration' THEN '从旧版导入' ELSE '外部来源' END, "
        "CASE i.origin_kind WHEN 'remote_device' THEN 'device' ELSE i.origin_kind END, i.device_id "
        "FROM clip_items i LEFT JOIN devices dv ON dv.id = i.device_id "
        "WHERE i.origin_kind IN ('remote_device', 'external', 'migration') AND (i.expires_ms = 0 OR i.expires_ms > ?)"
        ") GROUP BY k ORDER BY CAST(k AS BLOB)";
    args.push_back(now_ms);
  } else if (field == "extension") {
    SearchRead all;
    all.NowMs = now_ms;
    all.Filter.Terms.push_back("");
    if (auto ready = checkSearchReady(c, all); !ready) return Fail(searchErr(ctx, ready.error()));
    sql = "SELECT DISTINCT d.extension, d.extension, d.extension, '', '' FROM history_search_docs d "
          "JOIN clip_items i ON i.seq = d.item_seq WHERE d.extension <> '' AND (i.expires_ms = 0 OR i.expires_ms > ?) "
          "ORDER BY CAST(d.extension AS BLOB)";
    args.push_back(now_ms);
  } else {
    return Fail(Error::New("invalid catalogue field"));
  }
  auto st = c.Prepare(sql);
  if (!st) return Fail(searchErr(ctx, st.error()));
  st->BindArgs(args);
  const std::string q(query);
  for (;;) {
    if (static_cast<int>(out.Candidates.size()) >= limit) break;
    auto row = st->Step();
    if (!row) return Fail(searchErr(ctx, row.error()));
    if (!*row) break;
    SearchCandidate cand{st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4)};
    if (!after_key.empty() && !(std::string_view(cand.Key) > after_key)) continue;
    if (!q.empty() && lowerASCII(cand.Value).find(q) == std::string::npos &&
        lowerASCII(cand.Label).find(q) == std::string::npos) {
      continue;
    }
    out.Candidates.push_back(std::move(cand));
  }
  return out;
}

}  // namespace kivo::store

// SQL building blocks shared by history listing and search: the item
// columns, filter predicates, the store's query bounds and item filling.
#include "internal/store/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>

#include "internal/store/sql.h"

namespace kivo::store {

const char kItemCols[] =
    "i.seq, i.id, i.revision, i.kind, i.origin_kind, i.device_id, i.plugin_id, i.source_application, "
    "i.created_ms, i.updated_ms, i.expires_ms, i.sync_state, i.total_bytes, o.order_ms, NOT i.sync_allowed";
// Every item has an order row (written at insertion, back-filled at open),
// so lists walk the order index instead of sorting.
const char kItemFrom[] = "clip_items i JOIN clip_item_order o ON o.item_seq = i.seq";

std::string Pred::Joined() const {
  if (conds.empty()) return "1";
  std::string out;
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i > 0) out += " AND ";
    out += conds[i];
  }
  return out;
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

Status checkLimit(int64_t limit) {
  if (limit < 0 || limit > kMaxPageItems) {
    return Fail(Error::Coded("invalid_argument", fmt::format("store: limit must be between 0 and {}", kMaxPageItems)));
  }
  return Ok();
}

namespace {
Status checkLists(std::initializer_list<size_t> sizes) {
  for (size_t n : sizes) {
    if (n > kMaxFilterValues) {
      return Fail(
          Error::Coded("invalid_argument", fmt::format("store: at most {} values per filter list", kMaxFilterValues)));
    }
  }
  return Ok();
}
}  // namespace

Status checkFilter(const HistoryFilter& f) { return checkLists({f.Kinds.size(), f.OriginKinds.size(), f.Tags.size()}); }

Status checkFilter(const SearchFilter& f) {
  if (auto r = checkFilter(static_cast<const HistoryFilter&>(f)); !r) return r;
  return checkLists({f.Terms.size(), f.Types.size(), f.Extensions.size(), f.Sources.size()});
}

Pred historyPredicate(const HistoryQuery& q) {
  Pred p;
  const HistoryFilter& f = q.Filter;
  if (q.Upper > 0) {
    p.conds.push_back("o.item_seq<=?");
    p.args.emplace_back(q.Upper);
  }
  if (q.After > 0) {
    // Row-value form of "order time below AfterTime, or equal with a lower
    // seq", which SQLite turns into one range of the order index.
    p.conds.push_back("(o.order_ms, o.item_seq) < (?, ?)");
    p.args.emplace_back(q.AfterTime);
    p.args.emplace_back(q.After);
  }
  if (q.NowMs > 0) {
    p.conds.push_back("(i.expires_ms=0 OR i.expires_ms>?)");
    p.args.emplace_back(q.NowMs);
  }
  if (!f.Kinds.empty()) {
    p.conds.push_back("i.kind IN (" + placeholders(f.Kinds.size()) + ")");
    for (const auto& k : f.Kinds) p.args.emplace_back(std::string(k));
  }
  if (!f.OriginKinds.empty()) {
    p.conds.push_back("i.origin_kind IN (" + placeholders(f.OriginKinds.size()) + ")");
    for (const auto& k : f.OriginKinds) p.args.emplace_back(std::string(k));
  }
  if (!f.DeviceID.empty()) {
    p.conds.push_back("(i.origin_kind='remote_device' AND i.device_id=?)");
    p.args.emplace_back(std::string(f.DeviceID));
  }
  if (f.FromMs > 0) {
    p.conds.push_back("i.created_ms>=?");
    p.args.emplace_back(f.FromMs);
  }
  if (f.BeforeMs > 0) {
    p.conds.push_back("i.created_ms<?");
    p.args.emplace_back(f.BeforeMs);
  }
  for (const auto& t : f.Tags) {
    p.conds.push_back("EXISTS(SELECT 1 FROM clip_tags t WHERE t.item_seq=o.item_seq AND t.tag=?)");
    p.args.emplace_back(std::string(t));
  }
  return p;
}

namespace {

Result<std::vector<HistoryItem>> scanRows(Conn& c, const std::string& sql, const Args& args) {
  std::vector<HistoryItem> items;
  auto st = c.Prepare(sql);
  if (!st) return Fail(st.error());
  st->BindArgs(args);
  if (auto r = st->ForEach([&](const Row& row) { items.push_back(scanItem(row)); }); !r) return Fail(r.error());
  return items;
}

// List order: order time descending, then seq descending.
bool listsBefore(const HistoryItem& a, const HistoryItem& b) {
  return a.OrderMs != b.OrderMs ? a.OrderMs > b.OrderMs : a.Seq > b.Seq;
}

}  // namespace

Result<std::vector<HistoryItem>> pageRows(Conn& c, const HistoryQuery& q) {
  const HistoryFilter& f = q.Filter;
  if (f.FromMs <= 0 && f.BeforeMs <= 0) {
    Pred p = historyPredicate(q);
    p.args.emplace_back(static_cast<int64_t>(q.Limit));
    return scanRows(c,
                    fmt::format("SELECT {} FROM {} WHERE {} ORDER BY o.order_ms DESC, o.item_seq DESC LIMIT ?",
                                kItemCols, kItemFrom, p.Joined()),
                    p.args);
  }
  // The other conditions as for any page; the time bounds and the cursor
  // become ranges of the index each part walks. The creation times are
  // still tested on the item ('+' keeps the planner off the creation-time
  // index, which would read every item inside the bound and sort them).
  HistoryQuery rest = q;
  rest.Filter.FromMs = 0;
  rest.Filter.BeforeMs = 0;
  rest.After = 0;
  Pred base = historyPredicate(rest);
  if (f.FromMs > 0) {
    base.conds.push_back("+i.created_ms>=?");
    base.args.emplace_back(f.FromMs);
  }
  if (f.BeforeMs > 0) {
    base.conds.push_back("+i.created_ms<?");
    base.args.emplace_back(f.BeforeMs);
  }

  // The items whose order time lies inside the bound, from the order
  // index: below the cursor and below BeforeMs (as the pair (BeforeMs, 0),
  // seqs being positive), at or above FromMs.
  Pred inside = base;
  std::pair<int64_t, int64_t> top{INT64_MAX, INT64_MAX};
  if (q.After > 0) top = {q.AfterTime, q.After};
  if (f.BeforeMs > 0) top = std::min(top, std::pair<int64_t, int64_t>{f.BeforeMs, 0});
  inside.conds.push_back("(o.order_ms, o.item_seq) < (?, ?)");
  inside.args.emplace_back(top.first);
  inside.args.emplace_back(top.second);
  if (f.FromMs > 0) {
    inside.conds.push_back("o.order_ms>=?");
    inside.args.emplace_back(f.FromMs);
  }
  inside.args.emplace_back(static_cast<int64_t>(q.Limit));
  auto rows = scanRows(c,
                       fmt::format("SELECT {} FROM clip_item_order o CROSS JOIN clip_items i ON i.seq = o.item_seq "
                                   "WHERE {} ORDER BY o.order_ms DESC, o.item_seq DESC LIMIT ?",
                                   kItemCols, inside.Joined()),
                       inside.args);
  if (!rows) return rows;

  // The items created inside the bound whose order time lies outside it,
  // from the few displaced items (their creation time is kept beside their
  // order time, so those outside the bound are passed over in the index).
  Pred outside = base;
  if (f.BeforeMs > 0) {
    outside.conds.push_back("d.created_ms<?");
    outside.args.emplace_back(f.BeforeMs);
  }
  if (f.FromMs > 0) {
    outside.conds.push_back("d.created_ms>=?");
    outside.args.emplace_back(f.FromMs);
  }
  if (f.BeforeMs > 0 && f.FromMs > 0) {
    outside.conds.push_back("(d.order_ms>=? OR d.order_ms<?)");
    outside.args.emplace_back(f.BeforeMs);
    outside.args.emplace_back(f.FromMs);
  } else if (f.BeforeMs > 0) {
    outside.conds.push_back("d.order_ms>=?");
    outside.args.emplace_back(f.BeforeMs);
  } else {
    outside.conds.push_back("d.order_ms<?");
    outside.args.emplace_back(f.FromMs);
  }
  if (q.After > 0) {
    outside.conds.push_back("(d.order_ms, d.item_seq) < (?, ?)");
    outside.args.emplace_back(q.AfterTime);
    outside.args.emplace_back(q.After);
  }
  outside.args.emplace_back(static_cast<int64_t>(q.Limit));
  auto more = scanRows(c,
                       fmt::format("SELECT {} FROM clip_item_displaced d CROSS JOIN clip_items i ON i.seq = d.item_seq "
                                   "CROSS JOIN clip_item_order o ON o.item_seq = d.item_seq "
                                   "WHERE {} ORDER BY d.order_ms DESC, d.item_seq DESC LIMIT ?",
                                   kItemCols, outside.Joined()),
                       outside.args);
  if (!more) return more;
  if (more->empty()) return rows;
  // Both parts are in list order and never share an item (their order
  // times lie on either side of the bound): merge and cut to the limit.
  std::vector<HistoryItem> page;
  page.reserve(rows->size() + more->size());
  std::merge(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()),
             std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()), std::back_inserter(page),
             listsBefore);
  if (page.size() > static_cast<size_t>(q.Limit)) page.resize(static_cast<size_t>(q.Limit));
  return page;
}

HistoryItem scanItem(const Row& st) {
  HistoryItem it;
  it.Seq = st.Int(0);
  it.ID = st.Text(1);
  it.Revision = static_cast<uint64_t>(st.Int(2));
  it.Kind = st.Text(3);
  it.OriginKind = st.Text(4);
  it.DeviceID = st.Text(5);
  it.PluginID = st.Text(6);
  it.SourceApplication = st.OptBytes(7);
  it.CreatedMs = st.Int(8);
  it.UpdatedMs = st.Int(9);
  it.ExpiresMs = st.Int(10);
  it.SyncState = st.Text(11);
  it.TotalBytes = st.Int(12);
  it.OrderMs = st.Int(13);
  it.SyncBlocked = st.Int(14) != 0;
  return it;
}

std::string jsonIds(std::span<const int64_t> ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

// Reads the tags, parts and sync rows of every item in `items` with one
// query per table (the items' seqs bound as one JSON array), so a page of
// fifty costs four statements rather than two hundred.
Status fillAll(Conn& c, std::span<HistoryItem> items, bool with_inline) {
  if (items.empty()) return Ok();
  std::map<int64_t, HistoryItem*> by_seq;
  std::vector<int64_t> seq_list;
  for (auto& it : items) {
    seq_list.push_back(it.Seq);
    by_seq[it.Seq] = &it;
  }
  const std::string seqs = jsonIds(seq_list);
  auto each = [&](std::string_view sql, auto&& row_fn) -> Status {
    auto st = c.Prepare(sql);
    if (!st) return Fail(st.error());
    st->Bind(1, seqs);
    if (auto r = st->ForEach([&](const Row& row) {
      auto found = by_seq.find(row.Int(0));
      if (found != by_seq.end()) row_fn(row, *found->second);
    });
        !r) {
      return Fail(r.error());
    }
    return Ok();
  };
  if (auto r = each("SELECT item_seq, tag FROM clip_tags WHERE item_seq IN (SELECT value FROM json_each(?)) "
                    "ORDER BY item_seq, CAST(tag AS BLOB)",
                    [](const Row& st, HistoryItem& it) { it.Tags.push_back(st.Text(1)); });
      !r) {
    return Fail(r.error());
  }
  // A part whose bytes a search document's body holds is read from it
  // (clip_item_parts.text_doc, schema.cc).
  if (auto r = each(with_inline ? "SELECT p.item_seq, p.kind, p.mime, p.name, p.size, CASE WHEN p.text_doc = 0 "
                                  "THEN p.inline ELSE (SELECT CAST(d.body AS BLOB) FROM history_search_docs d "
                                  "WHERE d.id = p.text_doc) END, p.blob, p.ref, p.version FROM "
                                  "clip_item_parts p WHERE p.item_seq IN (SELECT value FROM json_each(?)) "
                                  "ORDER BY p.item_seq, p.ord"
                                : "SELECT item_seq, kind, mime, name, size, NULL, blob, ref, version FROM "
                                  "clip_item_parts WHERE item_seq IN (SELECT value FROM json_each(?)) "
                                  "ORDER BY item_seq, ord",
                    [with_inline](const Row& st, HistoryItem& it) {
                      HistoryPart p;
                      p.Kind = st.Text(1);
                      p.MIME = st.Text(2);
                      p.Name = st.Text(3);
                      p.Size = st.Int(4);
                      if (with_inline) p.Inline = st.OptBytes(5);
                      p.Blob = st.Text(6);
                      p.Ref = st.Text(7);
                      p.Version = st.Text(8);
                      it.Parts.push_back(std::move(p));
                    });
      !r) {
    return Fail(r.error());
  }
  if (auto r = each("SELECT item_seq, backend_id, state, disposition, error_code FROM clip_item_sync "
                    "WHERE item_seq IN (SELECT value FROM json_each(?))",
                    [](const Row& st, HistoryItem& it) {
                      it.BackendStates[st.Text(1)] = BackendSync{st.Text(2), st.Text(3), st.Text(4)};
                    });
      !r) {
    return Fail(r.error());
  }
  return each(
      "SELECT item_seq, backend_id, target_kind, target_id, state, receipt_stage, transport_route, error_code, "
      "updated_ms FROM clip_item_sync_targets WHERE item_seq IN (SELECT value FROM json_each(?)) "
      "ORDER BY item_seq, backend_id, target_kind, target_id",
      [](const Row& st, HistoryItem& it) {
        it.SyncTargets.push_back(TargetSync{st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5), st.Text(6),
                                            st.Text(7), st.Int(8)});
      });
}

Status fill(Conn& c, HistoryItem& item, bool with_inline) { return fillAll(c, std::span(&item, 1), with_inline); }

Result<std::vector<HistoryItem>> queryItems(Conn& c, const std::string& sql, const Args& args, bool with_inline) {
  std::vector<HistoryItem> items;
  {
    auto st = c.Prepare(sql);
    if (!st) return Fail(st.error());
    st->BindArgs(args);
    if (auto r = st->ForEach([&](const Row& row) {
      items.push_back(scanItem(row));
    });
        !r) {
      return Fail(r.error());
    }
  }
  if (auto r = fillAll(c, items, with_inline); !r) return Fail(r.error());
  return items;
}

}  // namespace kivo::store

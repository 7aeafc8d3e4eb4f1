// A count of TermCounts: the filter's conditions tested on the kept items
// (by their kept fields, or group by group), then tags, extensions and
// rich text against the store's indexes.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>

#include "internal/store/query.h"
#include "internal/store/term_counts.h"

namespace kivo::store {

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
      st->Bind(1, jsonIds(std::vector<int64_t>(cands.begin() + static_cast<std::ptrdiff_t>(at),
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

// Items whose expiry has passed at `now_ms` (none when it is 0), sorted:
// few, since the sweep removes them, and a partial index finds them.
Result<std::vector<int64_t>> Expired(Conn& c, int64_t now_ms) {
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
  return expired;
}

// What a filter asks of a kept item's fields, as ids of kept names (a name
// no kept item has matches nothing); made once the fields the count tests
// are read, so that their names are known.
class KeptConditions {
 public:
  enum Verdict { kFails, kPasses, kIfRich };

  KeptConditions(const SearchFilter& f, const std::function<std::optional<uint32_t>(const std::string&)>& lookup)
      : f_(f) {
    auto ids = [&](const std::vector<std::string>& names) {
      std::vector<uint32_t> out;
      for (const auto& n : names)
        if (auto id = lookup(n)) out.push_back(*id);
      return out;
    };
    // "richtext" is a text item with an HTML part: tested on the store.
    std::vector<std::string> plain_types;
    for (const auto& t : f.Types) {
      if (t == "richtext") {
        rich_ = true;
      } else {
        plain_types.push_back(t);
      }
    }
    kinds_ = ids(f.Kinds);
    origins_ = ids(f.OriginKinds);
    types_ = ids(plain_types);
    local_ = ids({"local_system", "explicit", "action"});
    remote_ = lookup("remote_device");
    text_ = lookup("text");
    device_ = f.DeviceID.empty() ? std::nullopt : lookup(f.DeviceID);
    for (const auto& s : f.Sources) {
      if (s.Kind == "local") {
        sources_.push_back({0, std::nullopt});
      } else if (s.Kind == "device") {
        sources_.push_back({1, lookup(s.DeviceID)});
      } else {
        sources_.push_back({2, lookup(s.Kind)});
      }
    }
  }

  // Whether the filter asks for rich text (tested on the store).
  bool rich() const { return rich_; }

  // The verdict on `it`; its creation time is tested only when `timed`.
  Verdict Test(const TermCounts::Item& it, bool timed) const {
    if (!f_.Kinds.empty() && !Has(kinds_, it.kind)) return kFails;
    if (!f_.OriginKinds.empty() && !Has(origins_, it.origin)) return kFails;
    if (!f_.DeviceID.empty() && !(remote_ && it.origin == *remote_ && device_ && it.device == *device_)) return kFails;
    if (timed && f_.FromMs > 0 && it.created_ms < f_.FromMs) return kFails;
    if (timed && f_.BeforeMs > 0 && it.created_ms >= f_.BeforeMs) return kFails;
    if (!f_.Sources.empty()) {
      bool any = false;
      for (const Source& s : sources_) {
        if (s.what == 0) any = any || Has(local_, it.origin);
        if (s.what == 1) any = any || (remote_ && it.origin == *remote_ && s.id && it.device == *s.id);
        if (s.what == 2) any = any || (s.id && it.origin == *s.id);
      }
      if (!any) return kFails;
    }
    if (!f_.Types.empty() && !Has(types_, it.kind)) return rich_ && text_ && it.kind == *text_ ? kIfRich : kFails;
    return kPasses;
  }

 private:
  struct Source {
    int what;  // 0 local, 1 device, 2 an origin kind
    std::optional<uint32_t> id;
  };
  static bool Has(const std::vector<uint32_t>& v, uint32_t id) { return std::find(v.begin(), v.end(), id) != v.end(); }

  const SearchFilter& f_;
  bool rich_ = false;
  std::vector<uint32_t> kinds_, origins_, types_, local_;
  std::optional<uint32_t> remote_, text_, device_;
  std::vector<Source> sources_;
};

// The tag conditions as groups of tags an item must have one of: every
// tag its own group, or all of them one group with TagAny.
std::vector<std::vector<std::string>> TagGroups(const SearchFilter& f) {
  std::vector<std::vector<std::string>> groups;
  if (f.TagAny) {
    if (!f.Tags.empty()) groups.push_back(f.Tags);
  } else {
    for (const auto& t : f.Tags) groups.push_back({t});
  }
  return groups;
}

// Keeps those of `cands` that have an HTML part.
Status KeepRich(Conn& c, const runtime::Context& ctx, std::vector<int64_t>& cands, int64_t chunk) {
  return KeepIn(c, ctx, cands,
                "SELECT item_seq FROM clip_item_parts INDEXED BY clip_item_parts_html "
                "WHERE mime = 'text/html' LIMIT ?",
                {},
                "SELECT j.value FROM json_each(?) j WHERE EXISTS(SELECT 1 FROM clip_item_parts p "
                "INDEXED BY clip_item_parts_html WHERE p.item_seq = j.value AND p.mime = 'text/html')",
                chunk);
}

// Keeps those of `cands` that have a tag of each of `groups` from the
// `first` on, and one of the filter's extensions when it names any.
Status KeepTaggedAndExtended(Conn& c, const runtime::Context& ctx, std::vector<int64_t>& cands,
                             const std::vector<std::vector<std::string>>& groups, size_t first, const SearchFilter& f,
                             int64_t chunk) {
  for (size_t g = first; g < groups.size(); ++g) {
    const std::string in = marks(groups[g].size());
    if (auto r = KeepIn(c, ctx, cands, tagSet(groups[g].size()), groups[g],
                        fmt::format("SELECT j.value FROM json_each(?) j WHERE EXISTS(SELECT 1 FROM clip_tags t "
                                    "WHERE t.item_seq = j.value AND t.tag IN ({}))",
                                    in),
                        chunk);
        !r) {
      return r;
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
                        chunk);
        !r) {
      return r;
    }
  }
  return Ok();
}

}  // namespace

bool TermCounts::TestsFields(const SearchFilter& f) {
  return !f.Kinds.empty() || !f.OriginKinds.empty() || !f.DeviceID.empty() || f.FromMs != 0 || f.BeforeMs != 0 ||
         !f.Types.empty() || !f.Sources.empty();
}

Result<std::optional<int64_t>> TermCounts::Count(Conn& c, const runtime::Context& ctx, const SearchFilter& f,
                                                 int64_t now_ms, bool fields_soon) {
  if (!Answers(f)) return std::optional<int64_t>();
  // Once most items' fields are kept, a first reading takes none from the
  // item rows.
  if (fields_soon || TestsFields(f)) {
    auto most = FieldsCoverMost(c);
    if (!most) return Fail(most.error());
    read_fields_ = !*most;
  }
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
  auto got_expired = Expired(c, now_ms);
  if (!got_expired) return Fail(got_expired.error());
  const std::vector<int64_t>& expired = *got_expired;
  if (es->size() == 1 && plain) {
    int64_t n = (*es)[0]->live_items;
    for (int64_t seq : expired)
      if ((*es)[0]->Find(seq) != nullptr) --n;
    return std::optional<int64_t>(n);
  }

  const KeptConditions cond(f, [this](const std::string& name) { return Lookup(name); });
  // Only kept fields tested on one term: counted group by group, the
  // creation bounds by the groups' sorted times.
  if (fields && es->size() == 1 && !cond.rich() && f.Tags.empty() && f.Extensions.empty()) {
    const Summary& sum = Summarise(*(*es)[0], expired);
    int64_t n = 0;
    for (const Group& g : sum.groups) {
      Item probe;
      probe.kind = g.kind;
      probe.origin = g.origin;
      probe.device = g.device;
      probe.known = true;
      if (cond.Test(probe, false) != KeptConditions::kPasses) continue;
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
  const std::vector<std::vector<std::string>> groups = TagGroups(f);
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
    const KeptConditions::Verdict v = fields ? cond.Test(it, true) : KeptConditions::kPasses;
    if (v == KeptConditions::kPasses) {
      if (listed) {
        cands.push_back(it.seq);
      } else {
        ++passed;
      }
    }
    if (v == KeptConditions::kIfRich) if_rich.push_back(it.seq);
  };
  if (tagged) {
    for (int64_t seq : *tagged)
      if (const Item* it = (*es)[0]->Find(seq)) consider(*it);
  } else {
    for (const Item& it : (*es)[0]->items)
      if (it.live > 0) consider(it);
  }
  if (!if_rich.empty()) {
    if (auto r = KeepRich(c, ctx, if_rich, chunk_); !r) return Fail(r.error());
    if (listed) {
      std::vector<int64_t> both;
      std::merge(cands.begin(), cands.end(), if_rich.begin(), if_rich.end(), std::back_inserter(both));
      cands = std::move(both);
    } else {
      passed += static_cast<int64_t>(if_rich.size());
    }
  }
  if (!listed) return std::optional<int64_t>(passed);
  if (auto r = KeepTaggedAndExtended(c, ctx, cands, groups, tagged ? 1 : 0, f, chunk_); !r) return Fail(r.error());
  return std::optional<int64_t>(static_cast<int64_t>(cands.size()));
}

}  // namespace kivo::store

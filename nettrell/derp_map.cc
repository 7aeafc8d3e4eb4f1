/*
 * Decodes region maps from JSON, keeps fetched ones in memory and picks the region with the lowest
 * latency. Decoding is strict about value types but forgiving about names, and one bad region or
 * node refuses the whole map. FetchDERPMap looks in the cache first, makes a request when the
 * entry is missing or old, and stores only a body that decoded or a copy the server confirmed. The
 * cache holds raw bytes, so a hit is decoded again. PickBestRegion works on the map it is given
 * and does not touch the cache.
 */
#include "internal/textutil/utf8.h"
#include "nettrell/derp_map.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kivo::nettrell {

using nlohmann::json;

namespace {

// The member named `name`: an exact match, else one that differs only in
// letter case. Null members count as absent (they leave the zero value).
const json* Member(const json& obj, std::string_view name) {
  const json* found = nullptr;
  if (auto it = obj.find(name); it != obj.end()) {
    found = &*it;
  } else {
    // There is no break: of several names that match without regard to case, the last in iteration
    // order wins. An exact match that is null still hides the others, as this search is then
    // skipped.
    for (auto it2 = obj.begin(); it2 != obj.end(); ++it2)
      if (textutil::EqualFoldAscii(it2.key(), name)) found = &it2.value();
  }
  if (found && found->is_null()) return nullptr;
  return found;
}

// False means a value of the wrong kind or range; an absent member gives true and leaves `out` as
// it was. The Read functions below treat absence the same way.
bool ReadInt(const json& o, std::string_view name, int64_t& out) {
  const json* v = Member(o, name);
  if (!v) return true;
  // is_number_integer is also true for unsigned values, which need the range check below:
  // 9223372036854775808 is refused instead of turning negative. A fraction such as 1.5 matches
  // neither branch and is refused.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

bool ReadFloat(const json& o, std::string_view name, double& out) {
  const json* v = Member(o, name);
  if (!v) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool ReadBool(const json& o, std::string_view name, bool& out) {
  const json* v = Member(o, name);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool ReadStr(const json& o, std::string_view name, std::string& out) {
  const json* v = Member(o, name);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool DecodeNode(const json& j, DERPNode& n) {
  if (!j.is_object()) return false;
  return ReadStr(j, "Name", n.Name) && ReadInt(j, "RegionID", n.RegionID) && ReadStr(j, "HostName", n.HostName) &&
         ReadStr(j, "CertName", n.CertName) && ReadStr(j, "IPv4", n.IPv4) && ReadStr(j, "IPv6", n.IPv6) &&
         ReadInt(j, "STUNPort", n.STUNPort) && ReadBool(j, "STUNOnly", n.STUNOnly) &&
         ReadInt(j, "DERPPort", n.DERPPort) && ReadBool(j, "InsecureForTests", n.InsecureForTests) &&
         ReadStr(j, "STUNTestIP", n.STUNTestIP) && ReadBool(j, "CanPort80", n.CanPort80);
}

bool DecodeRegion(const json& j, DERPRegion& r) {
  // A null region or node would be a hole that every later reader must
  // step around; such a map is refused as a whole.
  if (!j.is_object()) return false;
  if (!(ReadInt(j, "RegionID", r.RegionID) && ReadStr(j, "RegionCode", r.RegionCode) &&
        ReadStr(j, "RegionName", r.RegionName) && ReadFloat(j, "Latitude", r.Latitude) &&
        ReadFloat(j, "Longitude", r.Longitude) && ReadBool(j, "Avoid", r.Avoid) &&
        ReadBool(j, "NoMeasureNoHome", r.NoMeasureNoHome)))
    return false;
  if (const json* nodes = Member(j, "Nodes")) {
    if (!nodes->is_array()) return false;
    // Array order is kept, and it matters: RelayTarget takes the first node that is not STUN-only.
    for (const auto& nj : *nodes) {
      DERPNode n;
      if (!DecodeNode(nj, n)) return false;
      r.Nodes.push_back(std::move(n));
    }
  }
  return true;
}

}  // namespace

std::optional<DERPMap> DecodeDERPMap(std::string_view data) {
  if (data.empty()) return std::nullopt;
  json j = json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  DERPMap m;
  // The JSON text `null` is an empty map, not a failure.
  if (j.is_null()) return m;
  if (!j.is_object()) return std::nullopt;
  if (const json* hp = Member(j, "HomeParams")) {
    if (!hp->is_object()) return std::nullopt;
    m.HomeParams = *hp;
  }
  if (!ReadBool(j, "omitDefaultRegions", m.OmitDefaultRegions)) return std::nullopt;
  if (const json* regions = Member(j, "Regions")) {
    if (!regions->is_object()) return std::nullopt;
    for (auto it = regions->begin(); it != regions->end(); ++it) {
      const std::string& key = it.key();
      int64_t id = 0;
      auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
      // The whole key must be a number that fits: "12" passes, "12a" and an empty key refuse the
      // map.
      if (ec != std::errc() || p != key.data() + key.size()) return std::nullopt;
      DERPRegion r;
      if (!DecodeRegion(it.value(), r)) return std::nullopt;
      m.Regions[id] = std::move(r);
    }
  }
  return m;
}

// Returns a copy made under the lock, so a later Put cannot change what the caller holds.
std::optional<DERPMapCache::Entry> MemDERPMapCache::Get(const std::string& url) {
  base::MutexLock l(mu_);
  auto it = m_.find(url);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

Status MemDERPMapCache::Put(const std::string& url, std::string data, std::string etag) {
  auto now = clock_.Now();
  base::MutexLock l(mu_);
  m_[url] = Entry{std::move(data), std::move(etag), now};
  return Ok();
}

MemDERPMapCache& DefaultDERPMapCache() {
  // Never deleted, so the reference stays valid while other statics are destroyed at exit.
  static MemDERPMapCache* cache = new MemDERPMapCache(runtime::SystemClock());
  return *cache;
}

Result<DERPMap> FetchDERPMap(const runtime::Context& ctx, const std::string& url, std::string_view mode,
                             const FetchSeams& seams) {
  DERPMapCache& cache = seams.cache ? *seams.cache : DefaultDERPMapCache();
  HttpGetter& http = seams.http ? *seams.http : DefaultHttpGetter();
  runtime::Clock& clock = seams.clock ? *seams.clock : runtime::SystemClock();

  std::optional<DERPMap> stale;
  std::string stale_bytes, stale_etag;
  if (auto e = cache.Get(url)) {
    // An entry that does not decode counts as absent: it gives neither a conditional header nor a
    // fall-back.
    if (auto m = DecodeDERPMap(e->data)) {
      if (clock.Now() - e->stored_at < kDERPMapFreshFor) return std::move(*m);
      stale = std::move(*m);
      stale_bytes = std::move(e->data);
      stale_etag = std::move(e->etag);
    }
  }

  auto [rctx, cancel] = runtime::Context::WithTimeout(ctx, kDERPMapFetchTimeout);
  // Runs the cancel function on every return path below.
  struct Guard {
    runtime::CancelFunc f;
    ~Guard() { f(); }
  } guard{cancel};

  std::vector<std::pair<std::string, std::string>> headers{{"Nettrell-Mode", std::string(mode)}};
  if (stale && !stale_etag.empty()) headers.emplace_back("If-None-Match", stale_etag);

  // Moves the stale copy out, so it may run only once; each path below returns straight after it.
  auto fallback = [&](Error e) -> Result<DERPMap> {
    if (stale) return std::move(*stale);
    return Fail(std::move(e));
  };

  auto resp = http.Get(rctx, url, headers, kMaxDERPMapBytes);
  if (!resp) {
    // A URL that cannot make a request at all is the caller's error, not the
    // network's: no stale copy hides it.
    if (resp.error().code() == "invalid_argument") return Fail(resp.error());
    return fallback(resp.error());
  }
  // Storing the old bytes again restarts their hour. Without a stale copy a 304 has nothing to
  // confirm and ends as an error at the bottom.
  if (resp->status == 304 && stale) {
    (void)cache.Put(url, std::move(stale_bytes), std::move(stale_etag));
    return std::move(*stale);
  }
  if (resp->status == 200) {
    // Decoded before it is stored, so a broken body does not replace a good entry.
    auto m = DecodeDERPMap(resp->body);
    if (!m) return fallback(Error::New(fmt::format("invalid DERP map JSON from {}", url)));
    (void)cache.Put(url, std::move(resp->body), std::move(resp->etag));
    return std::move(*m);
  }
  return fallback(Error::New(fmt::format("fetching {}: {}", url, resp->status_line)));
}

Result<int64_t> PickBestRegion(const runtime::Context& ctx, const DERPMap& m, NetCheck* nc) {
  std::unique_ptr<NetCheck> own;
  if (!nc) {
    own = NewStunNetCheck();
    nc = own.get();
  }
  if (auto st = nc->Standalone(ctx); !st) return Fail(st.error().Wrap("netcheck: standalone"));
  auto report = nc->Report(ctx, m);
  if (!report) return Fail(report.error().Wrap("netcheck: failed to get report"));
  // Starting at one hour makes that an exclusive limit. Ids come in ascending order, so a tie goes
  // to the lower one: region 1 at 30 ms, 2 and 3 at 20 ms gives 2.
  runtime::Duration best = std::chrono::hours(1);
  int64_t best_id = 0;
  for (const auto& [id, latency] : *report) {
    // A checker may report ids that the map lacks; picking one would give the caller an id with no
    // region behind it.
    if (!m.Regions.count(id)) continue;
    if (latency < best) {
      best = latency;
      best_id = id;
    }
  }
  return best_id;
}

}  // namespace kivo::nettrell

// DERP maps: the records, their lenient JSON decoding, the cache contract,
// the fetch with revalidation and stale fall-back, and the region choice.
//
// fetchDERPMap (here `FetchDERPMap`): a cached map younger than one hour
// answers without a request; an older one is revalidated with
// "If-None-Match"; any failure of the request falls back to the stale copy
// when one decodes. Bodies are read up to 8 MiB. Requests carry
// "Nettrell-Mode: client" or "server".
//
// The HTTP request goes through `HttpGetter` (libcurl in the program, a
// test double in tests); the latency measurement of `PickBestRegion`
// through `NetCheck`.
//
// Thread-safety: the process-wide memory cache is safe for concurrent use;
// a DERPMap value belongs to its holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::nettrell {

struct DERPNode {
  std::string Name;
  int64_t RegionID = 0;
  std::string HostName;
  std::string CertName;
  std::string IPv4;
  std::string IPv6;
  int64_t STUNPort = 0;  // 0: the default port; negative: no STUN
  bool STUNOnly = false;
  int64_t DERPPort = 0;
  bool InsecureForTests = false;
  std::string STUNTestIP;
  bool CanPort80 = false;
  bool operator==(const DERPNode&) const = default;
};

struct DERPRegion {
  int64_t RegionID = 0;
  std::string RegionCode;
  std::string RegionName;
  double Latitude = 0;
  double Longitude = 0;
  bool Avoid = false;
  bool NoMeasureNoHome = false;
  std::vector<DERPNode> Nodes;
  bool operator==(const DERPRegion&) const = default;
};

struct DERPMap {
  std::optional<nlohmann::json> HomeParams;
  std::map<int64_t, DERPRegion> Regions;  // keyed by region id
  bool OmitDefaultRegions = false;
};

// The decoded map, or nothing when `data` is empty or is not JSON of the
// record's shape. Unknown members are ignored; member names match without
// regard to letter case (an exact match wins).
std::optional<DERPMap> DecodeDERPMap(std::string_view data);

class DERPMapCache {
 public:
  virtual ~DERPMapCache() = default;
  struct Entry {
    std::string data;
    std::string etag;
    runtime::TimePoint stored_at{};
  };
  virtual std::optional<Entry> Get(const std::string& url) = 0;
  // Errors are ignored by the fetch.
  virtual Status Put(const std::string& url, std::string data, std::string etag) = 0;
};

// The process-wide cache used when the caller gives none. Entries are never
// evicted; a later Put for a URL replaces its entry.
class MemDERPMapCache final : public DERPMapCache {
 public:
  explicit MemDERPMapCache(runtime::Clock& clock) : clock_(clock) {}
  std::optional<Entry> Get(const std::string& url) override;
  Status Put(const std::string& url, std::string data, std::string etag) override;

 private:
  runtime::Clock& clock_;
  base::Mutex mu_;
  std::map<std::string, Entry> m_ GUARDED_BY(mu_);
};
MemDERPMapCache& DefaultDERPMapCache();

// One HTTP GET.
class HttpGetter {
 public:
  virtual ~HttpGetter() = default;
  struct Response {
    int status = 0;
    std::string status_line;  // "500 Internal Server Error"
    std::string etag;
    std::string body;  // at most max_body bytes (a longer body is cut)
  };
  virtual Result<Response> Get(const runtime::Context& ctx, const std::string& url,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               size_t max_body) = 0;
};
// libcurl, with the system's CA store.
HttpGetter& DefaultHttpGetter();

inline constexpr size_t kMaxDERPMapBytes = 8u << 20;
inline constexpr auto kDERPMapFreshFor = std::chrono::hours(1);
inline constexpr auto kDERPMapFetchTimeout = std::chrono::seconds(10);

struct FetchSeams {
  DERPMapCache* cache = nullptr;  // null: DefaultDERPMapCache()
  HttpGetter* http = nullptr;     // null: DefaultHttpGetter()
  runtime::Clock* clock = nullptr;  // null: the system clock (ages of entries)
};

// `mode` is "client" or "server".
Result<DERPMap> FetchDERPMap(const runtime::Context& ctx, const std::string& url, std::string_view mode,
                             const FetchSeams& seams = {});

// The latency measurement behind the region choice.
class NetCheck {
 public:
  virtual ~NetCheck() = default;
  // Makes the checker ready on an ephemeral UDP port.
  virtual Status Standalone(const runtime::Context& ctx) = 0;
  // One latency per measured region id.
  virtual Result<std::map<int64_t, runtime::Duration>> Report(const runtime::Context& ctx, const DERPMap& m) = 0;
};
// The program's checker: STUN binding requests to every region's nodes,
// the fastest answer per region.
std::unique_ptr<NetCheck> NewStunNetCheck();

// The id of the region with the strictly lowest latency below one hour
// among the regions of `m`, or 0 when none qualifies. `nc` null: a new
// STUN checker.
Result<int64_t> PickBestRegion(const runtime::Context& ctx, const DERPMap& m, NetCheck* nc = nullptr);

}  // namespace kivo::nettrell

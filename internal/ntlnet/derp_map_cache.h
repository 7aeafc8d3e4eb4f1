// The DERP map kept in the overlay's data directory, so a device that
// starts without internet homes its server on the region it last knew.
//
// One entry, for the URL last stored, in "derpmap-cache.json":
//   {"version":1,"url":"https://…","etag":"…","stored_at_ms":<unix ms>,"map":"<the map's JSON text>"}
// written atomically with mode 0600. A file that is missing, too large,
// not JSON of that shape, or for another URL counts as no entry; it is
// replaced by the next Put.
//
// Thread-safety: Get and Put may be called from any thread; writes are
// serialised by the cache's mutex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "nettrell/derp_map.h"

namespace kivo::ntlnet {

inline constexpr std::string_view kDERPMapCacheFile = "derpmap-cache.json";

// The entry a cache file's text holds for `url`, or nullopt (the rules
// above; a stored time before 1970 or past what the clock counts is none).
std::optional<nettrell::DERPMapCache::Entry> DecodeDERPMapCacheFile(std::string_view text, const std::string& url);

class FileDERPMapCache final : public nettrell::DERPMapCache {
 public:
  FileDERPMapCache(std::string dir, runtime::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}
  std::optional<Entry> Get(const std::string& url) override;
  base::Status Put(const std::string& url, std::string data, std::string etag) override;

 private:
  std::string Path() const;
  const std::string dir_;
  runtime::Clock& clock_;
  base::Mutex mu_;
};

}  // namespace kivo::ntlnet

#include "internal/ntlnet/derp_map_cache.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

#include "internal/fsutil/atomic_file.h"

namespace kivo::ntlnet {

namespace {
// The map itself may be up to 8 MiB; its JSON string form escapes quotes.
constexpr size_t kMaxCacheFileBytes = 2 * nettrell::kMaxDERPMapBytes + 4096;
}  // namespace

std::string FileDERPMapCache::Path() const { return dir_ + "/" + std::string(kDERPMapCacheFile); }

std::optional<nettrell::DERPMapCache::Entry> DecodeDERPMapCacheFile(std::string_view text, const std::string& url) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto str = [&](const char* k) -> const std::string* {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  auto ver = j.find("version");
  auto at = j.find("stored_at_ms");
  const std::string *u = str("url"), *etag = str("etag"), *map = str("map");
  if (ver == j.end() || !ver->is_number_integer() || ver->get<int64_t>() != 1 || !u || !etag || !map ||
      at == j.end() || !at->is_number_integer() || *u != url)
    return std::nullopt;
  // The clock counts nanoseconds from 1970 in 64 bits: a time before 1970
  // or past what it can count (year 2262 on) is no time the file was
  // written, and converting it would overflow.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000 - 1;
  if (at->is_number_unsigned() && at->get<uint64_t>() > uint64_t(kMaxMs)) return std::nullopt;
  const int64_t ms = at->get<int64_t>();
  if (ms < 0 || ms > kMaxMs) return std::nullopt;
  nettrell::DERPMapCache::Entry e;
  e.data = *map;
  e.etag = *etag;
  e.stored_at = runtime::TimePoint(std::chrono::duration_cast<runtime::TimePoint::duration>(std::chrono::milliseconds(ms)));
  return e;
}

std::optional<nettrell::DERPMapCache::Entry> FileDERPMapCache::Get(const std::string& url) {
  base::MutexLock l(mu_);
  auto text = fsutil::ReadFileNoFollow(Path(), kMaxCacheFileBytes);
  if (!text) return std::nullopt;
  return DecodeDERPMapCacheFile(*text, url);
}

base::Status FileDERPMapCache::Put(const std::string& url, std::string data, std::string etag) {
  const int64_t now_ms = clock_.NowMs();
  nlohmann::json j{{"version", 1}, {"url", url}, {"etag", std::move(etag)}, {"stored_at_ms", now_ms},
                   {"map", std::move(data)}};
  // Bytes that are not UTF-8 are replaced rather than failing the dump.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  base::MutexLock l(mu_);
  return fsutil::WriteFileAtomic(Path(), text);
}

}  // namespace kivo::ntlnet

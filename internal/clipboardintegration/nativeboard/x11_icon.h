// Source-application icons: the owner window's _NET_WM_ICON made into a
// small PNG, and the process-wide cache that keeps one per class name so
// the X server's (possibly large) icon property is read rarely.
//
// Nothing here fails loudly: an unusable icon is no icon, and a snapshot
// never waits on one for more than the property read.
//
// Thread-safety: IconFromNetWMIcon and SmallPNG share no state. IconCache
// is guarded by one lock, held across a load, so loads of different keys
// are serialised by it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"

namespace kivo::nativeboard {

inline constexpr int kIconEdge = 64;
// Icon entries larger than this on either side are skipped unconverted.
inline constexpr uint32_t kMaxIconEntrySide = 128;
// The most of a _NET_WM_ICON property taken, in 32-bit items (4 MiB).
inline constexpr uint32_t kMaxIconPropertyItems = 1u << 20;
inline constexpr size_t kMaxSmallPngInput = 4u << 20;
inline constexpr int kMaxSmallPngSide = 2048;
inline constexpr size_t kIconCacheEntries = 128;
inline constexpr runtime::Duration kIconCacheTTL = std::chrono::minutes(5);

using IconBytes = std::vector<uint8_t>;

// The icon of a _NET_WM_ICON value (entries of width, height and
// width*height ARGB pixels, straight alpha): the first entry of at most
// 128 x 128 pixels, scaled to 64 x 64 PNG. A zero side or an entry that
// runs past the data ends the walk with nothing.
std::optional<IconBytes> IconFromNetWMIcon(std::span<const uint32_t> items);

// A PNG (1 byte to 4 MiB, 1 to 2048 pixels a side) scaled to exactly
// 64 x 64 with the Catmull-Rom kernel, as PNG; nothing when the input does
// not decode or the result is not a valid icon.
std::optional<IconBytes> SmallPNG(std::span<const uint8_t> png);

class IconCache {
 public:
  using Loader = std::function<std::optional<IconBytes>()>;
  explicit IconCache(const runtime::Clock& clock) : clock_(clock) {}
  // The cached bytes for `key` when stored less than 5 minutes ago (none
  // for a remembered failure); otherwise runs `load`, keeps its bytes when
  // they are a valid icon (a failure is remembered as an empty entry) and
  // returns them. At 128 entries the one stored longest ago makes room.
  std::optional<IconBytes> Get(const std::string& key, const Loader& load);

 private:
  struct iconEntry {
    IconBytes data;
    runtime::TimePoint at;
  };
  const runtime::Clock& clock_;
  base::Mutex mu_;
  std::map<std::string, iconEntry> entries_ GUARDED_BY(mu_);
};

// The process-wide cache, over the system clock.
IconCache& ProcessIconCache();
std::optional<IconBytes> CachedIcon(const std::string& key, const IconCache::Loader& load);

}  // namespace kivo::nativeboard

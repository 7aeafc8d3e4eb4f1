// The DERP-map cache file is read back from the data directory, where
// anything may have been written: decoding it never crashes, and an entry
// it gives carries a time the clock can hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/ntlnet/derp_map_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto e = ntlnet::DecodeDERPMapCacheFile(in, "https://maps.example/derpmap.json");
  if (e && e->stored_at < runtime::TimePoint()) {
    std::fprintf(stderr, "derp_map_cache_fuzz: an entry from before 1970\n");
    std::abort();
  }
  return 0;
}

// The store's cache profile for a benchmark run: the ordinary one, with the
// memory map of the file that KIVO_STORE_MMAP_BYTES asks for when it is set,
// so that one build measures the same file with and without a map, run
// after run.
#pragma once

#include <cstdlib>

#include "internal/store/store.h"

namespace kivo::store {

inline CacheProfile BenchCacheProfile() {
  CacheProfile cache;
  if (const char* m = std::getenv("KIVO_STORE_MMAP_BYTES"); m != nullptr && *m != '\0') {
    cache.mmap_bytes = std::atoll(m);
  }
  return cache;
}

}  // namespace kivo::store

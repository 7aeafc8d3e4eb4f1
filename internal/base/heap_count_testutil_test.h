// Counts the C++ heap bytes one thread holds while counting is on, and the
// most it held at once, for tests that bound what an operation allocates.
//
// The header replaces the global operator new and delete, so exactly one
// file of a test binary may include it. Every plain form is replaced (never
// the aligned ones), so whatever form allocates, the matching form frees.
// Thread-safety: the counts are the calling thread's own.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace kivo::base::testing {

struct HeapCount {
  bool counting = false;
  size_t held = 0;
  size_t peak = 0;

  void Start() {
    held = peak = 0;
    counting = true;
  }
  void Stop() { counting = false; }
};

inline thread_local HeapCount heap_count;

inline void* CountedAllocate(size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  HeapCount& h = heap_count;
  if (p != nullptr && h.counting) {
    h.held += malloc_usable_size(p);
    h.peak = std::max(h.peak, h.held);
  }
  return p;
}

// Out of line: inlined into the replaced operator delete, GCC sees free()
// reach memory from operator new and warns of a mismatch that is not one.
[[gnu::noinline]] inline void CountedRelease(void* p) noexcept {
  HeapCount& h = heap_count;
  if (p != nullptr && h.counting) h.held -= std::min(h.held, malloc_usable_size(p));
  std::free(p);
}

}  // namespace kivo::base::testing

void* operator new(size_t n) {
  if (void* p = kivo::base::testing::CountedAllocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return kivo::base::testing::CountedAllocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return kivo::base::testing::CountedAllocate(n); }
void operator delete(void* p) noexcept { kivo::base::testing::CountedRelease(p); }
void operator delete[](void* p) noexcept { kivo::base::testing::CountedRelease(p); }
void operator delete(void* p, size_t) noexcept { kivo::base::testing::CountedRelease(p); }
void operator delete[](void* p, size_t) noexcept { kivo::base::testing::CountedRelease(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { kivo::base::testing::CountedRelease(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { kivo::base::testing::CountedRelease(p); }

// The saved form of a block of the cache of every item's fields, read back
// from the database when a process first needs the cache: any bytes are
// refused or read without crashing, and a block that is read writes out to
// a form that reads back and writes out the same again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/store/term_counts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // A fresh set of names each time, as a fresh process has; one block holds
  // whatever the input holds.
  kivo::store::TermCounts counts(16384, kivo::store::kSaveAfterChanges, kivo::store::kFieldCacheFrom, size_t{1} << 30);
  auto once = counts.ReencodeFieldBlock(body);
  if (!once) return 0;
  auto twice = counts.ReencodeFieldBlock(*once);
  if (!twice || *twice != *once) {
    std::fprintf(stderr, "term_counts_fields_fuzz: the saved form is not stable\n");
    std::abort();
  }
  return 0;
}

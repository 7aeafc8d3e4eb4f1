// The saved form of a term's counted set, read back from the database at
// open: any bytes are refused or read without crashing, and a set that is
// read writes out to a form that reads back and writes out the same again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/store/term_counts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // A fresh set of names each time, as a fresh process has.
  kivo::store::TermCounts counts;
  auto once = counts.ReencodeSaved(body);
  if (!once) return 0;
  auto twice = counts.ReencodeSaved(*once);
  if (!twice || *twice != *once) {
    std::fprintf(stderr, "term_counts_fuzz: the saved form is not stable\n");
    std::abort();
  }
  return 0;
}

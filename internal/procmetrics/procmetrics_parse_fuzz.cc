// The /proc parsers read files another process writes (its command name
// is part of its stat line): they must not crash, and what they accept
// must be consistent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/procmetrics/procmetrics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::procmetrics;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cpu = ParseProcStatCPU(in, 100);
  if (cpu && !(*cpu >= 0)) std::abort();
  for (std::string_view key : {"Pss", "VmRSS", "voluntary_ctxt_switches"}) {
    auto one = ParseProcField(in, key, 1);
    auto kb = ParseProcField(in, key, 1024);
    if (kb && (!one || *kb != *one * 1024)) std::abort();
  }
  return 0;
}

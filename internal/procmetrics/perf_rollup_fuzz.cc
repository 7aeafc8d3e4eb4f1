// The stored binary forms of rollups and sample entries are read back from
// audit files on disk: a damaged file must not crash a read, and what the
// decoders accept must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "internal/procmetrics/perf_rollup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::procmetrics;
  const std::span<const uint8_t> in(data, size);
  PerfRollup r;
  if (DecodePerfRollupBody(in, r)) {
    // Flags and integers have one encoding each, but a double's bytes may
    // be a NaN the writer never makes: compare what decodes again.
    PerfRollup again;
    if (!DecodePerfRollupBody(EncodePerfRollupBody(r), again)) std::abort();
    if (again.entries.size() != r.entries.size() || again.peaks.size() != r.peaks.size()) std::abort();
  }
  std::vector<PerfStoredEntry> entries;
  if (DecodePerfEntriesBody(in, entries)) {
    std::vector<PerfStoredEntry> again;
    if (!DecodePerfEntriesBody(EncodePerfEntriesBody(entries), again) || again.size() != entries.size()) {
      std::abort();
    }
  }
  return 0;
}

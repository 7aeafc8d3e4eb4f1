// Snapshots arrive as JSON from the local API. Reading one must not crash,
// and its content hash must not depend on the order of its parts or files.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/clip/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto snap = kivo::clip::DecodeJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!snap) return 0;
  std::string hash = snap->Hash();
  (void)snap->ObservationHash();
  (void)snap->Summary();
  kivo::clip::Snapshot reversed = *snap;
  std::reverse(reversed.parts.begin(), reversed.parts.end());
  std::reverse(reversed.files.begin(), reversed.files.end());
  if (reversed.Hash() != hash) std::abort();
  auto again = kivo::clip::DecodeJson(kivo::clip::EncodeJson(*snap));
  if (!again || again->Hash() != hash) std::abort();
  return 0;
}

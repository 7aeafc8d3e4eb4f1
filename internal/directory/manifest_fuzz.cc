// Feeds arbitrary bytes to the manifest decoder: whatever it accepts must
// hold the tree rules, and encoding it again must decode to the same tree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/directory/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::directory;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks how many files the content declares (sizes 0..n-1
  // cycle through small values, so file entries can match them).
  std::vector<int64_t> sizes;
  if (!text.empty()) {
    const size_t n = static_cast<unsigned char>(text.front()) % 5;
    for (size_t i = 0; i < n; ++i) sizes.push_back(static_cast<int64_t>(i));
    text.remove_prefix(1);
  }
  auto m = Decode(text, sizes);
  if (!m) return 0;
  if (m->Roots.empty() || m->Entries.empty()) std::abort();
  for (const auto& r : m->Roots) {
    if (!ValidName(r.Name)) std::abort();
  }
  auto again = Decode(Encode(*m), sizes);
  if (!again || !(*again == *m)) std::abort();
  return 0;
}

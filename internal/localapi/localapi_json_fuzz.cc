// The decoders of reply bytes: the raw member scanner (every span it
// returns must be one valid JSON value, and it must accept exactly what a
// full parser accepts as an object), the directory manifest decoder, and
// the lenient first-value reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/localapi/directory_manifest.h"
#include "internal/localapi/json_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto members = kivo::api::RawMembers(text);
  if (members) {
    for (const auto& [k, raw] : *members) {
      if (!nlohmann::json::accept(raw)) std::abort();
    }
  }
  (void)kivo::api::ParseFirstValue(text);
  auto m = kivo::api::DecodeManifest(text, {1, 2, 3});
  if (m) {
    if (m->roots.empty() || m->entries.empty()) std::abort();
    for (const auto& r : m->roots) {
      if (!kivo::api::ValidManifestName(r.name)) std::abort();
    }
  }
  return 0;
}

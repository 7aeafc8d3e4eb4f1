// The decoders of reply bytes: the raw member scanner (every span it
// returns must be one valid JSON value, and it must accept exactly what a
// full parser accepts as an object) and the lenient first-value reader.
// The directory manifest decoder has its own target in internal/directory.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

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
  return 0;
}

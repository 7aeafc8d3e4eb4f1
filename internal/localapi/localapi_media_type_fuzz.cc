// Content-Disposition parsing (plain, quoted and RFC 2231 forms) on
// arbitrary header values: no crash, lower-case type and parameter names,
// and UTF-8 repair that always yields valid, idempotent text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/localapi/media_type.h"
#include "internal/textutil/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view v(reinterpret_cast<const char*>(data), size);
  auto mt = kivo::api::ParseMediaType(v);
  if (mt) {
    for (char c : mt->type) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    for (const auto& [k, val] : mt->params) {
      for (char c : k) {
        if (c >= 'A' && c <= 'Z') std::abort();
      }
    }
  }
  (void)kivo::api::DispositionFilename(v);
  std::string fixed = kivo::api::ToValidUtf8(v);
  if (!kivo::textutil::ValidUtf8(fixed) || kivo::api::ToValidUtf8(fixed) != fixed) std::abort();
  return 0;
}

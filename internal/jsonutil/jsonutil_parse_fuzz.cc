// ParseStrict on arbitrary bytes: it must never crash or throw, every
// refusal must be a "json: " error, and whatever it accepts must survive
// Dump and a second parse unchanged (the canonical text is a fixed point).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "internal/jsonutil/jsonutil.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "jsonutil_parse_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kivo::jsonutil::Dump;
  using kivo::jsonutil::ParseLimits;
  using kivo::jsonutil::ParseStrict;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseLimits limits;
  limits.max_depth = 16;  // small enough that the fuzzer reaches it
  auto first = ParseStrict(text, limits);
  if (!first) {
    if (!first.error().Text().starts_with("json: ")) Die("error text without the json: prefix");
    return 0;
  }

  // The canonical text may be longer than the input ("1e1" becomes "10.0").
  const std::string canonical = Dump(*first);
  ParseLimits unbounded = limits;
  unbounded.max_bytes = std::numeric_limits<size_t>::max();
  auto second = ParseStrict(canonical, unbounded);
  if (!second) Die("the canonical text of an accepted value was refused");
  if (*second != *first) Die("the value changed across Dump and parse");
  if (Dump(*second) != canonical) Die("the canonical text is not stable");
  return 0;
}

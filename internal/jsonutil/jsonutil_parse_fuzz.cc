// ParseStrict on arbitrary bytes: it must never crash or throw, every
// refusal must be a "json: " error, and whatever it accepts must survive
// Dump and a second parse unchanged (the canonical text is a fixed point).
// ParseFirstValue on the same bytes must read a whole document as
// ParseStrict does, and what it reads as a first value must be what
// ParseStrict reads from the bytes it consumed. ScanObject must accept
// exactly the objects ParseStrict accepts, with the same keys.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "internal/jsonutil/first_value.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/jsonutil/scan.h"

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
  auto leading = kivo::jsonutil::ParseFirstValue(text, limits);
  if (leading) {
    if (leading->consumed > text.size()) Die("consumed more than the text");
    auto prefix = ParseStrict(text.substr(0, leading->consumed), limits);
    if (!prefix || *prefix != leading->value) Die("the first value is not the strict reading of its bytes");
  } else if (!leading.error().Text().starts_with("json: ")) {
    Die("first-value error text without the json: prefix");
  }
  if (first && (!leading || leading->value != *first)) Die("a whole document read differently as a first value");
  auto scanned = kivo::jsonutil::ScanObject(text, limits.max_depth);
  if (scanned.has_value() != (first && first->is_object())) Die("the scanner and the strict parser disagree");
  if (scanned) {
    if (scanned->size() != first->size()) Die("the scanner found other members");
    for (const auto& m : *scanned) {
      if (!first->contains(m.key)) Die("the scanner found another key");
    }
  }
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

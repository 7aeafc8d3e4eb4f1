// Parses arbitrary bytes as a settings schema; an accepted schema's
// canonical text must parse again to the same text, and its normalised
// empty document must validate.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugin/settings/schema.h"

using namespace kivo::settings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto def = Parse(in);
  if (def) {
    auto again = Parse(def->JSON());
    if (!again || again->JSON() != def->JSON()) __builtin_trap();
    (void)def->Validate("{}");
    auto n = def->Normalize("{}");
    // What Normalize gives back is itself a valid settings document.
    if (n && !def->Validate(*n)) __builtin_trap();
  }
  (void)DecodeValues(in);
  return 0;
}

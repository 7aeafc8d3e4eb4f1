// The configuration record as clients receive it, decoded from arbitrary
// JSON: a decoded record writes out to JSON that decodes to the same record
// (the relay access key, which JSON never carries, aside), and a record
// whose TOML text is written reads back from that text alike.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/localconfig/encode.h"
#include "internal/localconfig/parse.h"
#include "internal/localconfig/screen_fuzz.h"

using namespace kivo::localconfig;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "config_json_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (fuzzing::ReachesTomlFault(text)) return 0;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  auto c = ConfigFromJson(j);
  if (!c) return 0;
  Config keyless = *c;
  keyless.sync.relay.access_key.clear();
  nlohmann::json out;
  try {
    out = ToJson(*c);
    (void)out.dump();
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "config_json_fuzz: %s\n", e.what());
    Die("a decoded record does not write out as JSON");
  }
  auto again = ConfigFromJson(out);
  if (!again) Die("the record's own JSON is refused");
  if (!(*again == keyless)) Die("the record's own JSON decodes to another record");
  if (auto toml = EncodeToml(*c); toml && !fuzzing::ReachesTomlFault(*toml)) {
    if (auto back = Parse(*toml); back && !(*back == *c)) Die("the record's TOML text reads back differently");
  }
  return 0;
}

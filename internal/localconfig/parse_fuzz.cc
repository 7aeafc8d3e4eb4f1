// Fuzzes the config.toml reader: any text must be refused or read without
// crashing, and whatever is read must encode to a text that reads back to
// the same configuration. Set must never let a value change a second key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/localconfig/encode.h"
#include "internal/localconfig/manager.h"
#include "internal/localconfig/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kivo::localconfig;

  if (auto r = ParseWithMeta(text)) {
    auto encoded = EncodeToml(r->config);
    if (!encoded) std::abort();
    auto again = Parse(*encoded);
    if (!again || !(*again == r->config)) std::abort();
  }

  // The same bytes as the value of one key.
  if (auto set = Set("device_name", text, Default())) {
    auto back = Parse(*set);
    if (!back) std::abort();
    Config want = Default();
    want.device_name = back->device_name;
    if (!(*back == want)) std::abort();
  }
  return 0;
}

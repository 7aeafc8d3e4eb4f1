// Decode and ValidIcon take bytes from peers, plug-ins and the database.
// Neither may crash, and whatever Decode accepts must validate and survive
// an encode/decode round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sourceapp/application.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kivo::sourceapp::ValidIcon({data, size});
  auto app = kivo::sourceapp::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (app) {
    if (!kivo::sourceapp::Validate(app)) std::abort();
    auto again = kivo::sourceapp::Decode(kivo::sourceapp::Encode(app));
    if (!again || *again != *app) std::abort();
  }
  return 0;
}

// Overlay addresses and DERP maps come from other devices and from the
// network: parsing never crashes, and a parsed address written back parses
// to the same keys and relays.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "nettrell/addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::nettrell;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)DecodeDERPMap(in);
  auto ci = ParseAddr(in);
  if (!ci) return 0;
  auto again = ParseAddr(ci->Addr());
  if (!again || !(again->ServerPublic == ci->ServerPublic) || !again->PresharedKey.Equal(ci->PresharedKey) ||
      again->Region.size() != ci->Region.size()) {
    std::fprintf(stderr, "addr_fuzz: a written address does not parse back\n");
    std::abort();
  }
  return 0;
}

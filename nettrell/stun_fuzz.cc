// STUN answers come from anyone who can reach a node's UDP port: parsing
// never crashes nor reads past the datagram, a response that parses
// carries a usable mapped address, and writing that address back into a
// response for the same transaction parses to the same address.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "nettrell/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::nettrell;
  std::span<const uint8_t> in(data, size);
  (void)stun::ParseBindingRequest(in);
  if (auto r = stun::ParseBindingResponse(in)) {
    if (r->mapped.sin6_port == 0 || !stun::LooksLikeStun(in)) {
      std::fprintf(stderr, "stun_fuzz: a parsed response without a port, or not STUN\n");
      std::abort();
    }
    auto back = stun::ParseBindingResponse(stun::BindingResponse(r->tx, r->mapped));
    if (!back || back->tx != r->tx ||
        std::memcmp(&back->mapped.sin6_addr, &r->mapped.sin6_addr, 16) != 0 ||
        back->mapped.sin6_port != r->mapped.sin6_port) {
      std::fprintf(stderr, "stun_fuzz: a mapped address does not round-trip\n");
      std::abort();
    }
  }
  return 0;
}

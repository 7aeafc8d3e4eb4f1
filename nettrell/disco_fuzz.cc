// Disco packets come from anyone who can reach the node's UDP port or its
// relay: parsing never crashes, a message that parses is written back to
// the very same bytes, and opening a packet under keys it was not sealed
// for fails without reading past it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "nettrell/disco.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::nettrell;
  std::span<const uint8_t> in(data, size);
  if (auto m = disco::ParseMessage(in)) {
    auto back = disco::EncodeMessage(*m);
    if (back.size() != size || !std::equal(back.begin(), back.end(), data)) {
      std::fprintf(stderr, "disco_fuzz: a parsed message does not write back the same\n");
      std::abort();
    }
  }
  static const NodePrivate ours = NodePrivate::FromClamped(Key32{1});
  if (disco::LooksLikeDisco(in)) (void)disco::Open(in, ours, disco::SenderKey(in));
  return 0;
}

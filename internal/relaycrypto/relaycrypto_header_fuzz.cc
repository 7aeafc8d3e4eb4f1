// A relay transfer's plaintext starts with the clip header the sender
// wrote; the receiver reads it from decrypted bytes of a peer it trusts
// only so far. The reader must consume exactly the prefix and the JSON it
// announces, and a header it accepts must encode back to one that reads
// as the same clip.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/relaycrypto/frames.h"
#include "internal/wire/stream.h"

using namespace kivo;
using namespace kivo::relaycrypto;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "relaycrypto_header_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wire::MemoryReader r(std::span<const uint8_t>(data, size));
  auto clip = ReadPlaintextHeader(r);
  if (!clip) return 0;
  uint32_t n = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
  if (r.Remaining() != size - 4 - n) Die("consumed other than the header");
  auto enc = EncodePlaintextHeader(*clip);
  if (!enc) Die("an accepted clip does not encode");
  wire::MemoryReader r2(*enc);
  auto again = ReadPlaintextHeader(r2);
  if (!again || !(*again == *clip) || r2.Remaining() != 0) Die("header round trip changed it");
  return 0;
}

// A relay payload's plaintext comes from a peer that is trusted only so far:
// the receiver splits it into the clip header and its parts' bytes. The
// split must accept exactly a header followed by parts that cover the rest,
// never read outside the input, and a split it accepts must put the pieces
// back together as the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/relaysend/payload.h"

using namespace kivo;
using namespace kivo::engine::relaysend;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "relaysend_payload_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto s = SplitPayloadPlaintext(in);
  if (!s) return 0;
  if (s->parts.size() != s->clip.parts.size()) Die("a part without its bytes");
  if (size < 4) Die("accepted a stream without a header");
  const uint32_t n = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
  const uint8_t* at = data + 4 + n;
  for (size_t i = 0; i < s->parts.size(); ++i) {
    if (s->parts[i].data() != at) Die("parts are not consecutive");
    if (static_cast<int64_t>(s->parts[i].size()) != s->clip.parts[i].BodySize()) Die("part length differs");
    at += s->parts[i].size();
  }
  if (at != data + size) Die("bytes left over");
  if (PayloadBytes(s->clip) != static_cast<int64_t>(size - 4 - n)) Die("payload bytes disagree");
  return 0;
}

// Meows come from anyone who can reach the node's UDP port: classifying
// never crashes, a ping it accepts is written back to the same keys and
// instance, and a packet it does not call a meow never starts with "meow".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "nettrell/meow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::nettrell;
  std::span<const uint8_t> in(data, size);
  MeowPing p;
  MeowKind k = ClassifyMeow(in, &p);
  if (k == MeowKind::kNotMeow && size >= 4 && std::memcmp(data, "meow", 4) == 0) std::abort();
  if (k != MeowKind::kPing) return 0;
  if (p.disco.IsZero()) std::abort();
  auto again = ParseMeowPing(BuildMeowPing(p));
  if (!again || !(again->node == p.node) || !(again->disco == p.disco) || again->instance != p.instance) {
    std::fprintf(stderr, "meow_fuzz: a written ping does not read back\n");
    std::abort();
  }
  return 0;
}

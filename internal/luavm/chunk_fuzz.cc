// Fuzzes the lexer, parser and compiler through the sandbox's Compile, and
// runs what compiles under a small budget so the machine sees the code too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/luavm/sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::luavm;
  Limits lim;
  lim.steps = 20000;
  lim.native = 20000;
  lim.bytes = 1 << 16;
  lim.alloc = 1 << 16;
  lim.timeout = std::chrono::milliseconds(500);
  Sandbox sb(lim);
  std::string_view src(reinterpret_cast<const char*>(data), size);
  auto fn = sb.Compile(src, "fuzz");
  if (!fn) return 0;
  auto r = sb.Call(nullptr, *fn, 1, {});
  if (!r) return 0;
  // Collect, then run again: whatever the first run left in globals must
  // still be intact.
  sb.state()->CollectGarbage({});
  (void)sb.Call(nullptr, *fn, 1, {});
  return 0;
}

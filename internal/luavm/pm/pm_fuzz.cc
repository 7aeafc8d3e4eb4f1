// Fuzzes the pattern engine: the input is a pattern, a zero byte, and a
// subject. The step hook bounds the work of each input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/luavm/pm/pm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::luavm::pm;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  std::string_view pat = in.substr(0, cut);
  std::string_view src = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  int64_t steps = 0;
  StepHook hook{[](void* c) { return ++*static_cast<int64_t*>(c) > 200000; }, &steps};
  auto [ms, err] = Find(pat, src, 0, -1, hook);
  for (const auto& m : ms) {
    for (size_t i = 0; i < m.CaptureLength(); i++) (void)m.Capture(i);
  }
  if (err) (void)err->Text();
  return 0;
}

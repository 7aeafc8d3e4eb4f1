// Quick-open targets come from history items received from other devices:
// the checks must take any bytes, and what they accept must be clean text.
#include <cstdint>
#include <string_view>

#include "internal/quickopen/quickopen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (kivo::quickopen::ValidateURI(s)) {
    if (s.empty() || s.size() > kivo::quickopen::kMaxTarget) __builtin_trap();
    for (char c : s)
      if (static_cast<unsigned char>(c) <= 0x20) __builtin_trap();
  }
  (void)kivo::quickopen::ExecutableContent(s);
  (void)kivo::quickopen::BlockedFileName(s);
  (void)kivo::quickopen::CleanPath(s);
  return 0;
}

// Content sniffing of arbitrary bytes: no crash, and always a MIME type.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/imagepreview/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string t = kivo::imagepreview::SniffContentType({reinterpret_cast<const char*>(data), size});
  if (t.find('/') == std::string::npos) std::abort();
  return 0;
}

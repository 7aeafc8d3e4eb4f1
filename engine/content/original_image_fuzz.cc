// Feeds arbitrary bytes to the header checks of held and original images
// (PNG, JPEG through libjpeg with its longjmp error path, TIFF), as content
// from the clipboard or a peer reaches them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/content/original_image.h"
#include "engine/content/png_header.h"
#include "internal/runtime/context.h"
#include "internal/wire/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::engine::content;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)ValidPNGHeader(bytes);
  const auto ctx = kivo::runtime::Context::Background();
  for (std::string_view mime : {"image/jpeg", "image/tiff"}) {
    kivo::wire::MemoryReader r(bytes);
    (void)ValidateOriginalImage(ctx, r, mime, static_cast<int64_t>(size), nullptr);
  }
  return 0;
}

// The whole-file decoders of the staged route on arbitrary file contents,
// through the shared preview decoder: HEIC/HEIF (libheif) and the first
// frame of WebP animations. No crash, and a preview respects its edge.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "internal/imagepreview/imagepreview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int fd = ::memfd_create("image", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
    ::close(fd);
    return 0;
  }
  using namespace kivo::imagepreview;
  auto ctx = kivo::runtime::Context::Background();
  auto p = data[0] % 2 == 0 ? DecodeWith(ctx, fd, 64, HeifConfig, HeifDecode)
                            : DecodeWith(ctx, fd, 64, WebpAnimConfig, WebpAnimDecode);
  ::close(fd);
  if (p) {
    const auto& img = p->image;
    if (img.width < 1 || img.height < 1 || img.width > 64 || img.height > 64) std::abort();
    if (img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4) std::abort();
  }
  return 0;
}

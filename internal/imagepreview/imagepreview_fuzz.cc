// Image header probing and decoding on arbitrary file contents, through the
// same bounded stream as real previews: no crash, and any preview returned
// respects the edge and the source limits.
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
  kivo::Result<Preview> p = kivo::Fail(kivo::Error::New("none"));
  switch (data[0] % 3) {
    case 0: p = Decode(ctx, fd, "image/jpeg", 64); break;
    case 1: p = Decode(ctx, fd, "image/tiff", 64); break;
    default: p = DecodeWith(ctx, fd, 64, WebpConfig, WebpDecode); break;
  }
  ::close(fd);
  if (p) {
    const auto& img = p->image;
    if (img.width < 1 || img.height < 1 || img.width > 64 || img.height > 64) std::abort();
    if (img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4) std::abort();
  }
  return 0;
}

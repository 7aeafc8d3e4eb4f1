// JPEG, TIFF and WebP representations of an earlier entry converted to PNG
// (the one image form the import stores for them).
#include <sys/mman.h>
#include <unistd.h>

#include "internal/imagepreview/imagepreview.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/source.h"

namespace kivo::v1migration {

Result<SecretBytes> AsPNG(std::string_view mime, std::span<const uint8_t> data) {
  // The decoders read from a file descriptor: an anonymous in-memory file
  // holds the bytes for the length of the call.
  int fd = ::memfd_create("kivo-v1-image", MFD_CLOEXEC);
  if (fd < 0) return Fail(kErrContentMissing);
  struct Close {
    int fd;
    ~Close() {
      (void)::ftruncate(fd, 0);  // the pages go back to the kernel, which zeroes them
      ::close(fd);
    }
  } closer{fd};
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return Fail(kErrContentMissing);
    off += size_t(n);
  }
  using Config = Result<imagepreview::Header> (*)(imagepreview::Stream&);
  using Decode = Result<imagepreview::Image> (*)(imagepreview::Stream&);
  Config config = nullptr;
  Decode decode = nullptr;
  if (mime == "image/jpeg") {
    config = imagepreview::JpegConfig, decode = imagepreview::JpegDecode;
  } else if (mime == "image/tiff") {
    config = imagepreview::TiffConfig, decode = imagepreview::TiffDecode;
  } else if (mime == "image/webp") {
    config = imagepreview::WebpConfig, decode = imagepreview::WebpDecode;
  } else {
    return Fail(kErrContentMissing);
  }
  const auto ctx = runtime::Context::Background();
  const int64_t size = int64_t(data.size());
  // Header and pixels together may read the file at most twice over.
  imagepreview::Stream s(ctx, fd, size, 2 * size + (1 << 20));
  auto h = config(s);
  if (!h || !ImageWithinBudget(h->width, h->height)) return Fail(kErrContentMissing);
  if (!s.Seek(0)) return Fail(kErrContentMissing);
  auto img = decode(s);
  if (!img || img->rgba.empty()) return Fail(kErrContentMissing);
  auto png = imagepreview::EncodePng(*img);
  Wipe(img->rgba);
  if (!png) return Fail(kErrContentMissing);
  SecretBytes out(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(png->data()), png->size()));
  Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(png->data()), png->size()));
  return out;
}

}  // namespace kivo::v1migration

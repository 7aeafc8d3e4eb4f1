/*
 * Loads an image part's bytes and offers them for the clipboard, with a PNG made from them where
 * none exists yet. AppendOriginalImage drives the rest: PartBytes fetches the bytes from memory or
 * the staged file, and PngOf decodes and encodes them again. Failing to load is an error, failing
 * to convert is not.
 */
#include "internal/clipboardintegration/nativeboard/png_beside.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/errors.h"
#include "internal/clipboardintegration/image_error.h"
#include "internal/imagepreview/imagepreview.h"

namespace kivo::nativeboard {

namespace {

constexpr int64_t kMaxOriginal = 128 << 20;

// Closes on every return path. It must not be copied, as both copies would close the same
// descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write() may take only part of the data, so the loop goes on from `at`. A result of 0 counts as
// failure, or the loop could spin.
bool WriteAll(int fd, const std::vector<uint8_t>& b) {
  size_t at = 0;
  while (at < b.size()) {
    ssize_t n = ::write(fd, b.data() + at, b.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> PartBytes(const clip::Part& p) {
  if (p.path.empty()) return p.data;
  Fd f{::open(p.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  struct stat st {};
  // Checking the open descriptor, not the path, makes sure the file examined is the one read.
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxOriginal) return std::nullopt;
  std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
  size_t at = 0;
  while (at < out.size()) {
    ssize_t n = ::read(f.fd, out.data() + at, out.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // The file ended before its stated size: no result, rather than a tail of zeros.
    if (n <= 0) return std::nullopt;
    at += static_cast<size_t>(n);
  }
  return out;
}

std::optional<std::vector<uint8_t>> PngOf(const std::string& format, const std::vector<uint8_t>& bytes) {
  imagepreview::Decoder decode;
  if (format == "image/jpeg") decode = imagepreview::JpegDecode;
  else if (format == "image/tiff") decode = imagepreview::TiffDecode;
  else if (format == "image/webp") decode = imagepreview::WebpDecode;
  else if (format == "image/gif") decode = imagepreview::GifDecode;
  else return std::nullopt;
  // The decoders read a file descriptor: hand them the bytes in memory.
  Fd f{::memfd_create("kivo-clipboard-image", MFD_CLOEXEC)};
  // Writing left the offset at the end, so it is moved back to the start for the decoder.
  if (f.fd < 0 || !WriteAll(f.fd, bytes) || ::lseek(f.fd, 0, SEEK_SET) != 0) return std::nullopt;
  const auto ctx = runtime::Context::Background();
  const int64_t size = static_cast<int64_t>(bytes.size());
  imagepreview::Stream s(ctx, f.fd, size, 2 * size + (1 << 20));
  auto img = decode(s);
  if (!img || !imagepreview::WithinLimits(img->width, img->height) || img->rgba.empty()) return std::nullopt;
  auto png = imagepreview::EncodePng(*img);
  if (!png) return std::nullopt;
  return std::vector<uint8_t>(png->begin(), png->end());
}

Status AppendOriginalImage(const clip::Part& p, bool& has_png, ImageOffers& offers) {
  auto bytes = PartBytes(p);
  if (!bytes) return Fail(clipboardintegration::ImageCaptureError(std::string(engine::kUnavailable)));
  if (!has_png) {
    // If no PNG can be made, has_png stays false, so a later image part can still supply one.
    if (auto png = PngOf(p.format, *bytes)) {
      offers.emplace_back("image/png", std::move(*png));
      has_png = true;
    }
  }
  offers.emplace_back(p.format, std::move(*bytes));
  return Ok();
}

}  // namespace kivo::nativeboard

// A pasted image comes from any program: the PNG reader must take any
// bytes within its header and size checks, and the QR decoder any image
// that passes them; a decoded text is shown only when ValidQRText allows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <zlib.h>

#include "internal/plugins/builtinpreview/builtinpreview_testutil_test.h"
#include "internal/plugins/builtinpreview/qr_preview.h"

using namespace kivo;
using namespace kivo::builtinpreview;

namespace {

// The input with every PNG chunk's CRC made right, so mutations reach the
// decoders instead of stopping at libpng's checksum test.
std::vector<uint8_t> FixCrcs(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  for (size_t at = 8; at + 12 <= b.size();) {
    const size_t len = size_t{b[at]} << 24 | size_t{b[at + 1]} << 16 | size_t{b[at + 2]} << 8 | b[at + 3];
    if (len > b.size() - at - 12) break;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, b.data() + at + 4, static_cast<uInt>(len + 4)));
    for (int k = 0; k < 4; ++k) b[at + 8 + len + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    at += len + 12;
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
  const std::vector<uint8_t> fixed = FixCrcs(raw, raw_size);
  const uint8_t* data = fixed.data();
  const size_t size = fixed.size();
  Bytes r(std::string(reinterpret_cast<const char*>(data), size), 4093);
  auto img = DecodeQRImage(r);
  if (!img) std::abort();  // the reader never fails
  if (!*img) return 0;
  const GrayImage& g = **img;
  if (g.width < 21 || g.height < 21 || g.width > 8192 || g.height > 8192 ||
      int64_t{g.width} * g.height > 12582912 || g.pixels.size() != size_t(g.width) * size_t(g.height))
    std::abort();
  // Large empty images cost the decoder seconds and find nothing new.
  if (int64_t{g.width} * g.height > (1 << 20)) return 0;
  (void)ValidQRText(DecodeQRCode(g));
  return 0;
}

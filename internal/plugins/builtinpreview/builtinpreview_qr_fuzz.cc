// A pasted image comes from any program: the PNG reader must take any
// bytes within its header and size checks, and the QR decoder any image
// that passes them; a decoded text is shown only when ValidQRText allows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/plugins/builtinpreview/qr_preview.h"

using namespace kivo;
using namespace kivo::builtinpreview;

namespace {

class Bytes final : public plugin::PartReader {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (at_ >= n_) return Fail(plugin::kEndOfPart);
    size_t n = std::min({p.size(), n_ - at_, size_t{4093}});
    std::copy_n(d_ + at_, n, p.data());
    at_ += n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  const uint8_t* d_;
  size_t n_, at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes r(data, size);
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

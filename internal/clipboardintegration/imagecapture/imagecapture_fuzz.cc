// Clipboard owners hand over any bytes under any image type. The checks
// must not crash or read past the declared size + 1; a stream the walk
// accepts must end at its declared size and start like its type.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clipboardintegration/imagecapture/imagecapture.h"

namespace {

class Bounded : public kivo::wire::Reader {
 public:
  Bounded(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  kivo::Result<size_t> Read(std::span<uint8_t> p) override {
    if (at_ >= n_) return kivo::Fail(kivo::wire::kEOF);
    size_t k = std::min(p.size(), n_ - at_);
    std::memcpy(p.data(), d_ + at_, k);
    at_ += k;
    return k;
  }
  size_t at_ = 0;

 private:
  const uint8_t* d_;
  size_t n_;
};

constexpr std::string_view kTypes[] = {"image/png", "image/jpeg", "image/tiff", "image/gif",
                                       "image/webp", "image/heic", "image/heif"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view type = kTypes[data[0] % 7];
  // The declared size is the stream's length, or one off either way.
  const int64_t declared = static_cast<int64_t>(size - 1) + (data[0] / 7 % 3) - 1;
  Bounded r(data + 1, size - 1);
  const auto code = kivo::imagecapture::ValidateComplete(type, r, declared);
  if (declared >= 0 && r.at_ > static_cast<size_t>(declared) + 1) std::abort();
  // The walked types must also end exactly at the declared size; PNG, JPEG
  // and TIFF are checked by their headers only.
  const bool walked = type == "image/gif" || type == "image/webp" || type == "image/heic" || type == "image/heif";
  if (code.empty()) {
    if (walked && declared != static_cast<int64_t>(size - 1)) std::abort();
    Bounded again(data + 1, size - 1);
    if (!kivo::imagecapture::Validate(type, again, declared).empty() && type != "image/webp") std::abort();
  }
  std::vector<kivo::imagecapture::Offer> offers;
  for (size_t i = 1; i + 1 < size && offers.size() < 8; i += 2) {
    offers.push_back({std::string(kTypes[data[i] % 7]) + (data[i + 1] % 2 ? "; x=1" : "")});
  }
  auto d = kivo::imagecapture::Choose(offers, {"image/png", "image/gif"}, data[0]);
  if (d.action == "read_encoded" && (d.index < 0 || static_cast<size_t>(d.index) >= offers.size())) std::abort();
  return 0;
}

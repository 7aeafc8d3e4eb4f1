// Feeds arbitrary bytes to the frame reader under the smallest and the
// largest limits: every frame read must respect the cap of its type.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "plugin/rpc/frame.h"

using namespace kivo::rpc;

namespace {
class Mem : public ByteReader {
 public:
  Mem(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  kivo::Result<size_t> Read(std::span<uint8_t> p) override {
    if (pos_ == n_) return kivo::Fail(kEOF);
    size_t k = std::min(p.size(), n_ - pos_);
    std::memcpy(p.data(), d_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const Limits& lim : {kMinLimits, kDefaultLimits}) {
    Mem r(data, size);
    for (int i = 0; i < 64; ++i) {
      auto f = ReadFrame(r, lim);
      if (!f) break;
      if (f->payload.size() > lim.PayloadLimit(f->type)) __builtin_trap();
      if (!f->CheckIDs(static_cast<uint32_t>(f->payload.size()))) __builtin_trap();
    }
  }
  return 0;
}

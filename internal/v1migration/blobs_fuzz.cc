// Feeds arbitrary bytes to the decoders of the earlier profile's other
// files: blob files of every layout (with their zstd content), the tag
// layout and the key-record shapes read while unlocking. Each must refuse
// with a fixed error and never crash, read out of bounds or exceed its
// memory bound.
#include <cstdint>
#include <cstdlib>

#include "internal/v1migration/crypto_state.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/primitives.h"
#include "internal/v1migration/source.h"
#include "internal/v1migration/tag_layout.h"

using namespace kivo::v1migration;

namespace {

const CryptoState& State() {
  static CryptoState* st = [] {
    auto* s = new CryptoState;
    s->master = SecretBytes(std::vector<uint8_t>(32, 7));
    s->keys.emplace("k", ContentKey{"g", "s", 1, SecretBytes(std::vector<uint8_t>(32, 9))});
    return s;
  }();
  return *st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto r = OpenBlobFile(State(), "blob-1", in); r) {
    if (r->size() > size_t(kMaxRecordBytes)) std::abort();
  } else if (!r.error().Is(kErrUnsupportedSource) && !r.error().Is(kErrContentMissing)) {
    std::abort();
  }
  static const std::map<std::string, std::string> tags = {{"t1", "work"}, {"t2", "work"}};
  if (auto l = ParseTagLayout(in, tags); !l && !l.error().Is(kErrDamagedTags)) std::abort();
  // The lifecycle marker and manifest shapes.
  Postcard p(in);
  if (p.Number() == 1) {
    (void)p.Take(16);
    (void)p.Number();
    (void)p.Done();
  }
  Postcard m(in);
  if (m.Number() == 3) {
    (void)m.Text();
    for (int i = 0; i < 3; ++i) (void)m.Take(16);
    (void)m.Take(32);
    (void)m.Done();
  }
  return 0;
}

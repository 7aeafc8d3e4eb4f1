// Feeds arbitrary bytes to every decoder of the earlier version's sealed
// values: the content envelope (both forms), the JSON envelope and its byte
// strings, the content key catalog and the postcard reader. Each must
// refuse with one of the fixed errors, never crash or read out of bounds;
// the envelope's direct reading must agree with the general parser.
#include <cstdint>
#include <cstdlib>

#include "internal/v1migration/crypto_state.h"
#include <nlohmann/json.hpp>

#include "internal/v1migration/errors.h"
#include "internal/v1migration/primitives.h"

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

void CheckFixed(const kivo::Error& e) {
  if (!e.Is(kErrUnsupportedSource) && !e.Is(kErrContentMissing)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto r = State().Open(in, in.first(std::min<size_t>(size, 8))); !r) CheckFixed(r.error());

  {
    auto direct = Encrypted::Parse(in);
    auto j = ParseJSON(in);
    auto general = j ? Encrypted::FromJson(*j) : kivo::Result<Encrypted>(kivo::Fail(j.error()));
    if (direct.has_value() != general.has_value()) std::abort();
    if (direct && (direct->version != general->version || direct->aead != general->aead ||
                   direct->nonce != general->nonce || direct->ciphertext != general->ciphertext)) {
      std::abort();
    }
  }

  if (auto j = ParseJSON(in)) {
    if (auto env = Encrypted::FromJson(*j)) {
      std::vector<uint8_t> key(32, 7);
      if (auto r = env->Open(key, {}); !r) CheckFixed(r.error());
    }
    if (auto b = ByteString(*j); !b) CheckFixed(b.error());
  }

  CryptoState catalog;
  if (auto r = catalog.LoadCatalog(in); !r) CheckFixed(r.error());
  if (catalog.keys.size() > kMaxContentKeys) std::abort();

  Postcard p(in);
  while (p.ok() && !p.Done()) {
    switch (p.Number() % 3) {
      case 0: (void)p.Text(); break;
      case 1: (void)p.Vector(); break;
      default: (void)p.Take(16); break;
    }
  }
  return 0;
}

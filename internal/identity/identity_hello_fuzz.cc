// A peer's encoded hello and its proof arrive before anything about the
// peer is known. The input is the hello, a channel binding and a proof
// (each with a one-byte length), then a pairing proof. A hello decodes
// exactly when its framing is right and encodes back to its own bytes; the
// transcript takes exactly the bindings of 1 to 256 bytes; a proof by the
// harness's own identity verifies only for its role and transcript, and a
// proof from the input or under the hello's key verifies only when it is
// the genuine one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "internal/identity/hello.h"
#include "internal/identity/identity.h"

using namespace kivo::identity;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "identity_hello_fuzz: %s\n", what);
  std::abort();
}

// The next piece: a length byte, then that many bytes (fewer at the end).
std::span<const uint8_t> Take(std::span<const uint8_t>& in) {
  if (in.empty()) return {};
  size_t n = std::min<size_t>(in[0], in.size() - 1);
  auto piece = in.subspan(1, n);
  in = in.subspan(1 + n);
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Identity self = [] {
    std::vector<uint8_t> seed(32, 7);
    return *Identity::FromSeed(seed);
  }();
  static const Bytes self_pk = self.Public();
  std::span<const uint8_t> in(data, size);
  auto encoded = Take(in);
  auto binding = Take(in);
  auto sig = Take(in);
  auto pair_proof = in;

  auto hello = DecodeHello(encoded);
  const bool framed = !encoded.empty() && encoded[0] >= 1 && encoded.size() == encoded[0] + 65u &&
                      encoded.size() <= kMaxEncodedHello;
  if (hello.has_value() != framed) Die(framed ? "a well-framed hello was refused" : "a malformed hello was read");
  Bytes peer_pk = self_pk;
  if (hello) {
    if (hello->Encode() != Bytes(encoded.begin(), encoded.end())) Die("a hello does not encode to its bytes");
    for (uint8_t v : hello->Versions) (void)hello->RuntimeGeneration(v);
    peer_pk = hello->PK;
  }

  // The own hello with a fixed nonce, so that an input always meets the
  // same transcript.
  static const Bytes own_encoded = Hello{Bytes{1, 2}, self_pk, Bytes(kNonceSize, 9)}.Encode();
  auto t = Transcript(1, binding, encoded, own_encoded);
  if (t.has_value() != (!binding.empty() && binding.size() <= kMaxChannelBinding)) Die("a binding was judged wrongly");
  if (!t) return 0;

  for (Role role : {Role::kInitiator, Role::kResponder}) {
    const Role other = role == Role::kInitiator ? Role::kResponder : Role::kInitiator;
    Signature genuine = self.Prove(role, *t);
    if (!VerifyProof(self_pk, role, genuine, *t)) Die("the genuine proof was refused");
    if (VerifyProof(self_pk, other, genuine, *t)) Die("a proof verified for the other role");
    const bool same = std::equal(sig.begin(), sig.end(), genuine.begin(), genuine.end());
    if (VerifyProof(self_pk, role, sig, *t).has_value() != same) Die("a proof from the input was judged wrongly");
    // Under the key the peer's hello named, as the handshake checks it.
    if (VerifyProof(peer_pk, role, sig, *t) && peer_pk != self_pk) {
      // A real signature by another key cannot be made from the input
      // alone; the fuzzer finding one would be a forgery.
      Die("a proof under the hello's key verified");
    }
  }

  Digest32 pair = PairProof(binding, *t);
  if (!VerifyPairProof(binding, pair, *t)) Die("the genuine pairing proof was refused");
  const bool same_pair = std::equal(pair_proof.begin(), pair_proof.end(), pair.begin(), pair.end());
  if (VerifyPairProof(binding, pair_proof, *t).has_value() != same_pair) Die("a pairing proof was judged wrongly");
  (void)VerifyRelayProfile(peer_pk, binding, sig);
  return 0;
}

// Envelopes arrive from the relay (listings, events, single frames) and
// from peers (hand-off offers) before anything vouches for them. The input
// is tried as an envelope's JSON, as a single frame and as a chunk bitmap
// text. Whatever decodes must encode back to something that decodes to the
// same value, and no decoded envelope may verify: nothing in the input can
// carry a signature by the harness's own sender key over a body it never
// saw.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/identity/identity.h"
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"
#include "internal/relaycrypto/envelope.h"
#include "internal/relaycrypto/frames.h"

using namespace kivo;
using namespace kivo::relaycrypto;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "relaycrypto_envelope_fuzz: %s\n", what);
  std::abort();
}

const identity::Identity& Sender() {
  static const identity::Identity id = *identity::Identity::FromSeed(std::vector<uint8_t>(32, 7));
  return id;
}

void CheckEnvelope(const Envelope& e) {
  auto again = ParseEnvelope(e.ToJson().dump());
  if (!again || !(*again == e)) Die("envelope does not survive its own JSON");
  auto v = VerifyEnvelope("https://relay.example", e.recipient_id, Sender().Public(), e,
                          runtime::FromUnixMs(1'700'000'000'000));
  if (v) Die("an envelope from the input verified");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto e = ParseEnvelope(text)) CheckEnvelope(*e);

  std::span<const uint8_t> bytes(data, size);
  if (auto f = DecodeSingleFrame(bytes)) {
    CheckEnvelope(f->envelope);
    if (f->payload.data() + f->payload.size() != data + size) Die("payload does not run to the end");
    auto re = EncodeSingleFrame(f->payload, f->envelope);
    if (!re) Die("a decoded frame does not encode");
    auto back = DecodeSingleFrame(*re);
    if (!back || !(back->envelope == f->envelope) ||
        !std::equal(back->payload.begin(), back->payload.end(), f->payload.begin(), f->payload.end()))
      Die("frame round trip changed it");
  }

  if (size >= 2) {
    int64_t n = (int64_t{data[0]} << 8 | data[1]) % 4100;
    std::string_view t = text.substr(2);
    if (auto b = DecodeBitmap(t, n)) {
      if (EncodeBitmap(*b) != t) Die("bitmap text is not canonical");
      if (CountBits(*b, n) > n) Die("more bits than chunks");
    }
  }
  return 0;
}

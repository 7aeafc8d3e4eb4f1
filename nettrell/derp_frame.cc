/*
 * Encodes and decodes the relay's frames and both halves of its key proof. A reader gives the
 * front of its buffer to DecodeFrame, drops the consumed bytes and hands the payload to the parser
 * for its type. Decoded frames and split packets are views, so the buffer must outlive them.
 * BuildClientInfo answers the hello made by BuildServerHello, and OpenClientInfo checks that
 * answer against the same challenge.
 */
#include "nettrell/derp_frame.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "internal/base/gcc_warnings.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::nettrell::derp {

namespace {

bool KnownType(uint8_t t) { return t >= 0x01 && t <= 0x06; }

// Reads 32 bytes without a length check; callers make sure that `p` holds that many.
NodePublic KeyAt(std::span<const uint8_t> p) {
  Key32 k{};
  std::memcpy(k.data(), p.data(), 32);
  return NodePublic::FromRaw32(k);
}

}  // namespace

// An incomplete frame is a success with no frame and consumed 0, so the caller reads more and
// retries from the same start. Example: 04 00 00 00 21 announces 33 payload bytes; once `in` holds
// 38 bytes, consumed is 38.
Result<Decoded> DecodeFrame(std::span<const uint8_t> in) {
  if (in.size() < kFrameHeaderSize) return Decoded{};
  if (!KnownType(in[0])) return Fail(Error::New("derp: unknown frame type"));
  uint32_t len = (uint32_t{in[1]} << 24) | (uint32_t{in[2]} << 16) | (uint32_t{in[3]} << 8) | in[4];
  // Checked before waiting for the payload, so an oversized length fails on the header alone.
  if (len > kMaxFramePayload) return Fail(Error::New("derp: frame too long"));
  if (in.size() - kFrameHeaderSize < len) return Decoded{};
  return Decoded{Frame{static_cast<FrameType>(in[0]), in.subspan(kFrameHeaderSize, len)}, kFrameHeaderSize + len};
}

// `a` and `b` must not point into `out`, which may reallocate while they are inserted.
void AppendFrame(std::vector<uint8_t>& out, FrameType type, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  auto len = static_cast<uint32_t>(a.size() + b.size());
  uint8_t h[kFrameHeaderSize] = {static_cast<uint8_t>(type), static_cast<uint8_t>(len >> 24),
                                 static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                                 static_cast<uint8_t>(len)};
  out.insert(out.end(), h, h + kFrameHeaderSize);
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
}

Result<std::pair<NodePublic, std::span<const uint8_t>>> SplitPacket(std::span<const uint8_t> payload) {
  if (payload.size() < 32) return Fail(Error::New("derp: packet frame without a key"));
  return std::pair{KeyAt(payload), payload.subspan(32)};
}

Result<ServerHello> ParseServerHello(std::span<const uint8_t> p) {
  // The exact size test comes first and keeps the reads at offsets 0, 8 and 40 within the 72
  // bytes.
  if (p.size() != kServerHelloSize || std::memcmp(p.data(), kMagic.data(), kMagic.size()) != 0)
    return Fail(Error::New("derp: not a relay of this overlay"));
  ServerHello h;
  h.server = KeyAt(p.subspan(8));
  std::memcpy(h.challenge.data(), p.data() + 40, kChallengeSize);
  return h;
}

std::vector<uint8_t> BuildServerHello(const ServerHello& h) {
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  // GCC 12 takes these std::vector range inserts for reads and writes past
  // the ends of their buffers.
  KIVO_GCC_IGNORE("-Warray-bounds")
  KIVO_GCC_IGNORE("-Wstringop-overread")
  out.insert(out.end(), h.server.Raw32().begin(), h.server.Raw32().end());
  out.insert(out.end(), h.challenge.begin(), h.challenge.end());
  KIVO_GCC_RESTORE
  KIVO_GCC_RESTORE
  return out;
}

std::vector<uint8_t> BuildClientInfo(const NodePrivate& node, const ServerHello& hello) {
  std::vector<uint8_t> out(kClientInfoSize);
  const Key32 pub = node.Public().Raw32();
  std::memcpy(out.data(), pub.data(), 32);
  uint8_t* nonce = out.data() + 32;
  // The same two keys can meet again after a reconnect, so each proof needs a fresh nonce.
  cryptoutil::RandomBytes(std::span<uint8_t>(nonce, crypto_box_NONCEBYTES));
  if (crypto_box_easy(out.data() + 32 + crypto_box_NONCEBYTES, hello.challenge.data(), kChallengeSize, nonce,
                      hello.server.Raw32().data(), node.Raw32().data()) != 0) {
    // A relay key of low order: no proof can be made; the relay refuses this.
    std::fill(out.begin() + 32, out.end(), uint8_t{0});
  }
  return out;
}

Result<NodePublic> OpenClientInfo(std::span<const uint8_t> p, const NodePrivate& relay,
                                  std::span<const uint8_t, kChallengeSize> challenge) {
  auto bad = [] { return Fail(Error::New("derp: bad client info")); };
  if (p.size() != kClientInfoSize) return bad();
  NodePublic client = KeyAt(p);
  if (client.IsZero()) return bad();
  uint8_t opened[kChallengeSize];
  if (crypto_box_open_easy(opened, p.data() + 32 + crypto_box_NONCEBYTES, kChallengeSize + crypto_box_MACBYTES,
                           p.data() + 32, client.Raw32().data(), relay.Raw32().data()) != 0)
    return bad();
  // A proof sealed for another challenge still opens; this comparison is what refuses it.
  if (sodium_memcmp(opened, challenge.data(), kChallengeSize) != 0) return bad();
  return client;
}

}  // namespace kivo::nettrell::derp

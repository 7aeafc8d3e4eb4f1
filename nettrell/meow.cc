/*
 * Reads and writes meow packets at fixed offsets: ClassifyMeow matches the magic, then leaves
 * pings to ParseMeowPing, which reads back what BuildMeowPing lays out.
 */
#include "nettrell/meow.h"

#include <cstring>

namespace kivo::nettrell {

std::optional<MeowPing> ParseMeowPing(std::span<const uint8_t> packet) {
  // The size test runs first, keeping packet[4] and both key copies in bounds (37 + 32 = 69).
  if (packet.size() < kMeowLegacyPingSize || packet[4] != 1) return std::nullopt;
  Key32 node, disco;
  std::memcpy(node.data(), packet.data() + 5, 32);
  std::memcpy(disco.data(), packet.data() + 37, 32);
  MeowPing p{NodePublic::FromRaw32(node), DiscoPublic::FromRaw32(disco), {}};
  if (p.disco.IsZero()) return std::nullopt;
  // With 69 to 76 bytes the instance stays zero; a partial id is ignored.
  if (packet.size() >= kMeowPingSize) std::memcpy(p.instance.data(), packet.data() + 69, p.instance.size());
  return p;
}

MeowKind ClassifyMeow(std::span<const uint8_t> packet, MeowPing* ping) {
  if (packet.size() < 4 || std::memcmp(packet.data(), "meow", 4) != 0) return MeowKind::kNotMeow;
  // Must precede the parse, which would make an acknowledgement kInvalid.
  if (packet.size() >= 5 && packet[4] == 2) return MeowKind::kAck;
  auto p = ParseMeowPing(packet);
  if (!p) return MeowKind::kInvalid;
  // Written for kPing alone; otherwise the caller's value stays untouched.
  if (ping != nullptr) *ping = *p;
  return MeowKind::kPing;
}

std::array<uint8_t, kMeowPingSize> BuildMeowPing(const MeowPing& p) {
  std::array<uint8_t, kMeowPingSize> b{};
  std::memcpy(b.data(), "meow", 4);
  b[4] = 1;
  std::memcpy(b.data() + 5, p.node.Raw32().data(), 32);
  std::memcpy(b.data() + 37, p.disco.Raw32().data(), 32);
  std::memcpy(b.data() + 69, p.instance.data(), p.instance.size());
  return b;
}

}  // namespace kivo::nettrell

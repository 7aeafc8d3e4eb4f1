/*
 * Build folds the served ranges and listener ports into one TCP list; Admit tests a raw IPv6
 * packet against that list or the UDP one and changes nothing. The destination address is compared
 * first, as the port lists count only for the local one.
 */
#include "nettrell/packet_filter.h"

#include <cstring>

namespace kivo::nettrell {

PacketFilter PacketFilter::Build(const Ip6& local, const std::optional<std::vector<PortRange>>& served,
                                 const std::vector<uint16_t>& listener_ports, std::vector<PortRange> udp,
                                 bool tcp_forward, bool udp_forward) {
  PacketFilter f;
  f.local_ = local;
  f.tcp_forward_ = tcp_forward;
  f.udp_forward_ = udp_forward;
  f.udp_ = std::move(udp);
  if (!served) {
    f.tcp_ = {{0, 65535}};
    return f;
  }
  f.tcp_ = *served;
  // A listener on 8080 becomes the range 8080 to 8080.
  for (uint16_t p : listener_ports) f.tcp_.push_back({p, p});
  return f;
}

bool PacketFilter::Admit(std::span<const uint8_t> p) const {
  constexpr size_t kIp6Header = 40;
  // The fixed header and the ports; anything shorter carries no ports.
  if (p.size() < kIp6Header + 4 || (p[0] >> 4) != 6 || (p[6] != kProtoTcp && p[6] != kProtoUdp)) return false;
  if (std::memcmp(p.data() + 24, local_.data(), 16) != 0) return p[6] == kProtoTcp ? tcp_forward_ : udp_forward_;
  // The destination port is big-endian: bytes 0x1e 0x61 give 7777.
  uint16_t port = static_cast<uint16_t>((p[kIp6Header + 2] << 8) | p[kIp6Header + 3]);
  for (const auto& r : p[6] == kProtoTcp ? tcp_ : udp_)
    if (port >= r.first && port <= r.last) return true;
  return false;
}

}  // namespace kivo::nettrell

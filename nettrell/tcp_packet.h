// IPv6 + TCP packets as they travel inside the tunnel: decoding with every
// length and checksum checked, and building with the checksum filled in.
//
// Only what the tunnel's TCP uses is read: no IPv6 extension headers (a
// packet with one is not TCP to us), and of the TCP options only MSS and
// window scale (SACK and timestamps are ignored, as the sender allows).
//
// Thread-safety: values and free functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kivo::nettrell {

using Ip6 = std::array<uint8_t, 16>;

inline constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10;
inline constexpr size_t kIp6HeaderSize = 40;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;

struct TcpSegment {
  Ip6 src{}, dst{};
  uint16_t src_port = 0, dst_port = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;  // as sent, before scaling
  std::optional<uint16_t> mss;
  std::optional<uint8_t> wscale;
  std::span<const uint8_t> payload;  // into the decoded packet
};

// Nullopt for anything that is not a well-formed IPv6 TCP packet with a
// correct checksum (not looked at when `check_sum` is false).
std::optional<TcpSegment> DecodeTcp(std::span<const uint8_t> packet, bool check_sum = true);

// Appends one IPv6 TCP packet made of `seg` (its payload included; options
// written when set) to `out`, which is cleared first.
void EncodeTcp(const TcpSegment& seg, std::vector<uint8_t>& out);

struct UdpDatagram {
  Ip6 src{}, dst{};
  uint16_t src_port = 0, dst_port = 0;
  std::span<const uint8_t> payload;  // into the decoded packet
};

// Nullopt for anything that is not a well-formed IPv6 UDP packet whose
// checksum is right (not looked at when `check_sum` is false).
std::optional<UdpDatagram> DecodeUdp(std::span<const uint8_t> packet, bool check_sum = true);
// One IPv6 UDP packet into `out` (cleared first), checksum filled in.
void EncodeUdp(const UdpDatagram& d, std::vector<uint8_t>& out);

}  // namespace kivo::nettrell

/*
 * Parses and builds IPv6 packets that carry one TCP segment or UDP datagram. The decoders test
 * each length before reading behind it and return payloads that are views, so the caller's packet
 * must outlive the result. The encoders size the buffer, fill the headers at fixed offsets and
 * compute the checksum last. Both directions share one checksum routine that works in memory
 * order, so its result is stored with memcpy and not through Put16.
 */
#include "nettrell/tcp_packet.h"

#include <cstring>

namespace kivo::nettrell {
namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Partial sums may be chained through acc, but each piece except the last must have an even
// length, or the bytes after it would pair up wrongly.
uint64_t Sum(const uint8_t* p, size_t n, uint64_t acc) {
  // 32-bit words into a 64-bit accumulator; folded at the end.
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // The odd byte goes to the lower address of a zeroed word, which pads it with a zero behind it
    // on either byte order.
    uint16_t w = 0;
    std::memcpy(&w, p, 1);
    acc += w;
  }
  return acc;
}

// Adds the carries back in until none is left. One round may not do: 0x1ffff gives 0x10000, which
// then gives 1.
uint16_t Fold(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

// The ones-complement sum over the IPv6 pseudo-header and the transport
// bytes, in network byte order as stored.
uint16_t TcpChecksum(const uint8_t* ip6, const uint8_t* tcp, size_t len, uint8_t proto = kProtoTcp) {
  // Source and destination address lie side by side at offsets 8 to 39, so one call covers both.
  uint64_t acc = Sum(ip6 + 8, 32, 0);
  uint8_t tail[8] = {0};
  Put32(tail, static_cast<uint32_t>(len));
  tail[7] = proto;
  acc = Sum(tail, 8, acc);
  acc = Sum(tcp, len, acc);
  return static_cast<uint16_t>(~Fold(acc));
}

}  // namespace

std::optional<TcpSegment> DecodeTcp(std::span<const uint8_t> p, bool check_sum) {
  // The size test comes first, since the tests after it read bytes 0 and 6.
  if (p.size() < kIp6HeaderSize + 20 || (p[0] >> 4) != 6 || p[6] != kProtoTcp) return std::nullopt;
  size_t plen = Get16(&p[4]);
  // Bytes beyond the stated payload length are tolerated and ignored.
  if (kIp6HeaderSize + plen > p.size() || plen < 20) return std::nullopt;
  const uint8_t* t = p.data() + kIp6HeaderSize;
  // The upper four bits count 32-bit words: 0x50 gives 5, a header of 20 bytes without options.
  size_t off = static_cast<size_t>(t[12] >> 4) * 4;
  if (off < 20 || off > plen) return std::nullopt;
  // Summed with its own checksum field included, an intact segment comes to 0xffff, whose
  // complement is 0.
  if (check_sum && TcpChecksum(p.data(), t, plen) != 0) return std::nullopt;
  TcpSegment s;
  std::memcpy(s.src.data(), &p[8], 16);
  std::memcpy(s.dst.data(), &p[24], 16);
  s.src_port = Get16(t);
  s.dst_port = Get16(t + 2);
  s.seq = Get32(t + 4);
  s.ack = Get32(t + 8);
  s.flags = t[13] & 0x3f;
  s.window = Get16(t + 14);
  for (size_t i = 20; i < off;) {
    uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    // A length below 2 is refused because 0 would keep the loop on the same option forever; the
    // last test keeps the option inside the header.
    if (i + 1 >= off || t[i + 1] < 2 || i + t[i + 1] > off) return std::nullopt;
    uint8_t len = t[i + 1];
    // A known kind with an unexpected length is skipped like an unknown one, and its field stays
    // unset.
    if (kind == 2 && len == 4) s.mss = Get16(t + i + 2);
    if (kind == 3 && len == 3) s.wscale = t[i + 2];
    i += len;
  }
  s.payload = std::span<const uint8_t>(t + off, plen - off);
  return s;
}

void EncodeTcp(const TcpSegment& s, std::vector<uint8_t>& out) {
  size_t opt = (s.mss ? 4 : 0) + (s.wscale ? 4 : 0);
  size_t tcp_len = 20 + opt + s.payload.size();
  out.resize(kIp6HeaderSize + tcp_len);
  uint8_t* p = out.data();
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  Put16(p + 4, static_cast<uint16_t>(tcp_len));
  p[6] = kProtoTcp;
  p[7] = 64;
  std::memcpy(p + 8, s.src.data(), 16);
  std::memcpy(p + 24, s.dst.data(), 16);
  uint8_t* t = p + kIp6HeaderSize;
  Put16(t, s.src_port);
  Put16(t + 2, s.dst_port);
  Put32(t + 4, s.seq);
  Put32(t + 8, s.ack);
  // With both options the header is 28 bytes, 7 words, stored as 0x70.
  t[12] = static_cast<uint8_t>(((20 + opt) / 4) << 4);
  t[13] = s.flags;
  Put16(t + 14, s.window);
  // Cleared by hand because resize keeps old bytes of a reused buffer, and the checksum must be
  // computed with its own field at zero.
  t[16] = t[17] = t[18] = t[19] = 0;
  uint8_t* o = t + 20;
  if (s.mss) {
    o[0] = 2;
    o[1] = 4;
    Put16(o + 2, *s.mss);
    o += 4;
  }
  if (s.wscale) {
    o[0] = 1;  // no-op, keeps the header a multiple of 4
    o[1] = 3;
    o[2] = 3;
    o[3] = *s.wscale;
    o += 4;
  }
  if (!s.payload.empty()) std::memcpy(o, s.payload.data(), s.payload.size());
  uint16_t c = TcpChecksum(p, t, tcp_len);
  std::memcpy(t + 16, &c, 2);
}

std::optional<UdpDatagram> DecodeUdp(std::span<const uint8_t> p, bool check_sum) {
  if (p.size() < kIp6HeaderSize + 8 || (p[0] >> 4) != 6 || p[6] != kProtoUdp) return std::nullopt;
  size_t plen = Get16(&p[4]);
  if (kIp6HeaderSize + plen > p.size() || plen < 8) return std::nullopt;
  const uint8_t* u = p.data() + kIp6HeaderSize;
  size_t ulen = Get16(u + 4);
  if (ulen != plen) return std::nullopt;
  // Over IPv6 a UDP checksum is mandatory: zero is no checksum, refused.
  if (check_sum && (Get16(u + 6) == 0 || TcpChecksum(p.data(), u, plen, kProtoUdp) != 0)) return std::nullopt;
  UdpDatagram d;
  std::memcpy(d.src.data(), p.data() + 8, 16);
  std::memcpy(d.dst.data(), p.data() + 24, 16);
  d.src_port = Get16(u);
  d.dst_port = Get16(u + 2);
  d.payload = p.subspan(kIp6HeaderSize + 8, plen - 8);
  return d;
}

void EncodeUdp(const UdpDatagram& d, std::vector<uint8_t>& out) {
  size_t ulen = 8 + d.payload.size();
  // Unlike resize, assign zeroes every byte, so the checksum field and the rest of the first
  // header word need no clearing.
  out.assign(kIp6HeaderSize + ulen, 0);
  uint8_t* p = out.data();
  p[0] = 0x60;
  Put16(p + 4, static_cast<uint16_t>(ulen));
  p[6] = kProtoUdp;
  p[7] = 64;
  std::memcpy(p + 8, d.src.data(), 16);
  std::memcpy(p + 24, d.dst.data(), 16);
  uint8_t* u = p + kIp6HeaderSize;
  Put16(u, d.src_port);
  Put16(u + 2, d.dst_port);
  Put16(u + 4, static_cast<uint16_t>(ulen));
  if (!d.payload.empty()) std::memcpy(u + 8, d.payload.data(), d.payload.size());
  // As stored (memory order, like the TCP checksum); zero is sent as all
  // ones, since zero means "no checksum".
  uint16_t c = TcpChecksum(p, u, ulen, kProtoUdp);
  if (c == 0) c = 0xffff;
  std::memcpy(u + 6, &c, 2);
}

}  // namespace kivo::nettrell

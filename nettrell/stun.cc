/*
 * Builds and reads STUN binding messages as byte vectors, with no sockets and no state. Building
 * goes through Header, after which BindingResponse appends one masked address attribute. Parsing
 * starts with LooksLikeStun, whose size checks make the later reads at fixed offsets valid, so it
 * has to come first. ParseBindingResponse then walks the attributes and hands address values to
 * DecodeAddress.
 */
#include "nettrell/stun.h"

#include <arpa/inet.h>

#include <cstring>

namespace kivo::nettrell::stun {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr uint8_t kFamilyIPv6 = 0x02;

uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void PutBE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The length is written before any attribute exists, so the caller has to append exactly that many
// bytes, or LooksLikeStun refuses the result. A request passes 0, an IPv4 response 12.
std::vector<uint8_t> Header(uint16_t type, uint16_t length, const TxID& tx) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + length);
  PutBE16(out, type);
  PutBE16(out, length);
  PutBE16(out, kMagicCookie >> 16);
  PutBE16(out, kMagicCookie & 0xffff);
  out.insert(out.end(), tx.begin(), tx.end());
  return out;
}

// The comprehension-required attributes RFC 5389 defines. A response may
// carry any of them (a server that signs its answers adds
// MESSAGE-INTEGRITY); only the address ones are read.
bool KnownRequired(uint16_t type) {
  switch (type) {
    case 0x0001:  // MAPPED-ADDRESS
    case 0x0006:  // USERNAME
    case 0x0008:  // MESSAGE-INTEGRITY
    case 0x0009:  // ERROR-CODE
    case 0x000A:  // UNKNOWN-ATTRIBUTES
    case 0x0014:  // REALM
    case 0x0015:  // NONCE
    case 0x0020:  // XOR-MAPPED-ADDRESS
      return true;
    default:
      return false;
  }
}

// The mask of the address bytes: the cookie, then the transaction id.
std::array<uint8_t, 16> XorMask(const uint8_t* header) {
  std::array<uint8_t, 16> m{};
  // header must point at a whole 20-byte header, as bytes 4 to 19 are copied.
  std::memcpy(m.data(), header + 4, 16);
  return m;
}

// v and n are the attribute value without its padding: a zero byte, the family, the port, the
// address. header is the start of the message. With xored, port a147 ^ 2112 gives 8055, which is
// 32853, and e112a643 ^ 2112a442 gives c0000201, which is 192.0.2.1.
std::optional<sockaddr_in6> DecodeAddress(const uint8_t* v, size_t n, bool xored, const uint8_t* header) {
  if (n < 4 || v[0] != 0) return std::nullopt;
  const uint8_t family = v[1];
  uint16_t port = BE16(v + 2);
  std::array<uint8_t, 16> ip{};
  const auto mask = XorMask(header);
  if (family == kFamilyIPv4) {
    if (n != 8) return std::nullopt;
    ip[10] = ip[11] = 0xff;
    for (size_t i = 0; i < 4; ++i) ip[12 + i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
  } else if (family == kFamilyIPv6) {
    if (n != 20) return std::nullopt;
    for (size_t i = 0; i < 16; ++i) ip[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
  } else {
    return std::nullopt;
  }
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  // No NAT maps a socket to port 0 or to the unspecified address.
  const std::array<uint8_t, 16> any{};
  std::array<uint8_t, 16> any4{};
  any4[10] = any4[11] = 0xff;
  // Checked after unmasking, since a masked port 0 reads 2112 on the wire.
  if (port == 0 || ip == any || ip == any4) return std::nullopt;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  std::memcpy(&a.sin6_addr, ip.data(), 16);
  return a;
}

}  // namespace

bool LooksLikeStun(std::span<const uint8_t> d) {
  if (d.size() < kHeaderSize || (d[0] & 0xc0) != 0) return false;
  const uint16_t len = BE16(d.data() + 2);
  // The subtraction cannot wrap after the size check above. Equality also refuses bytes after the
  // attributes.
  if (len % 4 != 0 || len != d.size() - kHeaderSize) return false;
  return BE16(d.data() + 4) == (kMagicCookie >> 16) && BE16(d.data() + 6) == (kMagicCookie & 0xffff);
}

std::vector<uint8_t> BindingRequest(const TxID& tx) { return Header(kBindingRequest, 0, tx); }

std::optional<TxID> ParseBindingRequest(std::span<const uint8_t> d) {
  if (!LooksLikeStun(d) || BE16(d.data()) != kBindingRequest) return std::nullopt;
  TxID tx;
  std::memcpy(tx.data(), d.data() + 8, tx.size());
  return tx;
}

std::vector<uint8_t> BindingResponse(const TxID& tx, const sockaddr_in6& mapped) {
  const auto* ip = reinterpret_cast<const uint8_t*>(&mapped.sin6_addr);
  const bool v4 = IN6_IS_ADDR_V4MAPPED(&mapped.sin6_addr);
  const uint16_t value_len = v4 ? 8 : 20;
  auto out = Header(kBindingSuccess, static_cast<uint16_t>(4 + value_len), tx);
  PutBE16(out, kAttrXorMappedAddress);
  PutBE16(out, value_len);
  out.push_back(0);
  out.push_back(v4 ? kFamilyIPv4 : kFamilyIPv6);
  PutBE16(out, static_cast<uint16_t>(ntohs(mapped.sin6_port) ^ (kMagicCookie >> 16)));
  // The mask is a copy, so appending to out cannot disturb it.
  const auto mask = XorMask(out.data());
  if (v4) {
    for (size_t i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(ip[12 + i] ^ mask[i]));
  } else {
    for (size_t i = 0; i < 16; ++i) out.push_back(static_cast<uint8_t>(ip[i] ^ mask[i]));
  }
  return out;
}

std::optional<Response> ParseBindingResponse(std::span<const uint8_t> d) {
  if (!LooksLikeStun(d) || BE16(d.data()) != kBindingSuccess) return std::nullopt;
  std::optional<sockaddr_in6> xored, plain;
  size_t off = kHeaderSize;
  // off moves only by amounts first compared with what is left, so the subtractions cannot wrap
  // and the loop ends exactly at d.size().
  while (off < d.size()) {
    if (d.size() - off < 4) return std::nullopt;
    const uint16_t type = BE16(d.data() + off);
    const size_t len = BE16(d.data() + off + 2);
    // A length of 9 takes 12 bytes, one of 8 stays 8.
    const size_t padded = (len + 3) & ~size_t{3};
    off += 4;
    if (d.size() - off < padded) return std::nullopt;
    const uint8_t* v = d.data() + off;
    if (type < 0x8000 && !KnownRequired(type)) return std::nullopt;
    // The first attribute of a kind counts and repeats are skipped unread. A malformed first one
    // refuses the whole response, even when the other kind is good.
    if (type == kAttrXorMappedAddress && !xored) {
      xored = DecodeAddress(v, len, true, d.data());
      if (!xored) return std::nullopt;
    } else if (type == kAttrMappedAddress && !plain) {
      plain = DecodeAddress(v, len, false, d.data());
      if (!plain) return std::nullopt;
    }
    off += padded;
  }
  if (!xored && !plain) return std::nullopt;
  Response r;
  std::memcpy(r.tx.data(), d.data() + 8, r.tx.size());
  r.mapped = xored ? *xored : *plain;
  return r;
}

}  // namespace kivo::nettrell::stun

// STUN binding messages (RFC 5389): the request a node sends to learn the
// address and port its UDP socket has on the far side of any NAT, and the
// success response that carries them in XOR-MAPPED-ADDRESS (MAPPED-ADDRESS
// from older servers is read too).
//
//   header:  0  2  type (0x0001 binding request, 0x0101 success response)
//            2  2  length of the attributes, a multiple of 4
//            4  4  magic cookie 0x2112A442
//            8 12  transaction id
//   attribute: 2-byte type, 2-byte length, the value padded to 4 bytes
//
// Responses arrive from anyone who can reach the socket: parsing checks
// every length, and a response counts only for a transaction id the
// caller sent. A success response with a comprehension-required attribute
// this codec does not know is refused, as the RFC asks.
// Thread-safety: functions over values.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kivo::nettrell::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
inline constexpr uint16_t kDefaultPort = 3478;

using TxID = std::array<uint8_t, 12>;

// Whether the datagram has a STUN header: the two top bits zero, the magic
// cookie, a length that matches the datagram.
bool LooksLikeStun(std::span<const uint8_t> d);

// A binding request without attributes.
std::vector<uint8_t> BindingRequest(const TxID& tx);
// The transaction id of a binding request; nothing for any other datagram.
std::optional<TxID> ParseBindingRequest(std::span<const uint8_t> d);

// A success response for `tx` with `mapped` (IPv4-mapped addresses are
// written as IPv4) in XOR-MAPPED-ADDRESS.
std::vector<uint8_t> BindingResponse(const TxID& tx, const sockaddr_in6& mapped);

struct Response {
  TxID tx{};
  sockaddr_in6 mapped{};  // IPv4 as IPv4-mapped IPv6
};
// A binding success response with a mapped address; nothing otherwise.
std::optional<Response> ParseBindingResponse(std::span<const uint8_t> d);

}  // namespace kivo::nettrell::stun

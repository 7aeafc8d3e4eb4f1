// The "meow" announcement: how a client tells a server that it exists
// before any tunnel stands (the server has no coordination service to
// learn its clients from).
//
//   ping (client -> server), 77 bytes:
//     0  4  "meow"
//     4  1  1
//     5 32  sender's node public key
//    37 32  sender's disco public key
//    69  8  sender's instance id (8 random bytes per client start; 0: none)
//   legacy ping: the first 69 bytes only (reads as instance zero)
//   acknowledgement (server -> client): "meow" 2, exactly 5 bytes
//
// Meows arrive from anyone who can send a datagram to the node: decoding
// takes the bytes as they are and never trusts more than it checks.
// Thread-safety: functions over values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "nettrell/keys.h"

namespace kivo::nettrell {

inline constexpr size_t kMeowPingSize = 77;
inline constexpr size_t kMeowLegacyPingSize = 69;
inline constexpr std::string_view kMeowAck{"meow\x02", 5};

using MeowInstanceID = std::array<uint8_t, 8>;

struct MeowPing {
  NodePublic node;
  DiscoPublic disco;
  MeowInstanceID instance{};  // all zero for the legacy form
};

enum class MeowKind {
  kNotMeow,  // not starting with "meow": some other protocol's packet
  kAck,      // "meow" then 2
  kPing,     // a valid ping (see ParseMeowPing)
  kInvalid,  // starts with "meow" but is neither
};

// What a packet is, and the ping when it is one.
MeowKind ClassifyMeow(std::span<const uint8_t> packet, MeowPing* ping = nullptr);

// A ping when the packet has at least 69 bytes, byte 4 is 1 and the disco
// key is not all zero (the first four bytes are the caller's to match).
// The instance id is bytes 69..76 when there are at least 77 bytes.
std::optional<MeowPing> ParseMeowPing(std::span<const uint8_t> packet);

std::array<uint8_t, kMeowPingSize> BuildMeowPing(const MeowPing& p);

}  // namespace kivo::nettrell

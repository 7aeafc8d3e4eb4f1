// Disco: the path-discovery messages two overlay nodes exchange, over UDP
// and through the relay, to find and keep a direct path between them.
//
//   packet:  0  6  magic "ntdsc\x01"
//            6 32  sender's disco public key
//           38 24  nonce
//           62  .  crypto_box (X25519, XSalsa20-Poly1305) of the message
//                  under the sender's disco key and the receiver's
//   message: 0  1  type (1 ping, 2 pong, 3 call-me-maybe)
//            1  1  version (0)
//            2  .  body
//   ping:          12-byte transaction id, sender's 32-byte node key
//   pong:          12-byte transaction id, the ping's source as the
//                  answering node saw it (16-byte IPv6, 2-byte port)
//   call-me-maybe: up to kMaxEndpoints endpoints, 18 bytes each as above
//
// Packets arrive from anyone: decoding checks every length and opens
// nothing for a sender the caller does not know (it asks for the key).
// Thread-safety: functions over values.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "nettrell/keys.h"

namespace kivo::nettrell::disco {

inline constexpr std::array<uint8_t, 6> kMagic = {'n', 't', 'd', 's', 'c', 0x01};
inline constexpr size_t kHeaderSize = 6 + 32 + 24;
inline constexpr size_t kBoxOverhead = 16;
inline constexpr size_t kMaxEndpoints = 24;
inline constexpr size_t kEndpointSize = 18;

enum class MessageType : uint8_t { kPing = 1, kPong = 2, kCallMeMaybe = 3 };

using TxID = std::array<uint8_t, 12>;

struct Ping {
  TxID tx{};
  NodePublic node;
};
struct Pong {
  TxID tx{};
  sockaddr_in6 src{};
};
struct CallMeMaybe {
  std::vector<sockaddr_in6> endpoints;
};
using Message = std::variant<Ping, Pong, CallMeMaybe>;

// Whether the datagram begins with the magic and is long enough for a header.
bool LooksLikeDisco(std::span<const uint8_t> packet);
// The sender's disco key of a packet that LooksLikeDisco.
DiscoPublic SenderKey(std::span<const uint8_t> packet);

std::vector<uint8_t> EncodeMessage(const Message& m);
// Errors: too short, an unknown type or version, a body of the wrong size.
Result<Message> ParseMessage(std::span<const uint8_t> plain);

// The key two disco keys share (one X25519 operation): computed once per
// peer, it makes each packet cost a cipher only.
using SharedKey = std::array<uint8_t, 32>;
SharedKey Shared(const NodePrivate& ours, const DiscoPublic& peer);
std::vector<uint8_t> Seal(const SharedKey& k, const DiscoPublic& ours, const Message& m);
Result<Message> Open(std::span<const uint8_t> packet, const SharedKey& k);

// A packet from `ours` (the private key's public half) to `peer`.
std::vector<uint8_t> Seal(const NodePrivate& ours, const DiscoPublic& peer, const Message& m);
// Opens a packet from `sender` (SenderKey, which the caller knows) to
// `ours`, and parses it. Errors: not disco, a box that does not open, a
// message that does not parse.
Result<Message> Open(std::span<const uint8_t> packet, const NodePrivate& ours, const DiscoPublic& sender);

}  // namespace kivo::nettrell::disco

// The relay ("DERP") wire format between overlay nodes and a relay server
// of ours, over one TCP stream. Every frame is a 1-byte type, a 4-byte
// big-endian payload length and the payload:
//
//   server hello  (relay -> node)  "NTDERP1\0", the relay's public key (32), a fresh challenge (32)
//   client info   (node -> relay)  the node's public key (32), a nonce (24), and the challenge
//                                  sealed with crypto_box from the node key to the relay key (48)
//   server ok     (relay -> node)  empty: the node is registered under its key
//   send packet   (node -> relay)  destination node key (32), then the datagram
//   recv packet   (relay -> node)  source node key (32), then the datagram
//   keep-alive    (relay -> node)  empty
//
// The client info proves that the node holds the private key of the key it
// registers, so the relay reports a sender key that cannot be forged by
// another node; the datagrams themselves are WireGuard messages and meows,
// which the relay neither reads nor could open.
//
// Thread-safety: plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "nettrell/keys.h"

namespace kivo::nettrell::derp {

enum class FrameType : uint8_t {
  kServerHello = 0x01,
  kClientInfo = 0x02,
  kServerOk = 0x03,
  kSendPacket = 0x04,
  kRecvPacket = 0x05,
  kKeepAlive = 0x06,
};

inline constexpr size_t kFrameHeaderSize = 5;
// A datagram of up to 64 KiB and its key.
inline constexpr size_t kMaxPacketSize = 65535;
inline constexpr size_t kMaxFramePayload = kMaxPacketSize + 32;
inline constexpr std::string_view kMagic{"NTDERP1\0", 8};
inline constexpr size_t kChallengeSize = 32;
inline constexpr size_t kServerHelloSize = 8 + 32 + kChallengeSize;
inline constexpr size_t kClientInfoSize = 32 + 24 + kChallengeSize + 16;

struct Frame {
  FrameType type{};
  std::span<const uint8_t> payload;  // into the decoded buffer
};

// One frame from the front of `in`: the frame and the bytes it took; no
// value (and 0) while `in` holds less than a whole frame. Errors: an
// unknown type, or a length above kMaxFramePayload.
struct Decoded {
  std::optional<Frame> frame;
  size_t consumed = 0;
};
Result<Decoded> DecodeFrame(std::span<const uint8_t> in);
void AppendFrame(std::vector<uint8_t>& out, FrameType type, std::span<const uint8_t> a,
                 std::span<const uint8_t> b = {});

// A packet frame's key and datagram. Error when the payload is shorter than a key.
Result<std::pair<NodePublic, std::span<const uint8_t>>> SplitPacket(std::span<const uint8_t> payload);

struct ServerHello {
  NodePublic server;
  std::array<uint8_t, kChallengeSize> challenge{};
};
Result<ServerHello> ParseServerHello(std::span<const uint8_t> payload);
std::vector<uint8_t> BuildServerHello(const ServerHello& h);

// The node's client info answering `hello`.
std::vector<uint8_t> BuildClientInfo(const NodePrivate& node, const ServerHello& hello);
// The key a client info proves, checked against the challenge the relay
// sent. Errors never say more than "bad client info".
Result<NodePublic> OpenClientInfo(std::span<const uint8_t> payload, const NodePrivate& relay,
                                  std::span<const uint8_t, kChallengeSize> challenge);

}  // namespace kivo::nettrell::derp

// WireGuard's four message layouts on the wire and their decoding.
//
//   1 handshake initiation (148 bytes): type, 3 zero bytes, sender index,
//     ephemeral (32), sealed static (48), sealed TAI64N timestamp (28),
//     mac1 (16), mac2 (16)
//   2 handshake response (92 bytes): type, 3 zero, sender, receiver,
//     ephemeral (32), sealed empty (16), mac1, mac2
//   3 cookie reply (64 bytes): type, 3 zero, receiver, nonce (24), sealed
//     cookie (32)
//   4 transport data (>= 32 bytes): type, 3 zero, receiver, counter (8),
//     sealed packet (plain text padded to a multiple of 16, then the tag)
//
// Indices and counters are little-endian. Decoding only checks the framing
// (type, zero bytes, exact or minimum length); cryptographic checks happen
// in the handshake and the session.
//
// Thread-safety: values and free functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kivo::nettrell::wg {

enum class MessageType : uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + 16;
// Offsets of mac1 in the two handshake messages: mac1 covers every byte
// before it.
inline constexpr size_t kInitiationMac1Offset = 116;
inline constexpr size_t kResponseMac1Offset = 60;
// mac1 of a handshake message (initiation or response); mac2 follows it
// and covers every byte before it, mac1 included.
inline size_t Mac1Offset(std::span<const uint8_t> msg) {
  return msg.size() == kInitiationSize ? kInitiationMac1Offset : kResponseMac1Offset;
}
inline size_t Mac2Offset(std::span<const uint8_t> msg) { return Mac1Offset(msg) + 16; }

struct MessageHeader {
  MessageType type;
  // Initiation: sender. Response: sender. Cookie reply and transport: 0.
  uint32_t sender = 0;
  // Response, cookie reply, transport: the receiver's index.
  uint32_t receiver = 0;
  // Transport only.
  uint64_t counter = 0;
};

// Reads the framing of one UDP payload; nullopt for anything that is not a
// well-formed WireGuard message.
std::optional<MessageHeader> DecodeHeader(std::span<const uint8_t> msg);

void PutLE32(uint8_t* p, uint32_t v);
void PutLE64(uint8_t* p, uint64_t v);
uint32_t LE32(const uint8_t* p);
uint64_t LE64(const uint8_t* p);

}  // namespace kivo::nettrell::wg

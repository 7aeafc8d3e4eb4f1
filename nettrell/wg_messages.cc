/*
 * Reads and writes little-endian integers byte by byte, so alignment and host byte order do not
 * matter, and turns the start of a datagram into a MessageHeader. DecodeHeader settles the length
 * before it reads an index or counter, which keeps those reads in bounds.
 */
#include "nettrell/wg_messages.h"

namespace kivo::nettrell::wg {

void PutLE32(uint8_t* p, uint32_t v) {
  // 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t LE32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t LE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::optional<MessageHeader> DecodeHeader(std::span<const uint8_t> msg) {
  // The size test comes first, so bytes 1 to 3 are not read from a shorter datagram.
  if (msg.size() < 4 || msg[1] != 0 || msg[2] != 0 || msg[3] != 0) return std::nullopt;
  MessageHeader h{};
  switch (msg[0]) {
    case 1:
      if (msg.size() != kInitiationSize) return std::nullopt;
      h.type = MessageType::kInitiation;
      h.sender = LE32(msg.data() + 4);
      return h;
    case 2:
      if (msg.size() != kResponseSize) return std::nullopt;
      h.type = MessageType::kResponse;
      h.sender = LE32(msg.data() + 4);
      h.receiver = LE32(msg.data() + 8);
      return h;
    case 3:
      if (msg.size() != kCookieReplySize) return std::nullopt;
      h.type = MessageType::kCookieReply;
      h.receiver = LE32(msg.data() + 4);
      return h;
    case 4:
      // A keepalive has exactly this size: the header and a tag, with no packet.
      if (msg.size() < kTransportMinSize) return std::nullopt;
      h.type = MessageType::kTransport;
      h.receiver = LE32(msg.data() + 4);
      h.counter = LE64(msg.data() + 8);
      return h;
    default:
      return std::nullopt;
  }
}

}  // namespace kivo::nettrell::wg

/*
 * Turns path-discovery messages into datagrams and back. Going out, Seal encodes the message and
 * puts magic, sender key and a fresh nonce ahead of the box; coming in, Open checks magic and
 * length, opens the box and only then parses. A receiver calls LooksLikeDisco first, then
 * SenderKey to learn whose shared key applies, then Open. The overloads that take a private key
 * derive the shared key on each call, the others reuse one from Shared.
 */
#include "nettrell/disco.h"

#include <sodium.h>

#include <cstring>

#include "internal/base/gcc_warnings.h"

namespace kivo::nettrell::disco {

namespace {

// Appends exactly kEndpointSize bytes, port high byte first: 41641 is 0xA2A9 and goes out as A2
// A9. Scope id and flow info are not written.
void PutEndpoint(std::vector<uint8_t>& out, const sockaddr_in6& a) {
  const auto* ip = reinterpret_cast<const uint8_t*>(&a.sin6_addr);
  out.insert(out.end(), ip, ip + 16);
  uint16_t port = ntohs(a.sin6_port);
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
}

// Reads 18 bytes without a length check, so the caller must have checked the size.
sockaddr_in6 GetEndpoint(const uint8_t* p) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  std::memcpy(&a.sin6_addr, p, 16);
  a.sin6_port = htons(static_cast<uint16_t>((p[16] << 8) | p[17]));
  return a;
}

}  // namespace

bool LooksLikeDisco(std::span<const uint8_t> packet) {
  // The smallest packet is 62 + 16 = 78 bytes. The size test comes first so that memcmp never
  // reads past a shorter one.
  return packet.size() >= kHeaderSize + kBoxOverhead && std::memcmp(packet.data(), kMagic.data(), kMagic.size()) == 0;
}

// Copies bytes 6 to 37 unchecked, so LooksLikeDisco must have passed. The key is only a claim
// until Open succeeds with it.
DiscoPublic SenderKey(std::span<const uint8_t> packet) {
  Key32 k{};
  std::memcpy(k.data(), packet.data() + kMagic.size(), 32);
  return DiscoPublic::FromRaw32(k);
}

std::vector<uint8_t> EncodeMessage(const Message& m) {
  std::vector<uint8_t> out;
  if (const auto* p = std::get_if<Ping>(&m)) {
    out = {static_cast<uint8_t>(MessageType::kPing), 0};
    // GCC 12 takes this std::vector range insert for a read and a write
    // past the ends of its buffers.
    KIVO_GCC_IGNORE("-Warray-bounds")
    KIVO_GCC_IGNORE("-Wstringop-overread")
    out.insert(out.end(), p->tx.begin(), p->tx.end());
    KIVO_GCC_RESTORE
    KIVO_GCC_RESTORE
    const auto& k = p->node.Raw32();
    out.insert(out.end(), k.begin(), k.end());
  } else if (const auto* p = std::get_if<Pong>(&m)) {
    out = {static_cast<uint8_t>(MessageType::kPong), 0};
    // GCC 12 takes this std::vector range insert for a read and a write
    // past the ends of its buffers.
    KIVO_GCC_IGNORE("-Warray-bounds")
    KIVO_GCC_IGNORE("-Wstringop-overread")
    out.insert(out.end(), p->tx.begin(), p->tx.end());
    KIVO_GCC_RESTORE
    KIVO_GCC_RESTORE
    PutEndpoint(out, p->src);
  } else {
    const auto& c = std::get<CallMeMaybe>(m);
    out = {static_cast<uint8_t>(MessageType::kCallMeMaybe), 0};
    // Endpoints past the 24th are dropped without an error, since ParseMessage refuses a longer
    // list.
    for (size_t i = 0; i < c.endpoints.size() && i < kMaxEndpoints; ++i) PutEndpoint(out, c.endpoints[i]);
  }
  return out;
}

Result<Message> ParseMessage(std::span<const uint8_t> plain) {
  if (plain.size() < 2) return Fail(Error::New("disco: message too short"));
  if (plain[1] != 0) return Fail(Error::New("disco: unknown message version"));
  auto body = plain.subspan(2);
  switch (static_cast<MessageType>(plain[0])) {
    case MessageType::kPing: {
      // Sizes must match exactly: with no trailing bytes let through, a parsed message encodes
      // back to the same bytes.
      if (body.size() != 12 + 32) return Fail(Error::New("disco: bad ping size"));
      Ping p;
      std::memcpy(p.tx.data(), body.data(), 12);
      Key32 k{};
      std::memcpy(k.data(), body.data() + 12, 32);
      p.node = NodePublic::FromRaw32(k);
      return Message{p};
    }
    case MessageType::kPong: {
      if (body.size() != 12 + kEndpointSize) return Fail(Error::New("disco: bad pong size"));
      Pong p;
      std::memcpy(p.tx.data(), body.data(), 12);
      p.src = GetEndpoint(body.data() + 12);
      return Message{p};
    }
    case MessageType::kCallMeMaybe: {
      // Whole endpoints only, at most 24 * 18 = 432 bytes. An empty body passes and gives an empty
      // list.
      if (body.size() % kEndpointSize != 0 || body.size() / kEndpointSize > kMaxEndpoints)
        return Fail(Error::New("disco: bad call-me-maybe size"));
      CallMeMaybe c;
      for (size_t off = 0; off < body.size(); off += kEndpointSize) c.endpoints.push_back(GetEndpoint(body.data() + off));
      return Message{std::move(c)};
    }
  }
  return Fail(Error::New("disco: unknown message type"));
}

SharedKey Shared(const NodePrivate& ours, const DiscoPublic& peer) {
  SharedKey k{};
  if (crypto_box_beforenm(k.data(), peer.Raw32().data(), ours.Raw32().data()) != 0) k.fill(0);  // low order: opens nothing
  return k;
}

// `ours` must be the public half of the private key behind `k`: the receiver picks its shared key
// by this header field, and nothing here compares the two.
std::vector<uint8_t> Seal(const SharedKey& k, const DiscoPublic& ours, const Message& m) {
  auto plain = EncodeMessage(m);
  std::vector<uint8_t> out(kHeaderSize + plain.size() + kBoxOverhead);
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  std::memcpy(out.data() + kMagic.size(), ours.Raw32().data(), 32);
  uint8_t* nonce = out.data() + kMagic.size() + 32;
  // One shared key serves many packets, so a nonce must not repeat under it; 24 random bytes make
  // that practical without a counter.
  randombytes_buf(nonce, crypto_box_NONCEBYTES);
  crypto_box_easy_afternm(out.data() + kHeaderSize, plain.data(), plain.size(), nonce, k.data());
  return out;
}

Result<Message> Open(std::span<const uint8_t> packet, const SharedKey& k) {
  if (!LooksLikeDisco(packet)) return Fail(Error::New("disco: not a disco packet"));
  const uint8_t* nonce = packet.data() + kMagic.size() + 32;
  auto boxed = packet.subspan(kHeaderSize);
  // Cannot wrap below zero, as LooksLikeDisco has made sure of at least kBoxOverhead bytes after
  // the header.
  std::vector<uint8_t> plain(boxed.size() - kBoxOverhead);
  if (crypto_box_open_easy_afternm(plain.data(), boxed.data(), boxed.size(), nonce, k.data()) != 0)
    return Fail(Error::New("disco: packet does not open"));
  return ParseMessage(plain);
}

std::vector<uint8_t> Seal(const NodePrivate& ours, const DiscoPublic& peer, const Message& m) {
  return Seal(Shared(ours, peer), DiscoPublic::FromRaw32(ours.Public().Raw32()), m);
}

Result<Message> Open(std::span<const uint8_t> packet, const NodePrivate& ours, const DiscoPublic& sender) {
  return Open(packet, Shared(ours, sender));
}

}  // namespace kivo::nettrell::disco

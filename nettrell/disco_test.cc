// Disco messages: what is sealed opens only for its receiver and reads back
// the same; what does not fit the layout is refused.
#include "nettrell/disco.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "nettrell/loco_backend.h"
#include "nettrell/wg_device.h"

namespace kivo::nettrell {
namespace {

// Parses an endpoint literal; an IPv4 text comes back as an IPv4-mapped IPv6 address.
sockaddr_in6 Ep(const char* text) {
  auto a = wg::ParseEndpoint(text);
  EXPECT_TRUE(a) << text;
  return *a;
}

// Seals each message kind from a to b, then changes one input of the opening at a time: receiver,
// sender, ciphertext, nonce. Each change alone must make Open fail.
TEST(Disco, SealedMessagesOpenForTheirReceiverOnly) {
  NodePrivate a = DiscoPrivateForNode(NodePrivate::Generate()), b = DiscoPrivateForNode(NodePrivate::Generate());
  DiscoPublic apub = DiscoPublic::FromRaw32(a.Public().Raw32()), bpub = DiscoPublic::FromRaw32(b.Public().Raw32());
  disco::Ping ping;
  ping.tx.fill(9);
  ping.node = NodePrivate::Generate().Public();
  disco::Pong pong{ping.tx, Ep("[2001:db8::1]:41641")};
  disco::CallMeMaybe cmm{{Ep("127.0.0.1:5"), Ep("[fd00::2]:65535")}};
  for (const disco::Message& m : {disco::Message{ping}, disco::Message{pong}, disco::Message{cmm}}) {
    auto packet = disco::Seal(a, bpub, m);
    ASSERT_TRUE(disco::LooksLikeDisco(packet));
    EXPECT_EQ(disco::SenderKey(packet), apub);
    auto got = disco::Open(packet, b, apub);
    ASSERT_TRUE(got) << got.error().Text();
    // Compares encodings because the message structs define no equality of their own.
    EXPECT_EQ(disco::EncodeMessage(*got), disco::EncodeMessage(m));
    EXPECT_EQ(disco::Open(packet, disco::Shared(b, apub))->index(), m.index()) << "the shared key opens it too";

    EXPECT_FALSE(disco::Open(packet, NodePrivate::Generate(), apub)) << "another receiver";
    // The sender's public key goes into the shared key, so naming the wrong sender derives a
    // different key and the box stays shut.
    EXPECT_FALSE(disco::Open(packet, b, DiscoPublic::FromRaw32(NodePrivate::Generate().Public().Raw32())))
        << "another sender";
    auto tampered = packet;
    // The box puts its tag first, so the last byte of the packet is ciphertext; flipping one bit
    // there must fail the tag check.
    tampered.back() ^= 1;
    EXPECT_FALSE(disco::Open(tampered, b, apub));
    auto renonced = packet;
    // Byte 61, the last of the nonce, lies outside the box, yet it feeds the cipher and so must
    // still be unchanged.
    renonced[disco::kHeaderSize - 1] ^= 1;
    EXPECT_FALSE(disco::Open(renonced, b, apub));
  }
  // Same keys and same message, so only the nonce can make the two packets differ.
  auto p1 = disco::Seal(a, bpub, ping), p2 = disco::Seal(a, bpub, ping);
  EXPECT_NE(p1, p2) << "a fresh nonce each time";
  auto pg = std::get<disco::Pong>(*disco::Open(disco::Seal(a, bpub, pong), b, apub));
  EXPECT_EQ(wg::EndpointString(pg.src), "[2001:db8::1]:41641");
}

// Tries sizes on and next to each limit: a ping body is 12 + 32 = 44 bytes, a pong body 12 + 18 =
// 30, and a call-me-maybe body a multiple of 18 up to 432.
TEST(Disco, MessagesThatDoNotFitTheLayoutAreRefused) {
  auto with = [](uint8_t type, uint8_t version, size_t body) {
    std::vector<uint8_t> m(2 + body, 0x11);
    m[0] = type;
    m[1] = version;
    return m;
  };
  struct Case {
    std::vector<uint8_t> msg;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{}, "disco: message too short"},
      {{1}, "disco: message too short"},
      {with(1, 0, 44), nullptr},
      {with(1, 0, 43), "disco: bad ping size"},
      {with(1, 0, 45), "disco: bad ping size"},
      {with(1, 1, 44), "disco: unknown message version"},
      {with(2, 0, 30), nullptr},
      {with(2, 0, 29), "disco: bad pong size"},
      {with(3, 0, 0), nullptr},
      {with(3, 0, 18 * 24), nullptr},
      {with(3, 0, 18 * 25), "disco: bad call-me-maybe size"},
      {with(3, 0, 17), "disco: bad call-me-maybe size"},
      {with(0, 0, 44), "disco: unknown message type"},
      {with(4, 0, 44), "disco: unknown message type"},
  };
  for (const auto& c : cases) {
    auto r = disco::ParseMessage(c.msg);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.msg.size() << ": " << r.error().Text();
      EXPECT_EQ(disco::EncodeMessage(*r), c.msg);
    } else {
      ASSERT_FALSE(r) << c.msg.size();
      // Matching the exact text shows that the intended check refused the message and not an
      // earlier one.
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // 62 + 16 - 1 = 77 bytes with a correct magic: one short of the minimum, so the byte pushed
  // below tips it to accepted.
  std::vector<uint8_t> short_packet(disco::kHeaderSize + disco::kBoxOverhead - 1);
  std::memcpy(short_packet.data(), disco::kMagic.data(), disco::kMagic.size());
  EXPECT_FALSE(disco::LooksLikeDisco(short_packet));
  short_packet.push_back(0);
  EXPECT_TRUE(disco::LooksLikeDisco(short_packet));
  short_packet[0] = 'm';
  EXPECT_FALSE(disco::LooksLikeDisco(short_packet));
  // Shorter than the magic itself, so the length must be what refuses it.
  EXPECT_FALSE(disco::LooksLikeDisco(std::vector<uint8_t>{'m', 'e', 'o', 'w', 1}));
}

}  // namespace
}  // namespace kivo::nettrell

// WireGuard primitives against reference values, the Noise handshake in
// memory, the replay window, a peer's timers on a fake clock, and two
// devices talking over loopback UDP.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nettrell/keys.h"
#include "internal/base/base_testutil_test.h"
#include "nettrell/wg_cookie.h"
#include "nettrell/wg_crypto.h"
#include "nettrell/wg_device.h"
#include "nettrell/wg_noise.h"
#include "nettrell/wg_peer.h"
#include "nettrell/wg_replay.h"

namespace kivo::nettrell::wg {
namespace {

// Writes the high half of each byte first, so 0x5a becomes 5a and a result reads in the same order
// as the reference strings it is compared with.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
// The span points into the caller's text without copying it, so the text must outlive the span.
// String literals do, and their closing zero byte is not counted.
ByteSpan B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(WgCrypto, MatchesReferenceValues) {
  // The message is passed in two parts on purpose: the expected digest is that of the joined text
  // abc, so Hash must carry its state across parts and add no separator.
  EXPECT_EQ(Hex(Hash({B("a"), B("bc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  Bytes32 k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  // Mac yields 16 bytes, hence 32 hex digits, while Hmac below yields 32 bytes under the same key.
  // They are different constructions, and the two values guard against mixing them up.
  EXPECT_EQ(Hex(Mac(k, B("hello"))), "1f946dc212a39570bc06fd378517a91e");
  EXPECT_EQ(Hex(Hmac(k, B("hello"))), "ca3386d2021b8c299b42476827e7e729b48255da7aee060261072790ea0fc3fa");
  Bytes32 t1, t2, t3;
  Kdf3(t1, t2, t3, k, B("input"));
  EXPECT_EQ(Hex(t1), "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(Hex(t2), "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(Hex(t3), "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");
  Bytes32 u1, u2;
  Kdf2(u1, u2, k, B("input"));
  // Kdf2 must give the first two outputs of Kdf3 for the same key and input; asking for fewer
  // outputs may not change the earlier ones.
  EXPECT_EQ(u1, t1);
  EXPECT_EQ(u2, t2);
}

TEST(WgCrypto, X25519Rfc7748) {
  // RFC 7748 section 6.1.
  auto h = [](std::string_view s) {
    Bytes32 b;
    // Each byte takes two digits at position 2 * i, read in base 16: for the first string, i = 0
    // reads 77 and gives 0x77. The text must hold at least 64 digits.
    for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(std::stoi(std::string(s.substr(2 * i, 2)), nullptr, 16));
    return b;
  };
  Bytes32 a = h("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes32 bp = h("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(Hex(PublicOf(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Bytes32 ss;
  ASSERT_TRUE(Dh(ss, a, bp));
  EXPECT_EQ(Hex(ss), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  Bytes32 zero{};
  EXPECT_FALSE(Dh(ss, a, zero)) << "a low-order point must be refused";
}

TEST(WgCrypto, AeadRoundTripAndTamper) {
  Bytes32 key{};
  key[0] = 7;
  // A sealed message is 16 bytes longer than its plain text, for the Poly1305 tag: 100 bytes
  // become 116.
  std::vector<uint8_t> plain(100, 0x5a), sealed(116), back(100);
  AeadSeal(sealed.data(), key, 42, plain, B("aad"));
  ASSERT_TRUE(AeadOpen(back.data(), key, 42, sealed, B("aad")));
  EXPECT_EQ(back, plain);
  // The sealed bytes are still intact here, so the refusal can only come from the counter, which
  // is part of the nonce.
  EXPECT_FALSE(AeadOpen(back.data(), key, 43, sealed, B("aad"))) << "another counter";
  sealed[3] ^= 1;
  // Back to the right counter 42, so that the flipped byte is the one thing left to refuse.
  EXPECT_FALSE(AeadOpen(back.data(), key, 42, sealed, B("aad")));
}

TEST(WgCrypto, AeadMatchesLibsodium) {
  // Two independent implementations of the IETF construction must agree,
  // with WireGuard's nonce (4 zero bytes, then the counter little-endian).
  ASSERT_GE(sodium_init(), 0);
  // The lengths sit around the 16-byte block of Poly1305: nothing, a single byte, exactly one
  // block, and 1375 = 85 * 16 + 15, which leaves a last block one byte short.
  for (size_t len : {size_t{0}, size_t{1}, size_t{16}, size_t{1375}}) {
    Bytes32 key;
    randombytes_buf(key.data(), key.size());
    // The associated data varies along with the text: len % 40 gives 0, 1, 16 and 15 bytes for the
    // four lengths, so its padding is tried on both sides of a block as well.
    std::vector<uint8_t> plain(len), aad(len % 40), mine(len + 16), theirs(len + 16);
    if (!plain.empty()) randombytes_buf(plain.data(), plain.size());
    if (!aad.empty()) randombytes_buf(aad.data(), aad.size());
    // The eight bytes of the counter all differ, so a nonce written in the wrong byte order cannot
    // match by chance.
    uint64_t counter = 0x0102030405060708ull + len;
    AeadSeal(mine.data(), key, counter, plain, aad);
    uint8_t nonce[12] = {0};
    // Lowest byte first, after four zero bytes: for length 0 the counter ends up as 08 07 06 05 04
    // 03 02 01 in nonce[4] to nonce[11].
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &n, plain.data(), plain.size(), aad.data(), aad.size(),
                                              nullptr, nonce, key.data());
    EXPECT_EQ(mine, theirs) << "length " << len;
  }
}

TEST(WgCrypto, AeadKeepsEachMessageUnderItsOwnKey) {
  // A thread's cipher context is keyed again only when the key changes:
  // messages under alternating keys, repeated keys with new counters, and
  // opens after a failed open must each match libsodium's sealing exactly.
  ASSERT_GE(sodium_init(), 0);
  Bytes32 k1, k2;
  randombytes_buf(k1.data(), k1.size());
  randombytes_buf(k2.data(), k2.size());
  struct Step {
    const Bytes32* key;
    uint64_t counter;
    bool tamper;  // open a damaged copy first, which must fail
  };
  // The order is the point of the table. It has the same key twice in a row, a switch and a switch
  // back, the same counter under both keys (1 and 2), and damaged messages under either key
  // followed by further steps.
  const Step steps[] = {{&k1, 1, false}, {&k1, 2, false}, {&k2, 1, false}, {&k1, 3, true},
                        {&k1, 4, false}, {&k2, 2, true},  {&k2, 3, false}, {&k1, 5, false}};
  for (const Step& st : steps) {
    std::vector<uint8_t> plain(1376), mine(plain.size() + 16), theirs(plain.size() + 16), back(plain.size());
    randombytes_buf(plain.data(), plain.size());
    AeadSeal(mine.data(), *st.key, st.counter, plain, {});
    uint8_t nonce[12] = {0};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(st.counter >> (8 * i));
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &n, plain.data(), plain.size(), nullptr, 0, nullptr,
                                              nonce, st.key->data());
    EXPECT_EQ(mine, theirs) << "counter " << st.counter;
    // Trying the other key in between means the thread has just worked with the wrong key when the
    // right one is used below. A context that missed the change back would fail there.
    const Bytes32& other = st.key == &k1 ? k2 : k1;
    EXPECT_FALSE(AeadOpen(back.data(), other, st.counter, theirs, {})) << "opened under the other key";
    // The damaged copy is opened under the right key directly before the good message, so anything
    // a failed open leaves behind would spoil the next one.
    if (st.tamper) {
      auto bad = theirs;
      bad[100] ^= 0x80;
      EXPECT_FALSE(AeadOpen(back.data(), *st.key, st.counter, bad, {}));
    }
    // Opens libsodium's output and not our own, so a mistake made the same way in sealing and
    // opening cannot cancel itself out.
    ASSERT_TRUE(AeadOpen(back.data(), *st.key, st.counter, theirs, {})) << "counter " << st.counter;
    EXPECT_EQ(back, plain);
  }
}

// Two fresh identities and one preshared key they share. The keys are random for each Pair, so
// tests may compare results between the two sides but not with fixed values.
struct Pair {
  LocalStatic a = LocalStatic::From(NodePrivate::Generate().Raw32());
  LocalStatic b = LocalStatic::From(NodePrivate::Generate().Raw32());
  Bytes32 psk = NewPresharedKey().value().Raw32();
};

TEST(WgNoise, HandshakeGivesMatchingKeys) {
  Pair p;
  // Each side builds its own view of the other from its own private identity and the other's
  // public key. The preshared key has to be the same in both views.
  PeerStatic a_sees_b = PeerStatic::From(p.a, p.b.pub, p.psk);
  PeerStatic b_sees_a = PeerStatic::From(p.b, p.a.pub, p.psk);
  HandshakeState ha;
  uint8_t init[kInitiationSize], resp[kResponseSize];
  // The indices 11 and 22 are each side's own choice. They differ so that the checks below notice
  // when local and remote are swapped.
  CreateInitiation(init, p.a, a_sees_b, ha, 11, MakeTai64n(1));
  auto ci = ConsumeInitiation(p.b, init);
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->remote_static, p.a.pub);
  EXPECT_EQ(ci->timestamp, MakeTai64n(1));
  // The responder has its session keys as soon as it writes the response, from the state that
  // consuming the initiation left in ci. The initiator gets its keys only by consuming that
  // response.
  auto kb = CreateResponse(resp, p.b, b_sees_a, ci->state, 22);
  ASSERT_TRUE(kb);
  auto ka = ConsumeResponse(p.a, a_sees_b, ha, resp);
  ASSERT_TRUE(ka);
  // What one side sends with, the other receives with. The two directions must also have different
  // keys, because both count their messages from zero and would otherwise repeat a nonce under one
  // key.
  EXPECT_EQ(ka->send, kb->recv);
  EXPECT_EQ(ka->recv, kb->send);
  EXPECT_NE(ka->send, ka->recv);
  EXPECT_EQ(ka->local_index, 11u);
  EXPECT_EQ(ka->remote_index, 22u);
  EXPECT_EQ(kb->remote_index, 11u);
  EXPECT_TRUE(ka->initiator);
  EXPECT_FALSE(kb->initiator);
}

TEST(WgNoise, RefusesWhatDoesNotVerify) {
  Pair p;
  PeerStatic a_sees_b = PeerStatic::From(p.a, p.b.pub, p.psk);
  Bytes32 other_psk = p.psk;
  other_psk[0] ^= 1;
  PeerStatic b_sees_a_wrong_psk = PeerStatic::From(p.b, p.a.pub, other_psk);
  HandshakeState ha;
  uint8_t init[kInitiationSize], resp[kResponseSize];
  CreateInitiation(init, p.a, a_sees_b, ha, 1, MakeTai64n(1));

  // The offsets fall into different fields of the initiation: the type, the ephemeral key, the
  // sealed static key, the sealed timestamp and mac1 itself. A change in any of them must be
  // refused.
  for (size_t at : {size_t{0}, size_t{10}, size_t{50}, size_t{100}, kInitiationMac1Offset}) {
    // Each round starts from a new copy, so exactly one byte is wrong at a time.
    uint8_t bad[kInitiationSize];
    std::memcpy(bad, init, sizeof bad);
    bad[at] ^= 0x40;
    EXPECT_FALSE(ConsumeInitiation(p.b, bad)) << "flipped byte " << at;
  }
  // An initiation meant for someone else fails mac1.
  LocalStatic c = LocalStatic::From(NodePrivate::Generate().Raw32());
  EXPECT_FALSE(ConsumeInitiation(c, init));

  // A response made with another preshared key does not complete.
  auto ci = ConsumeInitiation(p.b, init);
  ASSERT_TRUE(ci);
  // The responder succeeds even with the wrong preshared key, since nothing in the initiation
  // depends on that key. Only the initiator can notice, when the response does not open.
  ASSERT_TRUE(CreateResponse(resp, p.b, b_sees_a_wrong_psk, ci->state, 2));
  EXPECT_FALSE(ConsumeResponse(p.a, a_sees_b, ha, resp));
  EXPECT_EQ(ha.step, HandshakeState::Step::kInitiationCreated) << "a bad response leaves the handshake waiting";
}

TEST(WgReplay, Window) {
  ReplayWindow w;
  const uint64_t lim = kRejectAfterMessages;
  EXPECT_TRUE(w.Accept(0, lim));
  EXPECT_FALSE(w.Accept(0, lim)) << "replay";
  EXPECT_TRUE(w.Accept(2, lim));
  EXPECT_TRUE(w.Accept(1, lim)) << "late but new";
  EXPECT_FALSE(w.Accept(1, lim));
  // The counter lies in block 156 and the last one was in block 0, so the whole ring is cleared.
  // The window now reaches back to 10000 - 8128 = 1872.
  EXPECT_TRUE(w.Accept(10000, lim));
  // 1871 is 8129 behind the newest counter and refused by its age alone. 1872 is exactly 8128
  // behind and must still pass: its block 29 and the newest block 156 use different ring words, 29
  // and 28.
  EXPECT_FALSE(w.Accept(10000 - ReplayWindow::kWindowSize - 1, lim)) << "behind the window";
  EXPECT_TRUE(w.Accept(10000 - ReplayWindow::kWindowSize, lim)) << "at the window's edge";
  EXPECT_TRUE(w.Accept(9999, lim));
  EXPECT_TRUE(w.Accept(1'000'000, lim)) << "a jump clears the ring";
  EXPECT_TRUE(w.Accept(1'000'000 - 64, lim));
  // The limit itself is already refused; the last counter that could pass is lim - 1.
  EXPECT_FALSE(w.Accept(lim, lim));
  // Every counter of a long run, in a shuffled order within the window, once.
  ReplayWindow v;
  // 37 and 100 have no common factor, so i * 37 % 100 visits each value from 0 to 99 once: 0, 37,
  // 74, 11 and so on. The counters therefore arrive out of order but without repeats.
  for (uint64_t base = 0; base < 20000; base += 100)
    for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(v.Accept(base + (i * 37) % 100, lim));
  // The newest counter is 19999, and the oldest one tried, 11872, is 8127 behind it. They are all
  // inside the window, so it is their bits that refuse them and not their age.
  for (uint64_t c = 20000 - ReplayWindow::kWindowSize; c < 20000; ++c) ASSERT_FALSE(v.Accept(c, lim));
}

// An initiation from a to b, its mac2 written by a's cookie generator.
struct CookieSetup {
  // The members are initialised in the order they are declared, and that order matters: a_sees_b
  // is derived from keys, and the generator takes its key from a_sees_b.
  Pair keys;
  PeerStatic a_sees_b = PeerStatic::From(keys.a, keys.b.pub, keys.psk);
  CookieChecker checker{keys.b.cookie_key};
  CookieGenerator generator{a_sees_b.cookie_key};
  TimePoint t0{std::chrono::seconds(1'700'000'000)};
  // Sixteen address bytes followed by two port bytes. The cases below change index 3 for another
  // address and index 17 for another port.
  std::array<uint8_t, 18> source{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x1f, 0x90};

  // Builds the message first and adds mac2 last, because mac2 also covers mac1 and the body. The
  // generator remembers this message as the last one sent, so the order of calls decides which
  // reply it will take. The handshake state is dropped, as these tests never finish the handshake.
  std::array<uint8_t, kInitiationSize> Initiation(uint32_t sender, TimePoint now) {
    std::array<uint8_t, kInitiationSize> m;
    HandshakeState hs;
    CreateInitiation(m.data(), keys.a, a_sees_b, hs, sender, MakeTai64n(1));
    generator.AddMac2(m, sender, now);
    return m;
  }
  // Seals the cookie for the fixed source above. A test that checks mac2 with another source must
  // therefore fail, even if the message is unchanged.
  std::array<uint8_t, kCookieReplySize> Reply(std::span<const uint8_t> msg, TimePoint now) {
    std::array<uint8_t, kCookieReplySize> r;
    checker.CreateReply(r.data(), msg, source, now);
    return r;
  }
  static bool Mac2IsZero(std::span<const uint8_t> m) {
    return std::all_of(m.begin() + Mac2Offset(m), m.begin() + Mac2Offset(m) + 16, [](uint8_t b) { return b == 0; });
  }
};

TEST(WgCookie, Mac2ChecksTheCookieOfTheSourceAndTheMessage) {
  CookieSetup s;
  auto first = s.Initiation(7, s.t0);
  EXPECT_TRUE(CookieSetup::Mac2IsZero(first)) << "no cookie yet";
  EXPECT_FALSE(s.checker.CheckMac2(first, s.source, s.t0));
  auto reply = s.Reply(first, s.t0);
  EXPECT_EQ(DecodeHeader(reply)->type, MessageType::kCookieReply);
  EXPECT_EQ(DecodeHeader(reply)->receiver, 7u) << "addressed to the sender index of the message answered";
  ASSERT_TRUE(s.generator.ConsumeReply(reply, s.t0));
  // The same generator now holds a cookie, so this second message carries a real mac2 where the
  // first had zeros.
  auto with = s.Initiation(8, s.t0 + 1s);
  ASSERT_FALSE(CookieSetup::Mac2IsZero(with));
  EXPECT_TRUE(CheckMac1(s.keys.b.mac1_key, with)) << "mac2 leaves mac1 alone";

  struct Case {
    // The change is applied after mac2 has been written, to the finished message or to the source
    // it seems to come from. The check then runs at t0 plus the given delay.
    const char* name;
    std::function<void(std::array<uint8_t, kInitiationSize>&, std::array<uint8_t, 18>&)> change;
    Duration later;
    bool accepted;
  };
  const Case cases[] = {
      {"valid mac2", [](auto&, auto&) {}, 1s, true},
      {"zero mac2", [](auto& m, auto&) { std::fill(m.begin() + kInitiationMac1Offset + 16, m.end(), 0); }, 1s, false},
      {"wrong mac2", [](auto& m, auto&) { m[kInitiationSize - 1] ^= 1; }, 1s, false},
      {"mac1 changed", [](auto& m, auto&) { m[kInitiationMac1Offset] ^= 1; }, 1s, false},
      {"body changed", [](auto& m, auto&) { m[20] ^= 1; }, 1s, false},
      {"other port", [](auto&, auto& src) { src[17] ^= 1; }, 1s, false},
      {"other address", [](auto&, auto& src) { src[3] ^= 1; }, 1s, false},
      {"secret renewed", [](auto&, auto&) {}, kCookieSecretMaxAge, false},
  };
  for (const auto& c : cases) {
    // A new setup for each case, with its own keys and cookie, so that no case depends on what an
    // earlier one left behind.
    CookieSetup fresh;
    auto r = fresh.Reply(fresh.Initiation(7, fresh.t0), fresh.t0);
    ASSERT_TRUE(fresh.generator.ConsumeReply(r, fresh.t0));
    auto m = fresh.Initiation(8, fresh.t0 + 1s);
    // A copy, because the change may alter it; the cookie stays bound to the source in the setup.
    auto src = fresh.source;
    c.change(m, src);
    EXPECT_EQ(fresh.checker.CheckMac2(m, src, fresh.t0 + c.later), c.accepted) << c.name;
  }
}

TEST(WgCookie, ReplyTakenOnlyForTheLastMessageSent) {
  struct Case {
    const char* name;
    // Returns the reply the generator is offered after it sent `last`;
    // `earlier` is a message it sent before.
    std::function<std::array<uint8_t, kCookieReplySize>(CookieSetup&, std::span<const uint8_t> earlier,
                                                        std::span<const uint8_t> last)>
        reply;
    bool taken;
  };
  const Case cases[] = {
      {"answers the last message", [](CookieSetup& s, auto, auto last) { return s.Reply(last, s.t0); }, true},
      {"wrong receiver index",
       [](CookieSetup& s, auto, auto last) {
         auto r = s.Reply(last, s.t0);
         // The receiver index is stored little-endian in bytes 4 to 7 of the reply. Here 6 becomes
         // 7, while the sealed cookie stays valid, so only the index can be the reason to refuse
         // it.
         PutLE32(r.data() + 4, LE32(r.data() + 4) + 1);
         return r;
       },
       false},
      {"sealed over an earlier message's mac1",
       [](CookieSetup& s, auto earlier, auto last) {
         auto r = s.Reply(earlier, s.t0);
         // Puts the last message's index 6 in place of the earlier 5. The index now fits, and what
         // remains wrong is the mac1 that the cookie was sealed with.
         PutLE32(r.data() + 4, LE32(last.data() + 4));
         return r;
       },
       false},
      {"sealed by another responder",
       [](CookieSetup& s, auto, auto last) {
         // A checker with the key of an unrelated identity: index and mac1 are right, but the
         // generator opens replies with the key of the peer it is talking to.
         CookieChecker other(LocalStatic::From(NodePrivate::Generate().Raw32()).cookie_key);
         std::array<uint8_t, kCookieReplySize> r;
         other.CreateReply(r.data(), last, s.source, s.t0);
         return r;
       },
       false},
      {"tampered cookie",
       [](CookieSetup& s, auto, auto last) {
         auto r = s.Reply(last, s.t0);
         // Byte 40 lies in the sealed cookie, which follows the 8-byte header and the 24-byte
         // nonce. Byte 8, changed in the next case, is the first of the nonce.
         r[40] ^= 1;
         return r;
       },
       false},
      {"tampered nonce",
       [](CookieSetup& s, auto, auto last) {
         auto r = s.Reply(last, s.t0);
         r[8] ^= 1;
         return r;
       },
       false},
  };
  for (const auto& c : cases) {
    CookieSetup s;
    // The order counts: the message with index 6 is sent second and is the one the generator waits
    // for an answer to.
    auto earlier = s.Initiation(5, s.t0);
    auto last = s.Initiation(6, s.t0);
    EXPECT_EQ(s.generator.ConsumeReply(c.reply(s, earlier, last), s.t0), c.taken) << c.name;
    // Looks at the effect as well as the return value: a refused reply must leave no cookie
    // behind, so the next message still has a zero mac2.
    EXPECT_EQ(CookieSetup::Mac2IsZero(s.Initiation(9, s.t0 + 1s)), !c.taken) << c.name;
  }
  // One reply per message sent: a second one (a replay) is refused.
  CookieSetup s;
  auto m = s.Initiation(6, s.t0);
  auto r = s.Reply(m, s.t0);
  EXPECT_TRUE(s.generator.ConsumeReply(r, s.t0));
  // Taking a reply uses up the message it answered, so the same bytes do not count twice.
  EXPECT_FALSE(s.generator.ConsumeReply(r, s.t0));
  CookieSetup nothing_sent;
  EXPECT_FALSE(nothing_sent.generator.ConsumeReply(r, nothing_sent.t0)) << "no message sent yet";
}

TEST(WgCookie, CookieIsUsedWhileFreshOnly) {
  CookieSetup s;
  ASSERT_TRUE(s.generator.ConsumeReply(s.Reply(s.Initiation(1, s.t0), s.t0), s.t0));
  // One millisecond before the generator lets go of its cookie. It stops a full
  // kCookieSecretLatency before the responder's secret reaches its greatest age, which leaves a
  // message on its way time to arrive under the same secret.
  TimePoint last_use = s.t0 + kCookieSecretMaxAge - kCookieSecretLatency - 1ms;
  auto m = s.Initiation(2, last_use);
  EXPECT_FALSE(CookieSetup::Mac2IsZero(m));
  EXPECT_TRUE(s.checker.CheckMac2(m, s.source, last_use)) << "still under the secret it was made with";
  // This is exactly kCookieSecretMaxAge - kCookieSecretLatency after the reply, so the end of the
  // period no longer counts as fresh.
  EXPECT_TRUE(CookieSetup::Mac2IsZero(s.Initiation(3, last_use + 1ms))) << "expired: mac2 is zero";
  // A time before the cookie was received must not make it look young. It is not used at all.
  EXPECT_TRUE(CookieSetup::Mac2IsZero(s.Initiation(4, s.t0 - 1s))) << "a clock that stepped back";
}

TEST(WgCookie, LoadHoldsForASecondAfterTheLimitIsPassed) {
  TimePoint t0{std::chrono::seconds(1'700'000'000)};
  HandshakeLoad load(3);
  // Three messages at 0, 1 and 2 ms use up the limit without passing it; only going over it counts
  // as load.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(load.Count(t0 + i * 1ms)) << i;
  EXPECT_TRUE(load.Count(t0 + 3ms)) << "the fourth in a second";
  EXPECT_TRUE(load.Count(t0 + 900ms)) << "and again: under load until 1.9 s";
  EXPECT_TRUE(load.Count(t0 + 1500ms)) << "a new window, still within a second of the last excess";
  // The load lasts until 900 ms + 1 s = 1900 ms. The call at 1500 ms reported load but was no new
  // excess, or this one would still be loaded.
  EXPECT_FALSE(load.Count(t0 + 1950ms));
  EXPECT_FALSE(load.Count(t0 + 5s));
  HandshakeLoad always(0);
  // With a limit of 0 the very first message is already one too many. The device tests use this to
  // force load.
  EXPECT_TRUE(always.Count(t0));
  EXPECT_TRUE(always.Count(t0 + 1h));
}

// Two peers wired back to back in memory, on a fake clock.
class Link : public IndexTable {
 public:
  // Indices count up from 100 and are never given out again, since Free does nothing. A late
  // message for a dropped keypair thus cannot reach a newer one.
  uint32_t Allocate(Peer*) override { return next_++; }
  void Free(uint32_t) override {}
  uint32_t next_ = 100;
};

// Both peers keep references to keys and to their index table, and their lambdas write to the
// queues through this. Those members must stay declared before the peers, so that they exist first
// and go last. The two tables are separate, so both sides may use the same index.
struct PeerPair {
  Pair keys;
  Link la, lb;
  std::vector<std::vector<uint8_t>> a_out, b_out;
  Peer a{keys.a, PeerStatic::From(keys.a, keys.b.pub, keys.psk), la,
         [this](std::span<const uint8_t> d) { a_out.emplace_back(d.begin(), d.end()); }};
  Peer b{keys.b, PeerStatic::From(keys.b, keys.a.pub, keys.psk), lb,
         [this](std::span<const uint8_t> d) { b_out.emplace_back(d.begin(), d.end()); }};
  std::vector<std::vector<uint8_t>> a_got, b_got;

  // Delivers everything queued in both directions until quiet.
  void Pump(TimePoint now) {
    // A first packet takes two rounds. In the first, the initiation goes to b and its response
    // back to a, which then queues the waiting data; the second round carries that data to b.
    while (!a_out.empty() || !b_out.empty()) {
      // The queue is taken out before delivery because a peer may queue new datagrams while it
      // handles one, and adding to a vector being walked would break the loop. The clear gives the
      // moved-from vector a known state.
      auto ao = std::move(a_out);
      a_out.clear();
      for (auto& m : ao) Deliver(b, keys.b, m, now, b_got);
      auto bo = std::move(b_out);
      b_out.clear();
      for (auto& m : bo) Deliver(a, keys.a, m, now, a_got);
    }
  }
  static void Deliver(Peer& to, const LocalStatic& local, std::span<const uint8_t> m, TimePoint now,
                      std::vector<std::vector<uint8_t>>& got) {
    auto h = DecodeHeader(m);
    // A failed ASSERT leaves only this function, not the test that called Pump; the test still
    // ends up marked as failed.
    ASSERT_TRUE(h);
    if (h->type == MessageType::kInitiation) {
      auto ci = ConsumeInitiation(local, m);
      ASSERT_TRUE(ci);
      // The result is not checked, because a peer may rightly refuse an initiation, such as a
      // replay. What matters to the tests is what it sends afterwards.
      to.OnInitiation(*ci, now);
    } else if (h->type == MessageType::kResponse) {
      to.OnResponse(m, now);
    } else if (h->type == MessageType::kTransport) {
      // The copy also keeps the queued datagram sealed, so the caller's bytes do not change.
      // Keepalives open to an empty text and are left out of got, which therefore counts real
      // packets only.
      std::vector<uint8_t> msg(m.begin(), m.end());  // opened in place
      std::span<uint8_t> plain;
      if (to.OnTransport(h->receiver, h->counter, msg, now, plain) && !plain.empty())
        got.emplace_back(plain.begin(), plain.end());
    }
  }
};

TEST(WgPeer, StagesUntilHandshakeThenDelivers) {
  PeerPair p;
  TimePoint t0{std::chrono::seconds(1'700'000'000)};
  // WireGuard pads the plain text to a multiple of 16 bytes, and the padded text is what
  // OnTransport returns. With 64 bytes nothing is added, so the packet can be compared directly;
  // the other peer tests also use multiples of 16.
  std::vector<uint8_t> pkt(64, 1);
  // True means the packet was accepted, not that it was sent: without a session it is kept until
  // the handshake completes.
  EXPECT_TRUE(p.a.Send(pkt, t0));
  ASSERT_EQ(p.a_out.size(), 1u) << "one initiation, the packet waits";
  p.Pump(t0);
  ASSERT_EQ(p.b_got.size(), 1u);
  EXPECT_EQ(p.b_got[0], pkt);
  EXPECT_TRUE(p.a.HasSession());
  EXPECT_TRUE(p.b.HasSession()) << "the responder confirmed its keys on our data";
  // The responder can answer now.
  std::vector<uint8_t> back(48, 2);
  p.b.Send(back, t0);
  p.Pump(t0);
  ASSERT_EQ(p.a_got.size(), 1u);
  EXPECT_EQ(p.a_got[0], back);
}

TEST(WgPeer, RefusesReplayedInitiationAndTransport) {
  PeerPair p;
  TimePoint t0{std::chrono::seconds(1'700'000'000)};
  p.a.Send(std::vector<uint8_t>(16, 1), t0);
  // Taken before Pump, which empties the queue.
  auto init = p.a_out.at(0);
  p.Pump(t0);
  // Consuming the initiation again succeeds, because that step keeps no memory of earlier
  // messages. The replay is found in OnInitiation, where the peer compares the timestamp with the
  // last one it accepted.
  auto ci = ConsumeInitiation(p.keys.b, init);
  ASSERT_TRUE(ci);
  EXPECT_FALSE(p.b.OnInitiation(*ci, t0)) << "same timestamp: a replay";
  // Capture one transport message and play it twice.
  p.a.Send(std::vector<uint8_t>(16, 3), t0);
  ASSERT_EQ(p.a_out.size(), 1u);
  auto msg = p.a_out[0];
  p.Pump(t0);
  auto h = DecodeHeader(msg);
  std::span<uint8_t> plain;
  // Pump opened a copy of its own, so msg is still sealed as it was sent and authenticates. It is
  // the counter, already marked in the replay window, that makes this fail.
  EXPECT_FALSE(p.b.OnTransport(h->receiver, h->counter, msg, t0, plain));
}

TEST(WgPeer, RekeysAfterTimeAndExpiresKeys) {
  PeerPair p;
  TimePoint t0{std::chrono::seconds(1'700'000'000)};
  p.a.Send(std::vector<uint8_t>(16, 1), t0);
  p.Pump(t0);
  // Before the rekey time: plain data, no handshake.
  p.a.Send(std::vector<uint8_t>(16, 1), t0 + 100s);
  ASSERT_EQ(p.a_out.size(), 1u);
  // The first byte of a datagram is its type: 4 is a transport message and 1 an initiation. At 100
  // s the keys are younger than the 120 s of kRekeyAfterTime, so there is no second datagram.
  EXPECT_EQ(p.a_out[0][0], 4);
  p.Pump(t0 + 100s);
  // After it: the data goes, then a new initiation.
  p.a.Send(std::vector<uint8_t>(16, 1), t0 + 121s);
  // At 121 s the keys are due for renewal but good until 180 s. Traffic therefore goes on under
  // the old keys while the new handshake runs.
  ASSERT_EQ(p.a_out.size(), 2u);
  EXPECT_EQ(p.a_out[0][0], 4);
  EXPECT_EQ(p.a_out[1][0], 1);
  p.a_out.clear();  // the new handshake is lost

  // Past the reject time the old keys are useless: data waits for a new handshake.
  TimePoint late = t0 + 181s;
  p.a.Send(std::vector<uint8_t>(16, 9), late);
  ASSERT_EQ(p.a_out.size(), 1u);
  EXPECT_EQ(p.a_out[0][0], 1);
  // The data sent at 121 s was cleared along with its initiation, so exactly one more packet is
  // expected: the one sent at 181 s, after the new handshake.
  size_t before = p.b_got.size();
  p.Pump(late);
  ASSERT_EQ(p.b_got.size(), before + 1);
  EXPECT_EQ(p.b_got.back(), std::vector<uint8_t>(16, 9));
}

TEST(WgPeer, RetriesHandshakeThenGivesUp) {
  PeerPair p;
  TimePoint t0{std::chrono::seconds(1'700'000'000)};
  p.a.Send(std::vector<uint8_t>(16, 1), t0);
  size_t sent = p.a_out.size();
  p.a.Tick(t0 + 4s);
  EXPECT_EQ(p.a_out.size(), sent) << "not before the rekey timeout";
  TimePoint t = t0;
  // Seventeen steps of 5 s run from t0 + 5 s to t0 + 85 s, which stays inside the 90 s of
  // kRekeyAttemptTime, so each tick sends one more initiation.
  for (int i = 0; i < 17; ++i) {
    t += 5s;
    p.a.Tick(t);
  }
  EXPECT_EQ(p.a_out.size(), sent + 17) << "one retry per rekey timeout";
  p.a.Tick(t0 + 90s);
  p.a.Tick(t0 + 95s);
  // The total is read only after the ticks at 90 s and 95 s, so the test does not fix which of
  // them ends the attempt, just that nothing is sent any more at 100 s.
  size_t total = p.a_out.size();
  p.a.Tick(t0 + 100s);
  EXPECT_EQ(p.a_out.size(), total) << "gave up after the attempt time";
  // The unanswered initiations must not reach b, or Pump would run old handshakes beside the new
  // one.
  p.b_out.clear();
  p.a_out.clear();
  // The staged packet was dropped with the attempt.
  p.a.Send(std::vector<uint8_t>(16, 2), t0 + 101s);
  p.Pump(t0 + 101s);
  ASSERT_EQ(p.b_got.size(), 1u);
  EXPECT_EQ(p.b_got[0], std::vector<uint8_t>(16, 2));
}

TEST(WgPeer, PassiveKeepalive) {
  PeerPair p;
  TimePoint t0{std::chrono::seconds(1'700'000'000)};
  p.a.Send(std::vector<uint8_t>(16, 1), t0);
  p.Pump(t0);
  // The data arrived at t0 and b has sent nothing since then, so it owes a sign of life once
  // kKeepaliveTimeout has passed: not yet after 9 s, but after exactly 10 s.
  p.b.Tick(t0 + 9s);
  EXPECT_TRUE(p.b_out.empty());
  p.b.Tick(t0 + 10s);
  ASSERT_EQ(p.b_out.size(), 1u) << "b got data and said nothing for 10 s";
  EXPECT_EQ(p.b_out[0].size(), kTransportMinSize) << "an empty transport message";
}

// NextTimer names exactly when Tick next acts, and nothing while nothing
// is pending: the device's thread sleeps until then.
TEST(WgPeer, NextTimerIsWhenTickNextActs) {
  PeerPair p;
  TimePoint t0{std::chrono::seconds(1'700'000'000)};
  EXPECT_FALSE(p.a.NextTimer(t0)) << "a peer that never spoke has nothing due";

  p.a.Send(std::vector<uint8_t>(16, 1), t0);
  p.a_out.clear();  // the initiation is lost
  EXPECT_EQ(p.a.NextTimer(t0), t0 + kRekeyTimeout) << "the handshake's retry";

  p.a.Tick(t0 + kRekeyTimeout);
  p.Pump(t0 + kRekeyTimeout);
  const TimePoint t1 = t0 + kRekeyTimeout;
  ASSERT_EQ(p.b_got.size(), 1u);
  // If nothing comes back for 10 s + 5 s after its data, a takes the session for dead and starts a
  // new handshake. Before that, b's keepalive at 10 s would normally settle it.
  EXPECT_EQ(p.a.NextTimer(t1), t1 + kKeepaliveTimeout + kRekeyTimeout) << "a's data is not answered yet";
  EXPECT_EQ(p.b.NextTimer(t1), t1 + kKeepaliveTimeout) << "b owes a keepalive for the data";

  p.b.Tick(t1 + kKeepaliveTimeout);
  ASSERT_EQ(p.b_out.size(), 1u);
  p.Pump(t1 + kKeepaliveTimeout);
  // The keepalive was the answer a waited for, and an empty message asks for none in return. What
  // is left is dropping the keys, 3 * 180 s = 540 s after they were made at t1.
  EXPECT_EQ(p.a.NextTimer(t1 + kKeepaliveTimeout), t1 + 3 * kRejectAfterTime) << "answered: only the keys' end";
  EXPECT_EQ(p.b.NextTimer(t1 + kKeepaliveTimeout), t1 + 3 * kRejectAfterTime);

  // A persistent keepalive is due only while the keys can carry it.
  p.a.SetPersistentKeepalive(25s);
  // The period counts from the data a sent at t1, not from the keepalive it received at t1 + 10 s.
  EXPECT_EQ(p.a.NextTimer(t1 + 11s), t1 + 25s) << "25 s after a last sent";
  // At t1 + 180 s the time t1 + 25 s is long past. Reporting it would leave a timer due that Tick
  // could not serve, since expired keys cannot send.
  EXPECT_EQ(p.a.NextTimer(t1 + kRejectAfterTime), t1 + 3 * kRejectAfterTime) << "no keepalive on expired keys";
}

// Whatever state a peer is in, running its timers when NextTimer says
// moves NextTimer on: the device's thread can never spin on a due time.
TEST(WgPeer, TickAtNextTimerAlwaysMovesItOn) {
  PeerPair p;
  TimePoint t{std::chrono::seconds(1'700'000'000)};
  p.a.SetPersistentKeepalive(25s);
  p.a.Send(std::vector<uint8_t>(16, 1), t);
  p.Pump(t);
  p.b.Send(std::vector<uint8_t>(16, 2), t);  // never delivered: a owes nothing, b waits for an answer
  p.b_out.clear();
  for (Peer* peer : {&p.a, &p.b}) {
    // Each peer starts again at t with its own clock. That works because nothing is delivered
    // between them from here on.
    TimePoint now = t;
    // The bound ends the test for a peer that always has something pending, such as a, whose
    // persistent keepalive comes back.
    for (int i = 0; i < 200; ++i) {
      auto due = peer->NextTimer(now);
      if (!due) break;
      // A due time may lie in the past, which means due now. The clock must not run backwards
      // because of it.
      now = std::max(now, *due);
      peer->Tick(now);
      p.a_out.clear();  // every handshake is lost from here on
      p.b_out.clear();
      auto next = peer->NextTimer(now);
      // Strictly later: a time equal to now would still be due, and a thread that sleeps until
      // NextTimer would wake again at once.
      ASSERT_TRUE(!next || *next > now) << "step " << i << ": still due after its tick";
    }
  }
}

// A minimal IPv6 packet from `src` to `dst` with `payload`.
std::vector<uint8_t> Ip6(const Prefix6& src, const Prefix6& dst, std::string_view payload) {
  // The fixed IPv6 header takes 40 bytes, and the payload follows it directly.
  std::vector<uint8_t> p(40 + payload.size());
  p[0] = 0x60;
  // The payload length is stored high byte first and leaves out the header: ping gives 0 and 4. It
  // also tells where the real packet ends once padding has been added.
  p[4] = static_cast<uint8_t>(payload.size() >> 8);
  p[5] = static_cast<uint8_t>(payload.size());
  // Next header 59 says that nothing follows which a receiver should interpret, so the payload can
  // be plain text.
  p[6] = 59;
  p[7] = 64;
  std::memcpy(&p[8], src.addr.data(), 16);
  std::memcpy(&p[24], dst.addr.data(), 16);
  std::memcpy(&p[40], payload.data(), payload.size());
  return p;
}

// An address in the overlay range that differs from other hosts in its last byte only. With 128
// bits the prefix covers this one address, which lets a test give a peer a single address.
Prefix6 Host(uint8_t last) {
  Prefix6 p = OverlayRange();
  p.addr[15] = last;
  p.bits = 128;
  return p;
}

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> got;
  // Called from a device's thread while the test waits on its own. The packet is copied because
  // the span is only a view of the device's bytes.
  void Put(std::span<const uint8_t> p) {
    std::lock_guard l(mu);
    got.emplace_back(p.begin(), p.end());
    cv.notify_all();
  }
  // Here n is the total since the start, not the number of new packets: after WaitFor(1),
  // WaitFor(2) waits for one more. It returns false when the time runs out.
  bool WaitFor(size_t n, Duration d = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return got.size() >= n; });
  }
};

TEST(WgDevice, TwoDevicesOverLoopback) {
  // Declared before the devices so that they are destroyed after them; the callbacks hold
  // references to the inboxes for as long as a device can deliver.
  Inbox ia, ib;
  auto ka = NodePrivate::Generate(), kb = NodePrivate::Generate();
  auto psk = NewPresharedKey().value();
  // Port 0 lets the system choose a free port, which Port() tells later. A null clock stands for
  // the system clock, so this test runs in real time.
  auto a = Device::Open({ka, "127.0.0.1", 0, nullptr, [&](auto p) { ia.Put(p); }});
  auto b = Device::Open({kb, "::", 0, nullptr, [&](auto p) { ib.Put(p); }});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->AddPeer({kb.Public(), psk, fmt::format("127.0.0.1:{}", (*b)->Port()), {Host(2)}}));
  // b learns a's endpoint from the handshake.
  ASSERT_TRUE((*b)->AddPeer({ka.Public(), psk, "", {Host(1)}}));

  ASSERT_TRUE((*a)->Send(Ip6(Host(1), Host(2), "ping")));
  ASSERT_TRUE(ib.WaitFor(1));
  // The packet has 44 bytes and is padded to 48 for sealing. Equality thus also shows that the
  // device cut the padding off before delivery.
  EXPECT_EQ(ib.got[0], Ip6(Host(1), Host(2), "ping"));
  ASSERT_TRUE((*b)->Send(Ip6(Host(2), Host(1), "pong")));
  ASSERT_TRUE(ia.WaitFor(1));
  EXPECT_EQ(ia.got[0], Ip6(Host(2), Host(1), "pong"));

  EXPECT_FALSE((*a)->Send(Ip6(Host(1), Host(9), "x"))) << "no peer holds that address";
  // a cannot speak for an address it was not given: b drops the packet.
  ASSERT_TRUE((*a)->Send(Ip6(Host(7), Host(2), "spoof")));
  ASSERT_TRUE((*a)->Send(Ip6(Host(1), Host(2), "after")));
  // Both packets were accepted for sending, since their destination is b's. Waiting for the later
  // one shows that the first was dropped and is not merely late.
  ASSERT_TRUE(ib.WaitFor(2));
  EXPECT_EQ(ib.got[1], Ip6(Host(1), Host(2), "after"));
  EXPECT_GE((*b)->Stats().rx_dropped, 1u);
}

// On the system clock the receiving thread sleeps while no timer is
// pending; a handshake armed by Send on another thread must still be
// retried when its initiation is lost.
TEST(WgDevice, ALostInitiationIsRetriedOnTheSystemClock) {
  Inbox ib;
  auto ka = NodePrivate::Generate(), kb = NodePrivate::Generate();
  auto psk = NewPresharedKey().value();
  // Counts the datagrams that a tries to send; it is atomic because sends can come from the test's
  // thread and from the device's own. The old value is 0 for the first datagram only, so just that
  // one is lost.
  std::atomic<int> dropped{0};
  DeviceOptions oa{ka, "127.0.0.1", 0, nullptr, nullptr};
  // The first datagram a sends (its first initiation) is lost.
  oa.drop_for_tests = [&](const sockaddr_in6&) { return dropped.fetch_add(1) == 0; };
  auto a = Device::Open(std::move(oa));
  auto b = Device::Open({kb, "127.0.0.1", 0, nullptr, [&](auto p) { ib.Put(p); }});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->AddPeer({kb.Public(), psk, fmt::format("127.0.0.1:{}", (*b)->Port()), {Host(2)}}));
  ASSERT_TRUE((*b)->AddPeer({ka.Public(), psk, "", {Host(1)}}));
  EXPECT_FALSE((*a)->NextTimer()) << "nothing pending before the first packet";
  // Waits until the thread really sleeps without a timer. Otherwise Send might come before it goes
  // to sleep, and the wake-up this test is about would not be needed.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return (*a)->TimersAsleep(); }, 10s));
  ASSERT_TRUE((*a)->Send(Ip6(Host(1), Host(2), "ping")));
  EXPECT_TRUE((*a)->NextTimer()) << "the handshake's retry is pending";
  // The retry comes after kRekeyTimeout, 5 s of real time here, so the limit is longer than the
  // usual 10 s.
  ASSERT_TRUE(ib.WaitFor(1, 20s)) << "the initiation was never sent again";
  EXPECT_EQ(ib.got[0], Ip6(Host(1), Host(2), "ping"));
  EXPECT_GE((*a)->Stats().handshakes, 1u);
}

TEST(WgDevice, WrongPresharedKeyNeverConnects) {
  Inbox ib;
  auto ka = NodePrivate::Generate(), kb = NodePrivate::Generate();
  runtime::FakeClock clock;
  auto a = Device::Open({ka, "127.0.0.1", 0, &clock, nullptr});
  auto b = Device::Open({kb, "127.0.0.1", 0, &clock, [&](auto p) { ib.Put(p); }});
  ASSERT_TRUE(a && b);
  // Each side gets a key from its own call of NewPresharedKey, so the two differ.
  ASSERT_TRUE((*a)->AddPeer({kb.Public(), NewPresharedKey().value(), fmt::format("127.0.0.1:{}", (*b)->Port()), {Host(2)}}));
  ASSERT_TRUE((*b)->AddPeer({ka.Public(), NewPresharedKey().value(), "", {Host(1)}}));
  ASSERT_TRUE((*a)->Send(Ip6(Host(1), Host(2), "ping")));
  // b answers the initiation (it cannot know the keys differ), a refuses the answer.
  base::testing::WaitUntil([&] { return (*a)->Stats().rx_dropped != 0; }, 10s);
  // Exactly one, because the fake clock is never advanced: the handshake is not retried, and no
  // second response can arrive.
  EXPECT_EQ((*a)->Stats().rx_dropped, 1u);
  EXPECT_FALSE((*a)->HasSession(kb.Public()));
  EXPECT_TRUE(ib.got.empty());
}

// A UDP socket on loopback that speaks WireGuard by hand.
struct RawUdp {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  RawUdp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks one, and replies come back to this same socket.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A wait of 300 ms. It is also how long a test watches for silence when it expects no answer.
    timeval tv{0, 300'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawUdp() { close(fd); }
  void SendTo(uint16_t port, std::span<const uint8_t> m) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram, or empty when none comes within the timeout.
  std::vector<uint8_t> Receive() {
    std::vector<uint8_t> b(2048);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    // A timeout makes recv return -1, which must not reach resize as a huge unsigned size; it
    // becomes an empty result.
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
};

TEST(WgDevice, UnderLoadAnswersHandshakesWithoutMac2WithACookie) {
  auto ka = NodePrivate::Generate(), kb = NodePrivate::Generate();
  auto psk = NewPresharedKey().value();
  runtime::FakeClock clock;
  DeviceOptions ob{kb, "127.0.0.1", 0, &clock};
  // Puts b under load from its first handshake message on.
  ob.handshake_load_limit = 0;
  auto b = Device::Open(std::move(ob));
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->AddPeer({ka.Public(), psk, "", {Host(1)}}));
  LocalStatic a = LocalStatic::From(ka.Raw32());
  PeerStatic a_sees_b = PeerStatic::From(a, kb.Public().Raw32(), psk.Raw32());
  CookieGenerator gen(a_sees_b.cookie_key);
  RawUdp udp;
  // Goes up with each initiation, because b accepts only a timestamp newer than the last one it
  // took from this peer.
  int64_t ts = 1;
  auto initiation = [&](uint32_t sender) {
    std::array<uint8_t, kInitiationSize> m;
    HandshakeState hs;
    CreateInitiation(m.data(), a, a_sees_b, hs, sender, MakeTai64n(ts++));
    gen.AddMac2(m, sender, clock.Now());
    return m;
  };

  // A wrong mac1 earns nothing, not even a cookie.
  auto bad = initiation(40);
  bad[kInitiationMac1Offset] ^= 1;
  udp.SendTo((*b)->Port(), bad);
  EXPECT_TRUE(udp.Receive().empty());

  // Valid mac1, no mac2: a cookie reply, and no handshake.
  udp.SendTo((*b)->Port(), initiation(41));
  auto reply = udp.Receive();
  ASSERT_EQ(reply.size(), kCookieReplySize);
  EXPECT_EQ(DecodeHeader(reply)->receiver, 41u);
  EXPECT_EQ((*b)->Stats().handshakes, 0u);
  EXPECT_EQ((*b)->Stats().cookie_replies, 1u);
  // Waits a whole receive timeout, so a response sent after the cookie would be seen as well.
  EXPECT_TRUE(udp.Receive().empty()) << "no response follows";

  // With the cookie the same sender gets a response.
  ASSERT_TRUE(gen.ConsumeReply(reply, clock.Now()));
  udp.SendTo((*b)->Port(), initiation(42));
  auto response = udp.Receive();
  ASSERT_EQ(response.size(), kResponseSize);
  EXPECT_EQ(DecodeHeader(response)->receiver, 42u);
  EXPECT_EQ((*b)->Stats().handshakes, 1u);
  // Still one: a message with a valid mac2 is answered directly, even though b counts as loaded
  // all the time.
  EXPECT_EQ((*b)->Stats().cookie_replies, 1u);
}

// Two of our devices complete a handshake through cookie reply and retry
// while one or both are forced under load.
TEST(WgDevice, HandshakeCompletesUnderLoadThroughCookieRetry) {
  struct Case {
    const char* name;
    bool a_loaded, b_loaded;
  };
  for (const Case& c : {Case{"responder under load", false, true}, Case{"both under load", true, true}}) {
    Inbox ib;
    auto ka = NodePrivate::Generate(), kb = NodePrivate::Generate();
    auto psk = NewPresharedKey().value();
    runtime::FakeClock clock;
    DeviceOptions oa{ka, "127.0.0.1", 0, &clock}, ob{kb, "127.0.0.1", 0, &clock, [&](auto p) { ib.Put(p); }};
    if (c.a_loaded) oa.handshake_load_limit = 0;
    if (c.b_loaded) ob.handshake_load_limit = 0;
    auto a = Device::Open(std::move(oa));
    auto b = Device::Open(std::move(ob));
    ASSERT_TRUE(a && b) << c.name;
    ASSERT_TRUE((*a)->AddPeer({kb.Public(), psk, fmt::format("127.0.0.1:{}", (*b)->Port()), {Host(2)}}));
    ASSERT_TRUE((*b)->AddPeer({ka.Public(), psk, "", {Host(1)}}));
    ASSERT_TRUE((*a)->Send(Ip6(Host(1), Host(2), "ping")));
    // Each retry waits for the handshake timer; step the clock past it
    // until the packet arrives (well within the attempt time).
    for (int i = 0; i < 12 && !ib.WaitFor(1, 300ms); ++i) clock.Advance(kRekeyTimeout);
    // The loop advances the clock by at most 12 * 5 s = 60 s, less than the 90 s after which a
    // would give up and drop the packet.
    ASSERT_TRUE(ib.WaitFor(1, 1s)) << c.name;
    EXPECT_EQ(ib.got[0], Ip6(Host(1), Host(2), "ping")) << c.name;
    EXPECT_GE((*b)->Stats().cookie_replies, 1u) << c.name;
    // With both loaded, b's first response has no cookie for a yet and earns a cookie reply too,
    // so the handshake needs another retry. When a is not loaded it answers without sending any.
    EXPECT_EQ((*a)->Stats().cookie_replies > 0, c.a_loaded) << c.name;
  }
}

}  // namespace
}  // namespace kivo::nettrell::wg

/*
 * Runs both sides of the handshake over a chain key and a running hash kept in HandshakeState.
 * Each Diffie-Hellman result goes into the chain key, which yields the next sealing key; public
 * values and sealed fields go into the hash, which the next seal authenticates. Both sides must
 * therefore mix the same values in the same order, or the next AeadOpen fails. CreateInitiation
 * pairs with ConsumeInitiation and CreateResponse with ConsumeResponse, and `step` keeps a state
 * from being used out of turn.
 */
#include "nettrell/wg_noise.h"

#include <cstring>
#include <string_view>

#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::nettrell::wg {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// The length comes from the view, so no terminating zero is hashed: kLabelMac1 gives 8 bytes.
ByteSpan B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// C0 = Hash(construction); H0 = Hash(C0 || identifier): the same for every handshake.
const Bytes32& InitialChainKey() {
  static const Bytes32 c = Hash({B(kConstruction)});
  return c;
}
const Bytes32& InitialHash() {
  static const Bytes32 h = Hash({InitialChainKey(), B(kIdentifier)});
  return h;
}

void MixHash(Bytes32& h, ByteSpan data) { h = Hash({h, data}); }

void WriteMacs(const Bytes32& mac1_key, uint8_t* msg, size_t size) {
  // Every earlier field must already be written, as mac1 covers them: 116 bytes of an initiation,
  // 60 of a response.
  size_t off = Mac1Offset(ByteSpan(msg, size));
  Bytes16 mac1 = Mac(mac1_key, ByteSpan(msg, off));
  std::memcpy(msg + off, mac1.data(), 16);
  std::memset(msg + off + 16, 0, 16);  // mac2: the sender's cookie generator fills it in
}

}  // namespace

Tai64n MakeTai64n(int64_t unix_nanos) {
  Tai64n t{};
  // TAI64 labels are 2^62 plus TAI seconds, counted as 10 ahead of Unix time at the epoch.
  // 1'700'000'000 seconds gives the bytes 40 00 00 00 65 53 f1 0a. Both parts are big-endian, so
  // Peer::OnInitiation can order two stamps with memcmp.
  uint64_t secs = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(unix_nanos / 1'000'000'000);
  uint32_t nanos = static_cast<uint32_t>(unix_nanos % 1'000'000'000);
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

LocalStatic LocalStatic::From(const Bytes32& priv) {
  LocalStatic l;
  l.priv = priv;
  l.pub = PublicOf(priv);
  l.mac1_key = Hash({B(kLabelMac1), l.pub});
  l.cookie_key = CookieKeyOf(l.pub);
  return l;
}

PeerStatic PeerStatic::From(const LocalStatic& local, const Bytes32& pub, const Bytes32& psk) {
  PeerStatic p;
  p.pub = pub;
  p.psk = psk;
  p.mac1_key = Hash({B(kLabelMac1), pub});
  p.cookie_key = CookieKeyOf(pub);
  p.valid = Dh(p.static_static, local.priv, pub);
  return p;
}

Bytes32 CookieKeyOf(const Bytes32& pub) { return Hash({B(kLabelCookie), pub}); }

void HandshakeState::Clear() {
  // This wipes the indices along with the secrets, so an owner that must free local_index has to
  // do it before calling Clear.
  Wipe(this, sizeof *this);
  step = Step::kZeroed;
}

bool CheckMac1(const Bytes32& mac1_key, std::span<const uint8_t> msg) {
  // Callers check the length first: any size but 148 is taken for a response and needs at least 76
  // bytes.
  size_t off = Mac1Offset(msg);
  Bytes16 want = Mac(mac1_key, msg.first(off));
  return cryptoutil::ConstantTimeEqual(want, msg.subspan(off, 16));
}

void CreateInitiation(uint8_t* out, const LocalStatic& local, const PeerStatic& peer, HandshakeState& hs,
                      uint32_t local_index, const Tai64n& now) {
  std::memset(out, 0, kInitiationSize);
  out[0] = static_cast<uint8_t>(MessageType::kInitiation);
  PutLE32(out + 4, local_index);

  hs.chain_key = InitialChainKey();
  hs.hash = InitialHash();
  // Ties the handshake to the receiver: ConsumeInitiation starts from its own public key, so an
  // initiation made for another device does not open.
  MixHash(hs.hash, peer.pub);

  Bytes32 eph_pub;
  NewKeyPair(hs.eph_priv, eph_pub);
  std::memcpy(out + 8, eph_pub.data(), 32);
  Kdf1(hs.chain_key, hs.chain_key, eph_pub);
  MixHash(hs.hash, eph_pub);

  Bytes32 ss, key;
  Dh(ss, hs.eph_priv, peer.pub);
  Kdf2(hs.chain_key, key, hs.chain_key, ss);
  // The 32-byte key and its tag fill bytes 40 to 87, then the 12-byte timestamp and its tag fill
  // 88 to 115, right up to mac1. Nonce 0 does not repeat under a key, as each Kdf2 yields a new
  // one.
  AeadSeal(out + 40, key, 0, local.pub, hs.hash);
  MixHash(hs.hash, ByteSpan(out + 40, 48));

  Kdf2(hs.chain_key, key, hs.chain_key, peer.static_static);
  AeadSeal(out + 88, key, 0, now, hs.hash);
  MixHash(hs.hash, ByteSpan(out + 88, 28));

  WriteMacs(peer.mac1_key, out, kInitiationSize);
  hs.local_index = local_index;
  hs.step = HandshakeState::Step::kInitiationCreated;
  Wipe(ss.data(), 32);
  Wipe(key.data(), 32);
}

std::optional<ConsumedInitiation> ConsumeInitiation(const LocalStatic& local, std::span<const uint8_t> msg) {
  // mac1 is tested before the DH steps, so a sender who does not know our public key costs us
  // little work.
  if (msg.size() != kInitiationSize || msg[0] != 1 || !CheckMac1(local.mac1_key, msg)) return std::nullopt;
  ConsumedInitiation r;
  HandshakeState& hs = r.state;
  hs.chain_key = InitialChainKey();
  hs.hash = InitialHash();
  MixHash(hs.hash, local.pub);
  std::memcpy(hs.remote_eph.data(), msg.data() + 8, 32);
  Kdf1(hs.chain_key, hs.chain_key, hs.remote_eph);
  MixHash(hs.hash, hs.remote_eph);

  Bytes32 ss, key;
  bool ok = Dh(ss, local.priv, hs.remote_eph);
  Kdf2(hs.chain_key, key, hs.chain_key, ss);
  ok = ok && AeadOpen(r.remote_static.data(), key, 0, msg.subspan(40, 48), hs.hash);
  if (ok) {
    MixHash(hs.hash, msg.subspan(40, 48));
    // The caller's static key is known only once it has opened, so this DH cannot come from a
    // PeerStatic.
    ok = Dh(ss, local.priv, r.remote_static);
  }
  if (ok) {
    Kdf2(hs.chain_key, key, hs.chain_key, ss);
    ok = AeadOpen(r.timestamp.data(), key, 0, msg.subspan(88, 28), hs.hash);
  }
  Wipe(ss.data(), 32);
  Wipe(key.data(), 32);
  if (!ok) return std::nullopt;
  MixHash(hs.hash, msg.subspan(88, 28));
  hs.remote_index = LE32(msg.data() + 4);
  hs.step = HandshakeState::Step::kInitiationConsumed;
  return r;
}

namespace {

// The psk step both sides run after the two ephemeral DH steps:
// (C, tau, k) = KDF3(C, psk); H = Hash(H || tau).
void MixPsk(HandshakeState& hs, const Bytes32& psk, Bytes32& key) {
  Bytes32 tau;
  Kdf3(hs.chain_key, tau, key, hs.chain_key, psk);
  MixHash(hs.hash, tau);
  Wipe(tau.data(), 32);
}

SessionKeys Derive(const HandshakeState& hs, bool initiator) {
  SessionKeys k;
  Bytes32 a, b;
  Kdf2(a, b, hs.chain_key, ByteSpan());
  // Both sides derive the same a and b and swap them by role, so one side's send key is the
  // other's recv key.
  k.send = initiator ? a : b;
  k.recv = initiator ? b : a;
  k.local_index = hs.local_index;
  k.remote_index = hs.remote_index;
  k.initiator = initiator;
  Wipe(a.data(), 32);
  Wipe(b.data(), 32);
  return k;
}

}  // namespace

std::optional<SessionKeys> CreateResponse(uint8_t* out, const LocalStatic& /*local*/, const PeerStatic& peer,
                                          HandshakeState& hs, uint32_t local_index) {
  if (hs.step != HandshakeState::Step::kInitiationConsumed) return std::nullopt;
  std::memset(out, 0, kResponseSize);
  out[0] = static_cast<uint8_t>(MessageType::kResponse);
  PutLE32(out + 4, local_index);
  PutLE32(out + 8, hs.remote_index);

  Bytes32 eph_priv, eph_pub, ss, key;
  NewKeyPair(eph_priv, eph_pub);
  std::memcpy(out + 12, eph_pub.data(), 32);
  Kdf1(hs.chain_key, hs.chain_key, eph_pub);
  MixHash(hs.hash, eph_pub);
  bool ok = Dh(ss, eph_priv, hs.remote_eph);
  Kdf1(hs.chain_key, hs.chain_key, ss);
  // Runs even if the first DH failed; `ok` is looked at only after the secrets are wiped. On
  // nullopt the bytes in `out` must not be sent.
  ok = Dh(ss, eph_priv, peer.pub) && ok;
  Kdf1(hs.chain_key, hs.chain_key, ss);
  MixPsk(hs, peer.psk, key);
  // Sealing nothing leaves just the 16-byte tag, which opens only for an initiator that reached
  // the same chain key and hash, psk included.
  AeadSeal(out + 44, key, 0, ByteSpan(), hs.hash);
  MixHash(hs.hash, ByteSpan(out + 44, 16));
  WriteMacs(peer.mac1_key, out, kResponseSize);
  Wipe(eph_priv.data(), 32);
  Wipe(ss.data(), 32);
  Wipe(key.data(), 32);
  if (!ok) {
    hs.Clear();
    return std::nullopt;
  }
  hs.local_index = local_index;
  SessionKeys k = Derive(hs, false);
  // An initiation is answered once: step is now kZeroed, so a second call returns nullopt.
  hs.Clear();
  return k;
}

std::optional<SessionKeys> ConsumeResponse(const LocalStatic& local, const PeerStatic& peer, HandshakeState& hs,
                                           std::span<const uint8_t> msg) {
  if (hs.step != HandshakeState::Step::kInitiationCreated || msg.size() != kResponseSize || msg[0] != 2 ||
      LE32(msg.data() + 8) != hs.local_index || !CheckMac1(local.mac1_key, msg))
    return std::nullopt;
  // Works on a copy, so a forged response that passes mac1 leaves hs waiting for the genuine one.
  HandshakeState t = hs;
  Bytes32 remote_eph, ss, key;
  std::memcpy(remote_eph.data(), msg.data() + 12, 32);
  Kdf1(t.chain_key, t.chain_key, remote_eph);
  MixHash(t.hash, remote_eph);
  bool ok = Dh(ss, t.eph_priv, remote_eph);
  Kdf1(t.chain_key, t.chain_key, ss);
  ok = Dh(ss, local.priv, remote_eph) && ok;
  Kdf1(t.chain_key, t.chain_key, ss);
  MixPsk(t, peer.psk, key);
  uint8_t empty[1];
  ok = ok && AeadOpen(empty, key, 0, msg.subspan(44, 16), t.hash);
  Wipe(ss.data(), 32);
  Wipe(key.data(), 32);
  if (!ok) {
    t.Clear();
    return std::nullopt;
  }
  MixHash(t.hash, msg.subspan(44, 16));
  t.remote_index = LE32(msg.data() + 4);
  SessionKeys k = Derive(t, true);
  t.Clear();
  hs.Clear();
  return k;
}

}  // namespace kivo::nettrell::wg

// WireGuard messages arrive from anyone who can reach the UDP port: framing
// and the handshake's checks never crash, and only a message that verifies
// is accepted.
//
// The harness holds both keys of a pair of devices, so its messages get
// past the cheap mac1 check to the costly ones behind it. With an even
// first byte the rest is a message to the local device, its mac1 (which
// anyone who knows the receiver's public key can compute) made right:
// nothing in it may verify. With an odd one the harness makes a genuine
// initiation, response or transport message between the two devices, XORs
// the rest of the input over it from byte 4 on (the type stays) and makes
// mac1 right again: it must verify exactly when no authenticated byte
// changed. Sender and receiver indexes are not authenticated, so a change
// there must still verify.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nettrell/keys.h"
#include "nettrell/wg_crypto.h"
#include "nettrell/wg_messages.h"
#include "nettrell/wg_noise.h"
#include "nettrell/wg_peer.h"

namespace {

using namespace kivo::nettrell;
using namespace kivo::nettrell::wg;

struct NoIndices : IndexTable {
  uint32_t Allocate(Peer*) override { return 1; }
  void Free(uint32_t) override {}
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "wg_message_fuzz: %s\n", what);
  std::abort();
}

struct Keys {
  LocalStatic local, remote;
  PeerStatic remote_at_local, local_at_remote;
};

const Keys& TheKeys() {
  static const Keys k = [] {
    Keys k;
    k.local = LocalStatic::From(NodePrivate::FromClamped(Key32{1, 2, 3}).Raw32());
    k.remote = LocalStatic::From(NodePrivate::FromClamped(Key32{4, 5, 6}).Raw32());
    k.remote_at_local = PeerStatic::From(k.local, k.remote.pub, {});
    k.local_at_remote = PeerStatic::From(k.remote, k.local.pub, {});
    return k;
  }();
  return k;
}

void FixMac1(const Bytes32& mac1_key, std::vector<uint8_t>& msg) {
  const size_t off = Mac1Offset(msg);
  Bytes16 mac = Mac(mac1_key, std::span<const uint8_t>(msg).first(off));
  std::memcpy(msg.data() + off, mac.data(), mac.size());
}

// Bytes [from, to) of `mask` over `msg` (mask[i] covers msg[i + 4]) are zero.
bool Untouched(std::span<const uint8_t> mask, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (i >= 4 && i - 4 < mask.size() && mask[i - 4] != 0) return false;
  }
  return true;
}

void Raw(std::span<const uint8_t> in) {
  const Keys& k = TheKeys();
  std::vector<uint8_t> msg(in.begin(), in.end());
  auto h = DecodeHeader(msg);
  if (!h) return;
  if (h->type == MessageType::kInitiation || h->type == MessageType::kResponse) FixMac1(k.local.mac1_key, msg);
  if (h->type == MessageType::kInitiation) {
    if (ConsumeInitiation(k.local, msg)) Die("a forged initiation verified");
    return;
  }
  // A local peer waiting for a response, with no session: nothing may
  // verify, not even a cookie reply to its initiation (index 1).
  NoIndices idx;
  Peer peer(k.local, k.remote_at_local, idx, [](std::span<const uint8_t>) {});
  auto now = kivo::runtime::TimePoint(std::chrono::seconds(1'700'000'000));
  peer.Send(std::vector<uint8_t>(40, 0), now);
  std::span<uint8_t> plain;
  bool ok = h->type == MessageType::kResponse      ? peer.OnResponse(msg, now)
            : h->type == MessageType::kCookieReply ? peer.OnCookieReply(msg, now)
                                                   : peer.OnTransport(h->receiver, h->counter, msg, now, plain);
  if (ok) Die("a forged message verified");
}

void Tampered(uint8_t kind, std::span<const uint8_t> mask) {
  const Keys& k = TheKeys();
  const Tai64n now = MakeTai64n(1'700'000'000'000'000'000);
  auto apply = [&](std::vector<uint8_t>& msg) {
    for (size_t i = 0; i < mask.size() && i + 4 < msg.size(); ++i) msg[i + 4] ^= mask[i];
  };
  // The remote device calls the local one.
  HandshakeState remote_hs;
  std::vector<uint8_t> init(kInitiationSize);
  CreateInitiation(init.data(), k.remote, k.local_at_remote, remote_hs, 7, now);
  if (kind == 0) {
    apply(init);
    FixMac1(k.local.mac1_key, init);
    // Bytes 4..7 are the sender's index, outside the handshake hash.
    const bool want = Untouched(mask, 8, kInitiationMac1Offset);
    auto ci = ConsumeInitiation(k.local, init);
    if (ci.has_value() != want) Die(want ? "a genuine initiation was refused" : "a tampered initiation verified");
    if (ci && ci->remote_static != k.remote.pub) Die("an initiation verified from another key");
    return;
  }
  auto ci = ConsumeInitiation(k.local, init);
  if (!ci) Die("a genuine initiation was refused");
  std::vector<uint8_t> resp(kResponseSize);
  auto local_keys = CreateResponse(resp.data(), k.local, k.remote_at_local, ci->state, 9);
  if (!local_keys) Die("no response to a genuine initiation");
  if (kind == 1) {
    apply(resp);
    FixMac1(k.remote.mac1_key, resp);
    // Bytes 4..7 are the sender's index; 8..11 name the initiation.
    const bool want = Untouched(mask, 8, kResponseMac1Offset);
    auto keys = ConsumeResponse(k.remote, k.local_at_remote, remote_hs, resp);
    if (keys.has_value() != want) Die(want ? "a genuine response was refused" : "a tampered response verified");
    if (keys && (keys->send != local_keys->recv || keys->recv != local_keys->send)) Die("the two sides disagree");
    return;
  }
  auto remote_keys = ConsumeResponse(k.remote, k.local_at_remote, remote_hs, resp);
  if (!remote_keys) Die("a genuine response was refused");
  // A transport message from the remote device: 32 bytes of packet.
  const uint64_t counter = 5;
  std::vector<uint8_t> msg(kTransportHeaderSize + 32 + kAeadTagSize);
  msg[0] = static_cast<uint8_t>(MessageType::kTransport);
  PutLE32(msg.data() + 4, local_keys->local_index);
  PutLE64(msg.data() + 8, counter);
  std::vector<uint8_t> packet(32, 0x45);
  AeadSeal(msg.data() + kTransportHeaderSize, remote_keys->send, counter, packet, {});
  apply(msg);
  auto h = DecodeHeader(msg);
  if (!h) Die("a transport message lost its framing");
  // The receiver index (4..7) only picks the key; the counter is the nonce.
  const bool want = Untouched(mask, 8, msg.size());
  std::span<uint8_t> plain;
  const bool opened = Peer::OpenInPlace(msg, local_keys->recv, h->counter, plain);
  if (opened != want) Die(want ? "a genuine transport message was refused" : "a tampered transport message opened");
  if (opened && !std::equal(plain.begin(), plain.end(), packet.begin(), packet.end())) Die("the packet changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    Tampered(static_cast<uint8_t>((data[0] >> 1) % 3), rest);
  } else {
    Raw(rest);
  }
  return 0;
}

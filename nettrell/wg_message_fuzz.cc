// WireGuard messages arrive from anyone who can reach the UDP port: framing
// and the handshake's checks never crash, and only a message that verifies
// is accepted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nettrell/keys.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const LocalStatic local = LocalStatic::From(NodePrivate::FromClamped(Key32{1, 2, 3}).Raw32());
  static const Bytes32 peer_pub = NodePrivate::FromClamped(Key32{4, 5, 6}).Public().Raw32();
  std::span<const uint8_t> msg(data, size);
  auto h = DecodeHeader(msg);
  if (!h) return 0;
  switch (h->type) {
    case MessageType::kInitiation:
      if (ConsumeInitiation(local, msg)) {
        std::fprintf(stderr, "wg_message_fuzz: a forged initiation verified\n");
        std::abort();
      }
      break;
    case MessageType::kResponse:
    case MessageType::kTransport:
    case MessageType::kCookieReply: {
      // A peer waiting for a response, with no session: nothing may verify,
      // not even a cookie reply to its initiation (index 1).
      NoIndices idx;
      std::vector<std::vector<uint8_t>> out;
      Peer peer(local, PeerStatic::From(local, peer_pub, {}), idx,
                [&](std::span<const uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
      auto now = kivo::runtime::TimePoint(std::chrono::seconds(1'700'000'000));
      peer.Send(std::vector<uint8_t>(40, 0), now);
      std::vector<uint8_t> copy(msg.begin(), msg.end());  // transport messages open in place
      std::span<uint8_t> plain;
      bool ok = h->type == MessageType::kResponse      ? peer.OnResponse(msg, now)
                : h->type == MessageType::kCookieReply ? peer.OnCookieReply(msg, now)
                                                       : peer.OnTransport(h->receiver, h->counter, copy, now, plain);
      if (ok) {
        std::fprintf(stderr, "wg_message_fuzz: a forged message verified\n");
        std::abort();
      }
      break;
    }
  }
  return 0;
}

// Relay frames come from the relay server (to nodes) and from any node that
// connects (to the server): decoding a stream of them never crashes, a
// decoded frame is written back to the same bytes, and a client info opens
// only to a key when it carries a valid proof for the server's challenge.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "nettrell/derp_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::nettrell;
  static const NodePrivate relay = NodePrivate::FromClamped(Key32{1, 2, 3});
  static const std::array<uint8_t, derp::kChallengeSize> challenge{9, 8, 7};
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    auto d = derp::DecodeFrame(in);
    if (!d || !d->frame) return 0;
    if (d->consumed < derp::kFrameHeaderSize || d->consumed > in.size()) std::abort();
    const derp::Frame& f = *d->frame;
    std::vector<uint8_t> again;
    derp::AppendFrame(again, f.type, f.payload);
    if (again.size() != d->consumed || std::memcmp(again.data(), in.data(), again.size()) != 0) {
      std::fprintf(stderr, "derp_frame_fuzz: a decoded frame does not write back\n");
      std::abort();
    }
    if (auto pk = derp::SplitPacket(f.payload); pk && pk->second.size() + 32 != f.payload.size()) std::abort();
    if (auto h = derp::ParseServerHello(f.payload)) {
      if (derp::BuildServerHello(*h) != std::vector<uint8_t>(f.payload.begin(), f.payload.end())) std::abort();
    }
    if (auto k = derp::OpenClientInfo(f.payload, relay, challenge)) {
      // Only a sealed proof opens; its key is the one it starts with.
      if (std::memcmp(k->Raw32().data(), f.payload.data(), 32) != 0) std::abort();
    }
    in = in.subspan(d->consumed);
  }
  return 0;
}

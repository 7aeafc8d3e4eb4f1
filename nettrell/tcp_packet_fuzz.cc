// IPv6/TCP packets come out of the tunnel from peers: decoding never
// crashes, a decoded segment re-encodes to one that decodes the same, and
// the stack's connection state machine takes any segment.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nettrell/tcp_packet.h"
#include "nettrell/tcp_stack.h"

using namespace kivo::nettrell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Ip6 self{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 1};
  static TcpStack* stack = [] {
    auto* s = new TcpStack(TcpStackOptions{self, 1420, nullptr, [](std::span<const uint8_t>) {}});
    (void)s->Listen(80);
    return s;
  }();
  auto seg = DecodeTcp(std::span<const uint8_t>(data, size));
  if (!seg) return 0;
  std::vector<uint8_t> again;
  EncodeTcp(*seg, again);
  auto back = DecodeTcp(again);
  if (!back || back->seq != seg->seq || back->ack != seg->ack || back->flags != seg->flags ||
      back->mss != seg->mss || back->wscale != seg->wscale || back->src_port != seg->src_port ||
      !std::equal(back->payload.begin(), back->payload.end(), seg->payload.begin(), seg->payload.end())) {
    std::fprintf(stderr, "tcp_packet_fuzz: a re-encoded segment decodes differently\n");
    std::abort();
  }
  TcpSegment to_us = *seg;
  to_us.dst = self;
  to_us.dst_port = seg->dst_port % 2 ? 80 : seg->dst_port;
  EncodeTcp(to_us, again);
  stack->Input(again);
  stack->EndOfBurst();
  stack->Tick();
  return 0;
}

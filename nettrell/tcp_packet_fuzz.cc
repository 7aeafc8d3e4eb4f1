// IPv6/TCP packets come out of the tunnel from peers: decoding never
// crashes, a decoded segment re-encodes to one that decodes the same, and
// the stack's connection state machine takes any run of segments.
//
// The input is a run of segments, each a control byte, a length byte and
// that many bytes of packet. Packets are decoded without their checksum
// (the tunnel's AEAD tag stands for it, and a fuzzer cannot keep one
// right), then addressed to the stack and re-encoded. To let a run walk a
// connection through its states, control bits fill in the numbers the
// stack expects: bit 0 acknowledges what the stack last sent, bit 1 takes
// the sequence number it acknowledged last; bits 2-4 move the stack's
// clock before its timers run. Every input meets a stack without
// connections or listeners left from the last one (a stack of its own per
// input would cost a timer thread each, which is what bounds the speed
// on a loaded machine), so a finding replays from its input alone.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/runtime/clock.h"
#include "nettrell/tcp_packet.h"
#include "nettrell/tcp_stack.h"

using namespace kivo::nettrell;

namespace {

void CheckRoundTrip(const TcpSegment& seg) {
  std::vector<uint8_t> again;
  EncodeTcp(seg, again);
  auto back = DecodeTcp(again);
  if (!back || back->seq != seg.seq || back->ack != seg.ack || back->flags != seg.flags ||
      back->mss != seg.mss || back->wscale != seg.wscale || back->src_port != seg.src_port ||
      back->dst_port != seg.dst_port || back->window != seg.window || back->src != seg.src ||
      back->dst != seg.dst ||
      !std::equal(back->payload.begin(), back->payload.end(), seg.payload.begin(), seg.payload.end())) {
    std::fprintf(stderr, "tcp_packet_fuzz: a re-encoded segment decodes differently\n");
    std::abort();
  }
}

}  // namespace

namespace {

// The stack's last output: the next sequence number it will use and the
// one it acknowledged.
struct Sent {
  std::optional<uint32_t> next, ack;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Ip6 self{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 1};
  // Never destroyed: the stack's threads read it until the process ends.
  static kivo::runtime::FakeClock& clock = *new kivo::runtime::FakeClock;
  static Sent sent;
  static TcpStack* stack = new TcpStack(TcpStackOptions{self, 1420, &clock, [](std::span<const uint8_t> packet) {
    auto out = DecodeTcp(packet);
    if (!out) {
      std::fprintf(stderr, "tcp_packet_fuzz: the stack sent a packet that does not decode\n");
      std::abort();
    }
    uint32_t len = static_cast<uint32_t>(out->payload.size());
    if (out->flags & (kTcpSyn | kTcpFin)) ++len;
    sent.next = out->seq + len;
    if (out->flags & kTcpAck) sent.ack = out->ack;
  }});
  sent = Sent{};
  // Every input starts at the same time (no connection is left to mind).
  clock.Set(kivo::runtime::TimePoint(std::chrono::seconds(1'700'000'000)));
  auto listener = stack->Listen(80);
  if (!listener) std::abort();
  std::vector<uint8_t> packet;
  for (size_t off = 0; off + 2 <= size;) {
    const uint8_t ctl = data[off];
    const size_t n = std::min<size_t>(data[off + 1], size - off - 2);
    std::span<const uint8_t> raw(data + off + 2, n);
    off += 2 + n;
    auto seg = DecodeTcp(raw, /*check_sum=*/false);
    if (!seg) continue;
    CheckRoundTrip(*seg);
    TcpSegment to_us = *seg;
    to_us.dst = self;
    to_us.dst_port = seg->dst_port % 2 ? 80 : seg->dst_port;
    if ((ctl & 1) && sent.next) to_us.ack = *sent.next;
    if ((ctl & 2) && sent.ack) to_us.seq = *sent.ack;
    EncodeTcp(to_us, packet);
    stack->Input(packet);
    stack->EndOfBurst();
    if (int step = (ctl >> 2) & 7) clock.Advance(std::chrono::milliseconds(int64_t{1} << (3 * step)));
    stack->Tick();
  }
  // Nothing outlives the input: the listener and every connection go.
  (*listener)->Close();
  for (auto& c : stack->Endpoints()) c->Abort();
  stack->Tick();
  if (!stack->Endpoints().empty()) {
    std::fprintf(stderr, "tcp_packet_fuzz: a connection outlived its input\n");
    std::abort();
  }
  return 0;
}

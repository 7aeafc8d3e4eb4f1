// Decrypted packets come from any client that holds the server's address:
// the filter reads them without crashing, and admits only TCP or UDP to the
// server's address on a served port; a UDP packet that decodes is written
// back to one that decodes to the same ports and payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "nettrell/packet_filter.h"
#include "nettrell/tcp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::nettrell;
  Ip6 local{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  static const PacketFilter served = PacketFilter::Build(local, std::vector<PortRange>{{7777, 7777}}, {1}, {{1, 1}});
  std::span<const uint8_t> in(data, size);
  if (served.Admit(in)) {
    if (size < 44 || (data[6] != 6 && data[6] != 17) || std::memcmp(data + 24, local.data(), 16) != 0) std::abort();
    uint16_t port = static_cast<uint16_t>((data[42] << 8) | data[43]);
    if (port != 7777 && port != 1) std::abort();
  }
  for (bool check : {true, false}) {
    auto d = DecodeUdp(in, check);
    if (!d) continue;
    std::vector<uint8_t> again;
    EncodeUdp(*d, again);
    auto back = DecodeUdp(again);
    if (!back || back->src_port != d->src_port || back->dst_port != d->dst_port ||
        back->payload.size() != d->payload.size() ||
        (!d->payload.empty() && std::memcmp(back->payload.data(), d->payload.data(), d->payload.size()) != 0))
      std::abort();
  }
  return 0;
}

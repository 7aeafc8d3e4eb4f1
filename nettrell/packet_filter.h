// The server's packet filter: which decrypted packets from its clients
// reach its TCP stack. A packet passes when it is TCP or UDP to the
// server's own overlay address on a served port, or, when the owner
// forwards that protocol, TCP or UDP to any other address on any port;
// everything else (ICMPv6, extension headers, other destinations) is
// dropped before the stack sees it, so a port outside the rules is silent
// rather than answered with a reset.
//
// Served ports: without a ServedTCPPorts list every port (the stack then
// resets connections to ports nothing serves); with a list, even an empty
// one, only its ranges and the ports of open listeners.
//
// Thread-safety: a built filter is immutable; Admit may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nettrell/tcp_packet.h"

namespace kivo::nettrell {

struct PortRange {
  uint16_t first = 0, last = 0;  // inclusive
};

class PacketFilter {
 public:
  static PacketFilter Build(const Ip6& local, const std::optional<std::vector<PortRange>>& served,
                            const std::vector<uint16_t>& listener_ports, std::vector<PortRange> udp = {},
                            bool tcp_forward = false, bool udp_forward = false);
  // Whether an IPv6 packet from a client may enter the stack.
  bool Admit(std::span<const uint8_t> packet) const;
  const std::vector<PortRange>& TcpPorts() const { return tcp_; }
  // Empty: no UDP passes.
  const std::vector<PortRange>& UdpPorts() const { return udp_; }
  bool ForwardsTcp() const { return tcp_forward_; }
  bool ForwardsUdp() const { return udp_forward_; }

 private:
  Ip6 local_{};
  std::vector<PortRange> tcp_, udp_;
  bool tcp_forward_ = false, udp_forward_ = false;
};

}  // namespace kivo::nettrell

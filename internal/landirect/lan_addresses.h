// Which local addresses count as the LAN for a direct transfer, and which
// remote addresses a listener may accept from or dial to.
//
// A Prefix is one interface address with its network's prefix length
// (192.168.1.20/24); the address is kept unmasked because an endpoint
// listens on it and dials from it. LAN addresses are private (10/8,
// 172.16/12, 192.168/16, fc00::/7), never inside the overlay network's own
// range fd7a:115c:a1e0::/48, and only on interfaces that look like real
// links: up, not loopback or point-to-point, with a hardware address, and
// with a name that no tunnel, VPN, container or virtual-machine prefix
// claims.
//
// Tests run on loopback, which the private rule refuses. For them
// Prefix::ForTest makes a prefix that admits addresses inside it whether or
// not they are private; nothing outside tests makes one, and the listing of
// the system's interfaces never does.
//
// Thread-safety: values and pure functions; SystemInterfaces reads the
// system's interface list each call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::landirect {

struct Prefix {
  std::array<uint8_t, 16> addr{};  // IPv4 in the first 4 bytes
  bool v6 = false;
  int bits = 0;
  // Set only by ForTest: the private-address rule is not applied.
  bool test_any_address = false;

  // "192.168.1.20/24" or "fd00::5/64"; nothing when it does not parse.
  static std::optional<Prefix> Parse(std::string_view text);
  static std::optional<Prefix> ForTest(std::string_view text);

  std::string AddrText() const;  // the address alone, without brackets
  std::string Text() const;      // address/bits
  bool Contains(const std::array<uint8_t, 16>& a, bool a_v6) const;
};

// One network interface as the system reports it.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool point_to_point = false;
  size_t hardware_len = 0;
  std::vector<std::string> addrs;  // "address/prefix length"
};

bool IsLANInterfaceName(std::string_view name);
bool IsLANInterface(const NetInterface& iface);

// True when the remote address (text without brackets) and port may be
// dialled from, or accepted by, a listener of `prefix`.
bool DirectLANPeer(const Prefix& prefix, std::string_view ip, int port);

// The system's interfaces in its order; empty when they cannot be listed.
std::vector<NetInterface> SystemInterfaces();

// The LAN prefixes of `ifaces`: each address once (the first interface's
// prefix length wins), in the order found.
std::vector<Prefix> LocalLANPrefixes(const std::vector<NetInterface>& ifaces);
inline std::vector<Prefix> LocalLANPrefixes() { return LocalLANPrefixes(SystemInterfaces()); }

}  // namespace kivo::landirect

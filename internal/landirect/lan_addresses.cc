/*
 * Turns the system's interface list into LAN prefixes and decides whether a peer address fits one
 * of them. SystemInterfaces gathers flags, hardware length and address text; LocalLANPrefixes
 * drops what IsLANInterface refuses, parses the rest and puts each address through DirectLANPeer,
 * the same check a remote address gets. Address text becomes 16 bytes plus a family flag in
 * ParseIP, so ranges are compared as bytes. No state is kept between calls.
 */
#include "internal/landirect/lan_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <map>

#include "internal/wire/control_records.h"

namespace kivo::landirect {
namespace {

// Compared with the lower-cased name's start. The first is the stem of the
// tunnel interfaces of the mesh VPN whose node software the overlay
// transport embeds; then tunnels, VPNs, container and VM bridges, and the
// Apple link types that never carry a LAN.
constexpr std::string_view kRefusedNamePrefixes[] = {
    "tailscale", "utun", "tun",   "tap",       "wg",   "wireguard", "veth", "docker", "virbr",
    "vmenet",    "vmnet", "vethernet", "awdl", "llw", "nan",       "anpi", "gif",    "stf",
};
// Adding or removing a prefix means changing this count as well.
static_assert(std::size(kRefusedNamePrefixes) == 18);

// The overlay network's IPv6 range, fd7a:115c:a1e0::/48.
constexpr uint8_t kOverlay48[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};

// An IPv4 address fills the first 4 bytes and leaves the other 12 zero, so whole arrays can be
// compared. A zone suffix is refused: fe80::1%eth0 gives nothing.
std::optional<std::pair<std::array<uint8_t, 16>, bool>> ParseIP(std::string_view ip) {
  if (ip.empty() || ip.size() > 64 || ip.find('%') != std::string_view::npos) return std::nullopt;
  std::string s(ip);
  std::array<uint8_t, 16> a{};
  bool v6 = s.find(':') != std::string::npos;
  if (inet_pton(v6 ? AF_INET6 : AF_INET, s.c_str(), a.data()) != 1) return std::nullopt;
  return std::pair{a, v6};
}

}  // namespace

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // Digits only, and at most three of them, so stoi can neither throw nor overflow; 999 passes
  // here and fails the range check below.
  if (!ip || len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int bits = std::stoi(std::string(len));
  if (bits > (ip->second ? 128 : 32)) return std::nullopt;
  Prefix p;
  p.addr = ip->first;
  p.v6 = ip->second;
  p.bits = bits;
  return p;
}

std::optional<Prefix> Prefix::ForTest(std::string_view text) {
  auto p = Parse(text);
  if (p) p->test_any_address = true;
  return p;
}

std::string Prefix::AddrText() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return buf;
}

std::string Prefix::Text() const { return AddrText() + "/" + std::to_string(bits); }

bool Prefix::Contains(const std::array<uint8_t, 16>& a, bool a_v6) const {
  if (a_v6 != v6) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a.data(), addr.data(), static_cast<size_t>(full)) != 0) return false;
  // This return also keeps the index below in bounds: a /128 has full = 16, one past the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[static_cast<size_t>(full)] & mask) == (addr[static_cast<size_t>(full)] & mask);
}

bool IsLANInterfaceName(std::string_view name) {
  if (name.empty()) return false;
  std::string lower(name);
  // tolower is undefined for negative values, hence the cast through unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view p : kRefusedNamePrefixes) {
    if (lower.starts_with(p)) return false;
  }
  return true;
}

bool IsLANInterface(const NetInterface& iface) {
  return iface.up && !iface.loopback && !iface.point_to_point && iface.hardware_len >= 1 &&
         IsLANInterfaceName(iface.name);
}

bool DirectLANPeer(const Prefix& prefix, std::string_view ip, int port) {
  auto a = ParseIP(ip);
  if (!a) return false;
  // A test prefix swaps the private-address rule for a plain port check; Contains still applies to
  // it.
  if (prefix.test_any_address) {
    if (port <= 0 || port > 65535) return false;
  } else {
    if (!wire::ValidLANAddress(ip, port)) return false;
    // The overlay range lies inside the private fc00::/7, so being private does not rule it out.
    // Six equal bytes are the whole /48.
    if (a->second && std::memcmp(a->first.data(), kOverlay48, sizeof kOverlay48) == 0) return false;
  }
  return prefix.Contains(a->first, a->second);
}

std::vector<NetInterface> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<NetInterface> out;
  std::map<std::string, size_t> index;
  // getifaddrs reports an entry per address, so one name can come up several times. The map holds
  // positions in out, since push_back may move the elements; for the same reason a returned
  // reference is good only until the next call.
  auto slot = [&](const ifaddrs* ifa) -> NetInterface& {
    auto [it, fresh] = index.emplace(ifa->ifa_name, out.size());
    if (fresh) {
      NetInterface n;
      n.name = ifa->ifa_name;
      n.up = (ifa->ifa_flags & IFF_UP) != 0;
      n.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
      n.point_to_point = (ifa->ifa_flags & IFF_POINTOPOINT) != 0;
      out.push_back(std::move(n));
    }
    return out[it->second];
  };
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    NetInterface& n = slot(ifa);
    if (ifa->ifa_addr == nullptr) continue;
    int family = ifa->ifa_addr->sa_family;
    // The link-layer entry is what sets hardware_len; an interface without one keeps 0 and is
    // refused by IsLANInterface.
    if (family == AF_PACKET) {
      n.hardware_len = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr)->sll_halen;
      continue;
    }
    if ((family != AF_INET && family != AF_INET6) || ifa->ifa_netmask == nullptr) continue;
    const void* addr = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr)
                                         : &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
    const uint8_t* mask = family == AF_INET
                              ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr)
                              : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr);
    int bits = 0;
    for (int i = 0; i < (family == AF_INET ? 4 : 16); i++) bits += std::popcount(static_cast<unsigned>(mask[i]));
    char buf[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, addr, buf, sizeof buf) == nullptr) continue;
    n.addrs.push_back(std::string(buf) + "/" + std::to_string(bits));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<Prefix> LocalLANPrefixes(const std::vector<NetInterface>& ifaces) {
  std::vector<Prefix> out;
  for (const auto& iface : ifaces) {
    if (!IsLANInterface(iface)) continue;
    for (const auto& text : iface.addrs) {
      auto p = Prefix::Parse(text);
      if (!p) continue;
      // The address itself must be a LAN address of its own prefix.
      if (!DirectLANPeer(*p, p->AddrText(), 1)) continue;
      bool seen = std::any_of(out.begin(), out.end(), [&](const Prefix& q) { return q.v6 == p->v6 && q.addr == p->addr; });
      if (!seen) out.push_back(*p);
    }
  }
  return out;
}

}  // namespace kivo::landirect

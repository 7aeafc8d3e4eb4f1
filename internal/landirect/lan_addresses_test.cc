/*
 * Checks the LAN address rules on made-up interfaces and literal addresses, so results do not
 * depend on the machine's own network. Iface supplies an interface that passes everything but
 * possibly the name rule, and cases then spoil one property at a time. The tests run from
 * interface selection through prefix collection and peer checks to parsing and mask arithmetic.
 */
#include "internal/landirect/lan_addresses.h"

#include <gtest/gtest.h>

namespace kivo::landirect {
namespace {

NetInterface Iface(std::string name, std::vector<std::string> addrs = {}) {
  NetInterface n;
  n.name = std::move(name);
  n.up = true;
  n.hardware_len = 6;
  n.addrs = std::move(addrs);
  return n;
}

TEST(LANAddresses, InterfaceRules) {
  struct Case {
    NetInterface iface;
    bool lan;
  };
  // The names of these four would pass, so only the changed field can cause the refusal.
  auto down = Iface("eth1");
  down.up = false;
  auto loop = Iface("lo");
  loop.loopback = true;
  auto ptp = Iface("eth2");
  ptp.point_to_point = true;
  auto nohw = Iface("eth3");
  nohw.hardware_len = 0;
  // Docker0 and VEthernet1 exercise the lower-casing; nano0 is refused because it starts with
  // "nan", as matching looks at the start and not the whole name.
  const Case cases[] = {
      {Iface("eth0"), true},      {Iface("enp3s0"), true},   {Iface("wlan0"), true},   {Iface("lan0"), true},
      {Iface("Docker0"), false},  {Iface("docker0"), false}, {Iface("tun0"), false},   {Iface("wg0"), false},
      {Iface("veth12ab"), false}, {Iface("vmnet8"), false},  {Iface("awdl0"), false},  {Iface("nano0"), false},
      {Iface("tailscale0"), false}, {Iface("VEthernet1"), false}, {Iface(""), false}, {down, false},
      {loop, false},              {ptp, false},              {nohw, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iface.name);
    EXPECT_EQ(IsLANInterface(c.iface), c.lan);
  }
}

TEST(LANAddresses, PrefixesKeepPrivateAddressesOnceAndDropTheOverlayRange) {
  auto docker = Iface("docker0", {"172.17.0.1/16"});
  std::vector<NetInterface> ifaces = {
      docker,
      Iface("eth0", {"192.168.1.20/24", "fd00::5/64", "fe80::1/64", "169.254.3.4/16", "100.64.1.1/10",
                     "8.8.8.8/24", "fd7a:115c:a1e0::7/64", "fd7a:115c:a1e1::7/64"}),
      Iface("eth1", {"192.168.1.20/16", "10.1.2.3/8"}),
  };
  std::vector<std::string> got;
  for (const auto& p : LocalLANPrefixes(ifaces)) got.push_back(p.Text());
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.20/24", "fd00::5/64", "fd7a:115c:a1e1::7/64", "10.1.2.3/8"}));
}

TEST(LANAddresses, PeerAddressRule) {
  auto lan24 = *Prefix::Parse("192.168.1.20/24");
  auto other24 = *Prefix::Parse("192.168.2.20/24");
  // A /32 covers both a1e0 and a1e1 addresses, so the overlay check alone separates the two cases
  // below.
  auto v6 = *Prefix::Parse("fd7a:115c:a1e0::1/32");
  auto loop = *Prefix::Parse("127.0.0.1/8");
  auto loop_test = *Prefix::ForTest("127.0.0.1/8");
  struct Case {
    const Prefix* prefix;
    const char* ip;
    int port;
    bool ok;
  };
  const Case cases[] = {
      {&lan24, "192.168.1.77", 5000, true},
      {&other24, "192.168.1.77", 5000, false},
      {&lan24, "192.168.1.77", 0, false},
      {&other24, "192.168.1.77", 0, false},
      {&v6, "fd7a:115c:a1e0::7", 80, false},  // inside the prefix but the overlay's own range
      {&v6, "fd7a:115c:a1e1::7", 80, true},
      {&lan24, "::ffff:192.168.1.77", 80, false},
      {&v6, "fd7a:115c:a1e1::7%eth0", 80, false},
      {&lan24, "192.168.1.300", 80, false},
      {&loop, "127.0.0.1", 5000, false},  // the real rule refuses loopback
      {&loop_test, "127.0.0.1", 5000, true},
      {&loop_test, "127.0.0.1", 0, false},
      {&loop_test, "10.0.0.1", 5000, false},  // still only inside the prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " in " + c.prefix->Text());
    EXPECT_EQ(DirectLANPeer(*c.prefix, c.ip, c.port), c.ok);
  }
}

TEST(LANAddresses, PrefixParsing) {
  EXPECT_FALSE(Prefix::Parse("192.168.1.20"));
  EXPECT_FALSE(Prefix::Parse("192.168.1.20/33"));
  EXPECT_FALSE(Prefix::Parse("fd00::1/129"));
  EXPECT_FALSE(Prefix::Parse("192.168.1.20/"));
  EXPECT_FALSE(Prefix::Parse("192.168.1.20/-1"));
  EXPECT_EQ(Prefix::Parse("fd00::5/64")->Text(), "fd00::5/64");
  // The /32 is just a way to get address bytes. A /12 fixes the top four bits of the second byte:
  // 15 is 0x0F and still matches, 16 is 0x10 and does not.
  EXPECT_TRUE(Prefix::Parse("10.0.0.1/12")->Contains(Prefix::Parse("10.15.255.255/32")->addr, false));
  EXPECT_FALSE(Prefix::Parse("10.0.0.1/12")->Contains(Prefix::Parse("10.16.0.0/32")->addr, false));
}

}  // namespace
}  // namespace kivo::landirect

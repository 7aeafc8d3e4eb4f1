// Stalling the overlay between services on this machine: every UDP packet
// the current network namespace sends is dropped (the overlay's; the
// relay's HTTP runs over TCP and still passes), through an nftables table
// of that namespace. Only for a namespace of the caller's own (a bench or
// test that unshared one), so nobody else's traffic is touched; needs
// CAP_NET_ADMIN and nft.
#pragma once

#include <cstdlib>

namespace kivo::kivod {

// Drops (on) or lets through again (off) the namespace's UDP packets;
// false when the rule could not be set (or there was none to remove).
inline bool StallOverlay(bool on) {
  if (!on) return std::system("nft delete table inet kivo_bench_stall 2>/dev/null") == 0;
  return std::system("nft add table inet kivo_bench_stall && "
                     "nft add chain inet kivo_bench_stall out '{ type filter hook output priority 0; }' && "
                     "nft add rule inet kivo_bench_stall out meta l4proto udp drop") == 0;
}

}  // namespace kivo::kivod

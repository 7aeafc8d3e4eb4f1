// Overlay addresses: the one text a device hands a peer so that the peer
// can reach its overlay server.
//
//   address = "nt" + base64url, no padding, of the CBOR map wireConnInfo
//   wireConnInfo  p: server node key (32-byte bytes, always)
//                 k: server disco key (only when not all zero)
//                 q: preshared key (only when not all zero)
//                 r: [wireRegion] (omitted when empty)
//                 i: region id (omitted when 0)
//   wireRegion    i, c, m: id, code, name (the writer always clears them)
//                 N: [wireNode] (omitted when empty)
//   wireNode      n name (cleared when there is a host name), i region id
//                 (cleared), h host, t cert name, 4 IPv4, 6 IPv6, s STUN
//                 port, d DERP port, x insecure-for-tests
//
// STUN-only nodes are never written. After parsing, regions are numbered by
// position, a region's code is its id in decimal and a node's name is its
// host name, so one server's address is the same text on every device.
//
//   e: [text] the server's direct UDP endpoints (omitted when empty)
//
// The address holds the preshared key: it is a capability, never logged.
// The opt-in debug switch KIVO_NETTRELL_DEBUG_ADDR=1 (read once at start)
// logs each written address as its length and a fingerprint (the first 8
// bytes of its SHA-256), never its bytes.
//
// Errors quote the Part's texts exactly ("nettrell address doesn't start
// with \"nt\"", "base64 decode: ...", "CBOR unmarshal: ...").
//
// Thread-safety: values; a ConnInfo must not be shared during Expand, and
// a DERP map given to a -1 expansion is reordered in place.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/context.h"
#include "nettrell/derp_map.h"
#include "nettrell/keys.h"

namespace kivo::nettrell {

struct ConnInfo {
  NodePublic ServerPublic;
  DiscoPublic ServerDiscoPublic;
  nettrell::PresharedKey PresharedKey;
  std::vector<DERPRegion> Region;
  // 0: none; -1: pick the best region (input to Expand only); > 0: look it up.
  int64_t RegionID = 0;
  // Direct UDP endpoints of the server ("ip:port", "[v6]:port"), key "e":
  // how a client reaches a server when no relay region is known. Readers
  // that do not know the key ignore it.
  std::vector<std::string> Endpoints;

  // The address text.
  std::string Addr() const;
  // An older name of Addr.
  std::string ConnBlob() const { return Addr(); }
};

// The wire records, as parsed (regions and nodes may be null).
struct WireNode {
  std::string n, h, t, ip4, ip6;
  int64_t i = 0, s = 0, d = 0;
  bool x = false;
};
struct WireRegion {
  int64_t i = 0;
  std::string c, m;
  std::vector<std::optional<WireNode>> N;
};
struct WireConnInfo {
  NodePublic p;
  std::optional<DiscoPublic> k;
  std::optional<PresharedKey> q;
  std::vector<std::optional<WireRegion>> r;
  int64_t i = 0;
  std::vector<std::string> e;
};

Result<WireConnInfo> ParseWire(std::string_view text);
// What logs show of an address: its CBOR length and the first 8 bytes of
// its SHA-256 in hex. The address holds the preshared key, so its bytes are
// never logged.
std::string AddrFingerprint(std::span<const uint8_t> cbor_bytes);
Result<ConnInfo> ParseAddr(std::string_view text);

// Options of Expand and Resolve; a later option of one kind replaces an
// earlier one. std::monostate and null pointers stand for "no value".
struct ExpandForServer {};
struct DERPMapURL {
  std::string url;
};
using ExpandOption = std::variant<std::monostate, ExpandForServer, DERPMap*, DERPMapURL, DERPMapCache*, NetCheck*,
                                  HttpGetter*>;

// The default DERP map URL (https, path "/derpmap.json").
std::string DefaultDERPMapURL();

// Fills in a DERP region (see the header comment of addr.cc for the steps).
Status Expand(ConnInfo& ci, const runtime::Context& ctx, const std::vector<ExpandOption>& opts = {});

// An address that carries its region: unchanged when it already does;
// otherwise expanded, with at most 2 nodes per region and no region id.
Result<std::string> Resolve(std::string_view addr, const runtime::Context& ctx,
                            const std::vector<ExpandOption>& opts = {});

// Start-up values shared by the server and the client.
struct Prefix6 {
  std::array<uint8_t, 16> addr{};
  int bits = 0;
  bool Contains(const std::array<uint8_t, 16>& ip) const;
};
const Prefix6& AllIPv6();        // ::/0
const Prefix6& NAT64Prefix();    // 64:ff9b::/96
const Prefix6& OverlayRange();   // fd7a:115c:a1e0::/48, the overlay's unique-local range

}  // namespace kivo::nettrell

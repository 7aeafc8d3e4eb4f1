// Writing, parsing, expanding and resolving overlay addresses.
//
// Expand(ci, ctx, options):
//   1. read the options (a missing value: "unknown Expand option type <nil>");
//   2. every present region with id 0 becomes 1, and its nodes with region
//      id 0 take the region's id;
//   3. regions present, or RegionID 0: done, nothing fetched;
//   4. within 10 s: the given map, or a fetch ("client"/"server" mode);
//      failure: "fetching DERPMap for region <id>: <cause>";
//   5. RegionID -1: shuffle every region's nodes, measure; the best region,
//      else one at random; none at all: "failed to auto-detect any regions";
//   6. RegionID > 0: that region of the map, or "nettrell address specified
//      DERP RegionID <id> but no such region exists in <url|provided DERP map>".
#include "nettrell/addr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/textutil/quote.h"
#include "internal/textutil/utf8.h"
#include "nettrell/cbor.h"

#ifndef KIVO_DERP_MAP_HOST
// Holds a bare host name, because DefaultDERPMapURL puts the scheme in front of it and the path
// behind it. A build that defines the macro itself keeps its own value.
#define KIVO_DERP_MAP_HOST "derpmap.kivo.app"
#endif

namespace kivo::nettrell {

namespace {

// The environment is read on the first call, which comes from Addr, and the answer is kept for the
// life of the process. Only the exact values "1" and "true" switch it on; "TRUE" or "yes" leave it
// off.
bool DebugAddresses() {
  static const bool on = [] {
    const char* v = std::getenv("KIVO_NETTRELL_DEBUG_ADDR");
    return v && (std::string_view(v) == "1" || std::string_view(v) == "true");
  }();
  return on;
}

}  // namespace

std::string AddrFingerprint(std::span<const uint8_t> cbor_bytes) {
  auto d = cryptoutil::Sha256(cbor_bytes);
  // Eight digest bytes make 16 hex digits: enough to match two log lines, while the key material
  // inside the bytes stays out of the log.
  return fmt::format("{} bytes, fingerprint {}", cbor_bytes.size(),
                     encoding::HexEncode(std::span<const uint8_t>(d.data(), 8)));
}

namespace {

std::span<const uint8_t> Span(const Key32& k) { return std::span<const uint8_t>(k); }

// Fields with their omit-when-empty rule, in the record's order.
void WriteNode(cbor::Writer& w, const DERPNode& n) {
  // The name is written only for a node without a host name, since ParseAddr copies the host name
  // back into an empty name. A node named "1a" with host "a.example" therefore reads back with the
  // name "a.example".
  std::string name = n.HostName.empty() ? n.Name : std::string();
  // A CBOR map states its entry count before its entries, so each condition here must match a
  // write below. A node with a host, an IPv4 address and DERP port 443 counts 3. A new field needs
  // a change in both places, or the reader takes the following bytes for the wrong items.
  int fields = !name.empty() + !n.HostName.empty() + !n.CertName.empty() + !n.IPv4.empty() + !n.IPv6.empty() +
               (n.STUNPort != 0) + (n.DERPPort != 0) + n.InsecureForTests;
  w.MapHeader(static_cast<uint64_t>(fields));
  if (!name.empty()) w.Text("n"), w.Text(name);
  if (!n.HostName.empty()) w.Text("h"), w.Text(n.HostName);
  if (!n.CertName.empty()) w.Text("t"), w.Text(n.CertName);
  if (!n.IPv4.empty()) w.Text("4"), w.Text(n.IPv4);
  if (!n.IPv6.empty()) w.Text("6"), w.Text(n.IPv6);
  if (n.STUNPort != 0) w.Text("s"), w.Int(n.STUNPort);
  if (n.DERPPort != 0) w.Text("d"), w.Int(n.DERPPort);
  if (n.InsecureForTests) w.Text("x"), w.Bool(true);
}

// --- reading: the codec's rules over the decoded tree -----------------------

using cbor::Kind;
using cbor::Value;

Error TypeError(const Value& v, std::string_view want) {
  return Error::New(fmt::format("cbor: cannot unmarshal {} into Go value of type {}", cbor::KindName(v.kind), want));
}

// Null and undefined count as "not given": the readers below then leave the target at its default,
// just as for a missing key.
bool IsNil(const Value& v) { return v.kind == Kind::kNull || v.kind == Kind::kUndefined; }

// The value for `key` in a map: the exact key, else one equal but for letter
// case; later entries win. Non-text keys never match a field.
const Value* Field(const Value& m, std::string_view key) {
  const Value* exact = nullptr;
  const Value* folded = nullptr;
  for (const auto& [k, v] : m.map) {
    if (k.kind != Kind::kText) continue;
    // The two matches are kept apart so that an exact key wins wherever it stands in the map. An
    // exact key holding null still hides a folded one, because the pointer returned is then not
    // null.
    if (k.str == key) {
      exact = &v;
    } else if (textutil::EqualFoldAscii(k.str, key)) {
      folded = &v;
    }
  }
  return exact ? exact : folded;
}

// A missing or null value succeeds without touching out, so the caller's initial value stands. The
// other scalar readers and ReadKey work the same way.
Status ReadInt(const Value* v, int64_t& out) {
  if (!v || IsNil(*v)) return Ok();
  if (v->kind == Kind::kUint) {
    // A CBOR unsigned integer can use all 64 bits; without this check the cast would turn a large
    // value into a negative one.
    if (v->u > static_cast<uint64_t>(INT64_MAX))
      return Fail(Error::New(fmt::format("cbor: cannot unmarshal positive integer into Go value of type int64 "
                                         "({} overflows int64)", v->u)));
    out = static_cast<int64_t>(v->u);
    return Ok();
  }
  if (v->kind == Kind::kNegInt) {
    if (v->u > static_cast<uint64_t>(INT64_MAX))
      return Fail(Error::New("cbor: cannot unmarshal negative integer into Go value of type int64 (overflows)"));
    // CBOR stores a negative number as n, meaning -1 - n. So u = 0 gives -1, the "pick the best
    // region" id, and u = INT64_MAX gives INT64_MIN without overflowing.
    out = -1 - static_cast<int64_t>(v->u);
    return Ok();
  }
  return Fail(TypeError(*v, "int64"));
}

Status ReadText(const Value* v, std::string& out) {
  if (!v || IsNil(*v)) return Ok();
  if (v->kind != Kind::kText) return Fail(TypeError(*v, "string"));
  out = v->str;
  return Ok();
}

Status ReadBool(const Value* v, bool& out) {
  if (!v || IsNil(*v)) return Ok();
  if (v->kind != Kind::kBool) return Fail(TypeError(*v, "bool"));
  out = v->b;
  return Ok();
}

template <class K>
Status ReadKey(const Value* v, K& out, std::string_view type) {
  if (!v || IsNil(*v)) return Ok();
  // Only the kind is checked here; the key type's own UnmarshalBinary judges the length. Byte
  // strings sit in the same str member as text, hence the cast to bytes.
  if (v->kind != Kind::kBytes) return Fail(TypeError(*v, type));
  return out.UnmarshalBinary(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v->str.data()), v->str.size()));
}

// Leaves the enclosing function with the error of a failed step. It evaluates expr once, and the
// do/while makes it a single statement, so it can stand in an unbraced if.
#define KIVO_TRY(expr)            \
  do {                            \
    if (auto st_ = (expr); !st_) \
      return Fail(st_.error());   \
  } while (0)

// Fields are looked up by name, so their order in the map does not matter and unknown keys are
// passed over. The first field of a wrong type refuses the whole node.
Result<WireNode> ReadWireNode(const Value& v) {
  if (v.kind != Kind::kMap) return Fail(TypeError(v, "nettrell.wireNode"));
  WireNode n;
  KIVO_TRY(ReadText(Field(v, "n"), n.n));
  KIVO_TRY(ReadInt(Field(v, "i"), n.i));
  KIVO_TRY(ReadText(Field(v, "h"), n.h));
  KIVO_TRY(ReadText(Field(v, "t"), n.t));
  KIVO_TRY(ReadText(Field(v, "4"), n.ip4));
  KIVO_TRY(ReadText(Field(v, "6"), n.ip6));
  KIVO_TRY(ReadInt(Field(v, "s"), n.s));
  KIVO_TRY(ReadInt(Field(v, "d"), n.d));
  KIVO_TRY(ReadBool(Field(v, "x"), n.x));
  return n;
}

Result<WireRegion> ReadWireRegion(const Value& v) {
  if (v.kind != Kind::kMap) return Fail(TypeError(v, "nettrell.wireRegion"));
  WireRegion r;
  KIVO_TRY(ReadInt(Field(v, "i"), r.i));
  KIVO_TRY(ReadText(Field(v, "c"), r.c));
  KIVO_TRY(ReadText(Field(v, "m"), r.m));
  if (const Value* nodes = Field(v, "N"); nodes && !IsNil(*nodes)) {
    if (nodes->kind != Kind::kArray) return Fail(TypeError(*nodes, "[]*nettrell.wireNode"));
    for (const auto& nv : nodes->items) {
      if (IsNil(nv)) {
        // A null entry keeps its place instead of being dropped, so ParseAddr can refuse it by its
        // index.
        r.N.emplace_back(std::nullopt);
        continue;
      }
      auto n = ReadWireNode(nv);
      if (!n) return Fail(n.error());
      r.N.emplace_back(std::move(*n));
    }
  }
  return r;
}

Result<WireConnInfo> ReadWire(const Value& v) {
  WireConnInfo w;
  if (IsNil(v)) return w;
  if (v.kind != Kind::kMap) return Fail(TypeError(v, "nettrell.wireConnInfo"));
  KIVO_TRY(ReadKey(Field(v, "p"), w.p, "key.NodePublic"));
  if (const Value* k = Field(v, "k"); k && !IsNil(*k)) {
    // The key is read into a local first, so w.k is set only when a well-formed key was present
    // and stays nullopt otherwise. The preshared key below follows the same pattern.
    DiscoPublic d;
    KIVO_TRY(ReadKey(k, d, "key.DiscoPublic"));
    w.k = d;
  }
  if (const Value* q = Field(v, "q"); q && !IsNil(*q)) {
    PresharedKey p;
    KIVO_TRY(ReadKey(q, p, "nettrell.PresharedKey"));
    w.q = p;
  }
  if (const Value* r = Field(v, "r"); r && !IsNil(*r)) {
    if (r->kind != Kind::kArray) return Fail(TypeError(*r, "[]*nettrell.wireRegion"));
    for (const auto& rv : r->items) {
      if (IsNil(rv)) {
        w.r.emplace_back(std::nullopt);
        continue;
      }
      auto reg = ReadWireRegion(rv);
      if (!reg) return Fail(reg.error());
      w.r.emplace_back(std::move(*reg));
    }
  }
  KIVO_TRY(ReadInt(Field(v, "i"), w.i));
  if (const Value* e = Field(v, "e"); e && !IsNil(*e)) {
    if (e->kind != Kind::kArray) return Fail(TypeError(*e, "[]string"));
    for (const auto& ev : e->items) {
      // A fresh string for each entry: ReadText leaves it alone on null, so a null endpoint
      // becomes an empty string in the list.
      std::string t;
      KIVO_TRY(ReadText(&ev, t));
      w.e.push_back(std::move(t));
    }
  }
  return w;
}

// A uniformly random index below n (n > 0).
size_t RandomBelow(size_t n) { return static_cast<size_t>(cryptoutil::RandomUint64() % n); }

}  // namespace

// Keys go out in the fixed order p, k, q, r, i, e, so equal contents give equal text. This matters
// to callers that compare addresses as strings.
std::string ConnInfo::Addr() const {
  cbor::Writer w;
  bool has_k = !ServerDiscoPublic.IsZero(), has_q = !PresharedKey.IsZero();
  // The count repeats the conditions of the writes below and must stay in step with them. A server
  // key plus RegionID -1 gives 2 entries: "p" and "i".
  w.MapHeader(1 + has_k + has_q + !Region.empty() + (RegionID != 0) + !Endpoints.empty());
  w.Text("p");
  w.Bytes(Span(ServerPublic.Raw32()));
  if (has_k) w.Text("k"), w.Bytes(Span(ServerDiscoPublic.Raw32()));
  if (has_q) w.Text("q"), w.Bytes(Span(PresharedKey.Raw32()));
  if (!Region.empty()) {
    w.Text("r");
    w.ArrayHeader(Region.size());
    for (const auto& reg : Region) {
      // Filtering comes first because the array header needs the number of nodes that remain. A
      // region left with none is still written, as an empty map: dropping it would shift the
      // position, and so the number, of the regions after it.
      std::vector<const DERPNode*> nodes;
      for (const auto& n : reg.Nodes)
        if (!n.STUNOnly) nodes.push_back(&n);
      // Region id, code and name are cleared: the reader numbers regions by
      // position, so the text does not depend on the DERP map's names.
      w.MapHeader(nodes.empty() ? 0 : 1);
      if (!nodes.empty()) {
        w.Text("N");
        w.ArrayHeader(nodes.size());
        for (const DERPNode* n : nodes) WriteNode(w, *n);
      }
    }
  }
  // Only 0 is left out; -1 is written too, so an address can ask its reader to pick the region.
  if (RegionID != 0) w.Text("i"), w.Int(RegionID);
  if (!Endpoints.empty()) {
    w.Text("e");
    w.ArrayHeader(Endpoints.size());
    for (const auto& e : Endpoints) w.Text(e);
  }
  auto bytes = w.Take();
  if (DebugAddresses()) std::fprintf(stderr, "nettrell address: %s\n", AddrFingerprint(bytes).c_str());
  return "nt" + encoding::Base64UrlEncode(std::span<const uint8_t>(bytes));
}

// Checks run from the outside in: prefix, base64, CBOR, then field types. Malformed CBOR and a
// wrongly typed field share the "CBOR unmarshal: " prefix. Null regions and nodes pass here and
// are refused by ParseAddr.
Result<WireConnInfo> ParseWire(std::string_view text) {
  if (text.size() < 2 || text.substr(0, 2) != "nt")
    return Fail(Error::New("nettrell address doesn't start with \"nt\""));
  auto raw = encoding::Base64UrlDecode(text.substr(2));
  if (!raw) return Fail(raw.error().Wrap("base64 decode"));
  auto v = cbor::Decode(std::span<const uint8_t>(*raw));
  if (!v) return Fail(Error::New("CBOR unmarshal: " + v.error().Text()));
  auto w = ReadWire(*v);
  if (!w) return Fail(Error::New("CBOR unmarshal: " + w.error().Text()));
  return w;
}

// Works in two passes: the first copies the wire records and refuses null ones, the second fills
// in the ids and names that the writer cleared.
Result<ConnInfo> ParseAddr(std::string_view text) {
  auto w = ParseWire(text);
  if (!w) return Fail(w.error());
  ConnInfo ci;
  ci.ServerPublic = w->p;
  ci.RegionID = w->i;
  if (w->k) ci.ServerDiscoPublic = *w->k;
  if (w->q) ci.PresharedKey = *w->q;
  ci.Endpoints = w->e;
  for (size_t i = 0; i < w->r.size(); ++i) {
    // The index in the message counts from 0, while the region ids assigned below count from 1.
    if (!w->r[i]) return Fail(Error::New(fmt::format("invalid nettrell address: region {} is null", i)));
    const WireRegion& wr = *w->r[i];
    DERPRegion reg;
    reg.RegionID = wr.i;
    reg.RegionCode = wr.c;
    reg.RegionName = wr.m;
    for (size_t j = 0; j < wr.N.size(); ++j) {
      if (!wr.N[j])
        return Fail(Error::New(fmt::format("invalid nettrell address: region {} node {} is null", i, j)));
      const WireNode& wn = *wr.N[j];
      DERPNode n;
      n.Name = wn.n;
      n.RegionID = wn.i;
      n.HostName = wn.h;
      n.CertName = wn.t;
      n.IPv4 = wn.ip4;
      n.IPv6 = wn.ip6;
      n.STUNPort = wn.s;
      n.DERPPort = wn.d;
      n.InsecureForTests = wn.x;
      reg.Nodes.push_back(std::move(n));
    }
    ci.Region.push_back(std::move(reg));
  }
  for (size_t p = 0; p < ci.Region.size(); ++p) {
    DERPRegion& reg = ci.Region[p];
    // The id must be settled first, since the code and the nodes' region ids derive from it. The
    // second region of an address without ids gets id 2, code "2" and nodes with region id 2.
    // Values the text does carry are kept.
    if (reg.RegionID == 0) reg.RegionID = static_cast<int64_t>(p + 1);
    if (reg.RegionCode.empty()) reg.RegionCode = std::to_string(reg.RegionID);
    for (auto& n : reg.Nodes) {
      if (n.Name.empty()) n.Name = n.HostName;
      if (n.RegionID == 0) n.RegionID = reg.RegionID;
    }
  }
  return ci;
}

std::string DefaultDERPMapURL() { return std::string("https://") + KIVO_DERP_MAP_HOST + "/derpmap.json"; }

// Changes ci in place. After a -1 expansion RegionID is cleared, but after a lookup by id it stays
// set beside the new region; Resolve relies on clearing it itself.
Status Expand(ConnInfo& ci, const runtime::Context& ctx, const std::vector<ExpandOption>& opts) {
  bool for_server = false;
  DERPMap* given = nullptr;
  std::string url = DefaultDERPMapURL();
  DERPMapCache* cache = nullptr;
  NetCheck* nc = nullptr;
  HttpGetter* http = nullptr;
  for (const auto& o : opts) {
    // A typed null pointer counts as no value, like monostate. The check comes before the early
    // return below, so a null option fails even when there is nothing to expand.
    bool nil = std::holds_alternative<std::monostate>(o) ||
               (std::holds_alternative<DERPMap*>(o) && !std::get<DERPMap*>(o)) ||
               (std::holds_alternative<DERPMapCache*>(o) && !std::get<DERPMapCache*>(o)) ||
               (std::holds_alternative<NetCheck*>(o) && !std::get<NetCheck*>(o)) ||
               (std::holds_alternative<HttpGetter*>(o) && !std::get<HttpGetter*>(o));
    if (nil) return Fail(Error::New("unknown Expand option type <nil>"));
    if (std::holds_alternative<ExpandForServer>(o)) for_server = true;
    if (auto* m = std::get_if<DERPMap*>(&o)) given = *m;
    if (auto* u = std::get_if<DERPMapURL>(&o)) url = u->url;
    if (auto* c = std::get_if<DERPMapCache*>(&o)) cache = *c;
    if (auto* n = std::get_if<NetCheck*>(&o)) nc = *n;
    if (auto* h = std::get_if<HttpGetter*>(&o)) http = *h;
  }

  // Unlike ParseAddr, this gives 1 to every region without an id, whatever its position. Regions
  // that came through ParseAddr already have ids, so it changes nothing for them.
  for (auto& reg : ci.Region) {
    if (reg.RegionID == 0) reg.RegionID = 1;
    for (auto& n : reg.Nodes)
      if (n.RegionID == 0) n.RegionID = reg.RegionID;
  }
  if (!ci.Region.empty() || ci.RegionID == 0) return Ok();

  auto [tctx, cancel] = runtime::Context::WithTimeout(ctx, std::chrono::seconds(10));
  // Calls the cancel function on every return path below. The 10 seconds cover the fetch and the
  // measuring together.
  struct Guard {
    runtime::CancelFunc f;
    ~Guard() { f(); }
  } guard{cancel};

  // Declared outside the if because m may point at it until the function returns.
  DERPMap fetched;
  DERPMap* m = given;
  std::string source = given ? std::string("provided DERP map") : url;
  if (!m) {
    FetchSeams seams;
    seams.cache = cache;
    seams.http = http;
    auto r = FetchDERPMap(tctx, url, for_server ? "server" : "client", seams);
    if (!r) return Fail(r.error().Wrap(fmt::format("fetching DERPMap for region {}", ci.RegionID)));
    fetched = std::move(*r);
    m = &fetched;
  }

  if (ci.RegionID == -1) {
    for (auto& [id, reg] : m->Regions) {
      // A Fisher-Yates shuffle: with 3 nodes, i = 3 swaps the last with one of indexes 0 to 2,
      // then i = 2 swaps the middle with index 0 or 1. Regions of one node or none are skipped. As
      // Resolve keeps the first two nodes, the order decides which ones survive.
      for (size_t i = reg.Nodes.size(); i > 1; --i) std::swap(reg.Nodes[i - 1], reg.Nodes[RandomBelow(i)]);
    }
    auto best = PickBestRegion(tctx, *m, nc);
    if (!best) return Fail(best.error());
    // Zero means that no region came out best, and the random choice below takes over. Any other
    // id must be a key of the map, since at() throws for a missing one.
    if (*best != 0) {
      ci.RegionID = 0;
      ci.Region = {m->Regions.at(*best)};
      return Ok();
    }
    // Must come before RandomBelow, which divides by the number of regions.
    if (m->Regions.empty()) return Fail(Error::New("failed to auto-detect any regions"));
    auto it = m->Regions.begin();
    std::advance(it, static_cast<long>(RandomBelow(m->Regions.size())));
    ci.RegionID = 0;
    ci.Region.push_back(it->second);
    return Ok();
  }

  // Takes every id other than 0 and -1, so an id of -2 is looked up as well and normally ends in
  // the error below.
  auto it = m->Regions.find(ci.RegionID);
  if (it == m->Regions.end())
    return Fail(Error::New(fmt::format("nettrell address specified DERP RegionID {} but no such region exists in {}",
                                       ci.RegionID, source)));
  ci.Region.push_back(it->second);
  return Ok();
}

Result<std::string> Resolve(std::string_view addr, const runtime::Context& ctx,
                            const std::vector<ExpandOption>& opts) {
  auto ci = ParseAddr(addr);
  if (!ci) return Fail(ci.error());
  // Returned before opts is looked at, so the caller gets its own text back byte for byte, with
  // any names or extra nodes it holds.
  if (!ci->Region.empty()) return std::string(addr);
  if (auto st = Expand(*ci, ctx, opts); !st) return Fail(st.error());
  // Keeps the address short. After a lookup by id these are the map's first two nodes; after a -1
  // expansion they are two shuffled ones.
  for (auto& reg : ci->Region)
    if (reg.Nodes.size() > 2) reg.Nodes.resize(2);
  ci->RegionID = 0;
  return ci->Addr();
}

// Compares the whole bytes first, then the remaining high bits of the next byte. bits must lie
// between 0 and 128.
bool Prefix6::Contains(const std::array<uint8_t, 16>& ip) const {
  int full = bits / 8, rest = bits % 8;
  if (!std::equal(addr.begin(), addr.begin() + full, ip.begin())) return false;
  // Also keeps a /128 prefix from reading index 16, one past the end of the array.
  if (rest == 0) return true;
  // With rest = 4 the shift gives 0xff0, which the cast cuts to 0xf0: the upper four bits are
  // compared and the lower four ignored.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (addr[static_cast<size_t>(full)] & mask) == (ip[static_cast<size_t>(full)] & mask);
}

const Prefix6& AllIPv6() {
  // With 0 bits no byte is compared, so every address matches.
  static const Prefix6 p{{}, 0};
  return p;
}

const Prefix6& NAT64Prefix() {
  // The bytes not listed are zero, and they count: 96 bits fix the first 12 bytes, eight of them
  // zero, and leave the last 4 for the IPv4 address.
  static const Prefix6 p{{0x00, 0x64, 0xff, 0x9b}, 96};
  return p;
}

const Prefix6& OverlayRange() {
  static const Prefix6 p{{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0}, 48};
  return p;
}

}  // namespace kivo::nettrell

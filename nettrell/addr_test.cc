#include "nettrell/addr.h"

#include <gtest/gtest.h>

#include "internal/encoding/encoding.h"
#include "nettrell/cbor.h"

namespace kivo::nettrell {
namespace {

using runtime::Context;

// A key of one repeated byte lets a test tell keys apart at a glance and write the expected bytes
// as a simple run.
Key32 Fill(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

std::vector<uint8_t> Cbor(const std::string& addr) {
  // Skips the two characters of "nt". A failed decode is recorded with EXPECT, since ASSERT cannot
  // be used in a function that returns a value, and the caller gets an empty vector.
  auto b = encoding::Base64UrlDecode(std::string_view(addr).substr(2));
  EXPECT_TRUE(b);
  return b ? *b : std::vector<uint8_t>{};
}

std::string AddrOf(std::vector<uint8_t> cbor_bytes) {
  return "nt" + encoding::Base64UrlEncode(std::span<const uint8_t>(cbor_bytes));
}

DERPNode Node(std::string host, int64_t region = 0) {
  DERPNode n;
  // The name differs from the host name on purpose, so a test can see which of the two came
  // through the address.
  n.Name = "name-" + host;
  n.RegionID = region;
  n.HostName = host;
  n.IPv4 = "192.0.2.1";
  n.DERPPort = 443;
  return n;
}

TEST(AddrTest, OnlyTheServerKeyIsAOneEntryMap) {
  ConnInfo ci;
  ci.ServerPublic = NodePublic::FromRaw32(Fill(9));
  std::string a = ci.Addr();
  // The head of a one-entry map, the one-letter key "p" and the head of a 32-byte string; the 32
  // nines of the key follow. Comparing whole vectors proves that nothing else is written.
  std::vector<uint8_t> want = {0xa1, 0x61, 'p', 0x58, 0x20};
  want.insert(want.end(), 32, 9);
  EXPECT_EQ(Cbor(a), want);
  EXPECT_EQ(a.find('='), std::string::npos);
  auto back = ParseAddr(a);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->ServerPublic, ci.ServerPublic);
  EXPECT_TRUE(back->ServerDiscoPublic.IsZero());
  EXPECT_TRUE(back->PresharedKey.IsZero());
  EXPECT_TRUE(back->Region.empty());
  EXPECT_EQ(back->RegionID, 0);
}

TEST(AddrTest, KeysRoundTripAndZeroKeysAreLeftOut) {
  ConnInfo ci;
  ci.ServerPublic = NodePublic::FromRaw32(Fill(1));
  ci.ServerDiscoPublic = DiscoPublic::FromRaw32(Fill(2));
  ci.PresharedKey = PresharedKey::FromRaw32(Fill(3));
  // A negative id also exercises the reader's separate path for negative integers.
  ci.RegionID = -1;
  auto back = ParseAddr(ci.Addr());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ServerDiscoPublic, ci.ServerDiscoPublic);
  EXPECT_TRUE(back->PresharedKey.Equal(ci.PresharedKey));
  EXPECT_EQ(back->RegionID, -1);

  auto v = cbor::Decode(Cbor(ci.Addr()));
  ASSERT_TRUE(v);
  // Counts raw map entries, because ParseAddr would give the same result for a key left out and a
  // key written as zeros.
  EXPECT_EQ(v->map.size(), 4u);  // p k q i

  ConnInfo bare;
  bare.ServerPublic = ci.ServerPublic;
  auto bv = cbor::Decode(Cbor(bare.Addr()));
  ASSERT_TRUE(bv);
  EXPECT_EQ(bv->map.size(), 1u);
}

TEST(AddrTest, RegionsAreWrittenWithoutNamesAndRenumberedOnParse) {
  ConnInfo ci;
  ci.ServerPublic = NodePublic::FromRaw32(Fill(1));
  DERPRegion r;
  r.RegionID = 7;
  r.RegionCode = "fra";
  r.RegionName = "Frankfurt";
  r.Nodes = {Node("a.example", 7), Node("b.example", 7)};
  // Used twice: once beside ordinary nodes, where it alone must vanish, and once as the only node
  // of a region, which must survive empty.
  DERPNode stun_only = Node("s.example", 7);
  stun_only.STUNOnly = true;
  r.Nodes.push_back(stun_only);
  DERPRegion only_stun;
  only_stun.RegionID = 9;
  only_stun.Nodes = {stun_only};
  ci.Region = {r, only_stun};

  std::string a = ci.Addr();
  auto w = ParseWire(a);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_EQ(w->r.size(), 2u);
  EXPECT_EQ(w->r[0]->i, 0);
  EXPECT_EQ(w->r[0]->c, "");
  EXPECT_EQ(w->r[0]->m, "");
  // Three nodes went in; the STUN-only one is gone.
  ASSERT_EQ(w->r[0]->N.size(), 2u);
  EXPECT_EQ(w->r[0]->N[0]->n, "");
  EXPECT_EQ(w->r[0]->N[0]->i, 0);
  // The second region has lost its only node but keeps its place in the array, which is why it is
  // numbered 2 after parsing below.
  EXPECT_TRUE(w->r[1]->N.empty());

  auto back = ParseAddr(a);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Region.size(), 2u);
  EXPECT_EQ(back->Region[0].RegionID, 1);
  EXPECT_EQ(back->Region[0].RegionCode, "1");
  // The original name was "name-a.example"; only the host name travelled, and parsing copied it
  // into the name.
  EXPECT_EQ(back->Region[0].Nodes[0].Name, "a.example");
  EXPECT_EQ(back->Region[0].Nodes[0].RegionID, 1);
  EXPECT_EQ(back->Region[0].Nodes[0].DERPPort, 443);
  EXPECT_EQ(back->Region[1].RegionID, 2);
  EXPECT_TRUE(back->Region[1].Nodes.empty());

  // The same server and relays give the same text whatever the map called them.
  ConnInfo renamed = ci;
  // Neither id 42 nor the new name reaches the text, so the two addresses must be equal as
  // strings.
  renamed.Region[0].RegionID = 42;
  renamed.Region[0].RegionName = "elsewhere";
  EXPECT_EQ(renamed.Addr(), a);
}

TEST(AddrTest, MalformedAddressesFailWithTheirMessages) {
  // Two regions, an empty one and then a null, so the error must name index 1. null_node below
  // does the same one level down, inside region 0.
  std::vector<uint8_t> null_region = {0xa2, 0x61, 'p', 0x58, 0x20};
  null_region.insert(null_region.end(), 32, 1);
  null_region.insert(null_region.end(), {0x61, 'r', 0x82, 0xa0, 0xf6});
  std::vector<uint8_t> null_node = {0xa2, 0x61, 'p', 0x58, 0x20};
  null_node.insert(null_node.end(), 32, 1);
  null_node.insert(null_node.end(), {0x61, 'r', 0x81, 0xa1, 0x61, 'N', 0x82, 0xa0, 0xf6});
  // The stated length matches the 31 bytes that follow, so the CBOR itself is well formed and the
  // refusal has to come from the key's own length check.
  std::vector<uint8_t> short_key = {0xa1, 0x61, 'p', 0x58, 0x1f};
  short_key.insert(short_key.end(), 31, 1);
  std::vector<uint8_t> text_key = {0xa1, 0x61, 'p', 0x61, 'x'};

  ConnInfo ci;
  ci.ServerPublic = NodePublic::FromRaw32(Fill(0xfb));
  std::string good = ci.Addr();
  std::string padded = good + "=";
  std::string std_alphabet = good;
  // Rewrites the text in the standard base64 alphabet, which encodes the same bytes but must be
  // refused, so that one server has only one spelling of its address.
  for (auto& c : std_alphabet)
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  ASSERT_NE(std_alphabet, good);  // the 0xfb bytes put '-' or '_' in the text

  struct Case {
    std::string addr, prefix;
  } cases[] = {
      {"", "nettrell address doesn't start with \"nt\""},
      {"xx" + good.substr(2), "nettrell address doesn't start with \"nt\""},
      {padded, "base64 decode: "},
      {std_alphabet, "base64 decode: "},
      {AddrOf(null_region), "invalid nettrell address: region 1 is null"},
      {AddrOf(null_node), "invalid nettrell address: region 0 node 1 is null"},
      {AddrOf(short_key), "CBOR unmarshal: invalid node public key length 31, want 32"},
      {AddrOf(text_key), "CBOR unmarshal: cbor: cannot unmarshal UTF-8 text string"},
      {AddrOf({0xa1, 0x61}), "CBOR unmarshal: cbor: unexpected EOF"},
      {AddrOf({0xa0, 0x00}), "CBOR unmarshal: cbor: 1 bytes of extraneous data"},
  };
  for (const auto& c : cases) {
    auto r = ParseAddr(c.addr);
    ASSERT_FALSE(r) << c.addr;
    // rfind with position 0 matches only at the start, so this is a "starts with" test. The ends
    // of the base64 and CBOR messages are left open.
    EXPECT_EQ(r.error().Text().rfind(c.prefix, 0), 0u) << c.addr << " -> " << r.error().Text();
  }
}

TEST(AddrTest, UnknownKeysAreIgnoredAndCaseDiffersOnlyAsAFallback) {
  // {"P": key, "zz": 1}: no exact "p", so "P" stands for it.
  std::vector<uint8_t> b = {0xa2, 0x61, 'P', 0x58, 0x20};
  b.insert(b.end(), 32, 5);
  // An unknown key with a valid value, which must not disturb the reading of the key before it.
  b.insert(b.end(), {0x62, 'z', 'z', 0x01});
  auto r = ParseAddr(AddrOf(b));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ServerPublic, NodePublic::FromRaw32(Fill(5)));
}

TEST(AddrTest, DeepNestingIsRefusedNotRecursedInto) {
  // Puts 100000 nested one-element arrays under an unknown key. The whole text is decoded before
  // any field is looked up, so the depth limit must hold for ignored keys too.
  std::vector<uint8_t> b = {0xa1, 0x62, 'z', 'z'};
  b.insert(b.end(), 100000, 0x81);
  // Closes the innermost array with a real item, so the depth is the only thing wrong with the
  // input.
  b.push_back(0x00);
  auto r = ParseAddr(AddrOf(b));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("exceeded max nested level"), std::string::npos);
}

DERPMap TwoRegionMap() {
  DERPMap m;
  DERPRegion r1;
  r1.RegionID = 1;
  r1.RegionCode = "one";
  r1.Nodes = {Node("1a.example", 1)};
  DERPRegion r2;
  r2.RegionID = 2;
  r2.RegionCode = "two";
  // Three nodes, one more than Resolve keeps, so the cut to two can be seen.
  r2.Nodes = {Node("2a.example", 2), Node("2b.example", 2), Node("2c.example", 2)};
  m.Regions = {{1, r1}, {2, r2}};
  return m;
}

// Fails each request and counts it, so a test can prove both that a fetch was tried and that none
// was.
class FailingGetter final : public HttpGetter {
 public:
  Result<Response> Get(const Context&, const std::string&, const std::vector<std::pair<std::string, std::string>>&,
                       size_t) override {
    ++calls;
    return Fail(Error::New("offline"));
  }
  int calls = 0;
};

// Returns the same latencies whatever map it is given, so a test decides which region wins, or
// reports one the map does not have.
class FixedNetCheck final : public NetCheck {
 public:
  explicit FixedNetCheck(std::map<int64_t, runtime::Duration> r) : report(std::move(r)) {}
  Status Standalone(const Context&) override { return Ok(); }
  Result<std::map<int64_t, runtime::Duration>> Report(const Context&, const DERPMap&) override { return report; }
  std::map<int64_t, runtime::Duration> report;
};

TEST(ExpandTest, NothingToDoFetchesNothing) {
  FailingGetter http;
  ConnInfo none;
  ASSERT_TRUE(Expand(none, Context::Background(), {&http}));
  EXPECT_EQ(http.calls, 0);

  ConnInfo with_region;
  with_region.RegionID = 5;
  DERPRegion r;
  r.Nodes = {Node("x.example")};
  with_region.Region = {r};
  ASSERT_TRUE(Expand(with_region, Context::Background(), {&http}));
  EXPECT_EQ(http.calls, 0);
  EXPECT_EQ(with_region.Region[0].RegionID, 1);
  EXPECT_EQ(with_region.Region[0].Nodes[0].RegionID, 1);
  // The region's own id became 1 while the address keeps 5: a region already present is not
  // checked against RegionID.
  EXPECT_EQ(with_region.RegionID, 5);
}

TEST(ExpandTest, RegionIdsAreLookedUpAndMissingOnesNamed) {
  DERPMap m = TwoRegionMap();
  ConnInfo ci;
  ci.RegionID = 2;
  ASSERT_TRUE(Expand(ci, Context::Background(), {&m}));
  ASSERT_EQ(ci.Region.size(), 1u);
  EXPECT_EQ(ci.Region[0].RegionCode, "two");
  // A lookup by id leaves RegionID set, unlike the -1 case further down.
  EXPECT_EQ(ci.RegionID, 2);

  ConnInfo missing;
  missing.RegionID = 5;
  auto st = Expand(missing, Context::Background(), {&m});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "nettrell address specified DERP RegionID 5 but no such region exists in provided DERP map");

  FailingGetter http;
  // The failed lookup above added no region to missing, so it can be expanded again. With no map
  // given this time, the getter is asked, and its error appears behind the region id.
  auto fetched = Expand(missing, Context::Background(), {&http, DERPMapURL{"https://maps.example/derpmap.json"}});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().Text(), "fetching DERPMap for region 5: offline");

  auto nil = Expand(missing, Context::Background(), {std::monostate{}});
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "unknown Expand option type <nil>");
}

TEST(ExpandTest, AutoRegionTakesTheFastestOrARandomOne) {
  DERPMap m = TwoRegionMap();
  // Region 2 is faster, 10 ms against 40 ms, and is not the first in the map, so taking the first
  // entry would fail the test.
  FixedNetCheck fast2({{1, std::chrono::milliseconds(40)}, {2, std::chrono::milliseconds(10)}});
  ConnInfo ci;
  ci.RegionID = -1;
  ASSERT_TRUE(Expand(ci, Context::Background(), {&m, static_cast<NetCheck*>(&fast2)}));
  ASSERT_EQ(ci.Region.size(), 1u);
  EXPECT_EQ(ci.Region[0].RegionCode, "two");
  EXPECT_EQ(ci.RegionID, 0);

  // Only a region the map lacks was measured: one of the map's, at random.
  FixedNetCheck stranger({{77, std::chrono::milliseconds(1)}});
  ConnInfo any;
  any.RegionID = -1;
  ASSERT_TRUE(Expand(any, Context::Background(), {&m, static_cast<NetCheck*>(&stranger)}));
  ASSERT_EQ(any.Region.size(), 1u);
  // The choice is random, so either region is right; the test must not expect a particular one.
  EXPECT_TRUE(any.Region[0].RegionID == 1 || any.Region[0].RegionID == 2);

  DERPMap empty;
  ConnInfo nothing;
  nothing.RegionID = -1;
  // With no region to fall back on, the random choice is impossible and the call has to fail.
  auto st = Expand(nothing, Context::Background(), {&empty, static_cast<NetCheck*>(&stranger)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to auto-detect any regions");
}

TEST(ResolveTest, EmbeddedRegionsAreKeptAndIdsExpandToTwoNodes) {
  ConnInfo ci;
  ci.ServerPublic = NodePublic::FromRaw32(Fill(4));
  DERPRegion r;
  r.Nodes = {Node("x.example")};
  ci.Region = {r};
  std::string embedded = ci.Addr();
  // Passes no map and no getter: a region already in the address means that nothing is looked up.
  auto same = Resolve(embedded, Context::Background());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, embedded);

  DERPMap m = TwoRegionMap();
  ConnInfo by_id;
  by_id.ServerPublic = ci.ServerPublic;
  by_id.RegionID = 2;
  // Region 2 has three nodes in the map. The new address must carry two of them and no region id,
  // so a peer can use it without any map.
  auto resolved = Resolve(by_id.Addr(), Context::Background(), {&m});
  ASSERT_TRUE(resolved) << resolved.error().Text();
  auto w = ParseWire(*resolved);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->i, 0);
  ASSERT_EQ(w->r.size(), 1u);
  EXPECT_EQ(w->r[0]->N.size(), 2u);
}

TEST(PrefixTest, StartupPrefixes) {
  std::array<uint8_t, 16> overlay = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 1};
  // Differs from the range only in the last bit of the sixth byte, the final bit that a /48
  // compares, so a prefix one bit too short would wrongly accept it.
  std::array<uint8_t, 16> other = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe1};
  EXPECT_TRUE(OverlayRange().Contains(overlay));
  EXPECT_FALSE(OverlayRange().Contains(other));
  EXPECT_TRUE(AllIPv6().Contains(other));
  std::array<uint8_t, 16> nat64 = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1};
  EXPECT_TRUE(NAT64Prefix().Contains(nat64));
}

TEST(AddrTest, DirectEndpointsTravelInTheAddress) {
  ConnInfo ci;
  ci.ServerPublic = NodePrivate::Generate().Public();
  // One IPv4 and one bracketed IPv6 endpoint; both are carried as plain text and must come back
  // unchanged and in order.
  ci.Endpoints = {"192.0.2.1:41641", "[2001:db8::1]:41641"};
  auto back = ParseAddr(ci.Addr());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Endpoints, ci.Endpoints);
  ConnInfo none;
  none.ServerPublic = ci.ServerPublic;
  EXPECT_LT(none.Addr().size(), ci.Addr().size()) << "no key \"e\" without endpoints";
  EXPECT_TRUE(ParseAddr(none.Addr())->Endpoints.empty());
}

}  // namespace
}  // namespace kivo::nettrell

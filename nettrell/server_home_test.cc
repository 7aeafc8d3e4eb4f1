// The overlay server choosing its relay region from a DERP map: from a
// cached map at start, or in the background with back-off while the map
// cannot be fetched, serving direct paths meanwhile.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/runtime/clock.h"
#include "nettrell/addr.h"
#include "nettrell/client.h"
#include "nettrell/derp_client.h"
#include "nettrell/derp_map_testutil_test.h"
#include "nettrell/derp_server.h"
#include "nettrell/server.h"

namespace kivo::nettrell {
namespace {

using namespace std::chrono_literals;
using runtime::Context;

using testing::HomingEvents;
using testing::MapEndpoint;
using testing::MapJson;

// Fixed latencies per region.
class FixedCheck final : public NetCheck {
 public:
  explicit FixedCheck(std::map<int64_t, runtime::Duration> l) : l_(std::move(l)) {}
  Status Standalone(const Context&) override { return Ok(); }
  Result<std::map<int64_t, runtime::Duration>> Report(const Context&, const DERPMap&) override { return l_; }

 private:
  std::map<int64_t, runtime::Duration> l_;
};

struct HomeFixture : ::testing::Test {
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      auto r = DERPServer::Start({});
      ASSERT_TRUE(r);
      relays.push_back(std::move(*r));
    }
    regions = {relays[0]->Region(7, "seven"), relays[1]->Region(8, "eight")};
    http.body = MapJson(regions);
  }
  std::unique_ptr<Server> NewServer(int64_t region_id, NetCheck* check) {
    auto s = std::make_unique<Server>();
    s->ListenAddress = "127.0.0.1";
    s->Logf = [](const std::string&) {};
    s->Clock = &clock;
    s->DERPMapURL = "https://maps.example/derpmap.json";
    s->DERPMapCache = &cache;
    s->DERPMapHttp = &http;
    s->RegionCheck = check;
    s->RegionID = region_id;
    s->OnHoming = [this](std::optional<runtime::Duration> d) { events.Push(d); };
    return s;
  }
  static size_t AddrRegions(Server& s) {
    auto ci = ParseAddr(s.NettrellAddr());
    EXPECT_TRUE(ci);
    return ci ? ci->Region.size() : 0;
  }

  std::vector<std::unique_ptr<DERPServer>> relays;
  std::vector<DERPRegion> regions;
  runtime::FakeClock clock;
  MemDERPMapCache cache{clock};
  MapEndpoint http;
  HomingEvents events;
};

TEST_F(HomeFixture, OfflineStartServesDirectAndHomesOnceTheMapArrives) {
  struct Case {
    const char* name;
    int64_t region_id;
    std::map<int64_t, runtime::Duration> latencies;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"named region", 8, {}, 8},
      {"lowest latency", 0, {{7, 40ms}, {8, 5ms}}, 8},
      {"lowest latency, other way", 0, {{7, 3ms}, {8, 5ms}}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(http.mu);
      http.offline = true;
      http.calls = 0;
    }
    MemDERPMapCache own{clock};  // each case starts without a cached map
    FixedCheck check(c.latencies);
    auto s = NewServer(c.region_id, &check);
    s->DERPMapCache = &own;
    ASSERT_TRUE(s->Start()) << "a device that cannot fetch the map still starts";
    EXPECT_EQ(AddrRegions(*s), 0u) << "direct paths only until a region is known";
    EXPECT_EQ(events.Next(), runtime::Duration(1s));
    EXPECT_FALSE(s->HomeRegion());
    clock.Advance(1s);
    EXPECT_EQ(events.Next(), runtime::Duration(2s)) << "the back-off doubles";
    clock.Advance(1s);  // not yet due
    {
      std::lock_guard l(http.mu);
      EXPECT_EQ(http.calls, 2);
      http.offline = false;
    }
    clock.Advance(1s);
    EXPECT_EQ(events.Next(), std::nullopt) << "homed";
    auto home = s->HomeRegion();
    ASSERT_TRUE(home);
    EXPECT_EQ(home->RegionID, c.want);
    auto relay = s->Backend()->Relay();
    ASSERT_NE(relay, nullptr);
    EXPECT_TRUE(relay->WaitConnected(10s));
    EXPECT_EQ(AddrRegions(*s), 1u) << "the address names the region now";
    // A client that knows only the region reaches the server through it.
    auto ci = ParseAddr(s->NettrellAddr());
    ASSERT_TRUE(ci);
    ci->Endpoints.clear();
    Client cl;
    cl.Server = ci->Addr();
    cl.ListenAddress = "127.0.0.1";
    cl.Logf = [](const std::string&) {};
    auto [pctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    EXPECT_TRUE(cl.Ping(pctx)) << "no meow answered through the relay";
    cancel();
    EXPECT_TRUE(cl.Close());
    EXPECT_TRUE(s->Close());
  }
}

TEST_F(HomeFixture, ACachedMapHomesAtStartWithoutAnyRequest) {
  ASSERT_TRUE(cache.Put("https://maps.example/derpmap.json", MapJson(regions), "\"v1\""));
  auto s = NewServer(7, nullptr);
  ASSERT_TRUE(s->Start());
  auto home = s->HomeRegion();
  ASSERT_TRUE(home);
  EXPECT_EQ(home->RegionID, 7);
  EXPECT_EQ(AddrRegions(*s), 1u);
  std::lock_guard l(http.mu);
  EXPECT_EQ(http.calls, 0);
}

TEST_F(HomeFixture, ACachedMapWithoutTheRegionFallsBackToFetching) {
  ASSERT_TRUE(cache.Put("https://maps.example/derpmap.json", MapJson({regions[0]}), "\"v1\""));
  auto s = NewServer(8, nullptr);
  ASSERT_TRUE(s->Start());
  EXPECT_FALSE(s->HomeRegion());
  // The fresh cached map answers without a request and lacks region 8: retried.
  EXPECT_EQ(events.Next(), runtime::Duration(1s));
  EXPECT_EQ(AddrRegions(*s), 0u);
}

TEST_F(HomeFixture, CloseStopsRetryingAndWithoutAURLNothingIsFetched) {
  auto s = NewServer(7, nullptr);
  ASSERT_TRUE(s->Start());
  EXPECT_EQ(events.Next(), runtime::Duration(1s));
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(events.Next(), std::nullopt) << "the homing thread ended with the server";
  clock.Advance(10min);
  {
    std::lock_guard l(http.mu);
    EXPECT_EQ(http.calls, 1);
  }

  auto plain = NewServer(7, nullptr);
  plain->DERPMapURL.clear();
  ASSERT_TRUE(plain->Start());
  EXPECT_FALSE(plain->HomeRegion());
  EXPECT_EQ(AddrRegions(*plain), 0u);
  EXPECT_TRUE(plain->Close());
  std::lock_guard l(http.mu);
  EXPECT_EQ(http.calls, 1);
}

}  // namespace
}  // namespace kivo::nettrell

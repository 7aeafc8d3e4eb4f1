// The device's overlay server homing on a relay region from the DERP map:
// offline on its first start, then once the map can be fetched, and again
// offline from the map kept in its data directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "internal/fsutil/test_dir.h"
#include "internal/ntlnet/credentials.h"
#include "internal/ntlnet/derp_map_cache.h"
#include "internal/ntlnet/transport.h"
#include "nettrell/addr.h"
#include "nettrell/derp_map_testutil_test.h"
#include "nettrell/derp_server.h"

namespace kivo::ntlnet {
namespace {

using namespace std::chrono_literals;
using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using runtime::Context;

// The cache file texts in the table below spell out this same URL. Change both together, or those
// cases would be refused for their URL and no longer for the flaw they name.
const std::string kMapURL = "https://maps.example/derpmap.json";

using nettrell::testing::HomingEvents;
using nettrell::testing::MapEndpoint;
using nettrell::testing::MapJson;

// Runs a Transport against a started relay server, with a test endpoint serving the map and a
// clock that the test moves. The transports keep pointers to the clock, the endpoint and, through
// OnHoming, the fixture itself. They must therefore be gone before the fixture is, which holds
// while they are locals of the test body.
struct HomeFixture : ::testing::Test {
  void SetUp() override {
    auto r = nettrell::DERPServer::Start({});
    ASSERT_TRUE(r);
    relay = std::move(*r);
    // The map's only region is 7, the one NewTransport asks for.
    http.body = MapJson({relay->Region(7, "seven")});
  }
  std::unique_ptr<Transport> NewTransport(const std::string& dir) {
    Options o;
    o.ListenAddress = "127.0.0.1";
    o.DERPMapURL = kMapURL;
    o.RegionID = 7;
    o.DERPMapHttp = &http;
    o.Clock = &clock;
    o.OnHoming = [this](std::optional<runtime::Duration> d) { events.Push(d); };
    auto t = Transport::NewWithOptions(dir, [](const std::string&) {}, o);
    // A failure is recorded without ending the test and gives nullptr, so callers must assert on
    // the result before using it.
    EXPECT_TRUE(t) << (t ? "" : t.error().Text());
    return t ? std::move(*t) : nullptr;
  }
  // An address that does not parse also gives 0, but it fails the test as well, so it cannot pass
  // for an address without regions.
  static size_t Regions(const std::string& addr) {
    auto ci = nettrell::ParseAddr(addr);
    EXPECT_TRUE(ci) << addr;
    return ci ? ci->Region.size() : 0;
  }
  int Calls() {
    std::lock_guard l(http.mu);
    return http.calls;
  }

  std::unique_ptr<nettrell::DERPServer> relay;
  runtime::FakeClock clock;
  MapEndpoint http;
  HomingEvents events;
};

TEST_F(HomeFixture, AnOfflineFirstStartHomesOnceTheMapArrivesAndKeepsIt) {
  TestDir dir;
  auto t = NewTransport(dir.path());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Start()) << "a device that cannot fetch the map still starts its overlay";
  EXPECT_EQ(Regions(t->Addr()), 0u) << "direct paths only until a region is known";
  // This event is taken before the endpoint goes online and the clock moves. The first fetch is
  // then known to have failed, and the advance of one second below matches the reported delay.
  EXPECT_EQ(events.Next(), runtime::Duration(1s));
  {
    std::lock_guard l(http.mu);
    http.offline = false;
  }
  clock.Advance(1s);
  EXPECT_EQ(events.Next(), std::nullopt);
  // Read only after the homing event, because the address before it names no region.
  const std::string homed = t->Addr();
  EXPECT_EQ(Regions(homed), 1u) << "the published address names the region";
  auto creds = LoadCredentials(dir.path());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->addr, homed) << "the homed address is stored";
  FileDERPMapCache cache(dir.path(), clock);
  auto e = cache.Get(kMapURL);
  ASSERT_TRUE(e) << "the map is kept in the data directory";
  EXPECT_EQ(e->data, http.body);
  EXPECT_EQ(e->etag, "\"v1\"");
  EXPECT_TRUE(t->Close());

  // Another device directory that holds only the kept map: offline, it
  // homes at start without a request.
  TestDir other;
  // The credentials file is not copied, so this device generates its own keys and can know the
  // region only from the map file.
  std::filesystem::copy_file(dir.path() + "/" + std::string(kDERPMapCacheFile),
                             other.path() + "/" + std::string(kDERPMapCacheFile));
  {
    std::lock_guard l(http.mu);
    http.offline = true;
  }
  // Taken before Start, so an equal count afterwards shows that the region came from the file.
  const int before = Calls();
  auto again = NewTransport(other.path());
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Start());
  EXPECT_EQ(Regions(again->Addr()), 1u);
  EXPECT_EQ(Calls(), before);
  EXPECT_TRUE(again->Close());
}

TEST(FileDERPMapCacheTest, UnusableFilesCountAsNoEntry) {
  runtime::FakeClock clock;
  // Apart from the first, each text is a valid entry with one field spoiled. The decoder's limit
  // is 9223372036853 ms, so both huge times exceed it; the last one would also turn into -1 if
  // read as a signed 64-bit number.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{"},
      {"wrong version", R"({"version":2,"url":"https://maps.example/derpmap.json","etag":"","stored_at_ms":1,"map":"{}"})"},
      {"another URL", R"({"version":1,"url":"https://other.example/m.json","etag":"","stored_at_ms":1,"map":"{}"})"},
      {"map not a string", R"({"version":1,"url":"https://maps.example/derpmap.json","etag":"","stored_at_ms":1,"map":{}})"},
      {"no time", R"({"version":1,"url":"https://maps.example/derpmap.json","etag":"","map":"{}"})"},
      {"a time before 1970", R"({"version":1,"url":"https://maps.example/derpmap.json","etag":"","stored_at_ms":-5,"map":"{}"})"},
      {"a time the clock cannot count",
       R"({"version":1,"url":"https://maps.example/derpmap.json","etag":"","stored_at_ms":9223372036854775807,"map":"{}"})"},
      {"a time past any integer",
       R"({"version":1,"url":"https://maps.example/derpmap.json","etag":"","stored_at_ms":18446744073709551615,"map":"{}"})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    TestDir dir;
    fsutil::testing::WriteFile(dir.path() + "/" + std::string(kDERPMapCacheFile), text);
    FileDERPMapCache cache(dir.path(), clock);
    EXPECT_FALSE(cache.Get(kMapURL));
    ASSERT_TRUE(cache.Put(kMapURL, "{\"Regions\":{}}", "\"e\""));
    auto e = cache.Get(kMapURL);
    ASSERT_TRUE(e) << "a Put replaces the unusable file";
    // The file stores whole milliseconds, so this equality needs a clock that stands on a whole
    // millisecond.
    EXPECT_EQ(e->stored_at, clock.Now());
    EXPECT_EQ(std::filesystem::status(dir.path() + "/" + std::string(kDERPMapCacheFile)).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

}  // namespace
}  // namespace kivo::ntlnet

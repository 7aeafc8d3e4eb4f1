#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/runtime/context.h"
#include "internal/servicelifecycle/routes.h"
#include "internal/servicelifecycle/service.h"

namespace kivo::servicelifecycle {
namespace {

struct Fixture {
  explicit Fixture(std::string_view mode) {
    Instance in{.id = NewGenerationID(), .pid = 42, .directory = "/p", .mode = std::string(mode)};
    svc = Service::New([this] { retired++; }, in, clock);
  }
  std::string Body() const { return nlohmann::json{{"id", svc->id()}}.dump(); }
  runtime::FakeClock clock;
  std::atomic<int> retired{0};
  std::shared_ptr<Service> svc;
};

TEST(ServiceTest, InstanceReportsLeasesModeAndStartTime) {
  Fixture f(kModeStandalone);
  EXPECT_EQ(f.svc->id().size(), 32u);
  EXPECT_EQ(f.svc->id().find_first_not_of("0123456789abcdef"), std::string::npos);
  auto lease = BeginLease(*f.svc, f.Body());
  ASSERT_TRUE(lease.lease);
  auto in = f.svc->Info();
  EXPECT_EQ(in.leases, 1);
  EXPECT_EQ(in.started_at_ms, f.clock.NowMs());
  auto reply = ServiceReply(*f.svc);
  EXPECT_EQ(reply.body.back(), '\n');
  EXPECT_EQ(reply.body.substr(0, 7), R"({"id":")");
  EXPECT_NE(reply.body.find(R"("mode":"standalone","started_at_ms":)"), std::string::npos);
  EXPECT_NE(reply.body.find(R"("leases":1,"retiring":false})"), std::string::npos);
}

TEST(ServiceTest, SixtyFourLeasesAreHeldAndTheNextIsRefusedUntilOneEnds) {
  Fixture f(kModeStandalone);
  std::vector<std::string> ids;
  for (int i = 0; i < 64; i++) {
    auto s = BeginLease(*f.svc, f.Body());
    ASSERT_TRUE(s.lease) << i;
    ids.push_back(s.lease->id);
  }
  auto refused = BeginLease(*f.svc, f.Body());
  EXPECT_FALSE(refused.lease);
  EXPECT_EQ(refused.reply.status, 429);
  EXPECT_EQ(refused.reply.body, "{\"error\":\"too many active usages\",\"reason\":\"resource_exhausted\"}\n");
  auto end = EndLease(*f.svc, ids[0], f.Body());
  EXPECT_EQ(end.reply.status, 200);
  EXPECT_EQ(end.reply.body, "{\"last\":false}\n");
  EXPECT_TRUE(BeginLease(*f.svc, f.Body()).lease);
  // Leases never retire a standalone service, even when every one ends.
  for (size_t i = 1; i < ids.size(); i++) EXPECT_FALSE(EndLease(*f.svc, ids[i], f.Body()).retire);
  EXPECT_EQ(f.retired, 0);
}

TEST(ServiceTest, TemporaryServiceRetiresWithItsLastLease) {
  Fixture f(kModeCLITemporary);
  auto a = BeginLease(*f.svc, f.Body());
  auto b = BeginLease(*f.svc, f.Body());
  ASSERT_TRUE(a.lease && b.lease);
  auto first = EndLease(*f.svc, a.lease->id, f.Body());
  EXPECT_EQ(first.reply.body, "{\"last\":false}\n");
  EXPECT_TRUE(a.lease->ended->Fired());
  // The last one ends by its connection closing.
  auto [req, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  EXPECT_FALSE(HoldLease(*f.svc, *b.lease, req));
  EXPECT_EQ(f.retired, 1);
  EXPECT_TRUE(f.svc->Info().retiring);
  auto late = BeginLease(*f.svc, f.Body());
  EXPECT_EQ(late.reply.status, 409);
  EXPECT_EQ(late.reply.body, "{\"error\":\"service is retiring\",\"reason\":\"retiring\"}\n");
}

TEST(ServiceTest, TemporaryServiceLastLeaseByDeleteSaysLast) {
  Fixture f(kModeCLITemporary);
  auto a = BeginLease(*f.svc, f.Body());
  auto end = EndLease(*f.svc, a.lease->id, f.Body());
  EXPECT_EQ(end.reply.body, "{\"last\":true}\n");
  EXPECT_TRUE(end.retire);
  auto again = EndLease(*f.svc, a.lease->id, f.Body());
  EXPECT_EQ(again.reply.status, 404);
  EXPECT_EQ(again.reply.body, "{\"error\":\"no such usage\",\"reason\":\"not_found\"}\n");
}

TEST(ServiceTest, InitialOwnerInputEndingDecidesOnlyBeforeTheFirstLease) {
  {
    Fixture f(kModeCLITemporary);
    f.svc->InitialOwnerEnded();
    EXPECT_EQ(f.retired, 1);
  }
  {
    Fixture f(kModeCLITemporary);
    auto a = BeginLease(*f.svc, f.Body());
    f.svc->InitialOwnerEnded();
    EXPECT_EQ(f.retired, 0);
    EXPECT_TRUE(EndLease(*f.svc, a.lease->id, f.Body()).retire);
  }
}

TEST(ServiceTest, OwnerPipeOutcomes) {
  const std::string line(kReleaseLine);
  struct Case {
    std::string name, bytes;
    bool read_error;
    std::string mode_after;
    int retired;
  } cases[] = {
      {"release line", line, false, "standalone", 0},
      {"nothing", "", false, "desktop", 1},
      {"line and one byte more", line + "x", false, "desktop", 1},
      {"line without its line feed", line.substr(0, 34), false, "desktop", 1},
      {"read error after the line", line, true, "desktop", 1},
  };
  for (const auto& c : cases) {
    Fixture f(kModeDesktop);
    f.svc->OwnerEnded(c.bytes, c.read_error);
    EXPECT_EQ(f.svc->Info().mode, c.mode_after) << c.name;
    EXPECT_EQ(f.retired, c.retired) << c.name;
  }
}

TEST(ServiceTest, WatchOwnerReadsThePipe) {
  struct Case {
    std::string written;
    std::string mode_after;
    int retired;
  } cases[] = {{std::string(kReleaseLine), "standalone", 0}, {std::string(kReleaseLine) + "more", "desktop", 1}};
  for (const auto& c : cases) {
    Fixture f(kModeDesktop);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::thread w([&] { f.svc->WatchOwner(p[0]); });
    ASSERT_EQ(::write(p[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    ::close(p[1]);
    w.join();
    ::close(p[0]);
    EXPECT_EQ(f.svc->Info().mode, c.mode_after);
    EXPECT_EQ(f.retired, c.retired);
  }
}

TEST(ServiceTest, GenerationChecks) {
  Fixture f(kModeStandalone);
  std::string old = nlohmann::json{{"id", std::string(32, 'a')}}.dump();
  std::string extra = nlohmann::json{{"id", f.svc->id()}, {"x", 1}}.dump();
  EXPECT_EQ(BeginLease(*f.svc, old).reply.body,
            "{\"error\":\"service generation changed\",\"reason\":\"generation_changed\"}\n");
  EXPECT_EQ(BeginLease(*f.svc, extra).reply.status, 400);
  EXPECT_EQ(BeginLease(*f.svc, "{").reply.body, "{\"error\":\"invalid request\",\"reason\":\"invalid_argument\"}\n");
  EXPECT_EQ(EndLease(*f.svc, "0000000000000000", old).reply.status, 409);
  for (const auto& body : {old, extra, std::string("not json")}) {
    auto s = Stop(*f.svc, body);
    EXPECT_EQ(s.reply.status, 409);
    EXPECT_EQ(s.reply.body, "service generation changed\n");
    EXPECT_EQ(s.reply.content_type, "text/plain; charset=utf-8");
    EXPECT_FALSE(s.retire);
  }
  auto ok = Stop(*f.svc, f.Body());
  EXPECT_EQ(ok.reply.body, R"({"ok":true})");
  ASSERT_TRUE(ok.retire);
  f.svc->Retire();
  f.svc->Retire();
  EXPECT_EQ(f.retired, 1);
  EXPECT_TRUE(f.svc->Info().retiring);
}

}  // namespace
}  // namespace kivo::servicelifecycle

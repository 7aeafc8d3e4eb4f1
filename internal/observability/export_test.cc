// The log export generation over an in-process HTTP client: what a request
// carries, construction refusals, and that a full queue or a stop loses
// records by count instead of blocking anybody.
#include "internal/observability/export.h"

#include <gtest/gtest.h>

#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"

namespace kivo::observability {
namespace {

// Answers 200, or holds every request until released.
class FakeClient final : public RoundTripper {
 public:
  Result<HttpResponse> RoundTrip(const runtime::Context& ctx, const HttpRequest& req) override {
    base::MutexLock l(mu);
    seen.push_back(req);
    while (hold && !ctx.Done()) cv.WaitFor(mu, std::chrono::milliseconds(20));
    if (ctx.Done()) return Fail(Error::Coded("timeout", "ended"));
    return HttpResponse{200, ""};
  }
  void Release() {
    base::MutexLock l(mu);
    hold = false;
    cv.SignalAll();
  }
  size_t count() {
    base::MutexLock l(mu);
    return seen.size();
  }
  base::Mutex mu;
  base::CondVar cv;
  bool hold GUARDED_BY(mu) = false;
  std::vector<HttpRequest> seen GUARDED_BY(mu);
};

struct Fixture {
  runtime::FakeClock clock;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<Controller> c;

  explicit Fixture(std::string endpoint = "https://collector.example/base/",
                   std::function<Result<std::string>(const runtime::Context&)> token = nullptr) {
    Options o;
    o.clock = &clock;
    o.config.logging.level = "info";
    o.config.telemetry = {true, std::move(endpoint), {true, "info"}, {}, {}, {}};
    o.local = nullptr;
    ExportOptions e;
    e.clock = &clock;
    e.version = "2.4.0 beta";  // not a version word: shown as "dev"
    e.token = std::move(token);
    e.client = [cl = client] { return cl; };
    o.generations = ExportGenerations(std::move(e));
    c = Controller::New(std::move(o));
  }
  void Info(int n) {
    for (int i = 0; i < n; i++) c->logger().Info("config.reloaded");
  }
};

TEST(LogExport, ARequestCarriesTheCredentialTheResourceAndTheBatch) {
  Fixture f("https://collector.example/base/", [](const runtime::Context&) -> Result<std::string> { return "k1"; });
  ASSERT_EQ(f.c->Telemetry().logs.state, "active");
  EXPECT_TRUE(f.c->Telemetry().credential);
  f.Info(kLogBatch);  // a full batch goes at once, without a tick
  ASSERT_TRUE(base::testing::WaitUntil([&] { return f.client->count() == 1; }, std::chrono::seconds(10)));
  base::MutexLock l(f.client->mu);
  const HttpRequest& r = f.client->seen[0];
  EXPECT_EQ(r.url, "https://collector.example/base/v1/logs");
  EXPECT_EQ(r.path, "/base/v1/logs");
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "application/x-protobuf"}, {"Authorization", "Bearer k1"}}));
  EXPECT_NE(r.body.find("dev"), std::string::npos);
  EXPECT_EQ(r.body.find("2.4.0 beta"), std::string::npos);
  size_t events = 0;
  for (size_t at = r.body.find("config.reloaded"); at != std::string::npos; at = r.body.find("config.reloaded", at + 1)) {
    events++;
  }
  EXPECT_EQ(events, kLogBatch);
}

TEST(LogExport, ConstructionRefusals) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::function<Result<std::string>(const runtime::Context&)> token;
    const char* code;
  };
  const Case cases[] = {
      {"analytics form without a credential", "https://collector.example/i/", nullptr, "not_configured"},
      {"analytics form, two slashes", "https://collector.example/i//", nullptr, "not_configured"},
      {"credential with a line feed", "https://collector.example",
       [](const runtime::Context&) -> Result<std::string> { return "k\nX-Other: 1"; }, "initialization_failed"},
      {"credential not available", "https://collector.example",
       [](const runtime::Context&) -> Result<std::string> { return Fail(Error::New("no key")); },
       "initialization_failed"},
  };
  for (const auto& c : cases) {
    Fixture f(c.endpoint, c.token);
    auto t = f.c->Telemetry();
    EXPECT_EQ(t.logs.state, "degraded") << c.name;
    EXPECT_EQ(t.logs.last_error_code, std::optional<std::string>(c.code)) << c.name;
    EXPECT_EQ(t.metrics.last_error_code, std::optional<std::string>()) << c.name;
    f.Info(3);
    EXPECT_EQ(f.client->count(), 0u) << c.name;
  }
}

TEST(LogExport, AFullQueueDropsInsteadOfBlockingAndAStopDiscardsWhatIsLeft) {
  Fixture f;
  {
    base::MutexLock l(f.client->mu);
    f.client->hold = true;
  }
  // The first batch is taken by the task and held in its request; the
  // queue then fills up and the rest is refused at once.
  f.Info(kLogBatch);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return f.client->count() == 1; }, std::chrono::seconds(10)));
  f.Info(kExportQueue + 5);
  EXPECT_EQ(f.c->drops(SignalId::kRemoteLogs, DropReason::kQueueFull), 5u);
  // Switching the signal off stops the generation without flushing: the
  // held request ends with the generation and what was queued is lost.
  Config off;
  off.logging.level = "info";
  off.telemetry = {true, "https://collector.example/base/", {false, "info"}, {}, {}, {}};
  f.c->Apply(off);
  EXPECT_EQ(f.c->Telemetry().logs.state, "disabled");
  EXPECT_EQ(f.c->drops(SignalId::kRemoteLogs, DropReason::kDisabledDiscard), kLogBatch + kExportQueue);
  EXPECT_EQ(f.c->failures(SignalId::kRemoteLogs, "timeout"), 0u) << "failures caused by stopping are not recorded";
  EXPECT_EQ(f.client->count(), 1u);
}

}  // namespace
}  // namespace kivo::observability

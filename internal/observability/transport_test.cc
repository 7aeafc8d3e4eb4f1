// The transport between the exporters and the connection pool: which
// requests are rewritten, what reaches the pool, and the remembered status.
#include "internal/observability/transport.h"

#include <gtest/gtest.h>

namespace kivo::observability {
namespace {

// Plays the connection pool: it answers with `reply`, or with a coded error while `fail` is set.
class FakePool final : public RoundTripper {
 public:
  Result<HttpResponse> RoundTrip(const runtime::Context&, const HttpRequest& req) override {
    // Recorded before the failure check, so `sent` also holds requests that end in an error.
    sent.push_back(req);
    if (fail) return Fail(Error::Coded("unavailable", "connection refused"));
    return HttpResponse{reply, {}};
  }
  std::vector<HttpRequest> sent;
  int reply = 200;
  bool fail = false;
};

const otlp::Attributes kOwn = {{"service.name", "kivod"},
                               {"service.version", "1.2.3"},
                               {"os.type", "linux"},
                               {"host.arch", "amd64"}};

// Sets Content-Length from the body as given, which is the value the transport has to correct
// after a rewrite.
HttpRequest Post(std::string path, std::string body) {
  return HttpRequest{"POST", "https://collector.example" + path, path,
                     {{"Content-Length", std::to_string(body.size())}}, std::move(body)};
}

TEST(PrivateTransport, LogAndTraceBatchesLeaveWithTheOwnResourceOnly) {
  auto pool = std::make_shared<FakePool>();
  PrivateTransport t(pool, kOwn);
  const std::vector<LogRecord> recs = {{runtime::TimePoint(std::chrono::seconds(5)), kLevelError, "host.failed", {}}};
  // Both batches hold the same records and scope and differ only in their resource, so a rewritten
  // foreign batch must equal `own` byte for byte.
  const std::string foreign = otlp::EncodeLogsRequest({{"host.name", "alices-laptop"}}, "lib", "9", recs);
  const std::string own = otlp::EncodeLogsRequest(kOwn, "lib", "9", recs);
  for (auto path : {"/v1/logs", "/i/v1/logs", "/v1/traces", "/i/v1/traces"}) {
    ASSERT_TRUE(t.RoundTrip(runtime::Context::Background(), Post(path, foreign))) << path;
    EXPECT_EQ(pool->sent.back().body, own) << path;
    EXPECT_EQ(pool->sent.back().headers[0].second, std::to_string(own.size()));
  }
  // Everything else passes untouched, even a body that is no batch.
  for (auto path : {"/v1/metrics", "/i/v1/metrics", "/v1/logs/"}) {
    // The trailing slash in "/v1/logs/" shows that paths are matched whole, not by prefix.
    ASSERT_TRUE(t.RoundTrip(runtime::Context::Background(), Post(path, foreign))) << path;
    EXPECT_EQ(pool->sent.back().body, foreign) << path;
  }
  // Counted just before the call, so an equal count afterwards proves that the refusal came before
  // the pool was reached.
  const size_t before = pool->sent.size();
  auto bad = t.RoundTrip(runtime::Context::Background(), Post("/v1/logs", "\x0a\x7f"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid diagnostic batch");
  EXPECT_EQ(pool->sent.size(), before);  // nothing was sent
}

// Uses a metrics path, whose body is not decoded, so an empty one will do. A 429 still counts as a
// successful round trip because a response arrived; the failure after it must reset the status to
// 0 instead of leaving 429 behind.
TEST(PrivateTransport, RemembersTheLastStatus) {
  auto pool = std::make_shared<FakePool>();
  PrivateTransport t(pool, kOwn);
  pool->reply = 429;
  ASSERT_TRUE(t.RoundTrip(runtime::Context::Background(), Post("/v1/metrics", "")));
  EXPECT_EQ(t.status(), 429);
  pool->fail = true;
  auto r = t.RoundTrip(runtime::Context::Background(), Post("/v1/metrics", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().FindCoded()->code(), "unavailable");  // the pool's failure, unchanged
  EXPECT_EQ(t.status(), 0);
}

}  // namespace
}  // namespace kivo::observability

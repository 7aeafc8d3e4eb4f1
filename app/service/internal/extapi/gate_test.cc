#include <fstream>
#include <mutex>
#include <thread>

#include "app/service/internal/extapi/extapi_testutil_test.h"

namespace kivo::extapi {
namespace {

using testing::Do;
using testing::ExtServer;
using testing::TestBackend;

TEST(Gate, RefusalsInOrder) {
  TestBackend b;
  ExtServer s(b);
  std::string port = std::to_string(s.port);
  struct Case {
    std::string name, method, target, headers;
    bool auth, host;
    int status;
    std::string reason;
  } cases[] = {
      {"loopback host", "GET", "/ext/v1/health", "", true, true, 200, ""},
      {"capital localhost", "GET", "/ext/v1/health", "Host: LOCALHOST:" + port + "\r\n", true, false, 200, ""},
      {"other host", "GET", "/ext/v1/health", "Host: evil.example:" + port + "\r\n", true, false, 403, "forbidden"},
      {"host without port", "GET", "/ext/v1/health", "Host: localhost\r\n", true, false, 403, "forbidden"},
      {"origin before token", "GET", "/ext/v1/health", "Origin: http://x\r\n", false, true, 403, "forbidden"},
      {"empty origin ignored", "GET", "/ext/v1/health", "Origin: \r\n", true, true, 200, ""},
      {"no token", "GET", "/ext/v1/health", "", false, true, 401, "unauthorized"},
      {"lower-case scheme", "GET", "/ext/v1/health",
       "Authorization: bearer " + testing::kToken + "\r\n", false, true, 200, ""},
      {"two tokens", "GET", "/ext/v1/health",
       "Authorization: Bearer x\r\n", true, true, 401, "unauthorized"},
      {"scheme alone", "GET", "/ext/v1/health", "Authorization: Bearer\r\n", false, true, 401, "unauthorized"},
      {"scheme and blank", "GET", "/ext/v1/health", "Authorization: Bearer \r\n", false, true, 401, "unauthorized"},
      {"wrong token", "GET", "/ext/v1/health", "Authorization: Bearer " + testing::kToken + "x\r\n",
       false, true, 401, "unauthorized"},
      {"query on health", "GET", "/ext/v1/health?x=1", "", true, true, 400, "invalid_argument"},
      {"source twice", "GET", "/ext/v1/clipboard?source=system&source=system", "", true, true, 400, "invalid_argument"},
      {"empty source", "GET", "/ext/v1/clipboard?source=", "", true, true, 400, "invalid_argument"},
      {"query before method", "DELETE", "/ext/v1/clipboard?x=1", "", true, true, 400, "invalid_argument"},
      {"delete", "DELETE", "/ext/v1/clipboard", "", true, true, 405, "method_not_allowed"},
      {"head (no body)", "HEAD", "/ext/v1/health", "", true, true, 405, ""},
      {"put on health", "PUT", "/ext/v1/health", "", true, true, 404, "not_found"},
      {"trailing slash", "GET", "/ext/v1/clipboard/", "", true, true, 404, "not_found"},
      {"double slash", "GET", "/ext/v1//clipboard", "", true, true, 404, "not_found"},
      {"escaped letter", "GET", "/ext/v1/clip%62oard", "", true, true, 404, "not_found"},
      {"dot segment", "GET", "/ext/v1/x/../clipboard", "", true, true, 404, "not_found"},
  };
  for (const auto& c : cases) {
    auto r = Do(s, c.method, c.target, c.headers, "", c.auth, c.host);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status != 200) {
      if (!c.reason.empty()) {
        EXPECT_EQ(r.Reason(), c.reason) << c.name;
      }
      EXPECT_EQ(r.Header("Connection"), "close") << c.name;
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
    }
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    if (c.status == 401) {
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer") << c.name;
    }
    if (c.status == 405) {
      EXPECT_EQ(r.Header("Allow"), "GET, PUT") << c.name;
    }
  }
  auto origin = Do(s, "GET", "/ext/v1/health", "Origin: http://x\r\n");
  EXPECT_EQ(origin.body, R"({"error":"Forbidden","reason":"forbidden"})" "\n");
}

TEST(Gate, AnyHostModeChecksThePortOnly) {
  TestBackend b;
  ExtServer s(b);
  s.handler->SetAllowAnyHost(true);
  std::string port = std::to_string(s.port);
  auto host = [&](const std::string& h) { return Do(s, "GET", "/ext/v1/health", "Host: " + h + "\r\n", "", true, false).status; };
  EXPECT_EQ(host("192.168.1.5:" + port), 200);
  EXPECT_EQ(host("box.lan:" + port), 200);
  EXPECT_EQ(host("box.lan:1"), 403);
  EXPECT_EQ(host("box.lan"), 403) << "no port only passes on port 80";
  EXPECT_EQ(host("a/b:" + port), 403);
}

TEST(Gate, HealthReportsSwitchesAndReadsCanBeOff) {
  TestBackend b;
  b.available = false;
  ExtServer s(b, /*read=*/false, /*write=*/true);
  auto h = Do(s, "GET", "/ext/v1/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"ok":true,"capabilities":{"read":false,"write":true,"system_clipboard":false}})" "\n");
  EXPECT_EQ(Do(s, "GET", "/ext/v1/clipboard").Reason(), "read_disabled");
  EXPECT_EQ(Do(s, "GET", "/ext/v1/events").Reason(), "read_disabled");
}

TEST(Gate, ErrorTextsAreTheApisOwn) {
  // The HTTP library words some of these differently (413, 408 in newer
  // RFCs); clients match on this set.
  const std::pair<int, std::string_view> cases[] = {
      {400, "Bad Request"},        {401, "Unauthorized"},           {403, "Forbidden"},
      {404, "Not Found"},          {405, "Method Not Allowed"},     {406, "Not Acceptable"},
      {408, "Request Timeout"},    {409, "Conflict"},               {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"}, {429, "Too Many Requests"},  {500, "Internal Server Error"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(ReasonPhrase(status), text) << status;
}

TEST(Gate, BackendFailureMapping) {
  struct Case {
    Error err;
    int status;
    std::string reason;
  } cases[] = {
      {Error::Coded("resource_expired", "gone"), 404, "not_found"},
      {Error::Coded("limit_exceeded", "big"), 413, "limit_exceeded"},
      {Error::Coded("cancelled", "x"), 503, "unavailable"},
      {Error::New("plain"), 500, "internal"},
      {Error::Of(runtime::kDeadlineExceeded).Wrap("read"), 504, "timeout"},
      {Error::Of(runtime::kCanceled), 503, "unavailable"},
  };
  for (const auto& c : cases) {
    Failure f = BackendFailure(c.err);
    EXPECT_EQ(f.status, c.status) << c.err.Text();
    EXPECT_EQ(f.reason, c.reason) << c.err.Text();
  }
}

TEST(Gate, FifthConcurrentReadIsRefusedAtOnce) {
  TestBackend b;
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  b.on_received = [&] {
    ++inside;
    while (!release) std::this_thread::yield();
  };
  ExtServer s(b);
  std::vector<std::thread> ts;
  std::vector<int> statuses(4);
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] { statuses[i] = Do(s, "GET", "/ext/v1/clipboard?source=received").status; });
  }
  while (inside < 4) std::this_thread::yield();
  EXPECT_EQ(Do(s, "GET", "/ext/v1/clipboard?source=received").Reason(), "resource_exhausted");
  EXPECT_EQ(Do(s, "GET", "/ext/v1/clipboard/parts/0").Reason(), "resource_exhausted")
      << "both read routes share the slots";
  EXPECT_EQ(Do(s, "GET", "/ext/v1/health").status, 200) << "health is never refused for load";
  release = true;
  for (auto& t : ts) t.join();
  for (int st : statuses) EXPECT_EQ(st, 204);
}

}  // namespace
}  // namespace kivo::extapi

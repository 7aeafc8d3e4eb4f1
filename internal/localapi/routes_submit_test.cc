#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "internal/localapi/localapi_testutil_test.h"

namespace kivo::api {
namespace {
using namespace testing;

TEST(Submissions, DeviceIdsAbsentVersusEmpty) {
  auto f = Fixture::Json(200, R"({"phase":"accepted"})");
  SubmitInput in;
  in.request_id = "r1";
  in.snapshot = Json::object();
  ASSERT_TRUE(f.client.Submit(Bg(), in));
  EXPECT_EQ(f.server.Last().body, R"({"request_id":"r1","snapshot":{}})");
  in.device_ids = std::vector<std::string>{};
  in.async = true;
  ASSERT_TRUE(f.client.Submit(Bg(), in));
  EXPECT_EQ(f.server.Last().body, R"({"async":true,"request_id":"r1","snapshot":{},"device_ids":[]})");
}

TEST(Submissions, WaitEndsOnCommitFailureOrContext) {
  {
    auto f = Fixture::Json(200, R"({"phase":"committed","stage":"stored"})");
    std::vector<std::string> stages;
    SubmissionResult last;
    ASSERT_TRUE(f.client.WaitSubmission(Bg(), "r/1", [&](const std::string& s) { stages.push_back(s); }, &last));
    EXPECT_EQ(stages, std::vector<std::string>{"stored"});
    EXPECT_EQ(f.server.Requests().size(), 1u);
    EXPECT_EQ(f.server.Last().Line(), "GET /v1/submissions/r%2F1");
  }
  {
    auto f = Fixture::Json(200, R"({"phase":"failed","error":{"code":"too_large","message":"big"}})");
    SubmissionResult last;
    auto st = f.client.WaitSubmission(Bg(), "r", nullptr, &last);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "too_large: big");
    EXPECT_EQ(ReasonOf(st), "too_large");
    EXPECT_EQ(last.phase, "failed");
  }
  {
    auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
    std::atomic<int> polls{0};
    Fixture f([&, cancel = cancel](const RecordedRequest&) {
      if (++polls == 2) cancel();
      return JsonReply(200, R"({"phase":"pending","stage":"s"})");
    });
    SubmissionResult last;
    auto st = f.client.WaitSubmission(ctx, "r", nullptr, &last);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(runtime::kCanceled));
    EXPECT_EQ(last.phase, "pending");
  }
}

TEST(Operations, QueriesAndEscaping) {
  auto f = Fixture::Json(200, "[]");
  ASSERT_TRUE(f.client.Operations(Bg(), {}));
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/operations");
  ASSERT_TRUE(f.client.Operations(Bg(), {true, "h 1"}));
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/operations?active=true&history_id=h+1");
  ASSERT_TRUE(f.client.Operation(Bg(), "a/b?c#d"));
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/operations/a%2Fb%3Fc%23d");
  ASSERT_TRUE(f.client.DiscardReceive(Bg(), "a/b"));
  EXPECT_EQ(f.server.Last().Line(), "POST /v1/operations/a%2Fb/discard");
  EXPECT_FALSE(f.client.Operation(Bg(), ".."));
}

TEST(Adapter, CallValueErrorAndContent) {
  Fixture f([](const RecordedRequest& req) {
    if (req.body.find("fail") != std::string::npos) {
      return JsonReply(200, R"({"error":{"code":"unsupported","message":"no"}})");
    }
    if (req.target.rfind("/v1/adapter/content", 0) == 0) {
      return JsonReply(410, R"({"error":"gone","reason":"resource_expired"})");
    }
    return JsonReply(200, R"({"value":{"ok":1}})");
  });
  Json out;
  ASSERT_TRUE(f.client.AdapterCall(Bg(), "", "read", nullptr, &out));
  EXPECT_EQ(f.server.Last().body, R"({"method":"read","value":null})");
  EXPECT_EQ(out, (Json{{"ok", 1}}));
  auto st = f.client.AdapterCall(Bg(), "s", "fail", Json{1}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(ReasonOf(st), "unsupported");

  auto content = f.client.AdapterContent(Bg(), "sess", "l 1", "p");
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().Text(), "resource_expired: adapter content unavailable");
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/adapter/content?lease=l+1&part=p");
  EXPECT_EQ(f.server.Last().Header("X-Kivo-Adapter"), "sess");
}

TEST(Adapter, CallWithDestinationNeedsAValue) {
  auto f = Fixture::Json(200, "{}");
  Json out;
  EXPECT_FALSE(f.client.AdapterCall(Bg(), "", "m", nullptr, &out));
  EXPECT_TRUE(f.client.AdapterCall(Bg(), "", "m", nullptr, nullptr));
}

TEST(DesktopBridge, NotificationsDisableAcceptsNoContent) {
  auto f = Fixture([](const RecordedRequest&) { return EmptyReply(204); });
  EXPECT_TRUE(f.client.DisableDesktopNotifications(Bg()));
  auto g = Fixture::Json(200, "{}");
  EXPECT_TRUE(g.client.DisableDesktopNotifications(Bg()));
  auto h = Fixture::Json(404, "{}");
  EXPECT_FALSE(h.client.DisableDesktopNotifications(Bg()));
}

TEST(DesktopBridge, ClipboardApplyAndMatchBodies) {
  auto f = Fixture::Json(200, R"({"mark":"m1"})");
  auto r = f.client.ApplyDesktopClipboard(Bg(), "h", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mark, "m1");
  EXPECT_EQ(f.server.Last().body, R"({"id":"h","plain":false})");
  ASSERT_TRUE(f.client.ApplyDesktopClipboardLocalOnly(Bg(), "h", true));
  EXPECT_EQ(f.server.Last().body, R"({"id":"h","plain":true,"local_only":true})");
  ASSERT_TRUE(f.client.ApplyDesktopClipboard(Bg(), "h", false, /*enable=*/true));
  EXPECT_EQ(f.server.Last().body, R"({"id":"h","plain":false,"enable":true})");
  ASSERT_TRUE(f.client.ApplyDesktopClipboardLocalOnly(Bg(), "h", false, /*enable=*/true));
  EXPECT_EQ(f.server.Last().body, R"({"id":"h","plain":false,"local_only":true,"enable":true})");
  auto g = Fixture::Json(200, "true");
  auto m = g.client.MatchDesktopClipboard(Bg(), "m\"1");
  ASSERT_TRUE(m);
  EXPECT_TRUE(*m);
  EXPECT_EQ(g.server.Last().body, R"("m\"1")");
}

TEST(Received, CopyRefusalWithEmptyBodyGetsTheStatusLine) {
  Fixture f([](const RecordedRequest& req) {
    if (req.target == "/v1/received/r%2F1/content?part=2") return JsonReply(200, "bytes");
    return JsonReply(404, "");
  });
  StringSink sink;
  auto n = f.client.CopyReceivedContent(Bg(), "r/1", 2, sink);
  ASSERT_TRUE(n);
  EXPECT_EQ(sink.data, "bytes");
  auto bad = f.client.CopyReceivedContent(Bg(), "x", 0, sink);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "404 Not Found");
  EXPECT_EQ(ReasonOf(bad.error()), "");
}

}  // namespace
}  // namespace kivo::api

/*
 * Runs ServiceClipboard against a local test server that plays the service, with a recording
 * fallback where one is wanted. Answer scripts the replies, so each test picks an enable result,
 * an apply reply and a match result, then checks three things: the error or fingerprint returned,
 * the requests sent and the calls that reached the fallback.
 */
#include "app/desktop/internal/quickpanel/service_clipboard.h"

#include <gtest/gtest.h>

#include "internal/clipboardintegration/tracked.h"
#include "internal/localapi/client.h"
#include "internal/localapi/testserver/test_server.h"

namespace kivo::quickpanel {
namespace {

using api::testing::JsonReply;
using api::testing::RecordedRequest;
using api::testing::Reply;
using api::testing::TestServer;

// Both writes return "fb", so only `calls` tells which method ran, for which id and whether plain
// was asked. `asked` keeps the last fingerprint, to show that the prefix was stripped.
struct Fallback final : FallbackApplier {
  std::vector<std::string> calls;
  std::string asked;
  Result<std::string> Apply(const runtime::Context&, api::Client*, const std::string& id, bool plain) override {
    calls.push_back("apply " + id + (plain ? " plain" : ""));
    return std::string("fb");
  }
  Result<std::string> ApplyLocalOnly(const runtime::Context&, api::Client*, const std::string& id,
                                     bool plain) override {
    calls.push_back("local " + id + (plain ? " plain" : ""));
    return std::string("fb");
  }
  bool Matches(const std::string& fp) override {
    asked = fp;
    return true;
  }
};

// A service whose enable answer is `enable` and whose apply reply is `apply`;
// an apply that asks to enable first gets the enable's refusal, as from
// the service.
Reply Answer(const RecordedRequest& r, const Reply& enable, const std::string& apply, bool match) {
  if (r.target == "/v1/desktop/clipboard/enable") return enable;
  if (r.target == "/v1/desktop/clipboard/apply") {
    // The body is searched for the exact text, without spaces, so this depends on how the client
    // writes its JSON. A refused enable answers the apply itself, because the two share one
    // exchange.
    if (!enable.raw.starts_with("HTTP/1.1 200") && r.body.find(R"("enable":true)") != std::string::npos) return enable;
    return JsonReply(200, apply);
  }
  if (r.target == "/v1/desktop/clipboard/match") return JsonReply(200, match ? "true" : "false");
  return JsonReply(404, R"({"error":"not found","reason":"not_found"})");
}

TEST(ServiceClipboard, MapsTheServicesFailureCodesAndKeepsItsMark) {
  // The second case carries a mark and a failure together, and the failure must win. The last
  // sends an unknown code, which must come out as "target".
  struct Case {
    const char* reply;
    std::optional<std::string> mark;
    std::string code;
  } cases[] = {
      {R"({"mark":"m1"})", "m1", ""},
      {R"({"mark":"m2","failure":"protected"})", std::nullopt, "protected"},
      {R"({"failure":"plain"})", std::nullopt, "plain"},
      {R"({"failure":"clipboard"})", std::nullopt, "clipboard"},
      {R"({"failure":"what"})", std::nullopt, "target"},
  };
  for (const Case& c : cases) {
    TestServer srv([&](const RecordedRequest& r) { return Answer(r, JsonReply(200, "{}"), c.reply, true); });
    api::Client client(srv.path());
    ServiceClipboard sc(&client, nullptr);
    auto got = sc.Apply(runtime::Context::Background(), nullptr, "h1", true);
    // A successful result is passed as no error, whose code is the empty one the first case
    // expects.
    EXPECT_EQ(FailureCode(got ? std::nullopt : std::optional<Error>(got.error())), c.code) << c.reply;
    if (c.mark) {
      ASSERT_TRUE(got) << c.reply;
      EXPECT_EQ(*got, *c.mark);
    }
    // This has to come before Matches, which sends a request of its own and would become the last
    // one.
    EXPECT_EQ(srv.Last().body, R"({"id":"h1","plain":true,"enable":true})") << c.reply;
    EXPECT_TRUE(sc.Matches("m1"));
    // The write and the check before the paste: two exchanges, no enable
    // of their own.
    std::vector<std::string> targets;
    for (const auto& q : srv.Requests()) targets.push_back(q.method + " " + q.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"POST /v1/desktop/clipboard/apply", "POST /v1/desktop/clipboard/match"}))
        << c.reply;
  }
}

// Three writes meet the same refusal: h1 and h2 reach the fallback, while h3, plain and
// local-only, fails before it.
TEST(ServiceClipboard, FallsBackOnlyWhereTheServiceCannotHoldTheClipboard) {
  auto unsupported = JsonReply(409, R"({"error":"no clipboard here","reason":"clipboard_unsupported"})");
  TestServer srv([&](const RecordedRequest& r) { return Answer(r, unsupported, "{}", false); });
  api::Client client(srv.path());
  Fallback fb;
  ServiceClipboard sc(&client, &fb);
  auto ctx = runtime::Context::Background();
  auto a = sc.Apply(ctx, nullptr, "h1", true);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "local:fb");
  auto lo = sc.ApplyLocalOnly(ctx, nullptr, "h2", false);
  ASSERT_TRUE(lo);
  // No "h3" entry may appear in fb.calls below, which proves that the refusal came from
  // ServiceClipboard and not from the fallback.
  auto lp = sc.ApplyLocalOnly(ctx, nullptr, "h3", true);
  ASSERT_FALSE(lp);
  EXPECT_TRUE(lp.error().Is(clipboardintegration::kErrNoPlainText));
  EXPECT_EQ(fb.calls, (std::vector<std::string>{"apply h1 plain", "local h2"}));
  // The server answers false to every match here, so true can only have come from the fallback.
  EXPECT_TRUE(sc.Matches("local:"));
  EXPECT_EQ(fb.asked, "") << "the empty fingerprint after the prefix";

  // Without a fallback the same answer is a changed clipboard.
  ServiceClipboard bare(&client, nullptr);
  auto b = bare.Apply(ctx, nullptr, "h1", false);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(clipboardintegration::kErrClipboardChanged));
  // The two checks are false for different reasons: the first is settled without asking the
  // service, since there is no fallback, and the second is the service's answer.
  EXPECT_FALSE(bare.Matches("local:x"));
  EXPECT_FALSE(bare.Matches("m9")) << "the service said false";
}

// Covers three ways to fail without using the fallback: a 503, a 400 and a socket nobody listens
// on. The first and last become kErrServiceUnavailable; the 400 keeps its own error.
TEST(ServiceClipboard, AServiceThatIsDownOrBusySaysSo) {
  std::vector<std::string> logged;
  auto busy = JsonReply(503, R"({"error":"busy","reason":"busy"})");
  TestServer srv([&](const RecordedRequest& r) { return Answer(r, busy, "{}", true); });
  api::Client client(srv.path());
  Fallback fb;
  ServiceClipboard sc(&client, &fb, [&](const std::string& m) { logged.push_back(m); });
  auto r = sc.Apply(runtime::Context::Background(), nullptr, "h1", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrServiceUnavailable));
  // The failure code is the general "target", so the status message is what tells the user that
  // the service is the cause.
  EXPECT_EQ(FailureCode(r.error()), "target");
  EXPECT_EQ(StatusMessage(r.error()), "Kivo 服务不可用。未发送粘贴指令。");
  EXPECT_TRUE(fb.calls.empty());
  ASSERT_EQ(logged.size(), 1u);
  // The log line has to carry the service's own reason, since the status message shown to the user
  // does not.
  EXPECT_NE(logged[0].find("busy"), std::string::npos);

  // A request the service found malformed is not the service being down.
  TestServer strict([&](const RecordedRequest&) {
    return JsonReply(400, R"({"error":"invalid clipboard request","reason":"invalid_argument"})");
  });
  api::Client strictClient(strict.path());
  // Both log callbacks append to the same vector, so the line from the busy service must go before
  // the empty check below means anything.
  logged.clear();
  ServiceClipboard refused(&strictClient, &fb, [&](const std::string& m) { logged.push_back(m); });
  auto bad = refused.Apply(runtime::Context::Background(), nullptr, "h1", false);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(kErrServiceUnavailable)) << bad.error().Text();
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(fb.calls.empty());

  // No such socket exists, so the call fails with no HTTP status to inspect, and it must still be
  // reported as the service being unavailable.
  api::Client nobody(srv.dir() + "/no-such.sock");
  ServiceClipboard gone(&nobody, nullptr);
  auto g = gone.Apply(runtime::Context::Background(), nullptr, "h1", false);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(kErrServiceUnavailable));
  // With the service unreachable, a mark that may well be current is still reported as not
  // matching.
  EXPECT_FALSE(gone.Matches("m1"));
}

}  // namespace
}  // namespace kivo::quickpanel

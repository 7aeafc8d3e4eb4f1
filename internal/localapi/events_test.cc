/*
 * Runs the line reader, the event stream and the lease calls against scripted input: an in-memory
 * reader for LineReader, and for the rest a server in the test that replays canned replies and
 * records requests. The replies differ mainly in how they end, since a finished stream, a dropped
 * connection and a stalled one must lead to different results. Lease tests also watch StallsEnded,
 * which shows whether the client has let go of the held reply.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>
#include <nlohmann/json.hpp>

#include "internal/localapi/line_reader.h"
#include "internal/localapi/localapi_testutil_test.h"

namespace kivo::api {
namespace {
using namespace testing;

// Collects the lines of in while handing over at most chunk bytes per read. An error is added as a
// last "<text>" element, so a test can see both it and the lines before it.
std::vector<std::string> Lines(const std::string& in, size_t chunk) {
  size_t pos = 0;
  LineReader lr([&](char* dst, size_t n) -> Result<size_t> {
    size_t k = std::min({n, chunk, in.size() - pos});
    std::memcpy(dst, in.data() + pos, k);
    pos += k;
    return k;
  });
  std::vector<std::string> out;
  for (;;) {
    auto l = lr.Next();
    if (!l) {
      out.push_back(fmt::format("<{}>", l.error().Text()));
      return out;
    }
    if (!*l) return out;
    out.emplace_back(**l);
  }
}

TEST(LineReader, SplitsAtLineFeedsDroppingCarriageReturns) {
  // A chunk of 1 splits "\r\n" across two reads. The long lines sit on both sides of the limit:
  // 65535 characters pass and 65536 fail.
  for (size_t chunk : {1, 3, 4096}) {
    EXPECT_EQ(Lines("a\r\nb\n\nlast", chunk), (std::vector<std::string>{"a", "b", "", "last"}));
    EXPECT_EQ(Lines(std::string(65535, 'x') + "\nok\n", chunk).size(), 2u);
    EXPECT_EQ(Lines(std::string(65536, 'x') + "\n", chunk).back(), "<line too long>");
  }
}

TEST(Events, SequenceCallsBackOncePerValidDataLine) {
  // Only one of these lines is a usable event; the rest are a comment, a blank line, broken JSON,
  // a data line without payload, another field and a ping ending in "\r\n".
  auto body = std::string(": ok\n\ndata: {\"kind\":\"peer\",\"peer\":\"p1\",\"time\":1700000000}\n") +
              "data: {not json\ndata: \nevent: x\n: ping\r\n";
  auto f = Fixture([&](const RecordedRequest&) { return ChunkedReply(200, {}, {body}, {}); });
  std::vector<Event> seen;
  auto st = f.client.Events(Bg(), [&](const Event& e) { seen.push_back(e); });
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "peer");
  EXPECT_EQ(seen[0].peer, "p1");
  EXPECT_EQ(seen[0].time, 1700000000);
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/events");
}

TEST(Events, OpenedRunsOnceForAnAcceptedStreamAndNeverForARefusal) {
  auto ok = Fixture([&](const RecordedRequest&) { return ChunkedReply(200, {}, {"data: {\"kind\":\"a\"}\n"}, {}); });
  std::vector<std::string> seen;
  auto st = ok.client.Events(Bg(), [&](const Event& e) { seen.push_back(e.kind); }, [&] { seen.push_back("<opened>"); });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(seen, (std::vector<std::string>{"<opened>", "a"}));
  auto refused = Fixture::Json(503, R"({"error":"starting","reason":"unavailable"})");
  int opened = 0;
  EXPECT_FALSE(refused.client.Events(Bg(), [](const Event&) {}, [&] { ++opened; }));
  EXPECT_EQ(opened, 0);
}

TEST(Events, OverlongLineEndsTheStreamAfterEarlierEvents) {
  auto body = std::string("data: {\"kind\":\"a\"}\n") + "data: " + std::string(70000, 'x') + "\n" +
              "data: {\"kind\":\"b\"}\n";
  auto f = Fixture([&](const RecordedRequest&) { return ChunkedReply(200, {}, {body}, {}); });
  std::vector<std::string> kinds;
  auto st = f.client.Events(Bg(), [&](const Event& e) { kinds.push_back(e.kind); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kLineTooLong));
  EXPECT_EQ(kinds, std::vector<std::string>{"a"});
}

TEST(Events, CancellingAnOpenStreamIsSuccess) {
  TestServer s([](const RecordedRequest&) {
    Reply r = ChunkedReply(200, {}, {"data: {\"kind\":\"x\"}\n"}, {}, false);
    // The reply stalls after one event, so it is the cancel in the callback that ends the call.
    r.after = Reply::After::kStall;
    return r;
  });
  Client c(s.path());
  auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
  int n = 0;
  // The init-capture is needed because C++17 lambdas cannot capture a structured binding directly.
  auto st = c.Events(ctx, [&, cancel = cancel](const Event&) {
    ++n;
    cancel();
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(n, 1);
}

TEST(Events, RefusedStreamIsAnError) {
  auto f = Fixture::Json(503, R"({"error":"service is starting","reason":"unavailable"})");
  int n = 0;
  auto st = f.client.Events(Bg(), [&](const Event&) { ++n; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "service is starting");
  EXPECT_EQ(ReasonOf(st), "unavailable");
  EXPECT_EQ(AsRefusal(st.error())->status, 503);
  EXPECT_EQ(n, 0);
}

TEST(Events, BrokenConnectionIsAnError) {
  TestServer s([](const RecordedRequest&) {
    Reply r = ChunkedReply(200, {}, {"data: {\"kind\":\"x\"}\n"}, {}, false);
    // Same single event as in the cancelling test, but the server hangs up and the context is
    // still live, so the read error must reach the caller.
    r.after = Reply::After::kClose;
    return r;
  });
  Client c(s.path());
  auto st = c.Events(Bg(), [](const Event&) {});
  EXPECT_FALSE(st);
}

// Answers POST with first_chunk and then stalls, which keeps the lease reply open; any other
// method, here the DELETE, gets a complete reply saying this was the last lease.
Handler LeaseServer(std::string first_chunk) {
  return [first_chunk](const RecordedRequest& req) {
    if (req.method == "POST") {
      Reply r = ChunkedReply(200, {}, {first_chunk}, {}, false);
      r.after = Reply::After::kStall;
      return r;
    }
    return JsonReply(200, R"({"last":true})");
  };
}

TEST(Lease, GrantHeldOnItsOwnConnectionThenReleased) {
  TestServer s(LeaseServer("{\"lease\":\"L/1\"}\n"));
  Client c(s.path());
  auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
  auto lease = c.AcquireLease(ctx, "inst-7");
  ASSERT_TRUE(lease) << lease.error().Text();
  cancel();  // the caller's context bounds only the acquisition
  EXPECT_EQ((*lease)->ID(), "L/1");
  auto post = s.Requests().back();
  EXPECT_EQ(post.Line(), "POST /v1/service/leases");
  EXPECT_EQ(post.body, R"({"id":"inst-7"})");
  EXPECT_EQ(post.Header("Connection"), "close");
  // Still zero although the caller's context was cancelled above: the granted lease no longer
  // depends on it.
  EXPECT_EQ(s.StallsEnded(), 0);

  auto last = (*lease)->Release(Bg());
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_TRUE(*last);
  auto del = s.Last();
  EXPECT_EQ(del.Line(), "DELETE /v1/service/leases/L%2F1");
  EXPECT_EQ(del.body, R"({"id":"inst-7"})");
  EXPECT_NE(del.connection, post.connection);
  EXPECT_TRUE(s.WaitUntil([&] { return s.StallsEnded() == 1; }));
}

TEST(Lease, RefusalsMapToFixedErrorsOrCarryTheReason) {
  struct Case {
    std::string body;
    const ErrorKind* kind;
    std::string text, reason;
  } cases[] = {
      {R"({"error":"whatever","reason":"retiring"})", &kServiceShuttingDown,
       "the kivo service is shutting down", ""},
      {R"({"error":"x","reason":"generation_changed"})", &kServiceReplaced,
       "the kivo service was replaced", ""},
      {R"({"error":"too many leases","reason":"resource_exhausted"})", nullptr, "too many leases",
       "resource_exhausted"},
      {R"({"reason":"busy"})", nullptr, "503 Service Unavailable", "busy"},
  };
  for (const auto& c : cases) {
    // Each body comes with status 503; the last case has no error text, so the status line becomes
    // the message.
    auto f = Fixture::Json(503, c.body);
    auto r = f.client.AcquireLease(Bg(), "i");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    if (c.kind) {
      EXPECT_TRUE(r.error().Is(*c.kind));
    } else {
      EXPECT_EQ(ReasonOf(r.error()), c.reason);
      // AcquireLease does not record the HTTP status in a refusal, so 503 reads as 0 here.
      EXPECT_EQ(AsRefusal(r.error())->status, 0);
    }
  }
}

TEST(Lease, GrantWithoutLeaseIdAndMissingService) {
  TestServer s(LeaseServer("{\"lease\":\"\"}"));
  Client c(s.path());
  auto r = c.AcquireLease(Bg(), "i");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "service did not acknowledge usage");
  // The grant parsed but was unusable, so the client must close the reply itself rather than leave
  // it open.
  EXPECT_TRUE(s.WaitUntil([&] { return s.StallsEnded() == 1; }));

  Client none(s.dir() + "/missing.sock");
  auto r2 = none.AcquireLease(Bg(), "i");
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(kServiceNotRunning));
}

TEST(Lease, ReleaseAfterServiceWentAwayStillCloses) {
  auto s = std::make_unique<TestServer>(LeaseServer("{\"lease\":\"L1\"}"));
  Client c(s->path());
  auto lease = c.AcquireLease(Bg(), "i");
  ASSERT_TRUE(lease);
  // With the server gone the DELETE cannot connect; Release must report that and still close the
  // lease.
  s.reset();
  auto last = (*lease)->Release(Bg());
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().Is(kServiceNotRunning));
  (*lease)->Close();  // idempotent
}

}  // namespace
}  // namespace kivo::api

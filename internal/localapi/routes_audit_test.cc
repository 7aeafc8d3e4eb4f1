/*
 * Runs the audit client calls against a fixture server that records each request and answers with
 * prepared replies. The route tests compare request lines and bodies with exact text, so a changed
 * key, order or escape shows up. The export tests vary the trailers, the status and the way a
 * stream ends, then check the returned status together with what reached the sink.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/localapi/localapi_testutil_test.h"

namespace kivo::api {
namespace {
using namespace testing;

TEST(AuditRoutes, QueriesAndBodies) {
  // The process route needs a 204 without a body; the other routes share one reply whose trace_id
  // is what RecordCaptureBlock later returns.
  auto f = Fixture([](const RecordedRequest& req) {
    if (req.target == "/v1/audit/perf/process") return EmptyReply(204);
    return JsonReply(200, R"({"trace_id":"t1"})");
  });
  auto& c = f.client;
  // An empty query must leave the path bare, without a trailing question mark.
  ASSERT_TRUE(c.ListAuditTraces(Bg(), {}));
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/audit/traces");
  AuditListQuery q;
  q.search = "a b";
  q.limit = 50;
  // A negative time must vanish from the query, while the two spaces of kind must be sent
  // untrimmed. The expected line also fixes the sorted key order.
  q.since_ms = -1;
  q.kind = "  ";
  ASSERT_TRUE(c.ListAuditTraces(Bg(), q));
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/audit/traces?kind=++&limit=50&q=a+b");
  // Covers trimming of the window, an empty runtime left out and a zero since_ms left out, all in
  // one line.
  ASSERT_TRUE(c.GetAuditPluginPerf(Bg(), "  1h ", "", 0, 9));
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/audit/perf?until_ms=9&window=1h");
  ASSERT_TRUE(c.UnregisterAuditPerfProcess(Bg(), "gui", 4242));
  EXPECT_EQ(f.server.Last().body, R"({"role":"gui","pid":0,"expected_pid":4242})");
  ASSERT_TRUE(c.RegisterAuditPerfProcess(Bg(), "gui", 7));
  EXPECT_EQ(f.server.Last().body, R"({"role":"gui","pid":7})");
  // Only the reason is set in this report, so the expected body shows that unset members are not
  // written.
  auto id = c.RecordCaptureBlock(Bg(), CaptureBlockReport{std::nullopt, "", "secret", 0});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "t1");
  EXPECT_EQ(f.server.Last().body, R"({"reason_code":"secret"})");
  ASSERT_TRUE(c.GetAuditTrace(Bg(), "t/1"));
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/audit/traces/t%2F1");
}

// A 200 with a JSON body would satisfy a looser check; the call must fail because it accepts 204
// alone.
TEST(AuditRoutes, ProcessRegistrationNeedsNoContent) {
  auto f = Fixture::Json(200, "{}");
  EXPECT_FALSE(f.client.UnregisterAuditPerfProcess(Bg(), "gui", 1));
}

// Answers every request with the same two chunks and the given trailers. The body is always whole,
// so the trailers alone decide how an export ends.
Handler ExportServer(std::vector<std::pair<std::string, std::string>> trailers) {
  return [trailers](const RecordedRequest&) {
    return ChunkedReply(200, {{"Content-Type", "application/x-ndjson"}, {"Trailer", "Kivo-Audit-Export-Status"}},
                        {"{\"a\":1}\n", "{\"b\":2}\n"}, trailers);
  };
}

// The body is identical in all four cases and reaches the sink even when the export fails. A
// missing status and an empty one must give the same error.
TEST(AuditExport, TrailerDecidesTheOutcome) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> trailers;
    std::string text, reason;
  } cases[] = {
      {{{"Kivo-Audit-Export-Status", "complete"}}, "", ""},
      {{{"Kivo-Audit-Export-Status", "limit_exceeded"}}, "audit export was interrupted", "limit_exceeded"},
      {{}, "audit export ended without a completion receipt", "incomplete"},
      {{{"Kivo-Audit-Export-Status", ""}}, "audit export ended without a completion receipt", "incomplete"},
  };
  for (const auto& c : cases) {
    Fixture f(ExportServer(c.trailers));
    StringSink sink;
    AuditListQuery q;
    // The cursor and limit are set only to show that the export drops them: the expected request
    // line keeps kind alone.
    q.cursor = "cur";
    q.limit = 10;
    q.kind = "copy";
    auto st = f.client.ExportAudit(Bg(), "jsonl", &sink, q);
    EXPECT_EQ(sink.data, "{\"a\":1}\n{\"b\":2}\n");
    auto req = f.server.Last();
    EXPECT_EQ(req.Line(), "POST /v1/audit/export?kind=copy");
    EXPECT_EQ(req.body, R"({"format":"jsonl"})");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    if (c.text.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.text);
      EXPECT_EQ(ReasonOf(st), c.reason);
      // The HTTP status was 200, so a refusal drawn from the trailer carries 0 instead.
      EXPECT_EQ(AsRefusal(st.error())->status, 0);
    }
  }
}

// A trail over the service's size limit comes in parts: the client asks
// for each next part with the token the last one ended with, and the
// writer receives them all in order. A later part's failure fails the
// export; a token that does not move on ends it instead of asking forever.
TEST(AuditExport, PartsCutAtTheSizeLimitAreJoinedIntoOneExport) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::pair<std::string, std::string>>> parts;  // each part's trailers
    std::string text;  // "" for success
    size_t requests;
  } cases[] = {
      {"three parts",
       {{{"Kivo-Audit-Export-Status", "limit_exceeded"}, {"Kivo-Audit-Export-Continue", "1.9.8:t2"}},
        {{"Kivo-Audit-Export-Status", "limit_exceeded"}, {"Kivo-Audit-Export-Continue", "1.9.5:t 5"}},
        {{"Kivo-Audit-Export-Status", "complete"}}},
       "",
       3},
      {"a later part cleared",
       {{{"Kivo-Audit-Export-Status", "limit_exceeded"}, {"Kivo-Audit-Export-Continue", "1.9.8:t2"}},
        {{"Kivo-Audit-Export-Status", "conflict"}}},
       "audit export was interrupted",
       2},
      {"a token that stays",
       {{{"Kivo-Audit-Export-Status", "limit_exceeded"}, {"Kivo-Audit-Export-Continue", "1.9.8:t2"}},
        {{"Kivo-Audit-Export-Status", "limit_exceeded"}, {"Kivo-Audit-Export-Continue", "1.9.8:t2"}}},
       "audit export was interrupted",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count sits behind a shared_ptr so that copies of the handler advance the same number and
    // the lambda need not be mutable.
    auto served = std::make_shared<size_t>(0);
    Fixture f([&c, served](const RecordedRequest&) {
      // Stops at the last part, so one request too many gets a valid reply and is caught by the
      // request count below, not by an index past the end.
      const size_t i = std::min((*served)++, c.parts.size() - 1);
      return ChunkedReply(200, {{"Content-Type", "text/csv"}}, {"part" + std::to_string(i) + "\n"}, c.parts[i]);
    });
    StringSink sink;
    AuditListQuery q;
    q.kind = "copy";
    auto st = f.client.ExportAudit(Bg(), "csv", &sink, q);
    auto reqs = f.server.Requests();
    // Must stop the test on a mismatch, because the lines below index into reqs; each case makes
    // at least two requests.
    ASSERT_EQ(reqs.size(), c.requests);
    std::string want;
    // Joins the text of every part served, the failed one included: its body arrives before its
    // trailer tells of the failure.
    for (size_t i = 0; i < c.requests; ++i) want += "part" + std::to_string(i) + "\n";
    EXPECT_EQ(sink.data, want);
    EXPECT_EQ(reqs[0].Line(), "POST /v1/audit/export?kind=copy");
    // The token is escaped as a query value, so the colon becomes %3A, and the kind filter is sent
    // again with the second part.
    EXPECT_EQ(reqs[1].Line(), "POST /v1/audit/export?continue=1.9.8%3At2&kind=copy");
    for (const auto& r : reqs) EXPECT_EQ(r.body, R"({"format":"csv"})");
    if (c.requests > 2) {
      // The token "1.9.5:t 5" has a space to show that it is sent as a plus sign.
      EXPECT_EQ(reqs[2].Line(), "POST /v1/audit/export?continue=1.9.5%3At+5&kind=copy");
    }
    if (c.text.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.text);
    }
  }
}

TEST(AuditExport, BadOptionsRefusalsAndCutStreams) {
  Fixture f(ExportServer({}));
  StringSink sink;
  // Format names are matched by case, so "JSONL" is refused although "jsonl" is accepted; the
  // second pair has a good format but no writer.
  for (auto [fmt, out] : {std::pair<std::string, ByteSink*>{"JSONL", &sink}, {"csv", nullptr}}) {
    auto st = f.client.ExportAudit(Bg(), fmt, out, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "invalid audit export options");
    EXPECT_EQ(ReasonOf(st), "invalid_argument");
  }
  // Both refusals must come before anything is sent.
  EXPECT_TRUE(f.server.Requests().empty());

  // With an empty error body the message has to come from the status line, and the HTTP status is
  // kept in the refusal.
  auto g = Fixture::Json(503, "");
  auto st = g.client.ExportAudit(Bg(), "csv", &sink, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "503 Service Unavailable");
  EXPECT_EQ(AsRefusal(st.error())->status, 503);

  // The connection closes before the chunked body has ended. The copy must then fail with its own
  // error, before any trailer is looked at.
  Fixture cut([](const RecordedRequest&) {
    Reply r = ChunkedReply(200, {}, {"partial"}, {}, false);
    r.after = Reply::After::kClose;
    return r;
  });
  auto st2 = cut.client.ExportAudit(Bg(), "csv", &sink, {});
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Text(), "unexpected EOF");
}

}  // namespace
}  // namespace kivo::api

// The OTLP wire subset: the bytes of a log record, and the privacy rewrite
// of log and trace batches (resource replaced, schema URLs and scope
// attributes gone, records untouched, malformed bodies refused).
#include "internal/observability/otlp.h"

#include <gtest/gtest.h>

namespace kivo::observability::otlp {
namespace {

using namespace std::chrono;

const Attributes kOwn = {{"service.name", "kivod"},
                         {"service.version", "1.2.3"},
                         {"os.type", "linux"},
                         {"host.arch", "amd64"}};

std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {kHex[c >> 4], kHex[c & 15]};
  return out;
}

LogRecord Sample() {
  return LogRecord{runtime::TimePoint(seconds(1)), kLevelWarn, "engine.stopped", {{"code", std::string("closed")}}};
}

TEST(OtlpEncode, LogRecordBytes) {
  // time 1 s as fixed64, severity 13, "WARN", body "engine.stopped", one
  // string attribute, observed time.
  EXPECT_EQ(Hex(EncodeLogRecord(Sample())),
            "0900ca9a3b00000000"
            "100d"
            "1a045741524e"
            "2a100a0e656e67696e652e73746f70706564"
            "3210" "0a04636f6465" "1208" "0a06636c6f736564"
            "5900ca9a3b00000000");
  EXPECT_EQ(SeverityNumber(kLevelDebug), 5);
  EXPECT_EQ(SeverityNumber(kLevelInfo), 9);
  EXPECT_EQ(SeverityNumber(kLevelError), 17);
  EXPECT_EQ(SeverityNumber(-40), 1);
  std::string v;
  AppendVarint(v, 300);
  EXPECT_EQ(Hex(v), "ac02");
}

TEST(OtlpRewrite, ResourceReplacedSchemaAndScopeAttributesDropped) {
  const std::vector<LogRecord> records = {Sample(), Sample()};
  // What an exporter library might send: a host name in the resource, a
  // dropped count, schema URLs on both levels and scope attributes.
  std::string resource = EncodeResource({{"host.name", "alices-laptop"}, {"process.pid", "4242"}});
  AppendTag(resource, 2, 0);
  AppendVarint(resource, 3);
  std::string scope;
  AppendBytes(scope, 1, "kivo.observability");
  AppendBytes(scope, 2, "1");
  AppendBytes(scope, 3, EncodeResource({{"user", "alice"}}).substr(2));  // one KeyValue
  AppendTag(scope, 4, 0);
  AppendVarint(scope, 7);
  std::string scope_logs;
  AppendBytes(scope_logs, 1, scope);
  for (const auto& r : records) AppendBytes(scope_logs, 2, EncodeLogRecord(r));
  AppendBytes(scope_logs, 3, "https://opentelemetry.io/schemas/1.24.0");
  std::string resource_logs;
  AppendBytes(resource_logs, 1, resource);
  AppendBytes(resource_logs, 2, scope_logs);
  AppendBytes(resource_logs, 3, "https://opentelemetry.io/schemas/1.24.0");
  std::string body;
  AppendBytes(body, 1, resource_logs);

  auto out = RewriteBatch(body, kOwn);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(Hex(*out), Hex(EncodeLogsRequest(kOwn, "kivo.observability", "1", records)));
  EXPECT_EQ(out->find("alices-laptop"), std::string::npos);
  EXPECT_EQ(out->find("schemas"), std::string::npos);
  EXPECT_EQ(out->find("alice"), std::string::npos);
  // Rewriting is stable.
  auto again = RewriteBatch(*out, kOwn);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *out);
}

TEST(OtlpRewrite, MalformedAndOversizeBodiesAreRefused) {
  std::string good = EncodeLogsRequest(kOwn, "s", "1", {Sample()});
  const std::string bad[] = {
      good.substr(0, good.size() - 1),    // cut short
      std::string("\x0a\x05\x01", 3),     // length beyond the end
      std::string("\x08\x01", 2),         // resource entry as a varint
      std::string("\x0b", 1),             // a group
      std::string("\x00\x00", 2),         // field 0
      std::string(kMaxBatch + 1, '\0'),
  };
  for (const auto& b : bad) {
    auto r = RewriteBatch(b, kOwn);
    ASSERT_FALSE(r) << Hex(b.substr(0, 16));
    EXPECT_EQ(r.error().message(), "invalid diagnostic batch");
  }
  EXPECT_TRUE(RewriteBatch("", kOwn));  // an empty request is a valid message
}

TEST(OtlpRewrite, OnlyTheFourBatchPathsAreRewritten) {
  for (auto p : {"/v1/logs", "/i/v1/logs", "/v1/traces", "/i/v1/traces"}) EXPECT_TRUE(RewrittenPath(p)) << p;
  for (auto p : {"/v1/metrics", "/i/v1/metrics", "/v1/logs/", "/v1/logs?x", "/x/v1/logs", ""}) {
    EXPECT_FALSE(RewrittenPath(p)) << p;
  }
}

TEST(OtlpEndpoint, AnalyticsHostAndForm) {
  EXPECT_EQ(AnalyticsHost("https://collector.example:8443/i"), "https://collector.example:8443");
  EXPECT_EQ(AnalyticsHost("https://collector.example/i/"), "https://collector.example");
  EXPECT_EQ(AnalyticsHost("https://[::1"), "");  // not a URL
  EXPECT_EQ(AnalyticsHost("https://collector.example:port/i"), "");
  for (auto e : {"https://c.example/i", "https://c.example/i/", "https://c.example/i//"}) {
    EXPECT_TRUE(AnalyticsFormEndpoint(e)) << e;
  }
  for (auto e : {"https://c.example/", "https://c.example/i/v1", "https://c.example", "https://[::1"}) {
    EXPECT_FALSE(AnalyticsFormEndpoint(e)) << e;
  }
}

TEST(OtlpEncode, MetricsRequestBytes) {
  // A gauge with an attribute, a cumulative monotonic sum of doubles and a
  // delta sum of integers, under one resource and the package's scope.
  const auto t1 = runtime::TimePoint(seconds(1)), t2 = runtime::TimePoint(seconds(2));
  std::vector<Metric> metrics = {
      {"kivo.process.threads", "{thread}", MetricKind::kGauge, false, false, {{{{"role", "service"}}, {}, t2, int64_t{7}}}},
      {"kivo.cpu", "s", MetricKind::kSum, true, false, {{{}, t1, t2, 1.5}}},
      {"kivo.delta", "", MetricKind::kSum, false, true, {{{}, t1, t2, int64_t{-3}}}},
  };
  EXPECT_EQ(Hex(EncodeMetricsRequest({{"service.name", "kivod"}}, "kivo.observability", "1", metrics)),
            "0ae3010a190a170a0c736572766963652e6e616d6512070a056b69766f6412c5010a170a126b69766f2e6f627365727661"
            "62696c69747912013112490a146b69766f2e70726f636573732e746872656164731a087b7468726561647d2a270a251900"
            "943577000000003107000000000000003a110a04726f6c6512090a077365727669636512300a086b69766f2e6370751a01"
            "733a210a1b1100ca9a3b0000000019009435770000000021000000000000f83f10021801122d0a0a6b69766f2e64656c74"
            "613a1f0a1b1100ca9a3b0000000019009435770000000031fdffffffffffffff1001");
}

}  // namespace
}  // namespace kivo::observability::otlp

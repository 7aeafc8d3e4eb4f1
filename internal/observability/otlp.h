// The OTLP/HTTP protobuf subset the export uses, written by hand: the wire
// format is small and fixed, and Debian carries no OpenTelemetry C++ SDK.
//
// Encoding builds the export requests of the three generations: logs
// (ExportLogsServiceRequest), metrics (sums and explicit-bucket histograms)
// and traces (ExportTraceServiceRequest). RewriteBatch is the transport's privacy rewrite of log
// and trace batches: every resource entry's resource is replaced by the
// generation's own, its schema URL dropped; every scope entry's schema URL
// dropped and its instrumentation scope stripped of attributes (name and
// version stay). Log records and spans are copied byte for byte, and
// fields this code does not know are kept as they came.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/observability/log_filter.h"

namespace kivo::observability::otlp {

// Bodies larger than this are refused before decoding.
inline constexpr size_t kMaxBatch = 2 * 1024 * 1024;

// An attribute's value: text (AnyValue.string_value) or a boolean
// (AnyValue.bool_value). A text literal stays text.
using AttrValue = std::variant<std::string, bool>;
// Attributes of a resource, a metric point or a span, in their order.
using Attributes = std::vector<std::pair<std::string, AttrValue>>;

// Appenders of the protobuf wire format.
void AppendVarint(std::string& out, uint64_t v);
void AppendTag(std::string& out, uint32_t field, uint32_t wire_type);
void AppendBytes(std::string& out, uint32_t field, std::string_view bytes);
void AppendFixed64(std::string& out, uint32_t field, uint64_t v);

// Resource { repeated KeyValue attributes = 1; }.
std::string EncodeResource(const Attributes& attrs);
// One LogRecord: time and observed time, severity number and text, the
// event name as its string body, the attributes as string key-values.
std::string EncodeLogRecord(const LogRecord& r);
// ExportLogsServiceRequest with one resource entry and one scope entry.
std::string EncodeLogsRequest(const Attributes& resource, std::string_view scope_name,
                              std::string_view scope_version, const std::vector<LogRecord>& records);

// One point of a metric series: an integer or a floating-point value, or
// (histograms) the count per bucket with the total count and sum.
struct MetricPoint {
  Attributes attrs;
  runtime::TimePoint start{};  // sums and histograms: when the accumulation began
  runtime::TimePoint time{};
  std::variant<int64_t, double> value = int64_t{0};
  std::vector<uint64_t> buckets;  // histograms: one more than the metric's bounds
  uint64_t count = 0;             // histograms
  double sum = 0;                 // histograms
};

enum class MetricKind { kGauge, kSum, kHistogram };

struct Metric {
  std::string name;  // "kivo." and dotted lower-case words
  std::string unit;  // "s", "By", "{record}", ...
  MetricKind kind = MetricKind::kGauge;
  bool monotonic = false;  // sums only
  bool delta = false;      // sums and histograms: delta temporality, else cumulative
  std::vector<MetricPoint> points;
  std::vector<double> bounds;  // histograms: the explicit bucket bounds
};

// ExportMetricsServiceRequest with one resource entry and one scope entry;
// no metric has a description.
std::string EncodeMetricsRequest(const Attributes& resource, std::string_view scope_name,
                                 std::string_view scope_version, const std::vector<Metric>& metrics);

// One finished span as exported. IDs are raw bytes; a root span has an
// all-zero parent span ID.
struct SpanRecord {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  std::array<uint8_t, 8> parent_span_id{};
  uint8_t flags = 0;  // bit 0: sampled
  std::string name;
  int kind = 1;  // OTLP SpanKind: 1 internal, 2 server, 3 client, 4 producer, 5 consumer
  runtime::TimePoint start{};
  runtime::TimePoint end{};
  Attributes attrs;
  bool error = false;  // status code ERROR with an empty message, else unset
};

// ExportTraceServiceRequest with one resource entry and one scope entry.
std::string EncodeTracesRequest(const Attributes& resource, std::string_view scope_name,
                                std::string_view scope_version, const std::vector<SpanRecord>& spans);

// One decoded field of a protobuf message: varint and fixed values in
// `value`, length-delimited contents in `payload`.
struct WireField {
  uint32_t number = 0;
  uint32_t wire_type = 0;
  uint64_t value = 0;
  std::string_view payload;
};
// The fields of one message, in wire order; none when it does not decode.
std::optional<std::vector<WireField>> DecodeFields(std::string_view message);

// The privacy rewrite of a log or trace export request (the two share
// their outer shape). Fails with "invalid diagnostic batch" on a body that
// is too long or does not decode.
Result<std::string> RewriteBatch(std::string_view body, const Attributes& resource);

// Whether a request to `path` carries a batch that RewriteBatch must see:
// "/v1/logs", "/i/v1/logs", "/v1/traces", "/i/v1/traces" exactly.
bool RewrittenPath(std::string_view path);

// The endpoint without its path: scheme, user information, host and port,
// query and fragment as written; empty when it does not parse.
std::string AnalyticsHost(std::string_view endpoint);
// Whether the endpoint is the product-analytics service's: its path, with
// every trailing "/" removed, is exactly "/i".
bool AnalyticsFormEndpoint(std::string_view endpoint);

// OTLP severity number of a logger level (DEBUG 5, INFO 9, WARN 13, ERROR
// 17, offsets in between kept within 1..24).
int SeverityNumber(int level);

}  // namespace kivo::observability::otlp

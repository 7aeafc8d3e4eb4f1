/*
 * Builds and rewrites OTLP export requests directly as protobuf wire bytes. The encoders work from
 * the inside out, each nested message in its own string, because its byte length must stand before
 * it; logs, metrics and traces share one envelope. The rewriter walks an already encoded batch
 * with a bounds-checked reader, puts in another resource, strips scopes and schema URLs, and
 * copies the remaining fields byte for byte. Malformed input yields an empty optional at each
 * level, which RewriteBatch turns into one error, so no partly rewritten batch gets out. Two
 * helpers at the end take endpoint URLs apart.
 */
#include "internal/observability/otlp.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/urlparse/urlparse.h"

namespace kivo::observability::otlp {
namespace {

constexpr uint32_t kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5;

Error Invalid() { return Error::New("invalid diagnostic batch"); }

// One field as it sits on the wire.
struct Field {
  // raw and payload are views into the Reader's input, so a Field must not outlive that buffer.
  // value stays 0 for a length-delimited field, and payload stays empty for the other types.
  uint32_t number = 0;
  uint32_t wire_type = 0;
  std::string_view raw;      // the whole field, tag included
  std::string_view payload;  // length-delimited contents (kLen only)
  uint64_t value = 0;        // varint and fixed values
};

// Keeps pos_ at or below the input's size, which the subtractions below rely on. After a failed
// Next the position may lie inside a field, so callers stop there.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return pos_ >= s_.size(); }

  // The next field; none when the input is malformed.
  std::optional<Field> Next() {
    const size_t start = pos_;
    auto tag = Varint();
    // A tag is a 32-bit number holding the field number above three bits of wire type: 0x0A is
    // field 1, type 2. Field number 0 is illegal in protobuf and refused below.
    if (!tag || *tag > 0xFFFFFFFFu) return std::nullopt;
    Field f;
    f.number = static_cast<uint32_t>(*tag >> 3);
    f.wire_type = static_cast<uint32_t>(*tag & 7);
    if (f.number == 0) return std::nullopt;
    switch (f.wire_type) {
      case kVarint: {
        auto v = Varint();
        if (!v) return std::nullopt;
        f.value = *v;
        break;
      }
      case kFixed64:
        if (!Fixed(8, f.value)) return std::nullopt;
        break;
      case kFixed32:
        if (!Fixed(4, f.value)) return std::nullopt;
        break;
      case kLen: {
        auto n = Varint();
        // The length is compared with what is left, not added to pos_, because a huge claimed
        // length could wrap the sum around and pass the check.
        if (!n || *n > s_.size() - pos_) return std::nullopt;
        f.payload = s_.substr(pos_, static_cast<size_t>(*n));
        pos_ += static_cast<size_t>(*n);
        break;
      }
      default:  // groups (3, 4) and reserved types are not part of OTLP
        return std::nullopt;
    }
    // Includes the tag exactly as it was read, so that a caller can append the field unchanged.
    f.raw = s_.substr(start, pos_ - start);
    return f;
  }

 private:
  // Seven bits per byte, lowest group first, with the top bit set while more follow: 0xAC 0x02 is
  // 44 + (2 << 7) = 300. Input that ends before the last byte is malformed.
  std::optional<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= s_.size()) return std::nullopt;
      auto b = static_cast<uint8_t>(s_[pos_++]);
      // The tenth byte has room for one bit of a 64-bit value. Anything above 1 would overflow it
      // or announce an eleventh byte.
      if (shift == 63 && b > 1) return std::nullopt;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  bool Fixed(size_t n, uint64_t& out) {
    if (s_.size() - pos_ < n) return false;
    out = 0;
    // Little-endian whatever the host's byte order. The cast to uint8_t keeps a negative char from
    // spreading sign bits.
    for (size_t i = 0; i < n; i++) out |= static_cast<uint64_t>(static_cast<uint8_t>(s_[pos_ + i])) << (8 * i);
    pos_ += n;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Checks that `s` is a well-formed sequence of fields, as a decoder of the
// message would; its contents stay as they are.
bool WellFormed(std::string_view s) {
  Reader r(s);
  while (!r.done()) {
    // One level only: nested messages are checked for their length, not for their contents.
    if (!r.Next()) return false;
  }
  return true;
}

// InstrumentationScope without attributes (3) and dropped count (4).
std::optional<std::string> StripScope(std::string_view scope) {
  std::string out;
  Reader r(scope);
  while (!r.done()) {
    auto f = r.Next();
    if (!f) return std::nullopt;
    // Dropped before the type check, so these two go whatever their wire type. Unknown higher
    // fields are kept.
    if (f->number == 3 || f->number == 4) continue;
    if ((f->number == 1 || f->number == 2) && f->wire_type != kLen) return std::nullopt;
    out.append(f->raw);
  }
  return out;
}

// ScopeLogs / ScopeSpans: scope (1) stripped, records (2) kept, schema URL
// (3) dropped.
std::optional<std::string> RewriteScopeEntry(std::string_view entry) {
  std::string out;
  Reader r(entry);
  while (!r.done()) {
    auto f = r.Next();
    if (!f) return std::nullopt;
    if (f->number <= 3 && f->wire_type != kLen) return std::nullopt;
    if (f->number == 3) continue;
    if (f->number == 1) {
      auto scope = StripScope(f->payload);
      if (!scope) return std::nullopt;
      AppendBytes(out, 1, *scope);
    } else {
      // A record's own fields are checked for form, then the record is copied as it came.
      if (f->number == 2 && !WellFormed(f->payload)) return std::nullopt;
      out.append(f->raw);
    }
  }
  return out;
}

// ResourceLogs / ResourceSpans: resource (1) replaced, scope entries (2)
// rewritten, schema URL (3) dropped.
std::optional<std::string> RewriteResourceEntry(std::string_view entry, const std::string& resource) {
  std::string out;
  // Written once, ahead of the loop, so an entry without a resource gains one and an entry with
  // several loses them all to this one.
  AppendBytes(out, 1, resource);
  Reader r(entry);
  while (!r.done()) {
    auto f = r.Next();
    if (!f) return std::nullopt;
    if (f->number <= 3 && f->wire_type != kLen) return std::nullopt;
    if (f->number == 1) {
      // The old resource is thrown away, yet a malformed one still fails the batch.
      if (!WellFormed(f->payload)) return std::nullopt;
      continue;
    }
    if (f->number == 3) continue;
    if (f->number == 2) {
      auto scope = RewriteScopeEntry(f->payload);
      if (!scope) return std::nullopt;
      AppendBytes(out, 2, *scope);
    } else {
      out.append(f->raw);
    }
  }
  return out;
}

// The value is wrapped in an AnyValue before it goes into the pair. Key "a" with value "b" becomes
// 0A 01 61 12 03 0A 01 62.
std::string StringKeyValue(std::string_view key, std::string_view value) {
  std::string any;
  AppendBytes(any, 1, value);  // AnyValue.string_value
  std::string kv;
  AppendBytes(kv, 1, key);
  AppendBytes(kv, 2, any);
  return kv;
}

// KeyValue { key = 1; AnyValue value = 2; } of a text or boolean value.
std::string AttrKeyValue(std::string_view key, const AttrValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) {
    std::string any;
    AppendTag(any, 2, kVarint);  // AnyValue.bool_value
    // false is written out as 0, not left off: AnyValue is a oneof, and without the field the
    // attribute would have no value at all.
    AppendVarint(any, *b ? 1 : 0);
    std::string kv;
    AppendBytes(kv, 1, key);
    AppendBytes(kv, 2, any);
    return kv;
  }
  return StringKeyValue(key, std::get<std::string>(value));
}

// Times before 1970 become 0, since a negative count cast to unsigned would land far in the
// future.
uint64_t UnixNano(runtime::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace

// The inverse of Reader::Varint: 300 becomes 0xAC 0x02, and 0 still takes one byte.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Widened before the shift so that high field numbers lose no bits. From field 16 on the tag takes
// two bytes: 16 with kFixed32 is 133, written 0x85 0x01.
void AppendTag(std::string& out, uint32_t field, uint32_t wire_type) {
  AppendVarint(out, (static_cast<uint64_t>(field) << 3) | wire_type);
}

void AppendBytes(std::string& out, uint32_t field, std::string_view bytes) {
  AppendTag(out, field, kLen);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

void AppendFixed64(std::string& out, uint32_t field, uint64_t v) {
  AppendTag(out, field, kFixed64);
  for (int i = 0; i < 8; i++) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string EncodeResource(const Attributes& attrs) {
  std::string out;
  for (const auto& [k, v] : attrs) AppendBytes(out, 1, AttrKeyValue(k, v));
  return out;
}

// The envelope every export request shares: one resource, one scope, and
// the signal's items in it (each encoded by `encode`).
template <typename Item, typename Encode>
std::string EncodeScopedRequest(const Attributes& resource, std::string_view scope_name,
                                std::string_view scope_version, const std::vector<Item>& items, Encode encode) {
  // Built from the innermost message outwards, as each length must be known before its parent is
  // written. No items still give a request with a resource and a scope.
  std::string scope;
  AppendBytes(scope, 1, scope_name);
  AppendBytes(scope, 2, scope_version);
  std::string scoped;
  AppendBytes(scoped, 1, scope);
  for (const auto& item : items) AppendBytes(scoped, 2, encode(item));
  std::string per_resource;
  AppendBytes(per_resource, 1, EncodeResource(resource));
  AppendBytes(per_resource, 2, scoped);
  std::string req;
  AppendBytes(req, 1, per_resource);
  return req;
}

// Level 0 gives 9 and level 8 gives 17. Levels beyond the range are held at its ends: 20 would be
// 29 and becomes 24.
int SeverityNumber(int level) {
  // DEBUG is -4 and maps to 5; each step of the logger is one of OTLP's.
  return std::clamp(level + 9, 1, 24);
}

std::string EncodeLogRecord(const LogRecord& r) {
  std::string out;
  const uint64_t t = UnixNano(r.time);
  AppendFixed64(out, 1, t);  // time_unix_nano
  AppendTag(out, 2, kVarint);
  AppendVarint(out, static_cast<uint64_t>(SeverityNumber(r.level)));  // severity_number
  AppendBytes(out, 3, LevelName(r.level));                           // severity_text
  std::string body;
  AppendBytes(body, 1, r.msg);
  AppendBytes(out, 5, body);  // body: the event name
  for (const auto& a : r.attrs) {
    // Attributes that hold something other than a string are left out of the record.
    if (const auto* s = std::get_if<std::string>(&a.value)) AppendBytes(out, 6, StringKeyValue(a.key, *s));
  }
  AppendFixed64(out, 11, t);  // observed_time_unix_nano
  return out;
}

std::string EncodeLogsRequest(const Attributes& resource, std::string_view scope_name,
                              std::string_view scope_version, const std::vector<LogRecord>& records) {
  return EncodeScopedRequest(resource, scope_name, scope_version, records, EncodeLogRecord);
}

namespace {

uint64_t DoubleBits(double d);

// EncodeMetric passes true for sums, whose points cover a period, and false for gauges, which have
// only a moment.
std::string EncodeNumberPoint(const MetricPoint& p, bool with_start) {
  std::string out;
  if (with_start) AppendFixed64(out, 2, UnixNano(p.start));  // start_time_unix_nano
  AppendFixed64(out, 3, UnixNano(p.time));                   // time_unix_nano
  if (const auto* d = std::get_if<double>(&p.value)) {
    AppendFixed64(out, 4, DoubleBits(*d));  // as_double
  } else {
    // The cast keeps the two's complement bits that sfixed64 expects, so -1 goes out as eight 0xFF
    // bytes.
    AppendFixed64(out, 6, static_cast<uint64_t>(std::get<int64_t>(p.value)));  // as_int (sfixed64)
  }
  for (const auto& [k, v] : p.attrs) AppendBytes(out, 7, AttrKeyValue(k, v));
  return out;
}

uint64_t DoubleBits(double d) {
  uint64_t bits = 0;
  static_assert(sizeof bits == sizeof d);
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

void AppendRawFixed64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; i++) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// HistogramDataPoint: start, time, count, sum, packed bucket counts and
// bounds, attributes.
std::string EncodeHistogramPoint(const MetricPoint& p, const std::vector<double>& bounds) {
  std::string out;
  AppendFixed64(out, 2, UnixNano(p.start));
  AppendFixed64(out, 3, UnixNano(p.time));
  AppendFixed64(out, 4, p.count);
  AppendFixed64(out, 5, DoubleBits(p.sum));
  // Packed fields hold bare 8-byte values under one tag: 15 bucket counts take 120 bytes and their
  // 14 bounds 112. OTLP expects one count more than bounds; the caller must see to that, as it is
  // not checked here.
  std::string packed;
  for (uint64_t b : p.buckets) AppendRawFixed64(packed, b);
  AppendBytes(out, 6, packed);
  packed.clear();
  for (double b : bounds) AppendRawFixed64(packed, DoubleBits(b));
  AppendBytes(out, 7, packed);
  for (const auto& [k, v] : p.attrs) AppendBytes(out, 9, AttrKeyValue(k, v));
  return out;
}

std::string EncodeMetric(const Metric& m) {
  std::string out;
  AppendBytes(out, 1, m.name);
  if (!m.unit.empty()) AppendBytes(out, 3, m.unit);
  if (m.kind == MetricKind::kHistogram) {
    std::string data;
    for (const auto& p : m.points) AppendBytes(data, 1, EncodeHistogramPoint(p, m.bounds));
    AppendTag(data, 2, kVarint);
    // 1 is delta and 2 is cumulative temporality.
    AppendVarint(data, m.delta ? 1 : 2);
    AppendBytes(out, 9, data);  // histogram
    return out;
  }
  // Whatever is neither histogram nor sum is written as a gauge, which has no temporality and no
  // monotonic flag.
  const bool sum = m.kind == MetricKind::kSum;
  std::string data;
  for (const auto& p : m.points) AppendBytes(data, 1, EncodeNumberPoint(p, sum));
  if (sum) {
    AppendTag(data, 2, kVarint);
    AppendVarint(data, m.delta ? 1 : 2);  // aggregation_temporality
    if (m.monotonic) {
      AppendTag(data, 3, kVarint);
      AppendVarint(data, 1);  // is_monotonic
    }
  }
  AppendBytes(out, sum ? 7 : 5, data);  // sum or gauge
  return out;
}

}  // namespace

std::string EncodeMetricsRequest(const Attributes& resource, std::string_view scope_name,
                                 std::string_view scope_version, const std::vector<Metric>& metrics) {
  return EncodeScopedRequest(resource, scope_name, scope_version, metrics, EncodeMetric);
}

namespace {

std::string EncodeSpan(const SpanRecord& s) {
  std::string out;
  AppendBytes(out, 1, std::string_view(reinterpret_cast<const char*>(s.trace_id.data()), s.trace_id.size()));
  AppendBytes(out, 2, std::string_view(reinterpret_cast<const char*>(s.span_id.data()), s.span_id.size()));
  // An all-zero parent id marks a root span, for which OTLP wants the field absent.
  const bool root = std::all_of(s.parent_span_id.begin(), s.parent_span_id.end(), [](uint8_t b) { return b == 0; });
  if (!root) {
    AppendBytes(out, 4,
                std::string_view(reinterpret_cast<const char*>(s.parent_span_id.data()), s.parent_span_id.size()));
  }
  AppendBytes(out, 5, s.name);
  AppendTag(out, 6, kVarint);
  AppendVarint(out, static_cast<uint64_t>(s.kind));
  AppendFixed64(out, 7, UnixNano(s.start));
  AppendFixed64(out, 8, UnixNano(s.end));
  for (const auto& [k, v] : s.attrs) AppendBytes(out, 9, AttrKeyValue(k, v));
  // Stays empty unless the span failed; the empty message then reads as an unset status.
  std::string status;
  if (s.error) {
    AppendTag(status, 3, kVarint);
    AppendVarint(status, 2);  // STATUS_CODE_ERROR
  }
  AppendBytes(out, 15, status);
  AppendTag(out, 16, kFixed32);
  // A little-endian fixed32 by hand: flags fill the lowest byte and the other three are zero.
  for (int i = 0; i < 4; i++) out += static_cast<char>(i == 0 ? s.flags : 0);
  return out;
}

}  // namespace

std::string EncodeTracesRequest(const Attributes& resource, std::string_view scope_name,
                                std::string_view scope_version, const std::vector<SpanRecord>& spans) {
  return EncodeScopedRequest(resource, scope_name, scope_version, spans, EncodeSpan);
}

// Splits one level of a message into its fields; a nested message is read by calling this again on
// its payload. One malformed field voids the whole result, while an empty message gives an empty
// list.
std::optional<std::vector<WireField>> DecodeFields(std::string_view message) {
  std::vector<WireField> out;
  Reader r(message);
  while (!r.done()) {
    auto f = r.Next();
    if (!f) return std::nullopt;
    out.push_back(WireField{f->number, f->wire_type, f->value, f->payload});
  }
  return out;
}

Result<std::string> RewriteBatch(std::string_view body, const Attributes& resource) {
  if (body.size() > kMaxBatch) return Fail(Invalid());
  const std::string res = EncodeResource(resource);
  std::string out;
  Reader r(body);
  while (!r.done()) {
    auto f = r.Next();
    if (!f) return Fail(Invalid());
    // Top-level fields other than the resource entries pass through unchanged, in their place.
    if (f->number != 1) {
      out.append(f->raw);
      continue;
    }
    if (f->wire_type != kLen) return Fail(Invalid());
    auto entry = RewriteResourceEntry(f->payload, res);
    if (!entry) return Fail(Invalid());
    AppendBytes(out, 1, *entry);
  }
  return out;
}

// Exact matches only: a trailing slash, a query or a metrics path gives false.
bool RewrittenPath(std::string_view p) {
  return p == "/v1/logs" || p == "/i/v1/logs" || p == "/v1/traces" || p == "/i/v1/traces";
}

// Puts the parsed endpoint together again without its path. An endpoint that does not parse gives
// an empty string.
std::string AnalyticsHost(std::string_view endpoint) {
  auto u = urlparse::Parse(endpoint);
  if (!u) return {};
  std::string out;
  if (!u->scheme.empty()) out += u->scheme + ":";
  if (!u->opaque.empty()) {
    out += u->opaque;
  } else if (!u->host.empty() || u->has_userinfo) {
    out += "//";
    if (u->has_userinfo) out += u->userinfo + "@";
    out += u->host;
    if (u->has_port) out += ":" + u->port;
  }
  if (u->has_query) out += "?" + u->query;
  if (u->has_fragment) out += "#" + u->fragment;
  return out;
}

bool AnalyticsFormEndpoint(std::string_view endpoint) {
  auto u = urlparse::Parse(endpoint);
  if (!u) return false;
  std::string_view p = u->path;
  while (p.ends_with('/')) p.remove_suffix(1);
  // Trailing slashes are gone by now, so "/i/" matches too, while "/i/v1" does not.
  return p == "/i";
}

}  // namespace kivo::observability::otlp

// Traces: the span contexts a trace position carries, the W3C trace-parent
// text that carries a trace to another device, the outcome vocabulary of
// an ended span, and the hooks of the traces generation (traces.cc) that
// the controller's StartSpan drives.
//
// Sampling is parent-based: a root span is recorded when its trace ID
// falls under the ratio (the upper 63 bits of its last 8 bytes, as the
// usual trace-ID ratio sampler reads them); a child follows its parent's
// sampled flag, local or remote. Unsampled spans are never recorded, but
// their position still travels so their children stay unsampled too.
//
// Thread-safety: pure functions; a TraceSink from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/observability/controller.h"
#include "internal/observability/otlp.h"

namespace kivo::observability {

struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t flags = 0;  // bit 0: sampled
  bool remote = false;

  // Neither ID is all zeros.
  bool Valid() const;
  bool Sampled() const { return (flags & 1) != 0; }
};

struct TracePosition {
  std::weak_ptr<Generation> generation;
  SpanContext span;
};

// Exactly "00-" + 32 and 16 lower-case hex digits + "-" + 2 hex digits of
// flags, non-zero IDs; only the sampled bit of the flags is kept. The
// result is a remote span context; none when the text is not usable.
std::optional<SpanContext> ParseTraceParent(std::string_view text);
// "00-<trace id>-<span id>-01".
std::string FormatTraceParent(const SpanContext& s);

// The exported result and code of a span ended with `result` and `code`.
std::pair<std::string, std::string> NormalizeTraceOutcome(std::string_view result, std::string_view code);
// OTLP span kind of a kind word: "client" 3, "server" 2, "producer" 4,
// "consumer" 5, anything else internal (1).
int SpanKindOf(std::string_view kind);

// The side of a traces generation that spans start in and end into.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // Under the generation's lock, only while it is active: the context of
  // a new span under `parent` (none or not valid: a new trace). None when
  // the generation no longer takes spans.
  virtual std::optional<SpanContext> NewSpan(const std::optional<SpanContext>& parent) = 0;
  virtual bool Active() = 0;
  // Queues an ended sampled span without waiting; a full queue counts
  // "queue_full" of "traces".
  virtual void End(otlp::SpanRecord span) = 0;
  virtual runtime::TimePoint Now() = 0;
};

// Whether `ratio` is a number from 0 to 1 written whole.
std::optional<double> ParseRatio(std::string_view ratio);

}  // namespace kivo::observability

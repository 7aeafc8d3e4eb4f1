/*
 * Opens, samples and ends trace spans, and batches the sampled ones for export. StartSpan picks a
 * generation and a parent context, asks the generation's sink for a new context, and returns a
 * position together with an end callback. That callback runs Finish, which completes the record
 * and hands it to the sink's queue, from which ExportBatch posts it. The position travels in a
 * runtime context under a private key, where child spans and the trace-parent text find it.
 * Positions and open spans hold their generation weakly, so once it is gone they do nothing rather
 * than keep it alive.
 */
#include "internal/observability/traces.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "internal/observability/export.h"
#include "internal/observability/generation_task.h"
#include "internal/observability/vocabulary.h"

namespace kivo::observability {
namespace {

constexpr size_t kSpanAttrValue = 64;
// Finish can add five keys (result, code, backend, content_kind, action_category), which fills
// this limit exactly; AddAttr silently ignores a sixth.
constexpr size_t kSpanAttrs = 5;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <size_t N>
bool ParseHex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; i++) {
    const int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

template <size_t N>
void AppendHex(std::string& out, const std::array<uint8_t, N>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t v : b) out += {kHex[v >> 4], kHex[v & 15]};
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

const std::initializer_list<std::string_view> kSpanNames = {"kivo.submission", "kivo.observe",   "kivo.action",
                                                             "kivo.commit",     "kivo.sync.send", "kivo.sync.receive",
                                                             "kivo.apply"};

class TracesGeneration final : public BatchGeneration<otlp::SpanRecord>, public TraceSink {
 public:
  TracesGeneration(TaskSetup s, double ratio)
      : BatchGeneration(std::move(s), kSpanQueue, kSpanBatch),
        bound_(ratio >= 1 ? UINT64_MAX : static_cast<uint64_t>(ratio * 9223372036854775808.0)),
        rng_(std::random_device{}()) {}
  // Halt is called here, while this class's members and its ExportBatch override still exist; in
  // the base destructor a virtual call would no longer reach them.
  ~TracesGeneration() override { Halt(); }

  void EmitLog(LogRecord) override {}
  TraceSink* Traces() override { return this; }

  // The lock covers both the active_ check and the draws from rng_. The new context leaves
  // `remote` false even when the parent came from another device.
  std::optional<SpanContext> NewSpan(const std::optional<SpanContext>& parent) override {
    base::MutexLock l(mu_);
    if (!active_) return std::nullopt;
    SpanContext s;
    // A parent with an all-zero ID counts as no parent, so the span starts a new trace and takes
    // its own sampling decision.
    const bool child = parent && parent->Valid();
    if (child) {
      s.trace_id = parent->trace_id;
      s.flags = parent->flags & 1;
    } else {
      // An all-zero ID means "invalid" in a trace context, so such a draw is repeated.
      do fill(s.trace_id);
      while (AllZero(s.trace_id));
      // Reads bytes 8 to 15 as a big-endian number and drops its lowest bit, leaving 63 bits to
      // compare with bound_. With ratio 0.5 the bound is 2^62: a byte 8 of 0x7f gives a value just
      // below it and is sampled, while 0x80 gives at least 2^62 and is not.
      uint64_t low = 0;
      for (size_t i = 8; i < 16; i++) low = (low << 8) | s.trace_id[i];
      s.flags = (bound_ == UINT64_MAX || (low >> 1) < bound_) ? 1 : 0;
    }
    do fill(s.span_id);
    while (AllZero(s.span_id));
    return s;
  }

  bool Active() override {
    base::MutexLock l(mu_);
    return active_;
  }

  void End(otlp::SpanRecord span) override { Offer(std::move(span)); }

  runtime::TimePoint Now() override { return clock_.Now(); }

 private:
  // One 64-bit draw per byte, of which the low 8 bits are kept.
  template <size_t N>
  void fill(std::array<uint8_t, N>& b) REQUIRES(mu_) {
    for (auto& v : b) v = static_cast<uint8_t>(rng_());
  }

  // Leaves `batch` empty on each path: a record is either posted or counted as dropped, and is not
  // kept for another try.
  void ExportBatch(std::vector<otlp::SpanRecord>& batch, const runtime::Context& ctx) override {
    if (Ending()) {
      Drop(DropReason::kDisabledDiscard, batch.size());
      batch.clear();
      return;
    }
    const Status st = Post(otlp::EncodeTracesRequest(resource_, kExportScope, kExportScopeVersion, batch), ctx);
    // Ending() is asked again because the generation may begin to end during the request; the loss
    // then counts as a discard, not as a sink failure. The count needs batch.size(), so it comes
    // before clear().
    if (!st) Drop(Ending() ? DropReason::kDisabledDiscard : DropReason::kSinkFailed, batch.size());
    batch.clear();
    Report(st);
  }

  // Exclusive upper limit for the 63-bit number of a root trace ID, ratio * 2^63. Ratio 0 gives 0,
  // which no number is below, so no root is sampled; ratio 1 gives UINT64_MAX, which samples every
  // root.
  const uint64_t bound_;
  std::mt19937_64 rng_ GUARDED_BY(mu_);
};

// What an end operation needs, shared by its copies.
struct OpenSpan {
  std::atomic<bool> ended{false};
  std::weak_ptr<Generation> generation;
  otlp::SpanRecord rec;
  std::string backend, content_kind;  // given at start
};

void AddAttr(otlp::Attributes& attrs, std::string_view key, std::string_view value) {
  if (attrs.size() >= kSpanAttrs) return;
  attrs.emplace_back(std::string(key), std::string(value.substr(0, kSpanAttrValue)));
}

void Finish(OpenSpan& s, const SpanFinish& f) {
  // Copies of the callback share one OpenSpan, so the exchange lets just the first call through.
  // Later calls must stop here because the record is moved out below.
  if (s.ended.exchange(true)) return;
  auto gen = s.generation.lock();
  TraceSink* sink = gen ? gen->Traces() : nullptr;
  if (sink == nullptr || (s.rec.flags & 1) == 0) return;  // unsampled spans record nothing
  auto [result, code] = NormalizeTraceOutcome(f.result, f.code);
  AddAttr(s.rec.attrs, "result", result);
  if (!code.empty()) AddAttr(s.rec.attrs, "code", code);
  // A value given at the end wins over the one given at the start; an empty one falls back to it.
  // A value outside the list leaves the attribute out instead of being replaced.
  const std::string& backend = f.backend.empty() ? s.backend : f.backend;
  if (OneOf(backend, {"none", "nettrell", "external"})) AddAttr(s.rec.attrs, "backend", backend);
  const std::string& kind = f.content_kind.empty() ? s.content_kind : f.content_kind;
  if (OneOf(kind, {"text", "files", "image", "mixed", "unknown"})) AddAttr(s.rec.attrs, "content_kind", kind);
  if (OneOf(f.action_category, {"builtin", "external"})) AddAttr(s.rec.attrs, "action_category", f.action_category);
  // Judged on the normalized result, so an unknown result word, which becomes "failed", also marks
  // the span as an error, while "deferred" and "duplicate" do not.
  s.rec.error = OneOf(result, {"failed", "rejected", "cancelled"});
  s.rec.end = sink->Now();
  sink->End(std::move(s.rec));
}

// Hands back the caller's own position, which the context form of StartSpan compares to tell that
// no span was opened. The empty callback lets callers end the span without checking.
StartedSpan NoSpan(const TraceRef& parent) { return StartedSpan{parent, [](const SpanFinish&) {}}; }

// The key under which contexts carry their trace position; no other
// package can read or replace it.
const runtime::ContextKey<TracePosition> kTraceKey{};

}  // namespace

bool SpanContext::Valid() const { return !AllZero(trace_id) && !AllZero(span_id); }

std::optional<SpanContext> ParseTraceParent(std::string_view t) {
  // The length is checked first so that the fixed offsets exist: 3 + 32 + 1 + 16 + 1 + 2 = 55,
  // with dashes at 35 and 52.
  if (t.size() != 55 || !t.starts_with("00-") || t[35] != '-' || t[52] != '-') return std::nullopt;
  SpanContext s;
  std::array<uint8_t, 1> flags{};
  if (!ParseHex(t.substr(3, 32), s.trace_id) || !ParseHex(t.substr(36, 16), s.span_id) ||
      !ParseHex(t.substr(53, 2), flags)) {
    return std::nullopt;
  }
  if (!s.Valid()) return std::nullopt;
  // Flags "03" become 1 and "02" become 0.
  s.flags = flags[0] & 1;
  s.remote = true;
  return s;
}

// The flags are written as 01 whatever s.flags holds; TraceParent turns unsampled positions away
// before calling this.
std::string FormatTraceParent(const SpanContext& s) {
  std::string out = "00-";
  AppendHex(out, s.trace_id);
  out += '-';
  AppendHex(out, s.span_id);
  out += "-01";
  return out;
}

// Keeps exported outcomes inside the vocabulary. "failed" with an unknown code becomes
// failed/internal, "succeeded" loses any code, and an unknown result becomes failed/internal
// whatever its code.
std::pair<std::string, std::string> NormalizeTraceOutcome(std::string_view result, std::string_view code) {
  const bool valid = ValidCode(code);
  if (result == "failed" || result == "rejected") return {std::string(result), valid ? std::string(code) : "internal"};
  if (result == "deferred") return {"deferred", valid ? std::string(code) : ""};
  if (result == "cancelled") return {"cancelled", "cancelled"};
  if (OneOf(result, {"succeeded", "duplicate", "superseded", "policy_filtered"})) return {std::string(result), ""};
  return {"failed", "internal"};
}

int SpanKindOf(std::string_view kind) {
  if (kind == "server") return 2;
  if (kind == "client") return 3;
  if (kind == "producer") return 4;
  if (kind == "consumer") return 5;
  return 1;
}

std::optional<double> ParseRatio(std::string_view ratio) {
  double v = 0;
  auto [end, ec] = std::from_chars(ratio.data(), ratio.data() + ratio.size(), v);
  // from_chars stops at the first character it can't use, so the end check refuses "0.5x". It also
  // accepts "nan", which would pass both range comparisons and therefore needs its own test.
  if (ec != std::errc() || end != ratio.data() + ratio.size() || std::isnan(v) || v < 0 || v > 1) return std::nullopt;
  return v;
}

Result<std::shared_ptr<Generation>> NewTracesGeneration(TaskSetup s, std::string_view ratio) {
  auto r = ParseRatio(ratio);
  if (!r) return Fail(Error::New("the trace sampling ratio is not a number from 0 to 1"));
  auto g = std::make_shared<TracesGeneration>(std::move(s), *r);
  g->Begin();
  return std::shared_ptr<Generation>(g);
}

StartedSpan Controller::StartSpan(const TraceRef& parent, std::string_view name, std::string_view kind,
                                  std::string_view remote_parent, std::string_view backend,
                                  std::string_view content_kind) {
  if (!OneOf(name, kSpanNames)) return NoSpan(parent);
  std::shared_ptr<Generation> gen;
  std::optional<SpanContext> from;
  // A position of a generation that has ended yields no child span.
  const bool fresh =
      name == "kivo.submission" || (name == "kivo.sync.receive" && !remote_parent.empty()) || !parent;
  // A submission, or a receive with a remote parent, ignores the local position and uses the
  // controller's current generation. The lock covers only this choice; `gen` then keeps the
  // generation alive without it. An unusable remote parent leaves `from` empty, which starts a new
  // trace.
  if (fresh) {
    base::MutexLock l(mu_);
    gen = closed_ ? nullptr : traces_;
    if (name == "kivo.sync.receive" && !remote_parent.empty()) from = ParseTraceParent(remote_parent);
  } else {
    // A child stays with its parent's generation, not the current one, so a trace isn't continued
    // in a generation that replaced it.
    gen = parent->generation.lock();
    from = parent->span;
  }
  TraceSink* sink = gen ? gen->Traces() : nullptr;
  if (sink == nullptr) return NoSpan(parent);
  auto span = sink->NewSpan(from);
  if (!span) return NoSpan(parent);
  auto open = std::make_shared<OpenSpan>();
  open->generation = gen;
  open->rec.trace_id = span->trace_id;
  open->rec.span_id = span->span_id;
  // A root span keeps the record's default parent ID.
  if (from && from->Valid()) open->rec.parent_span_id = from->span_id;
  open->rec.flags = span->flags;
  open->rec.name = std::string(name);
  open->rec.kind = SpanKindOf(kind);
  open->rec.start = sink->Now();
  open->backend = std::string(backend);
  open->content_kind = std::string(content_kind);
  auto pos = std::make_shared<TracePosition>(TracePosition{gen, *span});
  return StartedSpan{std::move(pos), [open](const SpanFinish& f) { Finish(*open, f); }};
}

StartedSpan Controller::StartSubmission() { return StartSpan(nullptr, "kivo.submission"); }

ContextSpan Controller::StartSpan(const runtime::Context& ctx, std::string_view name, std::string_view kind,
                                  std::string_view remote_parent, std::string_view backend,
                                  std::string_view content_kind) {
  TraceRef parent = TraceOf(ctx);
  StartedSpan s = StartSpan(parent, name, kind, remote_parent, backend, content_kind);
  // An unchanged position means no span was opened, so the context goes back as it came, with
  // `false`.
  if (s.position == parent) return ContextSpan{ctx, std::move(s.end), false};
  return ContextSpan{kTraceKey.With(ctx, std::move(s.position)), std::move(s.end), true};
}

SubmissionSpan Controller::StartSubmission(const runtime::Context& ctx) {
  ContextSpan s = StartSpan(ctx, "kivo.submission");
  return SubmissionSpan{std::move(s.ctx), [end = std::move(s.end)](std::string_view result, std::string_view code) {
                          end(SpanFinish{std::string(result), std::string(code), "", "", ""});
                        }};
}

// Takes only the trace position from `from`; the rest of the result comes from `ctx`. Without a
// position there, `ctx` is returned unchanged, including any position it already has.
runtime::Context Controller::InheritTrace(const runtime::Context& ctx, const runtime::Context& from) {
  TraceRef pos = TraceOf(from);
  if (!pos) return ctx;
  return kTraceKey.With(ctx, std::move(pos));
}

std::string Controller::TraceParent(const runtime::Context& ctx) { return TraceParent(TraceOf(ctx)); }

TraceRef Controller::TraceOf(const runtime::Context& ctx) { return kTraceKey.Get(ctx); }

// Gives empty text unless the position is valid and sampled and its generation is still alive and
// active.
std::string Controller::TraceParent(const TraceRef& position) {
  if (!position || !position->span.Valid() || !position->span.Sampled()) return {};
  auto gen = position->generation.lock();
  TraceSink* sink = gen ? gen->Traces() : nullptr;
  if (sink == nullptr || !sink->Active()) return {};
  return FormatTraceParent(position->span);
}

}  // namespace kivo::observability

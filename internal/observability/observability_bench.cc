// Observability benchmarks. Prints one JSON object per line:
//   observability.log_line_export_off  one filtered log line through the
//                                      logger into the local queue, per
//                                      call (median, p99 of batches);
//   observability.log_line_export_on   the same while a logs generation
//                                      takes every record as well;
//   observability.log_line_export_task the same with the real log export
//                                      generation (its queue, its task
//                                      batching and encoding beside the
//                                      caller; a client that answers 200
//                                      at once);
//   observability.metrics_encode_1024  CPU time of encoding one metrics
//                                      export request of 1,024 series
//                                      (one point each, two attributes);
//   observability.floor_copy_1024      its floor: appending the request's
//                                      bytes to a fresh string in 1,024
//                                      pieces;
//   observability.metrics_export_1024  CPU time of one metrics export as
//                                      the generation makes it: collecting
//                                      1,024 series from the instruments
//                                      (768 counter series, 256 histogram
//                                      series of 15 buckets) and encoding
//                                      the request; beside it
//                                      observability.floor_copy_export_1024,
//                                      the same bytes appended in 1,024
//                                      pieces;
//   observability.floor_queue_push     the floor: a prebuilt line pushed
//                                      into a mutex-guarded deque, the
//                                      least a queued line can cost;
//   observability.span_traces_off      a step's span started under a
//                                      context and ended, while no traces
//                                      generation runs (what the engine
//                                      pays for tracing that is off);
//   observability.span_unsampled       the same with a traces generation
//                                      whose ratio records no root (the
//                                      usual case at 0.01), a child span
//                                      under it;
//   observability.floor_span_context   their floor: the context copied and
//                                      a no-op end called for both steps,
//                                      what the engine does without any
//                                      tracer.
// The queues never fill (they are drained between batches), so the figures
// are of the enqueue path, never of waiting.
// Usage: observability_bench [--rounds N] (default 7 rounds)
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "internal/base/gcc_warnings.h"
#include "internal/benchstat/stats.h"
#include "internal/observability/controller.h"
#include "internal/observability/export.h"
#include "internal/observability/instruments.h"
#include "internal/observability/otlp.h"

namespace {

using namespace kivo;
using namespace kivo::observability;

constexpr int kBatch = 1000;

class DrainedSink final : public LineSink {
 public:
  bool Offer(std::string_view line) override {
    base::MutexLock l(mu_);
    q_.emplace_back(line);
    return true;
  }
  bool Flush(const runtime::Context&) override { return true; }
  void Close() override {}
  void Drain() {
    base::MutexLock l(mu_);
    q_.clear();
  }

 private:
  base::Mutex mu_;
  std::deque<std::string> q_ GUARDED_BY(mu_);
};

class CountingGeneration final : public Generation {
 public:
  void EmitLog(LogRecord) override { n_.fetch_add(1, std::memory_order_relaxed); }
  bool SendsCredential() const override { return false; }
  void Stop(bool, const runtime::Context&) override {}

 private:
  std::atomic<uint64_t> n_{0};
};

class AcceptingClient final : public RoundTripper {
 public:
  Result<HttpResponse> RoundTrip(const runtime::Context&, const HttpRequest&) override {
    return HttpResponse{200, ""};
  }
};

Config Cfg(bool export_on) {
  Config c;
  c.logging.level = "info";
  c.telemetry.enabled = export_on;
  c.telemetry.endpoint = "https://collector.invalid/i";
  c.telemetry.logs = {true, "info"};
  return c;
}

// Per-call microseconds of `rounds` batches of kBatch calls, as ms samples
// of one call each.
template <typename F, typename D>
benchstat::Latency PerCall(int rounds, F&& call, D&& drain) {
  std::vector<double> ms;
  for (int r = 0; r < rounds * 10; r++) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++) call();
    auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() / kBatch);
    drain();
  }
  return benchstat::Summarize(std::move(ms));
}

void BenchLogger(bool export_on, int rounds, bool real_export = false) {
  auto sink = std::make_shared<DrainedSink>();
  Options o;
  o.config = Cfg(export_on);
  o.local = sink;
  o.generations = [](Controller&, SignalId, const std::string&) -> Result<std::shared_ptr<Generation>> {
    return std::make_shared<CountingGeneration>();
  };
  if (real_export) {
    o.config.telemetry.endpoint = "https://collector.invalid";
    ExportOptions e;
    e.client = [] { return std::make_shared<AcceptingClient>(); };
    o.generations = ExportGenerations(std::move(e));
  }
  auto c = Controller::New(std::move(o));
  Logger log = c->logger().With({{"stage", std::string("commit")}});
  auto lat = PerCall(
      rounds,
      [&] {
        log.Warn("pipeline.failed", {{"code", std::string("timeout")},
                                     {"content_kind", std::string("text")},
                                     {"path", std::string("/home/user/never-logged")}});
      },
      [&] { sink->Drain(); });
  benchstat::PrintLatency(real_export ? "observability.log_line_export_task"
                          : export_on ? "observability.log_line_export_on"
                                      : "observability.log_line_export_off",
                          kBatch, lat);
  c->Close(runtime::Context::Background());
}

void BenchFloor(int rounds) {
  base::Mutex mu;
  std::deque<std::string> q;
  const std::string line =
      R"({"code":"timeout","content_kind":"text","level":"WARN","msg":"pipeline.failed","stage":"commit","time":"2026-01-01T00:00:00.123456789Z"})";
  auto lat = PerCall(
      rounds,
      [&] {
        base::MutexLock l(mu);
        q.push_back(line);
      },
      [&] {
        base::MutexLock l(mu);
        q.clear();
      });
  benchstat::PrintLatency("observability.floor_queue_push", kBatch, lat);
}

double ThreadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void BenchMetrics(int rounds) {
  std::vector<otlp::Metric> metrics;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 1024; i++) {
    otlp::Metric m;
    m.name = "kivo.pipeline.records." + std::to_string(i % 32);
    m.unit = "{record}";
    m.kind = otlp::MetricKind::kSum;
    m.monotonic = true;
    m.points.push_back(
        {{{"stage", "commit"}, {"result", std::to_string(i)}}, now, now, static_cast<int64_t>(i)});
    metrics.push_back(std::move(m));
  }
  const otlp::Attributes resource = ExportResource("", "2.4.0");
  size_t bytes = 0;
  std::vector<double> enc, floor;
  for (int r = 0; r < rounds * 10; r++) {
    double t0 = ThreadCpuMs();
    std::string body = otlp::EncodeMetricsRequest(resource, "kivo.observability", "1", metrics);
    enc.push_back(ThreadCpuMs() - t0);
    bytes = body.size();
    const std::string piece(bytes / 1024, 'x');
    t0 = ThreadCpuMs();
    std::string copy;
    for (int i = 0; i < 1024; i++) copy.append(piece);
    floor.push_back(ThreadCpuMs() - t0);
    if (copy.size() + body.size() == 0) std::abort();  // keeps both alive
  }
  benchstat::PrintLatency("observability.floor_copy_1024", 1024, benchstat::Summarize(std::move(floor)));
  benchstat::PrintLatency("observability.metrics_encode_1024", 1024, benchstat::Summarize(std::move(enc)));
}

void BenchMetricsExport(int rounds) {
  const std::vector<double> bounds = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  std::vector<Instrument> instruments;
  instruments.emplace_back("kivo.pipeline.operations", "{operation}", Instrument::Kind::kIntCounter);
  instruments.emplace_back("kivo.pipeline.errors", "{error}", Instrument::Kind::kIntCounter);
  instruments.emplace_back("kivo.sync.transfer.bytes", "By", Instrument::Kind::kIntCounter);
  instruments.emplace_back("kivo.pipeline.duration", "s", Instrument::Kind::kHistogram, bounds);
  for (int i = 0; i < 256; i++) {
    // GCC 12 takes the inlined copy of a literal + std::string for an overlapping one.
    KIVO_GCC_IGNORE("-Wrestrict")
    const otlp::Attributes a = {{"stage", "commit"}, {"result", "r" + std::to_string(i)}, {"backend", "nettrell"}};
    KIVO_GCC_RESTORE
    for (int k = 0; k < 3; k++) instruments[k].Add(a, int64_t{i});
    instruments[3].Record(a, 0.001 * i);
  }
  const otlp::Attributes resource = ExportResource("", "2.4.0");
  const auto start = std::chrono::system_clock::now();
  std::vector<double> exp, floor;
  for (int r = 0; r < rounds * 10; r++) {
    double t0 = ThreadCpuMs();
    std::vector<otlp::Metric> metrics;
    for (auto& i : instruments) i.Collect(start, std::chrono::system_clock::now(), false, metrics);
    std::string body = otlp::EncodeMetricsRequest(resource, kExportScope, kExportScopeVersion, metrics);
    exp.push_back(ThreadCpuMs() - t0);
    const std::string piece(body.size() / 1024, 'x');
    t0 = ThreadCpuMs();
    std::string copy;
    for (int i = 0; i < 1024; i++) copy.append(piece);
    floor.push_back(ThreadCpuMs() - t0);
    if (copy.size() + body.size() == 0) std::abort();  // keeps both alive
  }
  benchstat::PrintLatency("observability.floor_copy_export_1024", 1024, benchstat::Summarize(std::move(floor)));
  benchstat::PrintLatency("observability.metrics_export_1024", 1024, benchstat::Summarize(std::move(exp)));
}

}  // namespace

void BenchSpans(int rounds) {
  const runtime::Context bg = runtime::Context::Background();
  {
    const std::function<void(const SpanFinish&)> noop = [](const SpanFinish&) {};
    volatile bool sink = false;
    const SpanFinish fin{"succeeded", "", "", "", ""};
    auto lat = PerCall(
        rounds,
        [&] {
          // Two steps, as the spans below: an outer one and its child.
          runtime::Context outer = bg;
          runtime::Context inner = outer;
          noop(fin);
          noop(fin);
          sink = inner.Done();
        },
        [] {});
    benchstat::PrintLatency("observability.floor_span_context", kBatch, lat);
  }
  for (const char* ratio : {"", "0"}) {
    Options o;
    o.config = Cfg(false);
    o.config.telemetry.enabled = ratio[0] != 0;
    o.config.telemetry.endpoint = "https://collector.invalid";
    o.config.telemetry.logs = {false, "info"};
    o.config.telemetry.traces = {true};
    ExportOptions e;
    e.client = [] { return std::make_shared<AcceptingClient>(); };
    e.trace_ratio = ratio[0] != 0 ? ratio : "0.01";
    o.generations = ExportGenerations(std::move(e));
    auto c = Controller::New(std::move(o));
    const SpanFinish fin{"succeeded", "", "", "text", ""};
    auto lat = PerCall(
        rounds,
        [&] {
          ContextSpan outer = c->StartSpan(bg, "kivo.observe", "", "", "", "text");
          ContextSpan inner = c->StartSpan(outer.ctx, "kivo.commit", "", "", "", "text");
          inner.end(fin);
          outer.end(fin);
        },
        [] {});
    benchstat::PrintLatency(ratio[0] != 0 ? "observability.span_unsampled" : "observability.span_traces_off", kBatch,
                            lat);
    c->Close(runtime::Context::Background());
  }
}

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  BenchFloor(rounds);
  BenchLogger(false, rounds);
  BenchLogger(true, rounds);
  BenchLogger(true, rounds, true);
  BenchMetrics(rounds);
  BenchMetricsExport(rounds);
  BenchSpans(rounds);
  return 0;
}

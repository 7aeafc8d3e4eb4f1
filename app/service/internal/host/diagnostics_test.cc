// The metrics export as the service runs it: when a generation exists, how
// the resource collector is driven on the export interval, and what a sink
// that cannot send does to the signal's state. Time is a FakeClock.
#include "app/service/internal/host/diagnostics.h"

#include <gtest/gtest.h>

#include "internal/base/mutex.h"

namespace kivo::host {
namespace {

using namespace std::chrono_literals;

// A process whose CPU time grows by 0.5 s per reading, 60 s apart.
std::shared_ptr<ResourceCollector> Collector(int& reads) {
  return std::make_shared<ResourceCollector>([&reads] {
    ++reads;
    ProcessSnapshot s;
    s.monotonic = std::chrono::steady_clock::time_point(std::chrono::seconds(60 * reads));
    s.boot_elapsed = std::chrono::seconds(1000 + 60 * reads);
    s.cpu_time = 0.5 * reads;
    s.cpu_status = "ok";
    s.memory_footprint_bytes = 1 << 20;
    s.memory_status = "ok";
    s.context_switches = 10 * reads;
    return s;
  });
}

class RecordingSink final : public MetricsSink {
 public:
  Status ExportResources(const std::vector<nlohmann::json>& samples) override {
    base::MutexLock l(mu);
    batches.push_back(samples);
    return Ok();
  }
  base::Mutex mu;
  std::vector<std::vector<nlohmann::json>> batches;
};

observability::Telemetry Configured(bool metrics = true) {
  observability::Telemetry t;
  t.enabled = true;
  t.metrics.enabled = metrics;
  t.endpoint = "https://collector.example/v1";
  return t;
}

TEST(MetricsExport, NothingRunsUntilTelemetryIsConfigured) {
  runtime::FakeClock clock;
  int reads = 0;
  observability::Telemetry defaults;  // on, every signal on, no endpoint: as shipped
  defaults.enabled = true;
  defaults.metrics.enabled = true;
  Diagnostics d({}, {}, defaults, false, nullptr, clock);
  d.SetResourceCollector(Collector(reads));
  auto sink = std::make_shared<RecordingSink>();
  d.SetMetricsSink(sink);
  clock.Advance(10min);
  EXPECT_EQ(reads, 0) << "the process was sampled with no export configured";
  EXPECT_TRUE(sink->batches.empty());
  EXPECT_EQ(d.Metrics().state, "disabled");
  EXPECT_EQ(d.Metrics().epoch, 0u);
}

TEST(MetricsExport, AGenerationPrimesThenSendsOneSampleAWindowAndResetsWhenItEnds) {
  runtime::FakeClock clock;
  int reads = 0;
  observability::Logging logging;
  Diagnostics d({}, logging, observability::Telemetry{}, false, nullptr, clock);
  auto sink = std::make_shared<RecordingSink>();
  d.SetMetricsSink(sink);
  d.SetResourceCollector(Collector(reads));

  d.Apply(logging, Configured());
  const uint64_t first = d.Metrics().epoch;
  EXPECT_NE(first, 0u);
  EXPECT_EQ(reads, 1) << "a new generation primes the collector at once";
  clock.Advance(59s);
  EXPECT_TRUE(sink->batches.empty());
  clock.Advance(1s);
  ASSERT_EQ(sink->batches.size(), 1u);
  ASSERT_EQ(sink->batches[0].size(), 1u);
  const auto& s = sink->batches[0][0];
  EXPECT_EQ(s["process_role"], "service");
  EXPECT_DOUBLE_EQ(s["window_seconds"].get<double>(), 60.0);
  EXPECT_DOUBLE_EQ(s["cpu_seconds"].get<double>(), 0.5);
  EXPECT_FALSE(s.contains("sleep_jumped")) << "false figures are left out";
  clock.Advance(120s);
  EXPECT_EQ(sink->batches.size(), 3u);
  EXPECT_EQ(d.Metrics().exported, 3);
  EXPECT_EQ(d.Metrics().state, "active");

  // Metrics switched off: the generation ends and nothing more is read.
  d.Apply(logging, Configured(/*metrics=*/false));
  EXPECT_EQ(d.Metrics().epoch, 0u);
  const int after_off = reads;
  clock.Advance(10min);
  EXPECT_EQ(reads, after_off);
  EXPECT_EQ(sink->batches.size(), 3u);

  // On again: a new epoch, primed again, the first window a full one.
  d.Apply(logging, Configured());
  EXPECT_GT(d.Metrics().epoch, first);
  EXPECT_EQ(reads, after_off + 1);
  clock.Advance(60s);
  ASSERT_EQ(sink->batches.size(), 4u);
  EXPECT_DOUBLE_EQ(sink->batches[3][0]["window_seconds"].get<double>(), 60.0);
  d.Close();
  clock.Advance(10min);
  EXPECT_EQ(sink->batches.size(), 4u) << "nothing is exported after Close";
}

TEST(MetricsExport, WithoutATransportEveryBatchFailsAndTheSignalIsDegradedOnce) {
  runtime::FakeClock clock;
  int reads = 0;
  int changes = 0;
  observability::Logging logging;
  Diagnostics d({}, logging, Configured(), false, [&] { changes++; }, clock);
  std::vector<std::string> lines;
  d.SetLocalOutput([&](std::string_view line) { lines.emplace_back(line); });
  d.SetResourceCollector(Collector(reads));
  EXPECT_EQ(reads, 1) << "installing a collector during a generation primes it";
  clock.Advance(180s);
  const MetricsExportState m = d.Metrics();
  EXPECT_EQ(m.state, "degraded");
  EXPECT_EQ(m.last_error_code, "unavailable");
  EXPECT_EQ(m.export_failures, 3);
  EXPECT_EQ(m.exported, 0) << "a refused batch must never count as sent";
  int degraded = 0;
  for (const auto& l : lines)
    if (l.find("\"telemetry.degraded\"") != std::string::npos) degraded++;
  EXPECT_EQ(degraded, 1);
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace kivo::host

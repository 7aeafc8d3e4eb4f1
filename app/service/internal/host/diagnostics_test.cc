// The telemetry export as the service runs it: when a metrics generation
// exists, how the resource collector is driven on the export interval, the
// service log and the log, metrics and analytics exports to a collector
// over HTTPS. Time is a FakeClock.
#include "app/service/internal/host/diagnostics.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/service/internal/host/otlp_collector_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/test_dir.h"
#include "internal/observability/crash_files.h"
#include "internal/observability/export.h"
#include "internal/startuptrace/journal.h"

namespace kivo::host {
namespace {

using namespace std::chrono_literals;

// A process whose CPU time grows by 0.5 s per reading, 60 s apart.
std::shared_ptr<ResourceCollector> Collector(std::atomic<int>& reads) {
  // The lambda holds `reads` by reference, so the counter must outlive the collector; the tests
  // declare it before their `Diagnostics`. Values depend on the reading number alone, not on the
  // FakeClock: reading 1 gives 60 s and 0.5 s of CPU, reading 2 gives 120 s and 1.0 s, so the
  // window between them is 60 s with 0.5 s of CPU and 10 context switches.
  return std::make_shared<ResourceCollector>([&reads] {
    const int n = ++reads;
    procmetrics::Snapshot s;
    s.monotonic = std::chrono::steady_clock::time_point(std::chrono::seconds(60 * n));
    // Grows by the same 60 s a reading as the monotonic time, so both clocks give the same window
    // length.
    s.boot_elapsed = std::chrono::seconds(1000 + 60 * n);
    s.cpu_time = 0.5 * n;
    s.cpu_status = "ok";
    s.memory_footprint_bytes = 1 << 20;
    s.memory_status = "ok";
    s.context_switches = 10 * n;
    s.context_switches_status = "ok";
    return s;
  });
}

// The metrics requests the collector has seen.
std::vector<std::string> MetricsBodies(testing::OtlpCollector& collector) {
  std::vector<std::string> out;
  for (const auto& r : collector.requests()) {
    // The collector takes every signal on one endpoint, so the path is what tells a metrics
    // request from the others.
    if (r.path == "/v1/metrics") out.push_back(r.body);
  }
  return out;
}

// Telemetry switched on with an endpoint named. Tests that really export replace the endpoint with
// their collector's; metrics can be left off so that another signal is seen alone.
observability::Telemetry Configured(bool metrics = true) {
  observability::Telemetry t;
  t.enabled = true;
  t.metrics.enabled = metrics;
  t.endpoint = "https://collector.example/v1";
  return t;
}

TEST(MetricsExport, NothingRunsUntilTelemetryIsConfigured) {
  runtime::FakeClock clock;
  std::atomic<int> reads = 0;
  observability::Telemetry defaults;  // on, every signal on, no endpoint: as shipped
  defaults.enabled = true;
  defaults.metrics.enabled = true;
  ReleaseOptions rel;
  // An export client is on hand here, which leaves the absent endpoint as the reason why no
  // generation begins.
  rel.export_client = [] { return NewTelemetryClient(); };
  Diagnostics d(rel, {}, defaults, false, nullptr, clock);
  d.SetResourceCollector(Collector(reads));
  clock.Advance(10min);
  EXPECT_EQ(reads, 0) << "the process was sampled with no export configured";
  // Only "not active" is required here; the exact state and error code for a missing endpoint are
  // pinned in the telemetry state test below.
  EXPECT_NE(d.controller().Telemetry().metrics.state, "active");
  // The epoch is 0 while no metrics generation exists; the next test sees it return to 0 when
  // metrics are switched off.
  EXPECT_EQ(d.controller().SyncEpoch(), 0u);
}

// The service's own samples travel with the metrics export: the collector
// is primed when a generation begins, asked before every export, and
// reset when metrics stop; a new generation starts from a new baseline.
TEST(MetricsExport, AGenerationPrimesThenSendsOneSampleAWindowAndResetsWhenItEnds) {
  testing::OtlpCollector collector;
  runtime::FakeClock clock;
  std::atomic<int> reads = 0;
  observability::Logging logging;
  ReleaseOptions rel;
  rel.export_client = [&] { return NewTelemetryClient(collector.ca_file()); };
  observability::Telemetry t = Configured();
  t.endpoint = collector.endpoint();
  // Differs from `t` in the metrics switch alone. The endpoint has to be there from the start,
  // because one first named through `Apply` is not used until the next process and would leave the
  // signal inactive.
  observability::Telemetry off = t;
  off.metrics.enabled = false;
  // Starting with metrics off lets the resource collector be attached before any generation, so
  // the first reading can only come from the `Apply` below.
  Diagnostics d(rel, logging, off, false, nullptr, clock);
  d.SetResourceCollector(Collector(reads));
  EXPECT_EQ(reads, 0);

  d.Apply(logging, t);
  ASSERT_EQ(d.controller().Telemetry().metrics.state, "active");
  ASSERT_TRUE(base::testing::WaitUntil([&] { return reads == 1; }, 10s)) << "a new generation primes the collector";
  // Advances one window and waits until the collector holds `n` metrics requests in total, counted
  // from the start of the test and not from the last call. The clock may move only once a timer is
  // pending: advanced earlier, it would pass with nothing to fire and the export would not come.
  auto exported = [&](size_t n) {
    EXPECT_TRUE(base::testing::WaitUntil([&] { return clock.PendingTimers() > 0; }, 10s));
    clock.Advance(60s);
    return base::testing::WaitUntil([&] { return MetricsBodies(collector).size() == n; }, 10s);
  };
  ASSERT_TRUE(exported(1));
  // Reading 1 primed the baseline and reading 2 came just before the export, so the window sent
  // lies between the two.
  EXPECT_EQ(reads, 2) << "one reading per export";
  const std::string body = MetricsBodies(collector)[0];
  // The names are searched for in the raw request body, which shows that each is present but says
  // nothing of its value.
  for (const char* want : {"kivo.resource.cpu.time", "kivo.resource.window.time", "kivo.resource.memory.footprint",
                           "kivo.power.context_switches", "service", "background"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(body.find("kivo.resource.probe_status"), std::string::npos) << "every probe answered";

  // Metrics switched off: the generation ends and nothing more is read.
  d.Apply(logging, off);
  EXPECT_EQ(d.controller().SyncEpoch(), 0u);
  // Taken after `Apply` has returned, so whatever was read while the generation ended is already
  // in the count and only later readings can break the check.
  const int after_off = reads;
  clock.Advance(10min);
  EXPECT_EQ(reads, after_off);

  // On again: primed again, the first window a full one.
  d.Apply(logging, t);
  // Counts are relative to `after_off` from here: priming makes it +1, the timed export +2 and the
  // closing flush +3.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return reads == after_off + 1; }, 10s));
  ASSERT_TRUE(exported(2));
  EXPECT_EQ(reads, after_off + 2);
  d.Close();  // the closing flush is one more export, read first
  // Checked without waiting, since `Close` has to have read and sent before it returns. The three
  // requests are one export from each generation and this flush, so switching metrics off in
  // between sent none of its own.
  EXPECT_EQ(reads, after_off + 3);
  EXPECT_EQ(MetricsBodies(collector).size(), 3u);
  clock.Advance(10min);
  EXPECT_EQ(reads, after_off + 3) << "nothing is read after Close";
}

// Without an export client no generation can be made: the signal says so
// and the process is never sampled.
TEST(MetricsExport, WithoutATransportNothingIsSampledAndTheSignalSaysWhy) {
  runtime::FakeClock clock;
  std::atomic<int> reads = 0;
  // The telemetry is complete but the default `ReleaseOptions` carries no export client. That is
  // told apart from a missing endpoint by its code: `initialization_failed` here, `not_configured`
  // there.
  Diagnostics d({}, {}, Configured(), false, nullptr, clock);
  d.SetResourceCollector(Collector(reads));
  clock.Advance(180s);
  const auto m = d.controller().Telemetry().metrics;
  EXPECT_EQ(m.state, "degraded");
  EXPECT_EQ(m.last_error_code, std::optional<std::string>("initialization_failed"));
  EXPECT_EQ(reads, 0);
}

// The lines of the local log segments of `dir`, time left out, oldest
// segment first.
std::vector<std::string> SegmentLines(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that does not exist gives an empty list and no failure, so a test comparing lines
  // sees simply that nothing was logged.
  if (DIR* d = ::opendir((dir + "/logs").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      // Copied at once, because the entry `readdir` returns may be overwritten by the next call.
      std::string n = e->d_name;
      if (n.starts_with("segment-")) names.push_back(dir + "/logs/" + n);
    }
    ::closedir(d);
  }
  // `readdir` promises no order. Sorting by name gives the oldest segment first as long as segment
  // names sort by age.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::istringstream in(fsutil::testing::ReadFile(n));
    for (std::string line; std::getline(in, line);) {
      // The ordered type keeps the keys as they stand in the file, so the dumped lines compare key
      // order as well as content. Exceptions are off, which lets a malformed line be reported with
      // its text.
      auto j = nlohmann::ordered_json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      // Without the time a line can be compared with a fixed literal.
      j.erase("time");
      out.push_back(j.dump());
    }
  }
  return out;
}

TEST(ServiceLog, EveryLineGoesThroughTheRecordFilterAndTheControllersLevels) {
  fsutil::testing::TestDir dir;
  runtime::FakeClock clock;
  observability::Logging logging{"warn"};
  observability::Telemetry off;
  Diagnostics d({}, logging, off, false, nullptr, clock);
  std::vector<std::string> console;
  d.SetLocalOutput([&](std::string_view line) { console.emplace_back(line); });
  d.OpenLocalLog(dir.path());

  struct Line {
    const char* level;
    const char* msg;
    std::vector<std::pair<std::string, std::string>> attrs;
  };
  // Sends the same four lines each time, so that any difference between the batches comes from the
  // level in force and not from the input.
  const auto log_all = [&](const std::vector<Line>& lines) {
    for (const auto& l : lines) d.Log(l.level, l.msg, l.attrs);
  };
  const std::vector<Line> lines = {
      // Allowed, with one attribute its rule refuses (a path) and one it keeps.
      {"WARN", "config.rejected", {{"path", "/home/u/secret.toml"}, {"code", "invalid_argument"}}},
      // Not an allowed event: never in the local log.
      {"WARN", "host.plugin_unavailable", {{"plugin_id", "builtin.preview"}}},
      {"DEBUG", "pipeline.completed", {{"stage", "commit"}, {"result", "succeeded"}}},
      {"INFO", "config.reloaded", {}},
  };
  log_all(lines);
  // The segments are read from disk straight afterwards, so the flush has to succeed first.
  ASSERT_TRUE(d.FlushLocal(runtime::Context::Background()));
  // One of four lines remains. The DEBUG and INFO lines are below "warn", the plugin line passes
  // the level but not the record filter, and the rejected path is cut from the line that stays.
  EXPECT_EQ(SegmentLines(dir.path()),
            std::vector<std::string>{R"({"code":"invalid_argument","level":"WARN","msg":"config.rejected"})"});
  // The console keeps what passes the local level, as the caller gave it.
  ASSERT_EQ(console.size(), 2u);
  // The plugin line, refused by the record filter, still reaches the console with its attributes:
  // the filter guards the log segments, while the console depends on the level alone.
  EXPECT_NE(console[1].find(R"("msg":"host.plugin_unavailable","plugin_id":"builtin.preview")"), std::string::npos);

  // An override lowers the local level for its duration only.
  auto set = d.controller().SetLevel("local", "debug", 60, false);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->local.source, "override");
  log_all(lines);
  clock.Advance(std::chrono::seconds(60));
  log_all(lines);
  ASSERT_TRUE(d.FlushLocal(runtime::Context::Background()));
  // Six lines: one from the first batch, the record of the override, three from the batch under
  // "debug" and one from the batch after it expired. The plugin line is missing from each batch,
  // and the expiry leaves no record of its own.
  EXPECT_EQ(SegmentLines(dir.path()),
            (std::vector<std::string>{
                R"({"code":"invalid_argument","level":"WARN","msg":"config.rejected"})",
                R"({"level":"INFO","msg":"diagnostics.changed","source":"override","target":"local"})",
                R"({"code":"invalid_argument","level":"WARN","msg":"config.rejected"})",
                R"({"level":"DEBUG","msg":"pipeline.completed","result":"succeeded","stage":"commit"})",
                R"({"level":"INFO","msg":"config.reloaded"})",
                R"({"code":"invalid_argument","level":"WARN","msg":"config.rejected"})",
            }));
  // Two lines before the override, all four under it and two after it. The `diagnostics.changed`
  // record is in the segments but not among these eight.
  EXPECT_EQ(console.size(), 2u + 4u + 2u);
  // Both targets are back on the configured level with source "config". Records held back by the
  // level or the filter do not count as dropped, so `dropped_records` stays 0.
  EXPECT_EQ(observability::ToJson(d.controller().Levels()).dump(),
            R"({"local":{"configured_level":"warn","effective_level":"warn","source":"config","expires_at_ms":null,)"
            R"("dropped_records":0},"remote":{"configured_level":"warn","effective_level":"warn","source":"config",)"
            R"("expires_at_ms":null,"dropped_records":0},"telemetry_enabled":false,"remote_logs_enabled":false})");

  // A configuration change keeps the controller's levels in step.
  d.Apply(observability::Logging{"debug"}, off);
  d.Log("DEBUG", "pipeline.completed", {{"stage", "apply"}, {"result", "duplicate"}});
  // No `FlushLocal` comes before the read below, so the last line is on disk only if `Close`
  // writes out what is queued. After it, a level change is refused as "unavailable".
  d.Close();
  EXPECT_EQ(SegmentLines(dir.path()).back(),
            R"({"level":"DEBUG","msg":"pipeline.completed","result":"duplicate","stage":"apply"})");
  auto closed = d.controller().SetLevel("local", "debug", 60, false);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "unavailable");
}

TEST(ServiceLog, TheTelemetryStateNamesWhyNothingIsExported) {
  runtime::FakeClock clock;
  struct Case {
    const char* name;
    observability::Telemetry telemetry;
    std::string want;
  };
  // Analytics is left at its default, off, which is why the second case below expects the disabled
  // text for that signal and the degraded one for the other three.
  observability::Telemetry on;
  on.enabled = true;
  on.logs.enabled = true;
  on.metrics.enabled = true;
  on.traces.enabled = true;
  // The closing brace is left off on purpose: analytics adds `pending_records` before it, while
  // the other signals close the object at once. Both fragments have to stay open for the joined
  // text to be valid JSON.
  const std::string off =
      R"({"requested_enabled":false,"state":"disabled","last_error_code":null,"dropped_records":0,"export_failures":0)";
  const std::string unconfigured =
      R"({"requested_enabled":true,"state":"degraded","last_error_code":"not_configured","dropped_records":0,)"
      R"("export_failures":0)";
  const Case cases[] = {
      {"off", {}, R"({"configured_enabled":false,"effective_enabled":false,"restart_required":[],)"
                  R"("credential_configured":false,"logs":)" + off + "},\"metrics\":" + off + "},\"analytics\":" + off +
                      R"(,"pending_records":0},"traces":)" + off + "}}"},
      {"on without an endpoint", on,
       R"({"configured_enabled":true,"effective_enabled":true,"restart_required":[],)"
       R"("credential_configured":false,"logs":)" + unconfigured + "},\"metrics\":" + unconfigured +
           "},\"analytics\":" + off + R"(,"pending_records":0},"traces":)" + unconfigured + "}}"},
  };
  for (const auto& c : cases) {
    Diagnostics d({}, {}, c.telemetry, false, nullptr, clock);
    EXPECT_EQ(observability::ToJson(d.controller().Telemetry()).dump(), c.want) << c.name;
  }
  // An endpoint named after start is only used by the next process.
  Diagnostics d({}, {}, {}, false, nullptr, clock);
  // The process began without an endpoint, so naming one now lists `telemetry.endpoint` as needing
  // a restart, and the signal's code is `restart_required` where it would otherwise be
  // `not_configured`.
  observability::Telemetry later = on;
  later.endpoint = "https://collector.example";
  d.Apply({}, later);
  auto t = observability::ToJson(d.controller().Telemetry());
  EXPECT_EQ(t["restart_required"], nlohmann::ordered_json::array({"telemetry.endpoint"}));
  EXPECT_EQ(t["logs"]["last_error_code"], "restart_required");
}

// A configured service exports its remote-level log lines over HTTPS to the
// collector, and each answer that is not a success is classified.
TEST(LogExport, AConfiguredServiceExportsToTheCollectorAndClassifiesItsAnswers) {
  testing::OtlpCollector collector;
  runtime::FakeClock clock;
  ReleaseOptions rel;
  rel.version = "2.4.0";
  rel.export_client = [&] { return NewTelemetryClient(collector.ca_file()); };
  observability::Telemetry t;
  t.enabled = true;
  t.endpoint = collector.endpoint() + "/";
  // The remote level is "warn" while the local one is "info", so an INFO line can pass locally and
  // must still stay out of the export.
  t.logs = {true, "warn"};
  Diagnostics d(rel, observability::Logging{"info"}, t, false, nullptr, clock);
  auto state = [&] { return d.controller().Telemetry().logs; };
  ASSERT_EQ(state().state, "active");
  ASSERT_EQ(state().last_error_code, std::nullopt);

  // One export: the tick after the interval sends what the remote level
  // and the filter let through.
  d.Log("WARN", "config.rejected", {{"code", "invalid_argument"}, {"path", "/home/u/private.toml"}});
  d.Log("INFO", "config.reloaded");
  d.Log("ERROR", "host.plugin_unavailable", {{"plugin_id", "builtin.preview"}});
  ASSERT_TRUE(base::testing::WaitUntil([&] { return clock.PendingTimers() > 0; }, std::chrono::seconds(10)));
  clock.Advance(observability::kDefaultLogInterval);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return collector.requests().size() == 1; }, std::chrono::seconds(10)));
  const auto sent = collector.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/logs") << "one trailing slash of the endpoint is removed";
  EXPECT_NE(sent.head.find("Content-Type: application/x-protobuf"), std::string::npos) << sent.head;
  EXPECT_EQ(sent.head.find("Authorization"), std::string::npos) << "no credential was configured";
  // Protobuf stores strings as plain bytes, so they can be searched for without decoding the
  // request.
  for (const char* want : {"config.rejected", "invalid_argument", "kivod", "2.4.0", "kivo.observability", "amd64"}) {
    EXPECT_NE(sent.body.find(want), std::string::npos) << want;
  }
  for (const char* never : {"private.toml", "config.reloaded", "host.plugin_unavailable"}) {
    EXPECT_EQ(sent.body.find(never), std::string::npos) << never;
  }
  // The exporter has armed its next timer, which the first case below needs before it advances the
  // clock.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return clock.PendingTimers() > 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(state().state, "active");
  EXPECT_EQ(state().failures, 0u);

  struct Case {
    testing::CollectorReply reply;
    const char* code;
  };
  // The last entry answers 200 with the second field set and must still end as a timeout: a
  // success status alone does not make an export succeed. The 302 counts as "unavailable" because
  // the redirect is not followed.
  const Case cases[] = {
      {{429}, "rate_limited"}, {{401}, "unauthorized"}, {{403}, "unauthorized"}, {{503}, "unavailable"},
      {{302}, "unavailable"},  {{200, true}, "timeout"},
  };
  uint64_t failures = 0;
  for (const auto& c : cases) {
    collector.Script({c.reply});
    d.Log("WARN", "config.rejected");
    clock.Advance(observability::kDefaultLogInterval);
    // Waits for the failure count and not for the request, since a request reaches the collector
    // before its answer has been classified.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return state().failures == failures + 1; }, std::chrono::seconds(20)))
        << c.code;
    failures++;
    EXPECT_EQ(state().state, "degraded") << c.code;
    EXPECT_EQ(state().last_error_code, std::optional<std::string>(c.code));
    // Only "more than none", because codes repeat among the cases: by the 403 "unauthorized"
    // stands at 2, and the 302 is the second "unavailable".
    EXPECT_EQ(d.controller().failures(observability::SignalId::kRemoteLogs, c.code) > 0, true) << c.code;
    ASSERT_TRUE(base::testing::WaitUntil([&] { return clock.PendingTimers() > 0; }, std::chrono::seconds(10)));
  }
  // The first success and one request for each of the six cases make 7; a retry or a followed
  // redirect would raise the number.
  EXPECT_EQ(collector.requests().size(), 1u + std::size(cases)) << "nothing is retried and no redirect followed";
  // A failed export loses its records: each case logged one line, so six are counted as dropped by
  // the sink.
  EXPECT_EQ(d.controller().drops(observability::SignalId::kRemoteLogs, observability::DropReason::kSinkFailed),
            std::size(cases));
  // A success after failures makes the signal active again.
  d.Log("WARN", "config.rejected");
  clock.Advance(observability::kDefaultLogInterval);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return state().state == "active"; }, std::chrono::seconds(10)));
  EXPECT_EQ(state().last_error_code, std::nullopt);

  // Closing flushes what is still queued.
  d.Log("ERROR", "host.failed", {{"code", "internal"}});
  // The clock is not advanced after the last line, so only the closing flush can have sent it.
  d.Close();
  auto all = collector.requests();
  // Nine in all: the first success, six failures, the success that followed and the closing flush.
  ASSERT_EQ(all.size(), 3u + std::size(cases));
  EXPECT_NE(all.back().body.find("host.failed"), std::string::npos);
}

// Product analytics over HTTPS: nothing goes while analytics is off; a
// configured service sends its start, its product events and the crash
// report an earlier process left, all to "/batch/" of the endpoint's host.
TEST(AnalyticsExport, AConfiguredServiceSendsItsEventsAndEarlierCrashReportsToTheCollector) {
  // Collector, profile directory and clock are built anew in each pass, so no identity or crash
  // report of one pass can reach the other.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "analytics on" : "analytics off");
    testing::OtlpCollector collector;
    fsutil::testing::TestDir dir;
    runtime::FakeClock clock;
    observability::ExceptionReport left;
    left.type = "runtime.Panic";
    // Carries a path on purpose: the export has to contain "redacted" and nowhere the word
    // "secret".
    left.value = "cannot open /home/alice/secret.txt";
    left.process_role = "gui";
    // Written before `Diagnostics` exists, as a process that crashed earlier would have left it.
    ASSERT_TRUE(observability::WritePendingException(dir.path(), left, clock).has_value());
    ReleaseOptions rel;
    rel.version = "2.4.0";
    rel.token = [] { return std::string("kva_project"); };
    rel.export_client = [&] { return NewTelemetryClient(collector.ca_file()); };
    // Metrics are off because each request below must have the path "/batch/"; a metrics export
    // would break that check.
    observability::Telemetry t = Configured(false);
    t.endpoint = collector.endpoint() + "/i/v0/e";
    t.analytics.enabled = on;
    Diagnostics d(rel, observability::Logging{"info"}, t, false, nullptr, clock);
    d.OpenLocalLog(dir.path());
    d.StartProduct("cli", true);
    d.ProductEvent("history_applied");
    EXPECT_EQ(d.controller().Telemetry().analytics.signal.state, on ? "active" : "disabled");
    if (on) {
      // Four events are queued: `history_applied` from the call above, and `app_started`,
      // `daily_active` and the `$exception` of the earlier crash. Closing before all are pending
      // could miss one.
      ASSERT_TRUE(base::testing::WaitUntil([&] { return d.controller().Telemetry().analytics.pending == 4; },
                                           std::chrono::seconds(10)));
    }
    d.Close();
    // The bodies are joined, so the checks hold however the events are divided among requests.
    std::string sent;
    for (const auto& r : collector.requests()) {
      EXPECT_EQ(r.path, "/batch/");
      sent += r.body;
    }
    if (!on) {
      EXPECT_TRUE(sent.empty()) << sent;
      continue;
    }
    // The identity is not known in advance; it is read from the profile file and must be the one
    // that was sent.
    std::ifstream id(dir.path() + "/analytics-id");
    const std::string identity((std::istreambuf_iterator<char>(id)), {});
    for (const char* want : {"app_started", "history_applied", "daily_active", "$exception", "\"gui\"", "redacted",
                             "kva_project"}) {
      EXPECT_NE(sent.find(want), std::string::npos) << want;
    }
    EXPECT_NE(sent.find(identity), std::string::npos);
    EXPECT_EQ(sent.find("secret"), std::string::npos);
    EXPECT_EQ(d.controller().Telemetry().analytics.signal.failures, 0u);
  }
}

// Pushed sync records pass the session layer's own check; without it every
// one was refused.
TEST(MetricsExport, SyncRecordsAreCheckedByTheSessionRules) {
  runtime::FakeClock clock;
  Diagnostics d(ReleaseOptions{}, observability::Logging{"info"}, observability::Telemetry{}, false, nullptr, clock);
  // Direction and path are empty by default, as the recovery records below need neither; the
  // transfer gives both.
  auto rec = [](std::string kind, std::string result, std::string direction = "", std::string path = "") {
    observability::SyncRecord r;
    r.epoch = 7;
    r.kind = std::move(kind);
    r.result = std::move(result);
    r.direction = std::move(direction);
    r.path = std::move(path);
    return r;
  };
  // Which result is valid depends on the kind: a recovery may be "recovered" but not "succeeded".
  // An unknown kind is refused whatever its result.
  struct Case {
    const char* what;
    observability::SyncRecord r;
    bool valid;
  } cases[] = {
      {"recovery recovered", rec("recovery", "recovered"), true},
      {"transfer", rec("transfer", "failed", "outgoing", "derp"), true},
      {"recovery succeeded", rec("recovery", "succeeded"), false},
      {"unknown kind", rec("Exposure", ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(d.controller().SyncValid(c.r), c.valid) << c.what;
  d.Close();
}

TEST(MetricsExport, AConfiguredServiceExportsItsPipelineMetricsToTheCollector) {
  testing::OtlpCollector collector;
  runtime::FakeClock clock;
  ReleaseOptions rel;
  rel.version = "2.4.0";
  // Shorter than the 60 s that the other metrics tests advance, so the export after 30 s shows
  // that this option is honoured.
  rel.metrics_interval = std::chrono::seconds(30);
  rel.export_client = [&] { return NewTelemetryClient(collector.ca_file()); };
  observability::Telemetry t = Configured();
  t.endpoint = collector.endpoint();
  Diagnostics d(rel, observability::Logging{"info"}, t, false, nullptr, clock);
  ASSERT_EQ(d.controller().Telemetry().metrics.state, "active");
  // No field of this record says "internal", yet the export must contain it: the fifth field is
  // empty on a failed operation, and the missing value has to be filled in.
  d.controller().Record({"send", "failed", "nettrell", "text", "", std::chrono::milliseconds(40)});
  ASSERT_TRUE(base::testing::WaitUntil([&] { return clock.PendingTimers() > 0; }, std::chrono::seconds(10)));
  clock.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        for (const auto& r : collector.requests()) {
          if (r.path == "/v1/metrics") return true;
        }
        return false;
      },
      std::chrono::seconds(10)));
  for (const auto& r : collector.requests()) {
    if (r.path != "/v1/metrics") continue;
    for (const char* want : {"kivo.pipeline.operations", "kivo.pipeline.duration", "kivo.pipeline.errors", "nettrell",
                             "internal", "kivod", "2.4.0"}) {
      EXPECT_NE(r.body.find(want), std::string::npos) << want;
    }
  }
  // The request arrives before its answer has been handled, so the state is polled.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return d.controller().Telemetry().metrics.failures == 0 &&
                                                    d.controller().Telemetry().metrics.state == "active"; },
                                       std::chrono::seconds(10)));
}

TEST(MetricsExport, TheDesktopsLaunchesAreExportedAndTheJournalClearedWhenMetricsStop) {
  testing::OtlpCollector collector;
  runtime::FakeClock clock;
  fsutil::testing::TestDir profile;
  // A launch the desktop program journalled and finished.
  const std::string dir = profile.path() + "/startup-metrics/desktop";
  // The journal has to be complete before `Diagnostics` opens the profile. The attempt's
  // `admitted` file repeats the value of the `epoch` file, which ties the launch to the current
  // epoch.
  std::filesystem::create_directories(dir + "/attempt-00000000000000c1");
  std::ofstream(dir + "/epoch") << "00000000000000e1";
  std::ofstream(dir + "/attempt-00000000000000c1/admitted") << "00000000000000e1";
  observability::StartupMeasurement m{"desktop", "2.4.0", "normal", "reused", "window", "succeeded", "", 900, {}};
  // Written with the journal's own encoder, so the test does not repeat the file format.
  std::ofstream(dir + "/attempt-00000000000000c1/state") << startuptrace::EncodeStartup(m);

  ReleaseOptions rel;
  rel.version = "2.4.0";
  rel.export_client = [&] { return NewTelemetryClient(collector.ca_file()); };
  observability::Telemetry t = Configured();
  t.endpoint = collector.endpoint();
  Diagnostics d(rel, observability::Logging{"info"}, t, false, nullptr, clock);
  // This call tells the service where the profile is. Metrics are already on by then, so the
  // journal found there is kept and read.
  d.OpenLocalLog(profile.path());
  ASSERT_TRUE(std::filesystem::exists(dir + "/epoch")) << "kept while metrics are exported";
  ASSERT_TRUE(base::testing::WaitUntil([&] { return clock.PendingTimers() > 0; }, std::chrono::seconds(10)));
  clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        for (const auto& r : collector.requests()) {
          // The metric name is required as well as the path, since a metrics request without the
          // launch would prove nothing.
          if (r.path == "/v1/metrics" && r.body.find("kivo.startup.attempts") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(10)));
  EXPECT_FALSE(std::filesystem::exists(dir + "/attempt-00000000000000c1")) << "taken out once counted";
  // The check below does not wait: the journal must be gone by the time `Apply` returns.
  d.Apply(observability::Logging{"info"}, Configured(false));
  EXPECT_FALSE(std::filesystem::exists(dir + "/epoch")) << "metrics off: the journal is cleared";
}

TEST(Analytics, SwitchedOffItLeavesNoIdentityMarkersOrCrashFilesOnceAProductIsEnabled) {
  runtime::FakeClock clock;
  fsutil::testing::TestDir profile;
  const std::string logs = profile.path() + "/logs";
  std::filesystem::create_directories(logs);
  // Puts back all three files, replacing any that exist, so each later check starts from the same
  // state.
  auto plant = [&] {
    std::ofstream(profile.path() + "/analytics-id") << std::string(32, 'a');
    std::ofstream(profile.path() + "/analytics-active-day") << "x";
    std::ofstream(logs + "/crash-pending-gui-1-2.json") << "{}";
  };
  plant();
  observability::Telemetry t = Configured();
  t.analytics.enabled = false;
  // No export client is given: removing the files depends on the analytics switch and not on being
  // able to send.
  Diagnostics d(ReleaseOptions{}, observability::Logging{"info"}, t, false, nullptr, clock);
  d.OpenLocalLog(profile.path());
  EXPECT_TRUE(std::filesystem::exists(profile.path() + "/analytics-id")) << "before any product, nothing goes";
  // Starting a product is what triggers the removal; opening the log with analytics off left the
  // files alone.
  d.StartProduct("cli", true);
  for (const char* gone : {"/analytics-id", "/analytics-active-day", "/logs/crash-pending-gui-1-2.json"}) {
    EXPECT_FALSE(std::filesystem::exists(profile.path() + gone)) << gone;
  }
  // Switched on, nothing is destroyed; switched off again, it is.
  t.analytics.enabled = true;
  d.Apply(observability::Logging{"info"}, t);
  plant();
  // Only the log level changes here and analytics stays on, so applying a configuration must not
  // by itself remove the files.
  d.Apply(observability::Logging{"warn"}, t);
  EXPECT_TRUE(std::filesystem::exists(profile.path() + "/analytics-id"));
  t.analytics.enabled = false;
  d.Apply(observability::Logging{"info"}, t);
  EXPECT_FALSE(std::filesystem::exists(profile.path() + "/analytics-id"));
  EXPECT_FALSE(std::filesystem::exists(logs + "/crash-pending-gui-1-2.json"));
}

}  // namespace
}  // namespace kivo::host

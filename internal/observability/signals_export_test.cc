// The metrics and traces generations as a collector sees them: the
// requests decoded field by field, the record checks, the sync epochs and
// pull cycle, the resource and Quick Panel samples, sampling and trace-parent texts, and that full queues and
// stops lose records by count instead of blocking.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/observability/export.h"
#include "internal/observability/otlp_decode_testutil_test.h"
#include "internal/observability/traces.h"

namespace kivo::observability {
namespace {

using namespace std::chrono_literals;

// Answers 200, or holds every request until released.
class FakeClient final : public RoundTripper {
 public:
  // Notes the request before it waits, so a test sees the count rise while the export is still
  // held. A held call returns when Hold(false) is called or when its context ends; an ended
  // context answers "timeout" even if the hold was lifted meanwhile.
  Result<HttpResponse> RoundTrip(const runtime::Context& ctx, const HttpRequest& req) override {
    base::MutexLock l(mu);
    seen.push_back(req);
    cv.SignalAll();
    while (hold && !ctx.Done()) cv.WaitFor(mu, std::chrono::milliseconds(20));
    if (ctx.Done()) return Fail(Error::Coded("timeout", "ended"));
    return HttpResponse{200, ""};
  }
  // Signals after changing the flag, so a request waiting in RoundTrip looks at it again at once
  // and not only at its next 20 ms poll.
  void Hold(bool on) {
    base::MutexLock l(mu);
    hold = on;
    cv.SignalAll();
  }
  size_t count() {
    base::MutexLock l(mu);
    return seen.size();
  }
  // Returns a copy made under the lock, because the export task may append to `seen` and move its
  // elements while the test still reads the request.
  HttpRequest at(size_t i) {
    base::MutexLock l(mu);
    return seen.at(i);
  }
  base::Mutex mu;
  base::CondVar cv;
  bool hold GUARDED_BY(mu) = false;
  std::vector<HttpRequest> seen GUARDED_BY(mu);
};

// --- decoding what went out ------------------------------------------------

using namespace wiretest;

// The wire carries a double as its 64 raw bits in a fixed64 field. Copying the bytes reinterprets
// them, where a cast would convert the number: 0x3FF0000000000000 becomes 1.0.
double AsDouble(uint64_t bits) {
  double d = 0;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// One data point of either shape. A sum fills `i` or `d`, a histogram fills `count`, `sum` and
// `buckets`. The fields of the other shape stay 0, and Value() relies on that to tell the two
// apart.
struct Point {
  std::map<std::string, std::string> attrs;
  int64_t i = 0;
  double d = 0;
  uint64_t count = 0;
  double sum = 0;
  std::vector<uint64_t> buckets;
};
struct Series {
  std::string unit;
  std::string shape;     // "sum" or "histogram"
  uint64_t temporality = 0;  // 1 delta, 2 cumulative
  std::vector<Point> points;
};

// name -> series of one ExportMetricsServiceRequest; the resource too.
std::map<std::string, Series> DecodeMetrics(std::string_view body, std::map<std::string, std::string>* resource = nullptr) {
  // Walks the OTLP nesting by field number: resource metrics (1), scope metrics (2), metrics (2),
  // data points (1). The checks on the scope name run for every scope met, so each test that
  // decodes a body makes them too.
  std::map<std::string, Series> out;
  for (auto rm : All(body, 1)) {
    if (resource) *resource = KeyValues(One(rm, 1)->payload, 1);
    for (auto sm : All(rm, 2)) {
      auto scope = One(sm, 1);
      EXPECT_EQ(std::string(One(scope->payload, 1)->payload), "kivo.observability");
      for (auto m : All(sm, 2)) {
        Series s;
        auto unit = One(m, 3);
        if (unit) s.unit = std::string(unit->payload);
        std::string_view data;
        // Number points keep their attributes in field 7, histogram points in field 9. With the
        // wrong number the attributes would not be found and exact label matches would fail.
        uint32_t attrs_field = 7;
        if (auto sum = One(m, 7)) {
          s.shape = "sum";
          data = sum->payload;
        } else if (auto h = One(m, 9)) {
          s.shape = "histogram";
          data = h->payload;
          attrs_field = 9;
        }
        // Both the sum and the histogram message hold their temporality in field 2, so one read
        // serves both. A missing field reads as 0, which is neither delta nor cumulative.
        s.temporality = One(data, 2) ? One(data, 2)->value : 0;
        for (auto dp : All(data, 1)) {
          Point p;
          p.attrs = KeyValues(dp, attrs_field);
          if (s.shape == "sum") {
            // A number point carries either an integer (field 6) or a double (field 4). The one
            // that is absent stays 0 in the Point.
            if (auto i = One(dp, 6)) p.i = static_cast<int64_t>(i->value);
            if (auto d = One(dp, 4)) p.d = AsDouble(d->value);
          } else {
            p.count = One(dp, 4)->value;
            p.sum = AsDouble(One(dp, 5)->value);
            auto packed = One(dp, 6)->payload;
            // Bucket counts are packed fixed64 values: 8 bytes each, lowest byte first, with no
            // tags in between. 15 buckets are 120 bytes. The inner cast to uint8_t keeps a byte
            // above 0x7F from being sign-extended into the higher bits.
            for (size_t at = 0; at + 8 <= packed.size(); at += 8) {
              uint64_t v = 0;
              for (size_t k = 0; k < 8; k++) v |= static_cast<uint64_t>(static_cast<uint8_t>(packed[at + k])) << (8 * k);
              p.buckets.push_back(v);
            }
          }
          s.points.push_back(std::move(p));
        }
        // Keyed by name alone: if a request held the same metric twice, the later one would
        // replace the earlier.
        out[std::string(One(m, 1)->payload)] = std::move(s);
      }
    }
  }
  return out;
}

// The integer value of the point of `name` with exactly `attrs`; -1 when absent.
int64_t Value(const std::map<std::string, Series>& m, const std::string& name,
              const std::map<std::string, std::string>& attrs) {
  auto it = m.find(name);
  if (it == m.end()) return -1;
  for (const auto& p : it->second.points) {
    // A histogram point answers with its number of records, a sum with its integer. For a
    // floating-point sum this gives 0, so those are read through PointOf() or directly from `d`.
    if (p.attrs == attrs) return p.count > 0 ? static_cast<int64_t>(p.count) : p.i;
  }
  return -1;
}

// --- the fixture -------------------------------------------------------------

// Sync records pass when their kind is one of the known ones: the session
// layer's own check stands in here.
bool KnownKind(const SyncRecord& r) {
  // A record with epoch 0 or an unknown kind is refused here. The tests use "bogus" and
  // "unheard_of" to get such a refusal.
  return r.epoch != 0 && OneOf(r.kind, {"connection", "session", "recovery", "pending", "path", "transition",
                                        "upgrade", "exposure", "transfer", "transfer_size"});
}

// A controller wired to a fake clock and a fake client, with metrics and traces switched on or off
// by the caller. `clock` is declared before `c`, so it is destroyed after the controller that
// holds a pointer to it.
struct Fixture {
  runtime::FakeClock clock;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<Controller> c;
  std::string endpoint;

  explicit Fixture(bool metrics, bool traces, std::string ratio = "1", std::string endpoint_ = "https://collector.example/base/",
                   std::function<Result<std::string>(const runtime::Context&)> token = nullptr,
                   std::function<std::vector<StartupMeasurement>()> startup = nullptr)
      : endpoint(std::move(endpoint_)) {
    Options o;
    o.clock = &clock;
    // Wanted() reads `endpoint`, which the initialiser list has already set by the time the body
    // runs.
    o.config = Wanted(metrics, traces);
    o.sync_valid = KnownKind;
    ExportOptions e;
    e.clock = &clock;
    e.version = "3.1.0";
    e.token = std::move(token);
    e.trace_ratio = std::move(ratio);
    e.startup = std::move(startup);
    // Every request for a client gets the same FakeClient, so requests of later generations land
    // in the same list.
    e.client = [cl = client] { return cl; };
    o.generations = ExportGenerations(std::move(e));
    c = Controller::New(std::move(o));
  }
  // Also used by tests to reconfigure a running controller: the endpoint stays the same and only
  // the two signals change. The braces fill the telemetry settings by position, so the order of
  // the groups matters.
  Config Wanted(bool metrics, bool traces) const {
    Config cfg;
    cfg.logging.level = "info";
    cfg.telemetry = {true, endpoint, {false, "info"}, {metrics}, {}, {traces}};
    return cfg;
  }
  // One more request after `d` of fake time.
  HttpRequest Tick(runtime::Duration d) {
    // The count is taken before the clock moves, so that only a request sent because of this tick
    // satisfies the wait below.
    const size_t before = client->count();
    // The export task arms its timer on its own thread. Advancing before that would move the time
    // past nothing, and the timer armed afterwards would wait for a further interval.
    EXPECT_TRUE(base::testing::WaitUntil([&] { return clock.PendingTimers() > 0; }, 10s));
    clock.Advance(d);
    EXPECT_TRUE(base::testing::WaitUntil([&] { return client->count() > before; }, 10s));
    // The request is returned as soon as it is seen. With the client on hold, that leaves the
    // export task blocked inside RoundTrip, which the full-queue tests build on.
    return client->at(client->count() - 1);
  }
};

// --- pipeline metrics --------------------------------------------------------

TEST(PipelineRecord, TheChecksAndTheirRepairs) {
  struct Case {
    PipelineRecord in;
    bool ok;
    const char* code;  // after the check
  };
  // The rows show three outcomes. A success-like result with a code is refused; a failed,
  // cancelled or deferred one has its code repaired; a wrong stage, backend, content kind or
  // negative duration is refused. "deferred" keeps an empty code but turns an unknown one into
  // "internal", while "failed" turns an empty one into "internal" too.
  const Case cases[] = {
      {{"observe", "accepted", "none", "text", "timeout", 1ms}, false, "timeout"},
      {{"send", "failed", "nettrell", "text", "", 1ms}, true, "internal"},
      {{"apply", "cancelled", "none", "image", "timeout", 1ms}, true, "cancelled"},
      {{"apply", "deferred", "none", "files", "no_such_code", 1ms}, true, "internal"},
      {{"apply", "deferred", "none", "files", "", 1ms}, true, ""},
      {{"receive", "accepted", "nettrell", "text", "", 1ms}, false, ""},
      {{"send", "succeeded", "peer", "text", "", 1ms}, false, ""},
      {{"send", "succeeded", "none", "audio", "", 1ms}, false, ""},
      {{"commit", "succeeded", "none", "text", "", -1ns}, false, ""},
      {{"commit", "succeeded", "none", "text", "", 0ns}, true, ""},
      {{"upload", "succeeded", "none", "text", "", 1ms}, false, ""},
  };
  for (const auto& c : cases) {
    // Works on a copy because the check rewrites the code in place, and the messages below should
    // show the input as it was given.
    PipelineRecord r = c.in;
    EXPECT_EQ(ValidPipelineRecord(r), c.ok) << c.in.stage << "/" << c.in.result << "/" << c.in.code;
    // The code is compared only for accepted records; a refused one is not recorded, so what it
    // holds afterwards does not matter.
    if (c.ok) {
      EXPECT_EQ(r.code, c.code) << c.in.stage << "/" << c.in.result;
    }
  }
}

TEST(MetricsExport, PipelineAndHealthMetricsOnTheWire) {
  Fixture f(true, false);
  ASSERT_EQ(f.c->Telemetry().metrics.state, "active");
  f.c->Record({"observe", "accepted", "none", "text", "", 2ms});
  f.c->Record({"send", "failed", "nettrell", "text", "", 300ms});
  // The two failed sends share all their labels but fall into different duration buckets. Both
  // have no code, so both are counted under "internal" further down.
  f.c->Record({"send", "failed", "nettrell", "text", "", 7s});
  f.c->Record({"receive", "accepted", "nettrell", "text", "", 1ms});  // refused: invalid_record
  const HttpRequest r = f.Tick(kDefaultMetricsInterval);
  EXPECT_EQ(r.url, "https://collector.example/base/v1/metrics");
  std::map<std::string, std::string> resource;
  auto m = DecodeMetrics(r.body, &resource);
  // The complete resource is compared, so an added attribute fails the test as well. The last two
  // values tie the test to Linux on amd64.
  EXPECT_EQ(resource, (std::map<std::string, std::string>{
                          {"service.name", "kivod"}, {"service.version", "3.1.0"}, {"os.type", "linux"}, {"host.arch", "amd64"}}));
  EXPECT_EQ(Value(m, "kivo.pipeline.operations",
                  {{"stage", "observe"}, {"result", "accepted"}, {"backend", "none"}, {"content_kind", "text"}}), 1);
  EXPECT_EQ(Value(m, "kivo.pipeline.operations",
                  {{"stage", "send"}, {"result", "failed"}, {"backend", "nettrell"}, {"content_kind", "text"}}), 2);
  EXPECT_EQ(m["kivo.pipeline.operations"].unit, "{operation}");
  EXPECT_EQ(m["kivo.pipeline.operations"].temporality, 2u) << "cumulative";
  // The histogram holds the sends only: observe records no duration.
  ASSERT_EQ(m["kivo.pipeline.duration"].points.size(), 1u);
  const Point& d = m["kivo.pipeline.duration"].points[0];
  // The duration is labelled without the content kind, unlike the operations counter, so the label
  // set here is one shorter.
  EXPECT_EQ(d.attrs, (std::map<std::string, std::string>{{"stage", "send"}, {"result", "failed"}, {"backend", "nettrell"}}));
  EXPECT_EQ(d.count, 2u);
  // 0.3 s and 7 s add up to 7.3: durations are exported in seconds.
  EXPECT_DOUBLE_EQ(d.sum, 7.3);
  ASSERT_EQ(d.buckets.size(), 15u);
  EXPECT_EQ(d.buckets[7], 1u) << "0.3 s lies in (0.25, 0.5]";
  EXPECT_EQ(d.buckets[11], 1u) << "7 s lies in (5, 10]";
  EXPECT_EQ(Value(m, "kivo.pipeline.errors", {{"stage", "send"}, {"backend", "nettrell"}, {"code", "internal"}}), 2);
  EXPECT_EQ(Value(m, "kivo.observability.dropped", {{"signal", "metrics"}, {"reason", "invalid_record"}}), 1);

  // Three new losses appear once; cumulative totals are sent again as they
  // are, not counted twice.
  f.c->Drop(SignalId::kMetrics, DropReason::kQueueFull, 3);
  // The loss is reported in the export after it happened. The earlier invalid record is still 1,
  // and the following export repeats the 3, which shows that old totals are not added again.
  m = DecodeMetrics(f.Tick(kDefaultMetricsInterval).body);
  EXPECT_EQ(Value(m, "kivo.observability.dropped", {{"signal", "metrics"}, {"reason", "queue_full"}}), 3);
  EXPECT_EQ(Value(m, "kivo.observability.dropped", {{"signal", "metrics"}, {"reason", "invalid_record"}}), 1);
  m = DecodeMetrics(f.Tick(kDefaultMetricsInterval).body);
  EXPECT_EQ(Value(m, "kivo.observability.dropped", {{"signal", "metrics"}, {"reason", "queue_full"}}), 3);
  EXPECT_EQ(f.c->Telemetry().metrics.state, "active");
}

TEST(MetricsExport, WithoutAMetricsGenerationRecordsAreIgnoredUncounted) {
  Fixture f(false, false);
  // This is the same record that counts as invalid in the test above. Here no generation exists to
  // take it, so it is passed over before any count.
  f.c->Record({"receive", "accepted", "nettrell", "text", "", 1ms});
  f.c->RecordSync(SyncRecord{.epoch = 1, .kind = "bogus"});
  EXPECT_EQ(f.c->drops(SignalId::kMetrics, DropReason::kInvalidRecord), 0u);
  // Epoch 0 stands for "no metrics generation".
  EXPECT_EQ(f.c->SyncEpoch(), 0u);
}

TEST(MetricsExport, TheAnalyticsFormEndpointExportsDeltas) {
  // This endpoint form switches the export from cumulative to delta totals. The token callback is
  // supplied along with it.
  Fixture f(true, false, "1", "https://collector.example/i/",
            [](const runtime::Context&) -> Result<std::string> { return "phc_key"; });
  ASSERT_EQ(f.c->Telemetry().metrics.state, "active");
  f.c->Record({"commit", "succeeded", "none", "text", "", 1ms});
  auto r = f.Tick(kDefaultMetricsInterval);
  EXPECT_EQ(r.path, "/i/v1/metrics");
  auto m = DecodeMetrics(r.body);
  // 1 is delta, where the other endpoint gave 2, cumulative.
  EXPECT_EQ(m["kivo.pipeline.operations"].temporality, 1u);
  // A delta export empties the series: the next one carries only what is new.
  m = DecodeMetrics(f.Tick(kDefaultMetricsInterval).body);
  // The series has to be missing altogether, not present with a value of 0.
  EXPECT_EQ(m.count("kivo.pipeline.operations"), 0u);
}

TEST(MetricsExport, AFullQueueDropsAndAStopDiscardsWhatIsQueued) {
  Fixture f(true, false);
  // The hold comes before the first tick. Otherwise the export could finish and the task would go
  // back to emptying the queue that the loop below wants to fill.
  f.client->Hold(true);
  (void)f.Tick(kDefaultMetricsInterval);  // the task now waits in its export
  // With the task blocked nothing leaves the queue, so it takes exactly kExportQueue records and
  // the one extra is the single "queue_full" loss.
  for (size_t i = 0; i < kExportQueue + 1; i++) f.c->Record({"commit", "succeeded", "none", "text", "", 1ms});
  EXPECT_EQ(f.c->drops(SignalId::kMetrics, DropReason::kQueueFull), 1u);
  // The client stays on hold through the stop. Its RoundTrip can therefore return only because its
  // context ended, so this also shows that stopping gives up an export in progress.
  f.c->Apply(f.Wanted(false, false));
  // Every record still queued is counted as discarded; the one refused earlier is not counted a
  // second time.
  EXPECT_EQ(f.c->drops(SignalId::kMetrics, DropReason::kDisabledDiscard), kExportQueue);
  EXPECT_EQ(f.c->Telemetry().metrics.state, "disabled");
}

TEST(MetricsExport, StartupAttemptsOnTheirInstruments) {
  // Durations and stage times are given in milliseconds and come out in seconds: 2500 becomes 2.5
  // and 1200 becomes 1.2.
  StartupMeasurement done{"desktop", "2.4.0", "normal", "cold", "window", "succeeded", "", 2500,
                          {{"tray", 1200}, {"service", 800}, {"window", 300}}};
  StartupMeasurement slow{"desktop", "2.4.0", "normal", "cold", "service", "slow", "", 30000, {}};
  StartupMeasurement interrupted{"desktop", "2.4.0", "resume", "unknown", "tray", "interrupted", "", 0, {}};
  // Shared and atomic because the callback is copied into the options and runs away from this
  // scope.
  auto calls = std::make_shared<std::atomic<int>>(0);
  Fixture f(true, false, "1", "https://collector.example/base/", nullptr, [=] {
    // Answers the measurements on the first call and nothing later, so each attempt can be counted
    // only once however often it is asked.
    return (*calls)++ == 0 ? std::vector<StartupMeasurement>{done, slow, interrupted} : std::vector<StartupMeasurement>{};
  });
  auto m = DecodeMetrics(f.Tick(kDefaultMetricsInterval).body);
  const std::map<std::string, std::string> base = {
      {"product", "desktop"}, {"product_version", "2.4.0"}, {"launch_kind", "normal"}, {"service_state", "cold"}};
  // insert() keeps keys that are already there, so a value passed in `more` wins over the one in
  // `base`.
  auto with = [&](std::map<std::string, std::string> more) {
    more.insert(base.begin(), base.end());
    return more;
  };
  // An attempt without a code still carries the "code" label, with an empty value. Leaving it out
  // of the expected set would make the exact match fail.
  EXPECT_EQ(Value(m, "kivo.startup.attempts", with({{"result", "succeeded"}, {"phase", "window"}, {"code", ""}})), 1);
  EXPECT_EQ(Value(m, "kivo.startup.attempts",
                  {{"product", "desktop"}, {"product_version", "2.4.0"}, {"launch_kind", "resume"},
                   {"service_state", "unknown"}, {"result", "interrupted"}, {"phase", "tray"}, {"code", ""}}),
            1);
  // A slow start has its own counter, labelled with the phase it was in. It adds no duration
  // either: the single point checked below holds just the 2.5 s of the finished attempt.
  EXPECT_EQ(Value(m, "kivo.startup.slow", with({{"phase", "service"}})), 1);
  ASSERT_EQ(m["kivo.startup.duration"].points.size(), 1u) << "an interrupted attempt has no duration";
  EXPECT_DOUBLE_EQ(m["kivo.startup.duration"].points[0].sum, 2.5);
  EXPECT_EQ(m["kivo.startup.duration"].points[0].buckets.size(), 17u);
  std::map<std::string, double> stages;
  // Only the phase is kept as key. That is enough here because a single attempt brought stages.
  for (const auto& p : m["kivo.startup.stage.duration"].points) stages[p.attrs.at("phase")] = p.sum;
  EXPECT_EQ(stages, (std::map<std::string, double>{{"tray", 1.2}, {"service", 0.8}, {"window", 0.3}}));
}

// --- sync metrics --------------------------------------------------------------

TEST(SyncMetrics, EachKindOnItsInstruments) {
  Fixture f(true, false);
  const uint64_t e = f.c->SyncEpoch();
  ASSERT_EQ(e, 1u);
  // Stamps each record with the running generation's epoch. A record left at epoch 0 or at another
  // one would not reach an instrument.
  auto rec = [&](SyncRecord r) {
    r.epoch = e;
    f.c->RecordSync(r);
  };
  // The two dials differ in their result. Both count as attempts, but only the failed one may
  // appear among the errors, although the successful one carries a reason as well.
  rec({.kind = "connection", .phase = "dial", .direction = "outgoing", .result = "failed", .reason = "timeout",
       .duration_ns = 1'500'000'000});
  rec({.kind = "connection", .phase = "dial", .direction = "outgoing", .result = "succeeded", .reason = "unknown",
       .duration_ns = 20'000'000});
  rec({.kind = "session", .reason = "local_stop", .expected = true, .duration_ns = 60'000'000'000});
  // Two recoveries with different results: both count as ends, only the recovered one may add a
  // duration.
  rec({.kind = "recovery", .result = "abandoned", .duration_ns = 1'000'000'000});
  rec({.kind = "recovery", .result = "recovered", .duration_ns = 2'000'000'000});
  rec({.kind = "transition", .from = "derp", .to = "direct"});
  rec({.kind = "exposure", .duration_ns = 2'500'000'000});
  // The declared sizes sit on the class limits. 0 is "empty", 65536 (64 KiB) still belongs to
  // "le_64k", 65537 is the first of "le_1m", and 16777217 (16 MiB plus 1) is the first of
  // "gt_16m".
  for (int64_t declared : {int64_t{0}, int64_t{65536}, int64_t{65537}, int64_t{16777217}}) {
    rec({.kind = "transfer", .direction = "outgoing", .result = "succeeded", .path = "direct", .declared = declared,
         .bytes = 10});
  }
  rec({.kind = "transfer_size", .direction = "incoming", .content_kind = "image", .declared = 2048});
  f.c->RemoteApplication();
  // Right epoch but unknown kind: this is the one loss counted below.
  rec({.kind = "unheard_of"});
  // Goes to RecordSync directly, since `rec` would overwrite the epoch. Its kind is bad too, so
  // the unchanged count shows that the epoch is looked at before the kind.
  SyncRecord stale{.epoch = 5, .kind = "bogus"};
  f.c->RecordSync(stale);  // another generation's epoch: ignored, not counted
  EXPECT_EQ(f.c->drops(SignalId::kMetrics, DropReason::kInvalidRecord), 1u);

  auto m = DecodeMetrics(f.Tick(kDefaultMetricsInterval).body);
  const std::map<std::string, std::string> dial_failed = {{"phase", "dial"}, {"direction", "outgoing"}, {"result", "failed"}};
  EXPECT_EQ(Value(m, "kivo.sync.connection.attempts", dial_failed), 1);
  // For a histogram Value() returns the number of records, so 1 means that one duration was taken.
  EXPECT_EQ(Value(m, "kivo.sync.connection.duration", dial_failed), 1);
  EXPECT_EQ(m["kivo.sync.connection.errors"].points.size(), 1u) << "a success adds no error";
  EXPECT_EQ(Value(m, "kivo.sync.connection.errors", {{"phase", "dial"}, {"reason", "timeout"}}), 1);
  EXPECT_EQ(Value(m, "kivo.sync.session.ends", {{"reason", "local_stop"}, {"expected", "true"}}), 1);
  EXPECT_EQ(Value(m, "kivo.sync.session.duration", {{"expected", "true"}}), 1);
  EXPECT_EQ(Value(m, "kivo.sync.recovery.ends", {{"result", "abandoned"}}), 1);
  EXPECT_EQ(Value(m, "kivo.sync.recovery.duration", {}), 1) << "only the recovered episode has a duration";
  EXPECT_EQ(Value(m, "kivo.sync.path.transitions", {{"from", "derp"}, {"to", "direct"}}), 1);
  // 2'500'000'000 ns are exported as 2.5 s. The value is a floating-point sum and is read from
  // `d`, since Value() would give 0.
  EXPECT_DOUBLE_EQ(m["kivo.sync.session.observed_time"].points.at(0).d, 2.5);
  EXPECT_EQ(m["kivo.sync.session.observed_time"].unit, "s");
  // Four transfers of 10 bytes each. The sum takes the bytes moved, not the declared sizes, which
  // would come to over 16 million.
  EXPECT_EQ(Value(m, "kivo.sync.transfer.bytes", {{"direction", "outgoing"}, {"result", "succeeded"}}), 40);
  for (auto [cls, n] : {std::pair{"empty", 1}, {"le_64k", 1}, {"le_1m", 1}, {"gt_16m", 1}}) {
    EXPECT_EQ(Value(m, "kivo.sync.transfer.duration",
                    {{"direction", "outgoing"}, {"result", "succeeded"}, {"start_path", "direct"}, {"size_class", cls}}),
              n)
        << cls;
  }
  EXPECT_EQ(m["kivo.sync.transfer.size"].unit, "By");
  EXPECT_EQ(m["kivo.sync.transfer.size"].points.at(0).buckets.size(), 9u);
  EXPECT_EQ(m["kivo.sync.transfer.size"].points.at(0).buckets[2], 1u) << "2048 lies in (1024, 65536]";
  EXPECT_EQ(Value(m, "kivo.sync.remote_applications", {}), 1);
}

TEST(SyncMetrics, EpochsThePullCycleAndAFaultyCollector) {
  Fixture f(true, false);
  // State shared by the test and the collector, which runs on the export task. It is held by a
  // shared_ptr because the controller keeps a copy of the callback.
  struct Calls {
    base::Mutex mu;
    std::vector<uint64_t> epochs GUARDED_BY(mu);
    bool more GUARDED_BY(mu) = true;
    bool fault GUARDED_BY(mu) = false;
  };
  auto calls = std::make_shared<Calls>();
  auto seen = [&] {
    base::MutexLock l(calls->mu);
    return calls->epochs.size();
  };
  // Each answer holds one record of the asked epoch and one of the next. Only the first may count,
  // so the observed time grows by 1 s per collection and not by 2. The second part of the answer
  // asks for another collection after kSyncRecollect.
  f.c->SetSyncCollector([calls](uint64_t epoch) -> std::pair<std::vector<SyncRecord>, bool> {
    base::MutexLock l(calls->mu);
    // The epoch is noted before the fault can throw, so a failed call is still visible in the
    // list.
    calls->epochs.push_back(epoch);
    if (calls->fault) throw std::runtime_error("collector broke");
    if (epoch == 0) return {{}, false};
    return {{SyncRecord{.epoch = epoch, .kind = "exposure", .duration_ns = 1'000'000'000},
             SyncRecord{.epoch = epoch + 1, .kind = "exposure", .duration_ns = 1'000'000'000}},
            calls->more};
  });
  // Installing the collector wakes the task: it is asked at once.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return seen() == 1; }, 10s));
  // Two timers have to be armed, the export interval and the re-collection. Advancing the clock
  // before both are there could miss the second.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return f.clock.PendingTimers() >= 2; }, 10s));
  // A wake-up while the 10 s re-collection is armed causes none.
  f.c->WakeSync();
  // One step of kSyncRecollect brings exactly one more call. Had WakeSync caused a call of its
  // own, the list of epochs checked below would be longer.
  f.clock.Advance(kSyncRecollect);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return seen() == 2; }, 10s));
  {
    base::MutexLock l(calls->mu);
    calls->fault = true;
  }
  // Waits for the timer of the next collection, which is the one that will throw.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return f.clock.PendingTimers() >= 2; }, 10s));
  f.clock.Advance(kSyncRecollect);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return seen() == 3; }, 10s));
  // After the fault the timer stays off: a further 10 s asks nothing.
  f.clock.Advance(kSyncRecollect);
  // Three steps of kSyncRecollect have already passed since the start, so only the rest of the
  // interval is left until the export is due.
  auto m = DecodeMetrics(f.Tick(kDefaultMetricsInterval - 3 * kSyncRecollect).body);
  // Still 3 after the export: neither the elapsed time nor the export itself asked the faulty
  // collector again.
  EXPECT_EQ(seen(), 3u);
  // Two collections each brought one record of the right epoch.
  EXPECT_DOUBLE_EQ(m["kivo.sync.session.observed_time"].points.at(0).d, 2.0);
  {
    base::MutexLock l(calls->mu);
    // Cleared so that the reset call made when metrics stop returns normally.
    calls->fault = false;
    EXPECT_EQ(calls->epochs, (std::vector<uint64_t>{1, 1, 1}));
  }
  // Turning metrics off asks the collector once with epoch 0; a new
  // generation has a new epoch, and a closed controller has none.
  f.c->Apply(f.Wanted(false, false));
  // Neither check after Apply waits: by the time it returns, the epoch is 0 and the collector has
  // had its reset call.
  EXPECT_EQ(f.c->SyncEpoch(), 0u);
  {
    base::MutexLock l(calls->mu);
    EXPECT_EQ(calls->epochs.back(), 0u);
  }
  f.c->Apply(f.Wanted(true, false));
  // The new generation gets 2, not 1 again, so records stamped by the first one cannot be taken
  // for its own.
  EXPECT_EQ(f.c->SyncEpoch(), 2u);
  f.c->Close(runtime::Context::Background());
  EXPECT_EQ(f.c->SyncEpoch(), 0u);
}

// --- resource, power and MetricKit metrics -----------------------------------

ResourceSample Sample(std::string role, double window, double cpu) {
  ResourceSample s;
  s.process_role = std::move(role);
  s.app_state = "foreground";
  s.window_seconds = window;
  s.cpu_seconds = cpu;
  s.cpu_probe_status = "ok";
  return s;
}

// The point of `name` with exactly `attrs`; none when absent.
std::optional<Point> PointOf(const std::map<std::string, Series>& m, const std::string& name,
                             const std::map<std::string, std::string>& attrs) {
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  for (const auto& p : it->second.points) {
    // Returns a copy, so the point stays usable after the test decodes the next export into the
    // same map.
    if (p.attrs == attrs) return p;
  }
  return std::nullopt;
}

TEST(ResourceSamples, ValidationTables) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each row changes one thing in an otherwise valid sample, so a refusal can only come from that
  // change.
  struct ResourceCase {
    const char* what;
    std::function<void(ResourceSample&)> change;
    bool ok;
  } resources[] = {
      {"as sent", [](ResourceSample&) {}, true},
      {"the service's own", [](ResourceSample& s) { s.process_role = "service"; }, true},
      {"unknown role", [](ResourceSample& s) { s.process_role = "daemon"; }, false},
      {"unknown state", [](ResourceSample& s) { s.app_state = "minimised"; }, false},
      {"battery", [](ResourceSample& s) { s.power_source = "battery"; }, true},
      {"unknown power source", [](ResourceSample& s) { s.power_source = "solar"; }, false},
      {"negative cpu", [](ResourceSample& s) { s.cpu_seconds = -0.1; }, false},
      {"NaN cpu", [=](ResourceSample& s) { s.cpu_seconds = nan; }, false},
      {"infinite window", [=](ResourceSample& s) { s.window_seconds = inf; }, false},
      {"window 0", [](ResourceSample& s) { s.window_seconds = 0; }, true},
      {"unsupported memory probe", [](ResourceSample& s) { s.memory_probe_status = "unsupported"; }, true},
      {"unknown probe status", [](ResourceSample& s) { s.context_switches_probe_status = "partial"; }, false},
  };
  for (const auto& c : resources) {
    ResourceSample s = Sample("gui", 60, 1);
    c.change(s);
    // Remembered before the call because the validator fills the field in place. The check below
    // holds for refused rows as well, since filling comes first.
    const bool had_source = !s.power_source.empty();
    EXPECT_EQ(ValidateResourceSample(s), c.ok) << c.what;
    if (!had_source) {
      EXPECT_EQ(s.power_source, "unknown") << c.what;
    }
  }

  // None of the optional figures is set, so each row adds just the ones it is about.
  PowerSample base;
  base.process_role = "mobile_app";
  base.app_state = "background";
  base.power_source = "battery";
  // Rows of note: an empty power source is refused here though a ResourceSample may have one, a
  // multicast lock of false is enough because only its presence counts, and an odd screen state
  // matters only together with a background mode.
  struct PowerCase {
    const char* what;
    std::function<void(PowerSample&)> change;
    bool ok;
  } powers[] = {
      {"as sent", [](PowerSample&) {}, true},
      {"a desktop role", [](PowerSample& s) { s.process_role = "gui"; }, false},
      {"empty power source", [](PowerSample& s) { s.power_source = ""; }, false},
      {"negative bytes", [](PowerSample& s) { s.tx_bytes = -1; }, false},
      {"thermal level", [](PowerSample& s) { s.thermal_level = "serious"; }, true},
      {"unknown thermal level", [](PowerSample& s) { s.thermal_level = "hot"; }, false},
      {"bg mode without lock",
       [](PowerSample& s) {
         s.bg_mode = "fgs_idle";
         s.screen_state = "on";
       },
       false},
      {"bg mode with lock",
       [](PowerSample& s) {
         s.bg_mode = "fgs_idle";
         s.screen_state = "off";
         s.multicast_lock = false;
       },
       true},
      {"bg mode, odd screen",
       [](PowerSample& s) {
         s.bg_mode = "shizuku";
         s.screen_state = "dim";
         s.multicast_lock = true;
       },
       false},
      {"no bg mode, any screen", [](PowerSample& s) { s.screen_state = "dim"; }, true},
      {"drain without low power", [](PowerSample& s) { s.battery_drain_rate = 2; }, false},
      {"drain with low power",
       [](PowerSample& s) {
         s.battery_drain_rate = 2;
         s.low_power_mode = true;
       },
       true},
      {"NaN bg time", [=](PowerSample& s) { s.bg_mode_seconds = nan; }, false},
  };
  for (const auto& c : powers) {
    PowerSample s = base;
    c.change(s);
    EXPECT_EQ(ValidatePowerSample(s), c.ok) << c.what;
  }

  // All figures are optional, so the empty report is valid. A hang count of 0 is valid too, but it
  // records nothing later.
  struct MetricKitCase {
    const char* what;
    MetricKitReport r;
    bool ok;
  } reports[] = {
      {"empty", {}, true},
      {"hang count 0", {.app_hang_count = 0}, true},
      {"negative hang count", {.app_hang_count = -1}, false},
      {"negative wifi bytes", {.wifi_rx_bytes = -5}, false},
      {"infinite foreground", {.foreground_seconds = inf}, false},
      {"figures", {.cpu_seconds = 2, .peak_memory_bytes = 1, .app_hang_p95_ms = 120}, true},
  };
  for (const auto& c : reports) EXPECT_EQ(ValidateMetricKitReport(c.r), c.ok) << c.what;
}

// What the desktop and the process hand in, on its instruments: the
// refusals a desktop sender sees, the CPU rules (probe failures, sleep,
// the 10 s utilisation floor), memory and the figures Linux never has.
TEST(ResourceMetrics, SamplesOnTheirInstruments) {
  Fixture f(true, false);
  ASSERT_EQ(f.c->Telemetry().metrics.state, "active");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The desktop entry point is stricter than ValidateResourceSample. The "service" and
  // "mobile_app" roles and a window of 0 all pass that validator, yet are refused here.
  struct Refused {
    const char* what;
    ResourceSample s;
  } refused[] = {
      {"the service's role", Sample("service", 60, 1)},
      {"a mobile role", Sample("mobile_app", 60, 1)},
      {"window 0", Sample("gui", 0, 0)},
      {"NaN cpu", Sample("gui", 60, nan)},
      {"bad power source", [] {
         ResourceSample s = Sample("tray", 60, 1);
         s.power_source = "mains";
         return s;
       }()},
  };
  for (const auto& c : refused) {
    auto st = f.c->RecordDesktopResourceSample(c.s);
    ASSERT_FALSE(st.has_value()) << c.what;
    EXPECT_EQ(st.error().message(), "invalid_argument") << c.what;
  }
  // Each refusal is told to the sender and also counted as a loss, one per row.
  EXPECT_EQ(f.c->drops(SignalId::kMetrics, DropReason::kInvalidRecord), std::size(refused));

  // 6 s of CPU in 60 s gives a utilisation of 0.1. The window is above the 10 s floor, so the
  // ratio is recorded.
  ResourceSample gui = Sample("gui", 60, 6);
  gui.memory_footprint_bytes = 50 << 20;
  gui.memory_probe_status = "ok";
  gui.managed_heap_bytes = 3 << 20;
  gui.context_switches = 40;
  gui.context_switches_probe_status = "ok";
  gui.wakeups = 9;  // no status, as on Linux: not recorded
  EXPECT_TRUE(f.c->RecordDesktopResourceSample(gui).has_value());
  // The ratio here would be 0.1 as well; only the window, 0.1 s short of the floor, keeps it out
  // of the histogram. CPU time is still added.
  EXPECT_TRUE(f.c->RecordDesktopResourceSample(Sample("quick_panel", 9.9, 0.99)).has_value());
  ResourceSample tray = Sample("tray", 60, 1);
  // A failed probe: the 1 s of CPU set by Sample() must not appear, and one count for the "cpu"
  // probe takes its place.
  tray.cpu_probe_status = "unsupported";
  EXPECT_TRUE(f.c->RecordDesktopResourceSample(tray).has_value());
  // Sent through RecordResourceSample, because the desktop entry point refuses the "service" role.
  // The sleep has to suppress the CPU time and the context switches but leave the memory figure.
  ResourceSample slept = Sample("service", 60, 1);
  slept.app_state = "background";
  slept.sleep_jumped = true;
  slept.memory_footprint_bytes = 10 << 20;
  slept.context_switches = 5;
  slept.context_switches_probe_status = "ok";
  f.c->RecordResourceSample(slept);
  // Exactly on the keyboard's floor of 5 s, which is included; for any other role this window
  // would be too short.
  ResourceSample keyboard = Sample("ios_keyboard", 5, 0.5);
  f.c->RecordResourceSample(keyboard);

  auto m = DecodeMetrics(f.Tick(kDefaultMetricsInterval).body);
  // Two label sets for the same process: CPU figures carry the power source, memory and switches
  // do not. Using the wrong one finds no point.
  const std::map<std::string, std::string> gui_r = {
      {"process_role", "gui"}, {"app_state", "foreground"}, {"power_source", "unknown"}};
  const std::map<std::string, std::string> gui_s = {{"process_role", "gui"}, {"app_state", "foreground"}};
  ASSERT_TRUE(PointOf(m, "kivo.resource.cpu.time", gui_r));
  EXPECT_DOUBLE_EQ(PointOf(m, "kivo.resource.cpu.time", gui_r)->d, 6);
  EXPECT_DOUBLE_EQ(PointOf(m, "kivo.resource.window.time", gui_r)->d, 60);
  ASSERT_TRUE(PointOf(m, "kivo.resource.cpu.utilization", gui_r));
  // With a single record the histogram's sum is the recorded value itself.
  EXPECT_DOUBLE_EQ(PointOf(m, "kivo.resource.cpu.utilization", gui_r)->sum, 0.1);
  EXPECT_EQ(m["kivo.resource.cpu.utilization"].unit, "1");
  EXPECT_EQ(PointOf(m, "kivo.resource.memory.footprint", gui_s)->count, 1u);
  EXPECT_EQ(PointOf(m, "kivo.resource.memory.footprint", gui_s)->buckets.size(), 15u);
  EXPECT_EQ(PointOf(m, "kivo.resource.memory.footprint", gui_s)->buckets[6], 1u) << "50 MiB in (48, 64] MiB";
  EXPECT_EQ(PointOf(m, "kivo.resource.memory.managed_heap", gui_s)->buckets[2], 1u) << "3 MiB in (2, 4] MiB";
  EXPECT_EQ(Value(m, "kivo.power.context_switches", gui_s), 40);
  EXPECT_EQ(m.count("kivo.power.wakeups"), 0u) << "no wake-up status, no wake-ups";

  const std::map<std::string, std::string> panel = {
      {"process_role", "quick_panel"}, {"app_state", "foreground"}, {"power_source", "unknown"}};
  EXPECT_DOUBLE_EQ(PointOf(m, "kivo.resource.cpu.time", panel)->d, 0.99);
  EXPECT_FALSE(PointOf(m, "kivo.resource.cpu.utilization", panel)) << "a 9.9 s window has no utilisation";
  const std::map<std::string, std::string> kb = {
      {"process_role", "ios_keyboard"}, {"app_state", "foreground"}, {"power_source", "unknown"}};
  EXPECT_TRUE(PointOf(m, "kivo.resource.cpu.utilization", kb)) << "the keyboard's floor is 5 s";

  EXPECT_EQ(Value(m, "kivo.resource.probe_status", {{"process_role", "tray"}, {"probe", "cpu"}, {"status", "unsupported"}}),
            1);
  EXPECT_FALSE(PointOf(m, "kivo.resource.cpu.time",
                       {{"process_role", "tray"}, {"app_state", "foreground"}, {"power_source", "unknown"}}));

  const std::map<std::string, std::string> svc = {
      {"process_role", "service"}, {"app_state", "background"}, {"power_source", "unknown"}};
  EXPECT_FALSE(PointOf(m, "kivo.resource.cpu.time", svc)) << "a window with a sleep in it has no CPU figures";
  EXPECT_EQ(PointOf(m, "kivo.resource.memory.footprint", {{"process_role", "service"}, {"app_state", "background"}})->count,
            1u);
  // -1 is Value()'s answer for a missing point, which a count of 0 would not give.
  EXPECT_EQ(Value(m, "kivo.power.context_switches", {{"process_role", "service"}, {"app_state", "background"}}), -1);

  // Power and MetricKit figures have their instruments too.
  PowerSample p;
  p.process_role = "mobile_app";
  p.app_state = "background";
  p.power_source = "battery";
  p.tx_bytes = 100;
  // The drain rate and the background mode each need a companion flag to be valid: low_power_mode
  // for the one, multicast_lock for the other. The false value of low_power_mode is there to show
  // that presence is enough.
  p.battery_drain_rate = 4;
  p.low_power_mode = false;
  p.bg_mode = "overlay_event";
  p.screen_state = "off";
  p.multicast_lock = true;
  p.bg_mode_seconds = 30;
  f.c->RecordPowerSample(p);
  EXPECT_TRUE(f.c->RecordMetricKit({.wifi_tx_bytes = 7, .app_hang_count = 0}).has_value());
  // Refused by the validator, so the caller gets the same code as a desktop sender.
  EXPECT_EQ(f.c->RecordMetricKit({.app_hang_count = -2}).error().message(), "invalid_argument");
  m = DecodeMetrics(f.Tick(kDefaultMetricsInterval).body);
  // These labels and values come from the second export; the first was decoded before the power
  // sample was sent.
  EXPECT_EQ(Value(m, "kivo.power.network.bytes", {{"direction", "tx"}, {"app_state", "background"}}), 100);
  EXPECT_EQ(PointOf(m, "kivo.power.system_battery.drain_rate", {{"app_state", "background"}, {"low_power_mode", "false"}})
                ->count,
            1u);
  EXPECT_DOUBLE_EQ(
      PointOf(m, "kivo.power.bg_mode.time", {{"mode", "overlay_event"}, {"screen_state", "off"}, {"multicast_lock", "true"}})
          ->d,
      30);
  EXPECT_EQ(Value(m, "kivo.power.ios_metrickit.network.bytes", {{"direction", "tx"}, {"transport", "wifi"}}), 7);
  EXPECT_EQ(m.count("kivo.ui.ios_metrickit.hang.count"), 0u) << "a hang count of 0 records nothing";

  // Closed: the desktop and MetricKit calls answer "unavailable".
  f.c->Close(runtime::Context::Background());
  // After Close the answer changes from silent acceptance to an error, which is how a sender
  // learns that the service is going away.
  EXPECT_EQ(f.c->RecordDesktopResourceSample(Sample("gui", 60, 1)).error().message(), "unavailable");
  EXPECT_EQ(f.c->RecordMetricKit({}).error().message(), "unavailable");
}

TEST(ResourceMetrics, WithoutAGenerationSamplesAreDiscardedAndAFullQueueTellsNoDesktop) {
  {
    Fixture f(false, false);
    // Metrics being switched off is no error for a desktop sender: the sample is thrown away and
    // the call succeeds.
    EXPECT_TRUE(f.c->RecordDesktopResourceSample(Sample("gui", 60, 1)).has_value());
    // The role is unknown, yet no loss is counted, as nothing is taken without a generation.
    f.c->RecordResourceSample(Sample("daemon", 60, 1));
    EXPECT_EQ(f.c->drops(SignalId::kMetrics, DropReason::kInvalidRecord), 0u);
    // A MetricKit report is answered differently: its sender is told that it was not taken.
    EXPECT_EQ(f.c->RecordMetricKit({}).error().message(), "unavailable");
  }
  Fixture f(true, false);
  f.client->Hold(true);
  (void)f.Tick(kDefaultMetricsInterval);  // the task now waits in its export
  // Fills the queue to its last place, with the task held, so that the next sample is the first to
  // find it full.
  for (size_t i = 0; i < kExportQueue; i++) f.c->Record({"commit", "succeeded", "none", "text", "", 1ms});
  // The sample is lost and counted, but the desktop sender still gets success.
  EXPECT_TRUE(f.c->RecordDesktopResourceSample(Sample("gui", 60, 1)).has_value());
  EXPECT_EQ(f.c->drops(SignalId::kMetrics, DropReason::kQueueFull), 1u);
  // The MetricKit call reports the same full queue to its caller, and adds to the same count.
  EXPECT_EQ(f.c->RecordMetricKit({}).error().message(), "resource_exhausted");
  EXPECT_EQ(f.c->drops(SignalId::kMetrics, DropReason::kQueueFull), 2u);
  // Lets the waiting export finish before the fixture is taken down.
  f.client->Hold(false);
}

// The collector: primed once per generation (by the task as it starts, or
// at once by a registration during a generation), asked before every
// export, reset with epoch 0 when metrics stop; a throwing collector costs
// its samples only.
TEST(ResourceMetrics, TheCollectorsEpochsAndAFaultyCollector) {
  Fixture f(false, false);
  struct Calls {
    base::Mutex mu;
    std::vector<uint64_t> epochs GUARDED_BY(mu);
    bool fault GUARDED_BY(mu) = false;
  };
  auto calls = std::make_shared<Calls>();
  // Hands out a copy, so the checks can look at the list while the task may be adding to it.
  auto epochs = [&] {
    base::MutexLock l(calls->mu);
    return calls->epochs;
  };
  auto collector = [calls](uint64_t epoch) -> std::pair<std::vector<ResourceSample>, std::vector<PowerSample>> {
    base::MutexLock l(calls->mu);
    calls->epochs.push_back(epoch);
    if (calls->fault) throw std::runtime_error("collector broke");
    ResourceSample s = Sample("service", 60, 0.5);
    s.app_state = "background";
    // An unknown role, sent with every answer. It has to cost one "invalid_record" per call
    // without harming the good sample beside it.
    ResourceSample bad = Sample("daemon", 60, 0.5);
    return {{s, bad}, {}};
  };
  f.c->SetResourceCollector(collector);
  EXPECT_TRUE(epochs().empty()) << "no generation, no call";
  f.c->Apply(f.Wanted(true, false));
  const uint64_t first = f.c->SyncEpoch();
  // Priming happens on the export task, so the test has to wait for it. The clock has not moved
  // yet, so no export can have caused this call.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return epochs().size() == 1; }, 10s));
  EXPECT_EQ(epochs(), (std::vector<uint64_t>{first})) << "the task primes it as it starts";
  auto m = DecodeMetrics(f.Tick(kDefaultMetricsInterval).body);
  EXPECT_EQ(epochs(), (std::vector<uint64_t>{first, first})) << "asked again before the export";
  const std::map<std::string, std::string> svc = {
      {"process_role", "service"}, {"app_state", "background"}, {"power_source", "unknown"}};
  // This collector answers the priming call as well, and what it returns is recorded: 0.5 s from
  // priming and 0.5 s from the call before the export make 1.0.
  EXPECT_DOUBLE_EQ(PointOf(m, "kivo.resource.cpu.time", svc)->d, 1.0) << "the primed and the collected sample";
  EXPECT_EQ(Value(m, "kivo.observability.dropped", {{"signal", "metrics"}, {"reason", "invalid_record"}}), 1)
      << "the refused sample of the priming call (the export's own is counted next time)";

  f.c->Apply(f.Wanted(false, false));
  // Checked without waiting: the reset call has been made by the time Apply returns.
  EXPECT_EQ(epochs().back(), 0u) << "stopping metrics resets the collector";
  f.c->Apply(f.Wanted(true, false));
  const uint64_t second = f.c->SyncEpoch();
  // Waits for the new generation's own priming call. Otherwise it could fall between the two size
  // checks below and make the count one too high.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return epochs().back() == second; }, 10s));
  const size_t before = epochs().size();
  f.c->SetResourceCollector(collector);
  // Checked without waiting, since the registration itself makes the call before it returns.
  EXPECT_EQ(epochs().size(), before + 1) << "a registration during a generation primes it at once";
  {
    base::MutexLock l(calls->mu);
    calls->fault = true;
  }
  m = DecodeMetrics(f.Tick(kDefaultMetricsInterval).body);
  // The failing call is made once for this export and not repeated.
  EXPECT_EQ(epochs().size(), before + 2);
  EXPECT_EQ(f.c->Telemetry().metrics.state, "active") << "a throwing collector never stops the export";
  m = DecodeMetrics(f.Tick(kDefaultMetricsInterval).body);
  // The collector is asked again at the next export although it threw before, unlike the sync
  // collector, whose re-collection stops after a fault.
  EXPECT_EQ(epochs().size(), before + 3);
}

// --- Quick Panel samples -------------------------------------------------------

QuickPanelSample Panel(std::string event, std::map<std::string, std::string> fields = {},
                       std::optional<double> duration = std::nullopt) {
  QuickPanelSample s;
  s.event = std::move(event);
  // Maps field names to the members of `s`, so a test can list only the fields it needs. The
  // pointers are used only inside this function, before `s` is returned.
  std::map<std::string, std::string*> at = {
      {"trigger", &s.trigger}, {"warmth", &s.warmth}, {"action", &s.action},  {"milestone", &s.milestone},
      {"stage", &s.stage},     {"kind", &s.kind},     {"result", &s.result},  {"code", &s.code},
      {"reason", &s.reason},   {"outcome", &s.outcome}, {"mode", &s.mode},    {"content_kind", &s.content_kind},
      {"placement_mode", &s.placement_mode}, {"placement_fallback", &s.placement_fallback}};
  // at() throws for a name that is not in the map, so a misspelt field fails the test instead of
  // being left out quietly.
  for (const auto& [k, v] : fields) *at.at(k) = v;
  s.duration_seconds = duration;
  return s;
}

TEST(QuickPanelSamples, ValidationTable) {
  const std::map<std::string, std::string> open = {{"trigger", "hotkey"}, {"warmth", "cold"}, {"action", "open"}};
  // Here `more` overrides `base`, and both are copies, so `open` can be reused for every row.
  auto with = [](std::map<std::string, std::string> base, std::map<std::string, std::string> more) {
    for (auto& [k, v] : more) base[k] = v;
    return base;
  };
  // A session needs both flags present. This one has only used_search and is refused; the copy
  // below adds used_filter as false, and that is enough.
  QuickPanelSample session = Panel("session", {{"outcome", "copied"}}, 3.0);
  session.used_search = true;
  QuickPanelSample session_both = session;
  session_both.used_filter = false;
  // The filled_* columns are null where no default is expected. The rows pair similar samples: a
  // copy can succeed but not be dispatched, a paste the other way round; a slow open may lack a
  // duration, an open stage may not. A field the event does not need is allowed, but its value
  // still has to be a known one.
  struct Case {
    const char* what;
    QuickPanelSample s;
    bool ok;
    const char* filled_code = nullptr;
    const char* filled_reason = nullptr;
  } cases[] = {
      {"open succeeded, no code", Panel("open_attempt", with(open, {{"result", "succeeded"}})), true, "none"},
      {"open failed, no code", Panel("open_attempt", with(open, {{"result", "failed"}})), false},
      {"open failed, code none", Panel("open_attempt", with(open, {{"result", "failed"}, {"code", "none"}})), false},
      {"open failed, a code", Panel("open_attempt", with(open, {{"result", "failed"}, {"code", "ipc_failed"}})), true},
      {"open succeeded, a code", Panel("open_attempt", with(open, {{"result", "succeeded"}, {"code", "timeout"}})),
       false},
      {"open dispatched", Panel("open_attempt", with(open, {{"result", "dispatched"}})), false},
      {"paste succeeded", Panel("action_result", {{"kind", "paste"}, {"result", "succeeded"}}), false},
      {"paste dispatched", Panel("action_result", {{"kind", "paste"}, {"result", "dispatched"}}), true, nullptr, "none"},
      {"copy dispatched", Panel("action_result", {{"kind", "copy"}, {"result", "dispatched"}}), false},
      {"cancelled, no reason", Panel("action_result", {{"kind", "copy"}, {"result", "cancelled"}}), true, nullptr,
       "none"},
      {"action without result", Panel("action_result", {{"kind", "copy"}}), false},
      {"slow open without duration", Panel("open_slow", {{"stage", "placement"}, {"warmth", "warm"}}), true},
      {"open stage without duration", Panel("open_stage", {{"stage", "placement"}, {"warmth", "warm"}}), false},
      {"open stage, an action stage", Panel("open_stage", {{"stage", "apply"}, {"warmth", "warm"}}, 0.1), false},
      {"action duration, an open stage",
       Panel("action_duration", {{"kind", "copy"}, {"stage", "placement"}, {"result", "succeeded"}}, 0.1), false},
      {"action duration", Panel("action_duration", {{"kind", "copy"}, {"stage", "apply"}, {"result", "succeeded"}}, 0.1),
       true},
      {"session without used_filter", session, false},
      {"session", session_both, true},
      {"search dispatched", Panel("search", {{"mode", "local_filter"}, {"result", "dispatched"}}, 0.1), false},
      {"search with a trigger", Panel("search", {{"mode", "local_filter"}, {"result", "succeeded"}, {"trigger", "hotkey"}}, 0.1),
       true},
      {"unknown trigger", Panel("search", {{"mode", "local_filter"}, {"result", "succeeded"}, {"trigger", "voice"}}, 0.1),
       false},
      {"duration 1e16 s", Panel("search", {{"mode", "remote_query"}, {"result", "failed"}}, 1e16), false},
      {"duration 0", Panel("search", {{"mode", "remote_query"}, {"result", "failed"}}, 0.0), true},
      {"negative duration", Panel("search", {{"mode", "remote_query"}, {"result", "failed"}}, -0.5), false},
      {"unknown placement", Panel("open_slow", {{"stage", "placement"}, {"warmth", "warm"}, {"placement_mode", "top"}}),
       false},
      {"unknown event", Panel("close"), false},
      {"empty event", Panel(""), false},
  };
  // Not const, because the validator writes its defaults into the row's sample and the checks
  // below read them there.
  for (auto& c : cases) {
    EXPECT_EQ(ValidateQuickPanelSample(c.s), c.ok) << c.what;
    if (c.filled_code) {
      EXPECT_EQ(c.s.code, c.filled_code) << c.what;
    }
    if (c.filled_reason) {
      EXPECT_EQ(c.s.reason, c.filled_reason) << c.what;
    }
  }
}

// A log sink that keeps every line in memory and reports each as accepted.
class Lines final : public LineSink {
 public:
  bool Offer(std::string_view line) override {
    base::MutexLock l(mu);
    // Copies the text, since the view need not outlive the call.
    seen.emplace_back(line);
    return true;
  }
  bool Flush(const runtime::Context&) override { return true; }
  void Close() override {}
  std::vector<std::string> all() {
    base::MutexLock l(mu);
    return seen;
  }
  base::Mutex mu;
  std::vector<std::string> seen GUARDED_BY(mu);
};

// A sample the controller takes: a debug line while the local level is
// "debug", its event's instrument, and the refusals a desktop sees.
TEST(QuickPanelMetrics, DebugLinesAndInstruments) {
  // Both runs expect the same debug lines and the same refusal. They differ only in the exported
  // metrics, where a temporary service must leave out the Quick Panel instruments.
  for (const bool temporary : {false, true}) {
    SCOPED_TRACE(temporary ? "temporary service" : "lasting service");
    // Built by hand and not with Fixture, as this test needs a local sink, the "debug" level and
    // the temporary flag.
    runtime::FakeClock clock;
    auto client = std::make_shared<FakeClient>();
    auto lines = std::make_shared<Lines>();
    Options o;
    o.clock = &clock;
    o.local = lines;
    o.cli_temporary = temporary;
    o.config.logging.level = "debug";
    o.config.telemetry = {true, "https://collector.example/base/", {false, "info"}, {true}, {}, {false}};
    ExportOptions e;
    e.clock = &clock;
    e.client = [client] { return client; };
    o.generations = ExportGenerations(std::move(e));
    auto c = Controller::New(std::move(o));
    ASSERT_EQ(c->Telemetry().metrics.state, "active");

    // 0.1234 s is used twice below: the debug line shows it as 123 whole milliseconds, the
    // histogram keeps the exact value.
    ASSERT_TRUE(c->RecordDesktopQuickPanelSample(
                      Panel("preview", {{"content_kind", "image"}, {"result", "succeeded"}}, 0.1234))
                    .has_value());
    auto open = Panel("open_attempt", {{"trigger", "hotkey"}, {"warmth", "cold"}, {"action", "open"}, {"result", "succeeded"}});
    ASSERT_TRUE(c->RecordDesktopQuickPanelSample(open).has_value());
    QuickPanelSample session = Panel("session", {{"outcome", "dismissed_escape"}}, 12.0);
    session.used_search = true;
    session.used_filter = false;
    ASSERT_TRUE(c->RecordDesktopQuickPanelSample(session).has_value());
    // A refused sample: it must leave a count but no line, so 3 lines are expected from 4 calls.
    auto st = c->RecordDesktopQuickPanelSample(Panel("search", {{"mode", "local_filter"}, {"result", "dispatched"}}, 1.0));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "invalid_argument");
    EXPECT_EQ(c->drops(SignalId::kMetrics, DropReason::kInvalidRecord), 1u);

    std::vector<std::string> panel_lines;
    for (const auto& l : lines->all()) {
      // The sink takes all local lines, so those of the panel are picked out by their message.
      if (l.find("\"desktop.quick_panel\"") != std::string::npos) panel_lines.push_back(l);
    }
    ASSERT_EQ(panel_lines.size(), 3u);
    // ordered_json keeps the keys in the order of the text, which makes the comparison below a
    // check of the order too. Plain json would sort them and hide a change.
    auto j = nlohmann::ordered_json::parse(panel_lines[0]);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"content_kind", "duration_ms", "event", "level", "msg", "result", "time"}));
    EXPECT_EQ(j["duration_ms"], 123);
    EXPECT_EQ(j["level"], "DEBUG");
    // The sample was sent without a code. The line shows "none", so it is written from the
    // validated sample and not from the raw one.
    EXPECT_EQ(nlohmann::json::parse(panel_lines[1])["code"], "none");
    EXPECT_EQ(nlohmann::json::parse(panel_lines[2])["used_filter"], false) << "flags are JSON booleans";

    // The same steps as Fixture::Tick: count first, wait for the armed timer, then advance.
    const size_t before = client->count();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return clock.PendingTimers() > 0; }, 10s));
    clock.Advance(kDefaultMetricsInterval);
    ASSERT_TRUE(base::testing::WaitUntil([&] { return client->count() > before; }, 10s));
    auto m = DecodeMetrics(client->at(client->count() - 1).body);
    // The export still takes place for a temporary service; only these series are missing from it.
    if (temporary) {
      EXPECT_EQ(m.count("kivo.quick_panel.open.attempts"), 0u) << "a temporary service records no Quick Panel metrics";
      EXPECT_EQ(m.count("kivo.quick_panel.preview.duration"), 0u);
    } else {
      EXPECT_EQ(Value(m, "kivo.quick_panel.open.attempts",
                      {{"trigger", "hotkey"}, {"warmth", "cold"}, {"action", "open"}, {"result", "succeeded"}, {"code", "none"}}),
                1);
      auto preview = PointOf(m, "kivo.quick_panel.preview.duration", {{"content_kind", "image"}, {"result", "succeeded"}});
      ASSERT_TRUE(preview);
      EXPECT_DOUBLE_EQ(preview->sum, 0.1234);
      EXPECT_EQ(preview->buckets.size(), 17u);
      // The decoder marks boolean attributes with "bool:". The flags are real booleans on this
      // instrument, unlike the text flags of the power metrics.
      EXPECT_EQ(Value(m, "kivo.quick_panel.sessions",
                      {{"outcome", "dismissed_escape"}, {"used_search", "bool:true"}, {"used_filter", "bool:false"}}),
                1);
      auto dur = PointOf(m, "kivo.quick_panel.session.duration", {{"outcome", "dismissed_escape"}});
      ASSERT_TRUE(dur);
      EXPECT_EQ(dur->buckets.size(), 12u);
      EXPECT_EQ(dur->buckets[6], 1u) << "12 s in (10, 20]";
    }

    // At "info" no line is written; the sample still counts.
    Config info;
    // Everything but the local level stays as it was, so a missing line below can only come from
    // the level.
    info.logging.level = "info";
    info.telemetry = {true, "https://collector.example/base/", {false, "info"}, {true}, {}, {false}};
    c->Apply(info);
    const size_t seen = lines->all().size();
    ASSERT_TRUE(c->RecordDesktopQuickPanelSample(open).has_value());
    EXPECT_EQ(lines->all().size(), seen);
    c->Close(runtime::Context::Background());
    EXPECT_EQ(c->RecordDesktopQuickPanelSample(open).error().message(), "unavailable");
    // This sample is also invalid, but the answer is "unavailable": a closed controller says so
    // before it looks at the sample.
    EXPECT_EQ(c->RecordDesktopQuickPanelSample(Panel("close")).error().message(), "unavailable");
  }
}

// --- traces ----------------------------------------------------------------------

TEST(TraceParent, ParseAndFormat) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736", span = "00f067aa0ba902b7";
  struct Case {
    std::string text;
    bool usable;
    bool sampled;
  };
  // The usable rows differ only in their flags: 01 and 03 have the lowest bit set and count as
  // sampled, 00 does not. The others each break one rule: upper-case digits, another version, an
  // all-zero trace or span id, one flag digit, a wrong separator, or no text at all.
  const Case cases[] = {
      {"00-" + trace + "-" + span + "-01", true, true},
      {"00-" + trace + "-" + span + "-00", true, false},
      {"00-" + trace + "-" + span + "-03", true, true},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + span + "-01", false, false},
      {"01-" + trace + "-" + span + "-01", false, false},
      {"00-00000000000000000000000000000000-" + span + "-01", false, false},
      {"00-" + trace + "-0000000000000000-01", false, false},
      {"00-" + trace + "-" + span + "-1", false, false},
      {"00-" + trace + "_" + span + "-01", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto s = ParseTraceParent(c.text);
    ASSERT_EQ(s.has_value(), c.usable) << c.text;
    if (!s) continue;
    EXPECT_EQ(s->Sampled(), c.sampled) << c.text;
    EXPECT_TRUE(s->remote);
    // The formatter writes "-01" whatever the flags were, so even the row with "-00" comes back as
    // "-01". Leaving out the text for unsampled positions is up to Controller::TraceParent.
    EXPECT_EQ(FormatTraceParent(*s), "00-" + trace + "-" + span + "-01");
  }
}

TEST(TraceOutcome, Normalisation) {
  struct Case {
    const char* result;
    const char* code;
    const char* out_result;
    const char* out_code;
  };
  // An unknown code becomes "internal" on a failure but is dropped on a deferral, a cancellation
  // has "cancelled" whatever was given, and a success has no code. "accepted" is a pipeline result
  // but not a trace result, so it turns into a failure.
  const Case cases[] = {
      {"failed", "timeout", "failed", "timeout"},   {"failed", "bogus", "failed", "internal"},
      {"rejected", "", "rejected", "internal"},     {"deferred", "timeout", "deferred", "timeout"},
      {"deferred", "bogus", "deferred", ""},        {"cancelled", "timeout", "cancelled", "cancelled"},
      {"succeeded", "timeout", "succeeded", ""},    {"policy_filtered", "", "policy_filtered", ""},
      {"accepted", "", "failed", "internal"},
  };
  for (const auto& c : cases) {
    auto [r, code] = NormalizeTraceOutcome(c.result, c.code);
    EXPECT_EQ(r, c.out_result) << c.result << "/" << c.code;
    EXPECT_EQ(code, c.out_code) << c.result << "/" << c.code;
  }
  // The numbers are those of the OTLP span kinds. An empty kind gives 1, internal.
  EXPECT_EQ(SpanKindOf("client"), 3);
  EXPECT_EQ(SpanKindOf("consumer"), 5);
  EXPECT_EQ(SpanKindOf(""), 1);
}

TEST(TracesExport, ATraceAcrossStepsOnTheWire) {
  Fixture f(false, true);
  ASSERT_EQ(f.c->Telemetry().traces.state, "active");
  auto root = f.c->StartSubmission();
  const std::string tp = Controller::TraceParent(root.position);
  // 2 + 32 + 16 + 2 hex digits and three dashes make 55 characters.
  ASSERT_EQ(tp.size(), 55u);
  EXPECT_TRUE(tp.ends_with("-01"));
  auto commit = f.c->StartSpan(root.position, "kivo.commit", "", "", "peer", "text");
  // Started under the commit's position and not the root's, which gives a chain of three levels to
  // check below.
  auto send = f.c->StartSpan(commit.position, "kivo.sync.send", "producer", "", "nettrell", "");
  // The code is dropped because the result is a success, and the content kind left empty at the
  // start is supplied at the end.
  send.end({"succeeded", "timeout", "", "image", ""});
  send.end({"failed", "", "", "", ""});  // a second end changes nothing
  // "accepted" is not a trace result, so this span is expected as failed with "internal" although
  // nothing went wrong.
  commit.end({"accepted", "", "", "", "builtin"});
  root.end({"cancelled", "", "", "", ""});
  // An unknown name starts nothing and hands the parent back.
  auto odd = f.c->StartSpan(root.position, "kivo.upload");
  // With the parent handed back, a caller can go on using the returned position without checking
  // whether a span was started.
  EXPECT_EQ(odd.position, root.position);
  odd.end({"succeeded", "", "", "", ""});

  const HttpRequest r = f.Tick(kDefaultTraceInterval);
  EXPECT_EQ(r.path, "/base/v1/traces");
  // Spans arrive in the order they ended: send, commit, root. The second end of `send` and the
  // unknown name add none, so there are 3.
  auto spans = DecodeSpans(r.body);
  ASSERT_EQ(spans.size(), 3u);
  const Span& s = spans[0];
  const Span& c = spans[1];
  const Span& t = spans[2];
  EXPECT_EQ(s.name, "kivo.sync.send");
  // 4 is the producer kind named when the span was started.
  EXPECT_EQ(s.kind, 4u);
  EXPECT_EQ(s.attrs, (std::map<std::string, std::string>{{"result", "succeeded"}, {"backend", "nettrell"}, {"content_kind", "image"}}));
  EXPECT_FALSE(s.error);
  EXPECT_EQ(c.name, "kivo.commit");
  EXPECT_EQ(c.attrs, (std::map<std::string, std::string>{
                         {"result", "failed"}, {"code", "internal"}, {"content_kind", "text"}, {"action_category", "builtin"}}))
      << "backend \"peer\" is not a backend";
  EXPECT_TRUE(c.error);
  EXPECT_EQ(t.name, "kivo.submission");
  EXPECT_TRUE(t.parent.empty());
  // A cancelled span is marked as an error, just like a failed one.
  EXPECT_TRUE(t.error);
  EXPECT_EQ(c.parent, t.span_id);
  EXPECT_EQ(s.parent, c.span_id);
  for (const auto& sp : spans) EXPECT_EQ(sp.trace_id, t.trace_id);
  // The text was taken while the root was still open, and it names the ids that were exported
  // later, so a peer that received it can join this trace.
  EXPECT_EQ(tp, "00-" + t.trace_id + "-" + t.span_id + "-01");
}

TEST(TracesExport, RemoteParentsAndSampling) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736", span = "00f067aa0ba902b7";
  Fixture f(false, true);
  // No local parent, so the position comes from the trace-parent text: the trace id is kept and
  // the sender's span becomes the parent.
  auto cont = f.c->StartSpan(nullptr, "kivo.sync.receive", "consumer", "00-" + trace + "-" + span + "-01");
  EXPECT_TRUE(Controller::TraceParent(cont.position).starts_with("00-" + trace + "-"));
  cont.end({"succeeded", "", "", "", ""});
  // The sender chose not to sample. The choice is passed on: neither this span nor its child has a
  // trace-parent or is exported.
  auto unsampled = f.c->StartSpan(nullptr, "kivo.sync.receive", "", "00-" + trace + "-" + span + "-00");
  EXPECT_EQ(Controller::TraceParent(unsampled.position), "");
  auto under_unsampled = f.c->StartSpan(unsampled.position, "kivo.apply");
  EXPECT_EQ(Controller::TraceParent(under_unsampled.position), "");
  under_unsampled.end({"succeeded", "", "", "", ""});
  unsampled.end({"succeeded", "", "", "", ""});
  // One flag digit short. The text is ignored and the span starts a trace of its own instead of
  // being lost.
  auto malformed = f.c->StartSpan(nullptr, "kivo.sync.receive", "", "00-" + trace + "-" + span + "-0");
  malformed.end({"succeeded", "", "", "", ""});
  EXPECT_EQ(Controller::TraceParent(nullptr), "");

  auto spans = DecodeSpans(f.Tick(kDefaultTraceInterval).body);
  // Four spans were ended; the two unsampled ones are missing.
  ASSERT_EQ(spans.size(), 2u) << "unsampled spans are not exported";
  EXPECT_EQ(spans[0].trace_id, trace);
  EXPECT_EQ(spans[0].parent, span);
  EXPECT_NE(spans[1].trace_id, trace) << "a malformed parent starts a new trace";
  EXPECT_TRUE(spans[1].parent.empty());

  // At ratio 0 no root is recorded; a ratio that is not a number fails the
  // generation.
  Fixture none(false, true, "0");
  auto root = none.c->StartSubmission();
  EXPECT_EQ(Controller::TraceParent(root.position), "");
  // The text starts like a number but does not end as one, and the whole of it has to parse.
  Fixture bad(false, true, "0.01x");
  EXPECT_EQ(bad.c->Telemetry().traces.last_error_code, std::optional<std::string>("initialization_failed"));
  auto nothing = bad.c->StartSubmission();
  // No generation came up, so there is no position, yet `end` can still be called. Callers need no
  // check for a failed start.
  EXPECT_EQ(nothing.position, nullptr);
  nothing.end({"succeeded", "", "", "", ""});
}

TEST(TracesExport, FullQueueStopAndAStoppedGenerationsSpans) {
  Fixture f(false, true);
  f.client->Hold(true);
  auto end_n = [&](size_t n) {
    for (size_t i = 0; i < n; i++) f.c->StartSubmission().end({"succeeded", "", "", "", ""});
  };
  // The clock is not moved here: reaching kSpanBatch is what sets off the export.
  end_n(kSpanBatch);  // a full batch wakes the task, which waits in its export
  // Waits until the batch has left the queue and sits in the held request. Filling the queue
  // earlier would make the number of free places unpredictable.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return f.client->count() == 1; }, 10s));
  end_n(kSpanQueue + 1);
  EXPECT_EQ(f.c->drops(SignalId::kTraces, DropReason::kQueueFull), 1u);
  // Left open on purpose, so that it ends only after its generation has stopped.
  auto open = f.c->StartSubmission();
  f.c->Apply(f.Wanted(false, false));
  // The batch in the interrupted export is counted as discarded together with the full queue. The
  // span refused earlier and the open one are not in this number.
  EXPECT_EQ(f.c->drops(SignalId::kTraces, DropReason::kDisabledDiscard), kSpanBatch + kSpanQueue);
  // A span of the stopped generation ends normally, is not taken, and
  // carries no trace-parent; its children are no spans.
  EXPECT_EQ(Controller::TraceParent(open.position), "");
  auto child = f.c->StartSpan(open.position, "kivo.commit");
  EXPECT_EQ(child.position, open.position);
  open.end({"succeeded", "", "", "", ""});
  // Still the one loss from before the stop: the late end is not counted.
  EXPECT_EQ(f.c->drops(SignalId::kTraces, DropReason::kQueueFull), 1u);
}

// Spans on contexts: a context carries its span's position to every
// context made from it, a span started under it is that span's child, and
// the position holds nothing of its generation once the generation stops.
TEST(TracesExport, ContextsCarryTheSpanTheirChildrenStartUnder) {
  Fixture f(false, true);
  const runtime::Context bg = runtime::Context::Background();
  EXPECT_EQ(Controller::TraceOf(bg), nullptr);
  EXPECT_EQ(Controller::TraceParent(bg), "");
  auto sub = f.c->StartSubmission(bg);
  ASSERT_NE(Controller::TraceOf(sub.ctx), nullptr);
  EXPECT_EQ(Controller::TraceOf(bg), nullptr) << "the caller's context is left as it was";
  // Values reach contexts derived from the span's context, cancellable or
  // not; the derived one ends on its own.
  auto [derived, cancel] = runtime::Context::WithCancel(sub.ctx);
  // Started under the derived context, which has no span of its own. Its parent must therefore be
  // the submission, found through the context it was made from.
  auto commit = f.c->StartSpan(derived, "kivo.commit", "", "", "", "text");
  ASSERT_TRUE(commit.started);
  // Ends the derived context while the commit is still open; the commit's position is used further
  // on and has to survive that.
  cancel();
  // A task that inherits the trace into a context of its own starts its
  // spans under the same parent.
  std::optional<runtime::Context> task = Controller::InheritTrace(bg, commit.ctx);
  EXPECT_EQ(Controller::TraceOf(*task), Controller::TraceOf(commit.ctx));
  EXPECT_EQ(Controller::TraceOf(Controller::InheritTrace(*task, bg)), Controller::TraceOf(*task))
      << "a source without a trace leaves the context as it was";
  auto send = f.c->StartSpan(*task, "kivo.sync.send", "client", "", "nettrell", "text");
  // Taken before the span ends, and compared later with the ids that were exported.
  const std::string send_tp = Controller::TraceParent(send.ctx);
  // An unknown name starts nothing: the very context comes back.
  auto odd = f.c->StartSpan(commit.ctx, "kivo.upload");
  EXPECT_FALSE(odd.started);
  EXPECT_EQ(Controller::TraceOf(odd.ctx), Controller::TraceOf(commit.ctx));
  odd.end({"succeeded", "", "", "", ""});
  send.end({"succeeded", "", "", "", ""});
  commit.end({"succeeded", "", "", "", ""});
  sub.end("failed", "timeout");

  auto spans = DecodeSpans(f.Tick(kDefaultTraceInterval).body);
  ASSERT_EQ(spans.size(), 3u);
  const Span& s = spans[0];
  const Span& c = spans[1];
  const Span& root = spans[2];
  EXPECT_EQ(s.name, "kivo.sync.send");
  EXPECT_EQ(c.name, "kivo.commit");
  EXPECT_EQ(root.name, "kivo.submission");
  EXPECT_TRUE(root.parent.empty());
  EXPECT_EQ(c.parent, root.span_id);
  // The send was started under the task's context and still has the commit as parent, so
  // inheriting the trace hands over the span and not just the trace id.
  EXPECT_EQ(s.parent, c.span_id);
  for (const auto& sp : spans) EXPECT_EQ(sp.trace_id, root.trace_id);
  EXPECT_EQ(send_tp, "00-" + root.trace_id + "-" + s.span_id + "-01");
  EXPECT_EQ(root.attrs, (std::map<std::string, std::string>{{"result", "failed"}, {"code", "timeout"}}));

  // Traces switched off: a context still carrying a span of the stopped
  // generation keeps nothing of it alive, has no trace-parent and starts
  // no child; a new span starts nowhere and adds nothing to its context.
  std::weak_ptr<const TracePosition> held = Controller::TraceOf(commit.ctx);
  f.c->Apply(f.Wanted(false, false));
  // Waits, because the stopped generation may be released a little after Apply returns. The
  // position itself is still held by the contexts here, so lock() has something to return.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return held.lock()->generation.expired(); }, 10s));
  EXPECT_EQ(Controller::TraceParent(sub.ctx), "");
  auto late = f.c->StartSpan(commit.ctx, "kivo.apply");
  EXPECT_FALSE(late.started);
  EXPECT_EQ(Controller::TraceOf(late.ctx), Controller::TraceOf(commit.ctx));
  late.end({"succeeded", "", "", "", ""});
  // The background context carries no span, so there is no old position to hand on and the
  // returned context has none either.
  auto off = f.c->StartSpan(bg, "kivo.observe");
  EXPECT_FALSE(off.started);
  EXPECT_EQ(Controller::TraceOf(off.ctx), nullptr);
  off.end({"succeeded", "", "", "", ""});
  // A position lives as long as the last context that carries it: the
  // ended spans' own contexts let go, the inheriting task's still holds it.
  commit.ctx = bg;
  odd.ctx = bg;
  late.ctx = bg;
  derived = bg;
  EXPECT_FALSE(held.expired()) << "the inheriting task's context still holds it";
  // This context was made from the task's and carries the held position along with it, so it has
  // to go as well before the position can expire.
  send.ctx = bg;
  task.reset();
  // With the last holder gone the position is freed, so contexts are all that kept it alive.
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace kivo::observability

// The metrics generation: pipeline, health, sync, start-up, Quick Panel and
// resource metrics recorded on its export task and exported as one OTLP
// metrics request per interval.
#include <deque>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/observability/export.h"
#include "internal/observability/generation_task.h"
#include "internal/observability/instruments.h"
#include "internal/observability/quick_panel.h"
#include "internal/observability/resource_samples.h"
#include "internal/observability/vocabulary.h"

namespace kivo::observability {

// Decides whether a record may be counted and amends its code on the way, hence the mutable
// reference. After a true answer a failed or rejected record has a code, a cancelled one has
// "cancelled", and results other than these and "deferred" have none.
bool ValidPipelineRecord(PipelineRecord& r) {
  if (!StageAllows(r.stage, r.result) || r.duration.count() < 0) return false;
  if (!ValidBackend(r.backend) || !ValidContentKind(r.content_kind)) return false;
  // An unrecognised code becomes "internal" before the result is looked at, so the code attribute
  // keeps to known values. That does not rescue a result that may carry no code: its unknown code
  // is rewritten here and the record is then refused by the last line.
  if (!r.code.empty() && !ValidCode(r.code)) r.code = "internal";
  if (r.result == "failed" || r.result == "rejected") {
    if (r.code.empty()) r.code = "internal";
    return true;
  }
  if (r.result == "deferred") return true;
  if (r.result == "cancelled") {
    r.code = "cancelled";
    return true;
  }
  return r.code.empty();
}

namespace {

using Kind = Instrument::Kind;

const std::vector<double> kPipelineBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,     2.5,  5,     10,   30,  60};
const std::vector<double> kStartupBuckets = {0.025, 0.05, 0.1, 0.25, 0.5, 1, 1.5, 2,
                                             3,     5,    10,  20,   30,  60, 120, 300};
const std::vector<double> kSizeBuckets = {0, 1024, 65536, 1048576, 16777216, 67108864, 1073741824, 4294967296.0};

// Converts whole seconds and the remainder apart, since a double holds integers exactly only up to
// 53 bits and a large nanosecond count needs more. 1'500'000'000 ns gives 1 + 0.5 = 1.5.
double Seconds(int64_t ns) {
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Turns a size into one of five labels, which keeps the number of series bounded where the raw
// size would not. The bounds are inclusive: 65536 is "le_64k" and 65537 is "le_1m".
std::string SizeClass(int64_t declared) {
  if (declared == 0) return "empty";
  if (declared <= 65536) return "le_64k";
  if (declared <= 1048576) return "le_1m";
  if (declared <= 16777216) return "le_16m";
  return "gt_16m";
}

class MetricsGeneration final : public TaskGeneration {
 public:
  // The instruments are made here, before the task runs, because NewMetricsGeneration calls Begin
  // only after construction. baseline becomes last_, so the first health export reports only
  // growth beyond it.
  MetricsGeneration(TaskSetup s, bool delta, uint64_t epoch, HealthCounters baseline,
                    std::function<std::vector<StartupMeasurement>()> startup)
      : TaskGeneration(std::move(s)),
        delta_(delta),
        epoch_(epoch),
        startup_(std::move(startup)),
        last_(baseline),
        since_(clock_.Now()) {
    operations_ = add("kivo.pipeline.operations", "{operation}", Kind::kIntCounter);
    duration_ = add("kivo.pipeline.duration", "s", Kind::kHistogram, kPipelineBuckets);
    errors_ = add("kivo.pipeline.errors", "{error}", Kind::kIntCounter);
    dropped_ = add("kivo.observability.dropped", "{record}", Kind::kIntCounter);
    failed_ = add("kivo.observability.export_failures", "{export}", Kind::kIntCounter);
    // The key is the name without its "kivo.sync." prefix. record and recordSync look counters up
    // with operator[], which would insert a null pointer for a key not registered here, so a new
    // key must join this list before it is used.
    for (auto [name, unit] : {std::pair{"connection.attempts", "{attempt}"}, {"connection.errors", "{error}"},
                              {"session.ends", "{session}"}, {"recovery.ends", "{episode}"},
                              {"path.samples", "{sample}"}, {"path.transitions", "{transition}"},
                              {"transfer.bytes", "By"}, {"remote_applications", "{application}"}}) {
      counts_[name] = add(std::string("kivo.sync.") + name, unit, Kind::kIntCounter);
    }
    exposure_ = add("kivo.sync.session.observed_time", "s", Kind::kFloatCounter);
    for (const char* name : {"connection.duration", "session.duration", "recovery.duration", "recovery.pending",
                             "path.upgrade_duration", "transfer.duration"}) {
      times_[name] = add(std::string("kivo.sync.") + name, "s", Kind::kHistogram, kTimeBuckets);
    }
    times_["transfer.size"] = add("kivo.sync.transfer.size", "By", Kind::kHistogram, kSizeBuckets);
    startup_attempts_ = add("kivo.startup.attempts", "{attempt}", Kind::kIntCounter);
    startup_slow_ = add("kivo.startup.slow", "{attempt}", Kind::kIntCounter);
    startup_total_ = add("kivo.startup.duration", "s", Kind::kHistogram, kStartupBuckets);
    startup_stage_ = add("kivo.startup.stage.duration", "s", Kind::kHistogram, kStartupBuckets);
    // Hands add to the two helper classes, so that what they create through it also lands in all_
    // and is exported with the rest.
    auto adder = [this](std::string name, std::string unit, Kind kind, std::vector<double> bounds) {
      return add(std::move(name), std::move(unit), kind, std::move(bounds));
    };
    quick_panel_ = std::make_unique<QuickPanelInstruments>(adder);
    resources_ = std::make_unique<ResourceInstruments>(adder);
  }

  // Halt is called here and not left to a base destructor because the task works on this class's
  // members and overrides, which are gone once this destructor has finished. The timer is null if
  // sync observation never went on.
  ~MetricsGeneration() override {
    Halt();
    if (sync_timer_) sync_timer_->Stop();
  }

  void EmitLog(LogRecord) override {}

  // Queues a record for the task. A full queue refuses the new record and keeps the older ones;
  // that loss is counted, whereas a record that comes while the generation is not active is
  // dropped without a count.
  void EnqueueMetric(MetricRecord r) override {
    bool full = false;
    {
      base::MutexLock l(mu_);
      if (!active_) return;
      if (queue_.size() >= kExportQueue) {
        full = true;
      } else {
        queue_.push_back(std::move(r));
        // Only the step from empty to one needs a signal: with more in the queue the task has been
        // signalled already and takes the whole queue at once.
        if (queue_.size() == 1) wake_.SignalAll();
      }
    }
    if (full) Drop(DropReason::kQueueFull, 1);
  }

  // Same queue and limit as EnqueueMetric, but the caller learns the outcome: "unavailable" when
  // inactive, "resource_exhausted" when full. Only the latter counts as a drop.
  Status EnqueueResource(MetricRecord r) override {
    {
      base::MutexLock l(mu_);
      if (!active_) return Fail(Error::New("unavailable"));
      if (queue_.size() < kExportQueue) {
        queue_.push_back(std::move(r));
        if (queue_.size() == 1) wake_.SignalAll();
        return {};
      }
    }
    Drop(DropReason::kQueueFull, 1);
    return Fail(Error::New("resource_exhausted"));
  }

  // From the thread that registers a collector, or the task as it starts.
  // What the collector answers is recorded on the task, which alone
  // touches the instruments.
  void PrimeResources() override {
    base::MutexLock r(res_mu_);
    auto c = controller();
    if (!c) return;
    auto [collect, seq] = c->resourceCollector();
    // seq tells one registration from another. If this one has been asked already, by an earlier
    // priming or by an export, it is not asked again, even if its answer was empty.
    if (!collect || seq == primed_seq_) return;
    auto got = safeCollect(collect);
    primed_seq_ = seq;
    if (got.first.empty() && got.second.empty()) return;
    // mu_ is taken only now, so enqueuing threads do not wait for the collector. Appending keeps
    // an earlier answer that the task has not taken yet.
    base::MutexLock l(mu_);
    for (auto& s : got.first) collected_.push_back(std::move(s));
    for (auto& s : got.second) collected_power_.push_back(std::move(s));
    wake_.SignalAll();
  }

  uint64_t Epoch() const override { return epoch_; }

  void WakeSync() override {
    base::MutexLock l(mu_);
    if (!active_) return;
    sync_wake_ = true;  // one slot: wake-ups before the task takes it count as one
    wake_.SignalAll();
  }

 private:
  // The instrument sits behind its own pointer, so the raw pointer returned here stays valid when
  // all_ grows.
  Instrument* add(std::string name, std::string unit, Kind kind, std::vector<double> bounds = {}) {
    all_.push_back(std::make_unique<Instrument>(std::move(name), std::move(unit), kind, std::move(bounds)));
    return all_.back().get();
  }

  void OnTaskStart() override { PrimeResources(); }

  // Must name everything TakeLocked takes; a source missing here would not count as work until
  // another one did.
  bool WorkLocked() const override REQUIRES(mu_) {
    return !queue_.empty() || sync_wake_ || sync_due_ || !collected_.empty() || !collected_power_.empty();
  }
  // Swaps instead of copying, to keep the time under mu_ short. The taken_ containers are empty at
  // this point because Work clears them, so the shared side gets empty ones back.
  void TakeLocked() override REQUIRES(mu_) {
    taken_.swap(queue_);
    taken_collected_.swap(collected_);
    taken_power_.swap(collected_power_);
    took_wake_ = std::exchange(sync_wake_, false);
    took_due_ = std::exchange(sync_due_, false);
  }

  void Work() override {
    for (auto& m : taken_) record(m);
    taken_.clear();
    recordCollected(taken_collected_, taken_power_);
    if (took_due_) {
      armed_ = false;
      syncStep();
    }
    // A wake-up needs a step only while no timer is armed; otherwise the timer's expiry brings the
    // next one. If both flags were taken, a second step runs only when the first found that
    // observation had ended.
    if (took_wake_ && !armed_) syncStep();
  }

  // The three collect steps feed the instruments, so they must come before Collect reads them, or
  // their figures would be one interval late. Whatever this request's outcome adds to the
  // controller's counters can appear in the next export at the earliest.
  void ExportNow(const runtime::Context& ctx) override {
    if (ctx.Done()) return;
    collectStartup();
    collectHealth();
    collectResources();
    const auto now = clock_.Now();
    std::vector<otlp::Metric> metrics;
    for (auto& i : all_) i->Collect(since_, now, delta_, metrics);
    // Delta points cover the time since the previous export, so their start moves on, before the
    // outcome of the post is known. Cumulative points keep the construction time as their start.
    if (delta_) since_ = now;
    Report(Post(otlp::EncodeMetricsRequest(resource_, kExportScope, kExportScopeVersion, metrics), ctx));
  }

  // Stops the timer, then empties what the task has not taken. Only queued records count as lost;
  // collected samples are discarded without a count.
  uint64_t LeftOver() override {
    if (sync_timer_) sync_timer_->Stop();
    base::MutexLock l(mu_);
    const uint64_t lost = queue_.size();
    queue_.clear();
    collected_.clear();
    collected_power_.clear();
    return lost;
  }

  void record(const MetricRecord& m) {
    if (m.remote_application) counts_["remote_applications"]->Add({}, int64_t{1});
    if (m.pipeline) recordPipeline(*m.pipeline);
    if (m.sync) recordSync(*m.sync);
    if (m.resource) resources_->Resource(*m.resource);
    if (m.power) resources_->Power(*m.power);
    if (m.metrickit) resources_->MetricKit(*m.metrickit);
    if (m.quick_panel) quick_panel_->Record(*m.quick_panel);
  }

  // A collector's fault yields no samples; the next call goes on normally.
  std::pair<std::vector<ResourceSample>, std::vector<PowerSample>> safeCollect(const ResourceCollector& collect) {
    try {
      return collect(epoch_);
    } catch (...) {
      return {};
    }
  }

  // Before every export, on the task.
  void collectResources() {
    std::vector<ResourceSample> got;
    std::vector<PowerSample> power;
    {
      base::MutexLock r(res_mu_);
      auto c = controller();
      if (!c) return;
      auto [collect, seq] = c->resourceCollector();
      if (!collect) return;
      std::tie(got, power) = safeCollect(collect);
      primed_seq_ = seq;
    }
    recordCollected(got, power);
  }

  // Collected samples are recorded at once, not queued; a refused one
  // counts "invalid_record".
  void recordCollected(std::vector<ResourceSample>& got, std::vector<PowerSample>& power) {
    uint64_t invalid = 0;
    for (auto& s : got) {
      if (ValidateResourceSample(s)) {
        resources_->Resource(s);
      } else {
        invalid++;
      }
    }
    for (const auto& s : power) {
      if (ValidatePowerSample(s)) {
        resources_->Power(s);
      } else {
        invalid++;
      }
    }
    // Cleared for Work, which passes taken_collected_ and taken_power_ and needs them empty for
    // the next swap.
    got.clear();
    power.clear();
    if (invalid != 0) Drop(DropReason::kInvalidRecord, invalid);
  }

  // content_kind is an attribute of the operation count only, and code of the error count only.
  // Adding either to the histogram would multiply its series, each of which carries 15 buckets.
  void recordPipeline(const PipelineRecord& r) {
    operations_->Add({{"stage", r.stage}, {"result", r.result}, {"backend", r.backend}, {"content_kind", r.content_kind}},
                     int64_t{1});
    if (r.stage != "observe") {
      duration_->Record({{"stage", r.stage}, {"result", r.result}, {"backend", r.backend}},
                        Seconds(std::chrono::duration_cast<std::chrono::nanoseconds>(r.duration).count()));
    }
    if (r.result == "failed" || r.result == "rejected") {
      errors_->Add({{"stage", r.stage}, {"backend", r.backend}, {"code", r.code}}, int64_t{1});
    }
  }

  // Maps one record to its instruments by kind; a kind that matches no branch records nothing.
  // Nothing is checked here: collectSync does that beforehand for what the collector returns.
  void recordSync(const SyncRecord& r) {
    const double d = Seconds(r.duration_ns);
    const std::string& k = r.kind;
    if (k == "connection") {
      const otlp::Attributes a = {{"phase", r.phase}, {"direction", r.direction}, {"result", r.result}};
      counts_["connection.attempts"]->Add(a, int64_t{1});
      times_["connection.duration"]->Record(a, d);
      if (r.result == "failed") counts_["connection.errors"]->Add({{"phase", r.phase}, {"reason", r.reason}}, int64_t{1});
    } else if (k == "session") {
      const std::string expected = r.expected ? "true" : "false";
      counts_["session.ends"]->Add({{"reason", r.reason}, {"expected", expected}}, int64_t{1});
      times_["session.duration"]->Record({{"expected", expected}}, d);
    } else if (k == "recovery") {
      counts_["recovery.ends"]->Add({{"result", r.result}}, int64_t{1});
      // Only a recovery that succeeded has its time recorded; other endings show in the count
      // alone.
      if (r.result == "recovered") times_["recovery.duration"]->Record({}, d);
    } else if (k == "pending") {
      times_["recovery.pending"]->Record({}, d);
    } else if (k == "path") {
      counts_["path.samples"]->Add({{"direction", r.direction}, {"path", r.path}}, int64_t{1});
    } else if (k == "transition") {
      counts_["path.transitions"]->Add({{"from", r.from}, {"to", r.to}}, int64_t{1});
    } else if (k == "upgrade") {
      times_["path.upgrade_duration"]->Record({}, d);
    } else if (k == "exposure") {
      exposure_->Add({}, d);
    } else if (k == "transfer") {
      // The counter adds r.bytes, whereas the size class comes from r.declared: 100000 declared
      // gives "le_1m" whatever r.bytes holds.
      counts_["transfer.bytes"]->Add({{"direction", r.direction}, {"result", r.result}}, r.bytes);
      times_["transfer.duration"]->Record({{"direction", r.direction},
                                           {"result", r.result},
                                           {"start_path", r.path},
                                           {"size_class", SizeClass(r.declared)}},
                                          d);
    } else if (k == "transfer_size") {
      times_["transfer.size"]->Record({{"direction", r.direction}, {"content_kind", r.content_kind}},
                                      static_cast<double>(r.declared));
    }
  }

  // Asks the collector; while it says observation goes on, again in 10 s.
  void syncStep() {
    // At most one timer is kept: the old one is stopped before a new one takes its place. Without
    // a controller or collector, or after a collector fault, collectSync answers false and the
    // cycle rests until the next WakeSync.
    if (collectSync()) {
      if (sync_timer_) sync_timer_->Stop();
      // A weak pointer, so the pending timer does not keep the generation alive; if it is gone
      // when the timer fires, nothing happens.
      std::weak_ptr<TaskGeneration> self = weak_from_this();
      sync_timer_ = clock_.AfterFunc(kSyncRecollect, [self] {
        if (auto g = self.lock()) static_cast<MetricsGeneration*>(g.get())->syncDue();
      });
      armed_ = true;
    } else {
      if (sync_timer_) sync_timer_->Stop();
      armed_ = false;
    }
  }

  // Called by the timer, so it only raises a flag and leaves the collector and the instruments to
  // the task.
  void syncDue() {
    base::MutexLock l(mu_);
    sync_due_ = true;
    wake_.SignalAll();
  }

  // Records the collector's answer and returns whether observation goes on. A record of another
  // epoch, or one the controller finds invalid, is skipped without being counted as dropped.
  bool collectSync() {
    auto c = controller();
    if (!c) return false;
    SyncCollector collect = c->syncCollector();
    if (!collect) return false;
    std::pair<std::vector<SyncRecord>, bool> got;
    try {
      got = collect(epoch_);
    } catch (...) {  // a collector's fault ends this observation, not the task
      return false;
    }
    for (const auto& r : got.first) {
      if (r.epoch == epoch_ && c->SyncValid(r)) recordSync(r);
    }
    return got.second;
  }

  void collectStartup() {
    if (!startup_) return;
    std::vector<StartupMeasurement> got;
    try {
      got = startup_();
    } catch (...) {  // a collector's fault costs this export its start-up figures only
      return;
    }
    for (const auto& m : got) recordStartup(m);
  }

  // Treats a measurement in one of three ways: "slow" adds only to its own counter, "interrupted"
  // counts as an attempt without a duration, and another result counts as an attempt and records
  // its total and stage times.
  void recordStartup(const StartupMeasurement& m) {
    if (m.result == "slow") {
      startup_slow_->Add({{"product", m.product},
                          {"product_version", m.version},
                          {"launch_kind", m.kind},
                          {"service_state", m.service},
                          {"phase", m.phase}},
                         int64_t{1});
      return;
    }
    startup_attempts_->Add({{"product", m.product},
                            {"product_version", m.version},
                            {"launch_kind", m.kind},
                            {"service_state", m.service},
                            {"result", m.result},
                            {"phase", m.phase},
                            {"code", m.code}},
                           int64_t{1});
    if (m.result == "interrupted") return;
    const otlp::Attributes base = {{"product", m.product},
                                   {"product_version", m.version},
                                   {"launch_kind", m.kind},
                                   {"service_state", m.service},
                                   {"result", m.result}};
    startup_total_->Record(base, static_cast<double>(m.duration_ms) / 1000);
    for (const auto& st : m.stages) {
      otlp::Attributes a = base;
      a.emplace_back("phase", st.phase);
      startup_stage_->Record(a, static_cast<double>(st.duration_ms) / 1000);
    }
  }

  // Adds what the controller's counters grew by since the last collection.
  void collectHealth() {
    auto c = controller();
    if (!c) return;
    const HealthCounters now = c->Counters();
    for (size_t s = 0; s < kSignalCount; s++) {
      for (size_t r = 0; r < kDropReasonCount; r++) {
        // With 5 at the last collection and 8 now, 3 is added. An unchanged counter adds nothing.
        if (now.drops[s][r] != last_.drops[s][r]) {
          dropped_->Add({{"signal", std::string(kSignalNames[s])}, {"reason", std::string(kDropReasonNames[r])}},
                        static_cast<int64_t>(now.drops[s][r] - last_.drops[s][r]));
        }
      }
      for (size_t f = 0; f < kFailureCodes.size(); f++) {
        if (now.failures[s][f] != last_.failures[s][f]) {
          failed_->Add({{"signal", std::string(kSignalNames[s])}, {"code", std::string(kFailureCodes[f])}},
                       static_cast<int64_t>(now.failures[s][f] - last_.failures[s][f]));
        }
      }
    }
    last_ = now;
  }

  const bool delta_;
  const uint64_t epoch_;
  const std::function<std::vector<StartupMeasurement>()> startup_;
  // Task only.
  HealthCounters last_;
  runtime::TimePoint since_;
  std::vector<std::unique_ptr<Instrument>> all_;
  Instrument* operations_ = nullptr;
  Instrument* duration_ = nullptr;
  Instrument* errors_ = nullptr;
  Instrument* dropped_ = nullptr;
  Instrument* failed_ = nullptr;
  Instrument* exposure_ = nullptr;
  Instrument* startup_attempts_ = nullptr;
  Instrument* startup_slow_ = nullptr;
  Instrument* startup_total_ = nullptr;
  Instrument* startup_stage_ = nullptr;
  std::map<std::string, Instrument*, std::less<>> counts_;
  std::map<std::string, Instrument*, std::less<>> times_;
  std::unique_ptr<QuickPanelInstruments> quick_panel_;
  std::unique_ptr<ResourceInstruments> resources_;
  std::deque<MetricRecord> taken_;
  std::vector<ResourceSample> taken_collected_;
  std::vector<PowerSample> taken_power_;
  bool took_wake_ = false;
  bool took_due_ = false;
  bool armed_ = false;
  std::shared_ptr<runtime::Timer> sync_timer_;

  std::deque<MetricRecord> queue_ GUARDED_BY(mu_);
  // What a priming call of the collector answered, for the task to record.
  std::vector<ResourceSample> collected_ GUARDED_BY(mu_);
  std::vector<PowerSample> collected_power_ GUARDED_BY(mu_);
  // Serialises the calls of the resource collector; taken before mu_ and
  // before the controller's mutex.
  base::Mutex res_mu_;
  uint64_t primed_seq_ GUARDED_BY(res_mu_) = 0;
  bool sync_wake_ GUARDED_BY(mu_) = false;
  bool sync_due_ GUARDED_BY(mu_) = false;
};

}  // namespace

Result<std::shared_ptr<Generation>> NewMetricsGeneration(TaskSetup s, bool delta,
                                                         std::function<std::vector<StartupMeasurement>()> startup) {
  Controller& c = s.c;
  // The health figures of a generation count only what happens after it
  // was made.
  const HealthCounters baseline = c.Counters();
  const uint64_t epoch = c.NewSyncEpoch();
  auto g = std::make_shared<MetricsGeneration>(std::move(s), delta, epoch, baseline, std::move(startup));
  // Begin needs a finished object that a shared_ptr owns: the task calls the overrides, and
  // syncStep uses weak_from_this, which yields an empty pointer without an owner.
  g->Begin();
  return std::shared_ptr<Generation>(g);
}

}  // namespace kivo::observability

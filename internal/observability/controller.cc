/*
 * Filters log records and sends them to a local line sink and, when one runs, to a remote log
 * generation, and starts and stops the export generation of each exported signal as settings
 * change. Apply, SetLevel and Close run one at a time under control_; the shared levels, states,
 * counters and generation pointers are read and written under mu_. The usual pattern is to copy a
 * generation pointer under mu_, release the lock and then call the generation. Expired overrides
 * are cleared by whichever call notices them first, and that call reports the change after
 * unlocking.
 */
#include "internal/observability/controller.h"

#include <thread>
#include <utility>
#include <nlohmann/json.hpp>

#include "internal/base/thread_name.h"
#include "internal/observability/local_segments.h"

namespace kivo::observability {
namespace {

// Places in overrides_. The same two numbers are the places of the local and remote log signals in
// states_, which levelStateLocked relies on.
constexpr size_t kLocal = 0;
constexpr size_t kRemote = 1;
constexpr size_t kMaxBoundAttrs = 7;

class SegmentsSink final : public LineSink {
 public:
  SegmentsSink(const std::string& dir, runtime::Clock& clock) : s_(dir, clock) {}
  bool Offer(std::string_view line) override { return s_.Append(line); }
  bool Flush(const runtime::Context& ctx) override { return s_.Flush(ctx); }
  void Close() override { s_.Close(); }

 private:
  LocalSegments s_;
};

nlohmann::ordered_json ToJson(const LevelState& s) {
  nlohmann::ordered_json j;
  j["configured_level"] = s.configured;
  j["effective_level"] = s.effective;
  j["source"] = s.source;
  // The key is written as null when no override is set, so a reader finds the same five keys
  // either way. ordered_json keeps insertion order, so the order of these assignments is the order
  // in the output.
  j["expires_at_ms"] = s.expires_at_ms ? nlohmann::ordered_json(*s.expires_at_ms) : nlohmann::ordered_json(nullptr);
  j["dropped_records"] = s.dropped;
  return j;
}

}  // namespace

nlohmann::ordered_json ToJson(const LogLevelState& s) {
  nlohmann::ordered_json j;
  j["local"] = ToJson(s.local);
  j["remote"] = ToJson(s.remote);
  j["telemetry_enabled"] = s.telemetry_enabled;
  j["remote_logs_enabled"] = s.remote_logs_enabled;
  return j;
}

nlohmann::ordered_json ToJson(const SignalState& s) {
  nlohmann::ordered_json j;
  j["requested_enabled"] = s.requested;
  j["state"] = s.state;
  j["last_error_code"] =
      s.last_error_code ? nlohmann::ordered_json(*s.last_error_code) : nlohmann::ordered_json(nullptr);
  j["dropped_records"] = s.dropped;
  j["export_failures"] = s.failures;
  return j;
}

nlohmann::ordered_json ToJson(const TelemetryState& s) {
  nlohmann::ordered_json j;
  j["configured_enabled"] = s.configured;
  j["effective_enabled"] = s.effective;
  // Set to an array first, because a value that is never pushed to would otherwise be written as
  // null instead of [].
  j["restart_required"] = nlohmann::ordered_json::array();
  for (const auto& k : s.restart) j["restart_required"].push_back(k);
  j["credential_configured"] = s.credential;
  j["logs"] = ToJson(s.logs);
  j["metrics"] = ToJson(s.metrics);
  // Analytics has one key more than the other signals, so its object is built apart and extended
  // before it is placed.
  auto a = ToJson(s.analytics.signal);
  a["pending_records"] = s.analytics.pending;
  j["analytics"] = std::move(a);
  j["traces"] = ToJson(s.traces);
  return j;
}

// A known code carried by the error wins over the HTTP status. Without one, the order of the tests
// matters: 504 becomes "timeout" before the test for 500 and above could call it "unavailable",
// while 503 reaches that test and 400 falls through to "internal".
std::string_view FailureCodeOf(const Error& err, int status) {
  if (const Error* coded = err.FindCoded(); coded != nullptr && FailureCodeIndex(coded->code()) < kFailureCodes.size()) {
    return kFailureCodes[FailureCodeIndex(coded->code())];
  }
  if (status == 429) return "rate_limited";
  if (status == 401 || status == 403) return "unauthorized";
  if (status == 408 || status == 504) return "timeout";
  if (status == 0 || status >= 500) return "unavailable";
  return "internal";
}

// --- handler ---

bool Handler::Enabled(int level) const {
  // The handler holds its controller weakly, so a logger that outlives the controller reports
  // every level as off.
  auto c = c_.lock();
  if (!c) return false;
  bool expired = false;
  bool on = false;
  {
    base::MutexLock l(c->mu_);
    // Runs before the levels are read, so an override past its deadline no longer counts even if
    // its timer has not fired yet.
    expired = c->expireLocked();
    if (!c->closed_) {
      // One interested target is enough. The remote level counts only while a log generation
      // exists; otherwise a low remote level would make callers build records nobody takes.
      on = level >= LevelOfWord(c->effectiveLocked(kLocal)) ||
           (c->logs_ != nullptr && level >= LevelOfWord(c->effectiveLocked(kRemote)));
    }
  }
  // Called after mu_ is released, since the callback may read the controller's state, which takes
  // mu_ again.
  if (expired) c->notify();
  return on;
}

std::shared_ptr<const Handler> Handler::WithAttrs(const std::vector<Attr>& attrs) const {
  auto h = std::make_shared<Handler>(*this);
  if (!grouped_) {
    for (const auto& a : attrs) {
      // The message is not known yet, so values are reduced under the general rule here; Handle
      // checks them again under the rule of the actual message.
      if (auto v = SafeValue(Rule::kGeneral, a)) h->attrs_.emplace_back(a.key, std::string(*v));
    }
    if (h->attrs_.size() > kMaxBoundAttrs) {
      // The oldest attributes go first: with nine bound, the first two are erased and the last
      // seven stay.
      h->attrs_.erase(h->attrs_.begin(), h->attrs_.end() - static_cast<std::ptrdiff_t>(kMaxBoundAttrs));
    }
  }
  return h;
}

// Once a named group is open, later attributes, bound or given with a record, are left out, while
// those bound before it are still written. An empty name opens no group.
std::shared_ptr<const Handler> Handler::WithGroup(std::string_view name) const {
  auto h = std::make_shared<Handler>(*this);
  if (!name.empty()) h->grouped_ = true;
  return h;
}

void Handler::Handle(const LogRecord& r) const {
  // A message without a rule is dropped here, before any counter is touched.
  auto rule = RuleFor(r.msg);
  if (!rule) return;
  auto c = c_.lock();
  if (!c) return;
  std::map<std::string, LineValue> kept;
  // Bound attributes go in first so that a record's own attribute with the same key replaces them
  // below.
  for (const auto& [k, v] : attrs_) {
    if (SafeValue(*rule, Attr{k, v})) kept.insert_or_assign(k, v);
  }
  if (!grouped_) {
    for (const auto& a : r.attrs) {
      if (auto v = SafeValue(*rule, a)) kept.insert_or_assign(a.key, std::string(*v));
    }
  }
  if (*rule == Rule::kRelaySend || *rule == Rule::kRelayReceive) {
    auto text = [&](const char* k) -> std::string {
      auto it = kept.find(k);
      return it == kept.end() ? std::string() : std::get<std::string>(it->second);
    };
    // The address stays only when relay_code is "address_blocked" and result is "failed". A
    // missing key reads as empty text, so an incomplete record loses the address as well.
    if (text("relay_code") != "address_blocked" || text("result") != "failed") kept.erase("blocked_ip");
  }
  // A zero time means the caller gave none, as Logger::Log does; the same time then goes into the
  // local line and the exported record.
  runtime::TimePoint time = r.time == runtime::TimePoint{} ? c->clock_.Now() : r.time;
  std::string line = EncodeLine(time, r.level, r.msg, kept);
  // The extra byte is the line feed. The limit is that of local lines, but it decides about the
  // export too: an oversized record is counted as dropped for the remote signal instead of being
  // sent.
  const bool fits = line.size() + 1 <= kMaxLocalLine;

  bool expired = false;
  std::shared_ptr<Generation> logs;
  bool remote = false;
  {
    base::MutexLock l(c->mu_);
    expired = c->expireLocked();
    if (c->closed_) return;
    // Levels are judged again here under the lock, because they may have changed since Logger::Log
    // asked Enabled.
    if (r.level >= LevelOfWord(c->effectiveLocked(kLocal))) c->offerLocalLocked(line);
    if (!LocalOnlyEvent(r.msg) && c->logs_ != nullptr && r.level >= LevelOfWord(c->effectiveLocked(kRemote))) {
      remote = true;
      // The copied pointer keeps the generation alive after unlocking, even if Apply or Close
      // takes it out of the controller in the meantime.
      if (fits) logs = c->logs_;
      else c->dropLocked(SignalId::kRemoteLogs, DropReason::kOversize, 1);
    }
  }
  if (expired) c->notify();
  if (remote && logs) {
    LogRecord out{time, r.level, r.msg, {}};
    out.attrs.reserve(kept.size());
    // Everything put into kept above is a string. Storing another LineValue type there would make
    // std::get throw here.
    for (auto& [k, v] : kept) out.attrs.push_back(Attr{k, std::get<std::string>(v)});
    logs->EmitLog(std::move(out));
  }
}

void Logger::Log(int level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!h_->Enabled(level)) return;
  h_->Handle(LogRecord{{}, level, std::string(msg), std::move(attrs)});
}

// --- controller ---

Controller::Controller(Options opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : runtime::SystemClock()),
      endpoint_(opts_.config.telemetry.endpoint) {
  // A sink given in the options wins over the segments of dir. With neither, local_ stays null and
  // lines that pass the local level are counted as dropped. It is not reassigned after
  // construction, so FlushLocal and Close read it without mu_.
  local_ = opts_.local;
  if (!local_ && !opts_.dir.empty()) local_ = std::make_shared<SegmentsSink>(opts_.dir, clock_);
  base::MutexLock l(mu_);
  cfg_ = opts_.config;
}

Controller::~Controller() {
  // The last owner is gone: nothing can log any more, so end the writer.
  Close(runtime::Context::Background());
}

std::shared_ptr<Controller> Controller::NewLocal(Options opts) {
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<Controller> c(new Controller(std::move(opts)));
  auto h = std::make_shared<Handler>();
  // A weak link, because the controller owns root_: a strong one would form a cycle and the
  // destructor would never run.
  h->c_ = c;
  c->root_ = std::move(h);
  return c;
}

std::shared_ptr<Controller> Controller::New(Options opts) {
  // Copied before opts is moved into NewLocal, as Apply still needs it afterwards.
  Config cfg = opts.config;
  auto c = NewLocal(std::move(opts));
  c->Apply(cfg);
  return c;
}

Logger Controller::logger() const { return Logger(root_); }

// Must be called without mu_. Apply and SetLevel call it while holding control_, so the callback
// may read state but must not call back into a method that takes control_, such as Apply, SetLevel
// or Close.
void Controller::notify() const {
  if (opts_.changed) opts_.changed();
}

bool Controller::expireLocked() {
  bool any = false;
  const auto now = clock_.Now();
  for (auto& o : overrides_) {
    // The deadline itself counts as expired: a 60 s override set at 10:00:00 is gone at exactly
    // 10:01:00. A cleared override has an empty level and is skipped, so one expiry is reported by
    // one caller.
    if (!o.level.empty() && now >= o.deadline) {
      if (o.timer) o.timer->Stop();
      o = Override{};
      any = true;
    }
  }
  return any;
}

std::string Controller::effectiveLocked(size_t target) const {
  if (!overrides_[target].level.empty()) return overrides_[target].level;
  return target == kLocal ? cfg_.logging.level : cfg_.telemetry.logs.level;
}

// Does not expire anything itself; Levels calls expireLocked first so that the source and expiry
// shown are current.
LevelState Controller::levelStateLocked(size_t target) const {
  LevelState s;
  s.configured = target == kLocal ? cfg_.logging.level : cfg_.telemetry.logs.level;
  const Override& o = overrides_[target];
  s.effective = o.level.empty() ? s.configured : o.level;
  s.source = o.level.empty() ? "config" : "override";
  if (!o.level.empty()) s.expires_at_ms = runtime::ToUnixMs(o.deadline);
  s.dropped = states_[target == kLocal ? 0 : 1].dropped;
  return s;
}

// Keeps two views in step: the total per signal shown in the states, and the split by reason for
// the health counters. Adding to one alone would make them disagree.
void Controller::dropLocked(SignalId signal, DropReason reason, uint64_t count) {
  states_[static_cast<size_t>(signal)].dropped += count;
  drops_[static_cast<size_t>(signal)][static_cast<size_t>(reason)] += count;
}

void Controller::offerLocalLocked(const std::string& line) {
  // A line of exactly kMaxLocalLine bytes is refused, since its line feed would exceed the limit;
  // one byte less fits.
  if (line.size() + 1 > kMaxLocalLine) {
    dropLocked(SignalId::kLocalLogs, DropReason::kOversize, 1);
    return;
  }
  // A missing sink is counted under the same reason as a full queue.
  if (!local_ || !local_->Offer(line)) dropLocked(SignalId::kLocalLogs, DropReason::kQueueFull, 1);
}

// The reference may be used only while mu_ is held. Any signal other than remote logs and metrics
// yields traces_, so local logs and analytics must not be passed in.
std::shared_ptr<Generation>& Controller::generationLocked(SignalId s) {
  if (s == SignalId::kRemoteLogs) return logs_;
  if (s == SignalId::kMetrics) return metrics_;
  return traces_;
}

void Controller::Drop(SignalId signal, DropReason reason, uint64_t count) {
  base::MutexLock l(mu_);
  dropLocked(signal, reason, count);
}

uint64_t Controller::drops(SignalId s, DropReason r) {
  base::MutexLock l(mu_);
  return drops_[static_cast<size_t>(s)][static_cast<size_t>(r)];
}

uint64_t Controller::failures(SignalId s, std::string_view code) {
  base::MutexLock l(mu_);
  size_t i = FailureCodeIndex(code);
  // An unknown code reads as 0 instead of indexing past the table.
  return i < kFailureCodes.size() ? failures_[static_cast<size_t>(s)][i] : 0;
}

bool Controller::Closed() {
  base::MutexLock l(mu_);
  return closed_;
}

bool Controller::LocalEnabled(int level) {
  bool expired = false;
  bool on = false;
  {
    base::MutexLock l(mu_);
    expired = expireLocked();
    on = !closed_ && level >= LevelOfWord(effectiveLocked(kLocal));
  }
  if (expired) notify();
  return on;
}

LogLevelState Controller::Levels() {
  LogLevelState s;
  bool expired = false;
  {
    base::MutexLock l(mu_);
    expired = expireLocked();
    s.local = levelStateLocked(kLocal);
    s.remote = levelStateLocked(kRemote);
    s.telemetry_enabled = effective_ && !closed_;
    s.remote_logs_enabled = logs_ != nullptr && !closed_;
  }
  if (expired) notify();
  return s;
}

Result<LogLevelState> Controller::SetLevel(std::string_view target, std::string_view level, int64_t seconds,
                                           bool reset) {
  size_t t = 0;
  if (target == "remote") t = kRemote;
  else if (target == "local") t = kLocal;
  else return Fail(Error::New("invalid target"));
  // A reset ignores level and seconds, so callers may pass anything for them.
  if (!reset && (!ValidLevelWord(level) || seconds < 1 || seconds > kMaxOverrideSeconds)) {
    return Fail(Error::New("invalid level or duration"));
  }
  {
    base::MutexLock ctl(control_);
    {
      base::MutexLock l(mu_);
      if (closed_) return Fail(Error::New("unavailable"));
      Override& o = overrides_[t];
      // The old override is removed in both cases, so a new one replaces it and its duration
      // starts afresh instead of adding to what was left.
      if (o.timer) o.timer->Stop();
      o = Override{};
      if (!reset) {
        o.level = std::string(level);
        o.deadline = clock_.Now() + std::chrono::seconds(seconds);
        // The timer holds the controller weakly, so a pending override does not keep it alive for
        // up to an hour.
        std::weak_ptr<Controller> self = weak_from_this();
        // The deadline travels with the callback as the mark by which onOverrideTimer recognises
        // its own override.
        const auto deadline = o.deadline;
        o.timer = clock_.AfterFunc(std::chrono::seconds(seconds), [self, t, deadline] {
          if (auto c = self.lock()) c->onOverrideTimer(t, deadline);
        });
      }
    }
    notify();
    // Logged after mu_ is released because Handle takes it. The new level already applies: after
    // setting "local" to "error", this info line is not written locally.
    logger().Info("diagnostics.changed", {{"target", std::string(target)}, {"source", "override"}});
  }
  // Read after control_ is released, so the answer may already include a change made by another
  // caller.
  return Levels();
}

void Controller::onOverrideTimer(size_t target, runtime::TimePoint deadline) {
  bool expired = false;
  {
    base::MutexLock l(mu_);
    // A timer of a replaced or reset override finds another deadline.
    if (overrides_[target].level.empty() || overrides_[target].deadline != deadline) return;
    // Compares with the clock again, so a timer that fires early clears nothing; a later read then
    // expires the override.
    expired = expireLocked();
  }
  if (expired) notify();
}

// Without a sink there is nothing to flush, which counts as success.
bool Controller::FlushLocal(const runtime::Context& ctx) { return local_ == nullptr || local_->Flush(ctx); }

TelemetryState Controller::Telemetry() {
  base::MutexLock l(mu_);
  TelemetryState s;
  s.configured = cfg_.telemetry.enabled;
  s.effective = effective_ && !closed_;
  // The endpoint used for exporting is the one given at construction. A different one in the
  // applied settings is only reported here until the process restarts.
  if (cfg_.telemetry.endpoint != endpoint_) s.restart.push_back("telemetry.endpoint");
  // Places in states_ follow SignalId: 1 remote logs, 2 metrics, 3 analytics, 4 traces.
  const auto& st = states_;
  s.credential = (st[1].requested && logs_ && logs_->SendsCredential()) ||
                 (st[2].requested && metrics_ && metrics_->SendsCredential()) ||
                 (traces_ && traces_->SendsCredential());
  s.logs = st[1];
  s.metrics = st[2];
  s.analytics.signal = st[3];
  s.analytics.pending = analytics_ ? analytics_->Pending() : 0;
  s.traces = st[4];
  return s;
}

// Brings the running generations in line with cfg, one signal after another. control_ is held
// throughout, so another Apply or Close waits, while mu_ is taken for short steps so that logging
// and state reads go on while a generation starts or stops.
void Controller::Apply(const Config& cfg) {
  base::MutexLock ctl(control_);
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    cfg_ = cfg;
    states_[1].requested = cfg.telemetry.enabled && cfg.telemetry.logs.enabled;
    states_[2].requested = cfg.telemetry.enabled && cfg.telemetry.metrics.enabled;
  }
  const std::array<std::pair<SignalId, bool>, 3> signals = {{
      {SignalId::kRemoteLogs, cfg.telemetry.logs.enabled},
      {SignalId::kMetrics, cfg.telemetry.metrics.enabled},
      {SignalId::kTraces, cfg.telemetry.traces.enabled},
  }};
  // Three cases per signal: unwanted ones are stopped and shown as "disabled", wanted ones already
  // running are left alone, and wanted ones without a generation are created.
  for (const auto& [sig, own] : signals) {
    const size_t i = static_cast<size_t>(sig);
    const bool wanted = cfg.telemetry.enabled && own;
    std::shared_ptr<Generation> gen;
    {
      base::MutexLock l(mu_);
      gen = generationLocked(sig);
      states_[i].requested = wanted;
      if (!wanted && gen) {
        // Taken out of the controller before it is stopped, so new records no longer find it; gen
        // keeps the object alive for Stop.
        generationLocked(sig).reset();
        states_[i].state = "stopping";
      }
    }
    if (!wanted) {
      // Stopped without flushing: once the signal is switched off, queued records are not sent any
      // more.
      if (gen) gen->Stop(false, runtime::Context::Background());
      if (gen && sig == SignalId::kMetrics) {
        // The collector forgets what it observed for the ended epoch.
        SyncCollector collect;
        {
          base::MutexLock l(mu_);
          // Copied under mu_ and called without it, so a collector that calls back into the
          // controller does not deadlock.
          collect = sync_collector_;
        }
        if (collect) {
          try {
            (void)collect(0);
          } catch (...) {  // a collector's fault never reaches the settings
          }
        }
        // So does the resource collector, which drops its baseline.
        if (auto resources = resourceCollector().first) {
          try {
            (void)resources(0);
          } catch (...) {
          }
        }
      }
      base::MutexLock l(mu_);
      states_[i].state = "disabled";
      states_[i].last_error_code.reset();
      continue;
    }
    if (gen) continue;  // a running generation is never restarted
    {
      base::MutexLock l(mu_);
      states_[i].state = "starting";
    }
    // This initial value survives when endpoint_ is empty, and its message is what selects the
    // "not_configured" code below.
    Result<std::shared_ptr<Generation>> made = Fail(Error::New("not_configured"));
    if (!endpoint_.empty()) {
      made = opts_.generations ? opts_.generations(*this, sig, endpoint_)
                               : Result<std::shared_ptr<Generation>>(
                                     Fail(Error::New("telemetry export is not part of this build")));
    }
    // No second look at closed_ is needed after the factory call, because Close needs control_,
    // which is still held.
    base::MutexLock l(mu_);
    // A factory that succeeds with a null pointer is treated as a failed one, so an "active"
    // signal has a generation.
    if (!made || *made == nullptr) {
      std::string code = made ? "initialization_failed"
                              : (made.error().message() == "not_configured" ? "not_configured"
                                                                            : "initialization_failed");
      // A process started without an endpoint and then given one cannot use it yet, so the code
      // asks for a restart instead of saying that nothing is configured.
      if (endpoint_.empty() && !cfg.telemetry.endpoint.empty()) code = "restart_required";
      states_[i].state = "degraded";
      states_[i].last_error_code = code;
    } else {
      generationLocked(sig) = *made;
      states_[i].state = "active";
      states_[i].last_error_code.reset();
    }
  }
  applyAnalytics(cfg);
  {
    base::MutexLock l(mu_);
    // Set last, so "effective_enabled" turns on only after every signal has been handled.
    effective_ = cfg.telemetry.enabled;
  }
  notify();
}

void Controller::Exported(SignalId signal, const Status& result, const runtime::Context& gen_ctx, int status) {
  if (gen_ctx.Done()) return;  // failures caused by stopping are not recorded
  const size_t i = static_cast<size_t>(signal);
  bool state_changed = false;
  std::string code;
  {
    base::MutexLock l(mu_);
    // Each failure is counted, but only a change of state is announced: three failures in a row
    // from "active" add 3 to the counters and cause one notification and one attempt at a local
    // line.
    const std::string before = states_[i].state;
    if (!result) {
      code = std::string(FailureCodeOf(result.error(), status));
      states_[i].state = "degraded";
      states_[i].last_error_code = code;
      states_[i].failures++;
      failures_[i][FailureCodeIndex(code)]++;
    } else {
      states_[i].state = "active";
      states_[i].last_error_code.reset();
    }
    state_changed = before != states_[i].state;
  }
  if (!state_changed) return;
  notify();
  // Takes mu_ itself, so it runs after the block above has released it.
  if (!result) LocalDegraded(code);
}

namespace {

// Cuts off the fraction: 1,999,999 ns becomes 1 ms and anything under a millisecond becomes 0.
int64_t WholeMs(int64_t ns) { return ns / 1'000'000; }

}  // namespace

// Bypasses the Handler and its rules; ValidConnectionLog decides instead what may be written. The
// line is encoded only once the level is known to be "debug", so other levels skip that cost.
void Controller::LogSyncConnection(const SyncRecord& r) {
  if (!ValidConnectionLog(r)) return;
  bool expired = false;
  {
    base::MutexLock l(mu_);
    expired = expireLocked();
    if (!closed_ && effectiveLocked(kLocal) == "debug") {
      std::map<std::string, LineValue> f = {{"phase", r.phase},
                                            {"direction", r.direction},
                                            {"result", r.result},
                                            {"reason", r.reason},
                                            {"duration_ms", WholeMs(r.duration_ns)}};
      if (!r.path.empty()) f.emplace("path", r.path);
      offerLocalLocked(EncodeLine(clock_.Now(), kLevelDebug, "sync.connection", f));
    }
  }
  if (expired) notify();
}

void Controller::LogSyncTransfer(const SyncRecord& r) {
  if (!ValidTransferLog(r)) return;
  bool expired = false;
  {
    base::MutexLock l(mu_);
    expired = expireLocked();
    if (!closed_ && effectiveLocked(kLocal) == "debug") {
      std::map<std::string, LineValue> f = {{"direction", r.direction},
                                            {"content_kind", r.content_kind},
                                            {"result", r.result},
                                            {"path", r.path},
                                            {"declared_bytes", r.declared},
                                            {"transferred_bytes", r.bytes},
                                            {"total_ms", WholeMs(r.duration_ns)},
                                            {"body_ms", WholeMs(r.body_duration_ns)}};
      // The two wait times are written for outgoing transfers only; an incoming line lacks the
      // keys instead of showing zeros.
      if (r.direction == "outgoing") {
        f.emplace("write_slot_ms", WholeMs(r.write_slot_wait_ns));
        f.emplace("ack_ms", WholeMs(r.ack_wait_ns));
      }
      if (!r.receipt_stage.empty()) f.emplace("receipt_stage", r.receipt_stage);
      if (!r.reason.empty()) f.emplace("reason", r.reason);
      offerLocalLocked(EncodeLine(clock_.Now(), kLevelDebug, "sync.transfer", f));
    }
  }
  if (expired) notify();
}

void Controller::LocalDegraded(std::string_view code) {
  const auto now = clock_.Now();
  std::string line = EncodeLine(now, kLevelWarn, "telemetry.degraded", {{"code", std::string(code)}});
  bool expired = false;
  {
    base::MutexLock l(mu_);
    expired = expireLocked();
    // The line is a warning, so "error" is the one level that hides it. The minute is shared by
    // all codes: after a line at 0 s, another code at 59 s is skipped and one at 60 s is written.
    // A line hidden by the level does not start the minute.
    if (!closed_ && effectiveLocked(kLocal) != "error" &&
        (!last_local_error_ || now - *last_local_error_ >= kDegradedEvery)) {
      last_local_error_ = now;
      offerLocalLocked(line);
    }
  }
  if (expired) notify();
}

void Controller::Record(PipelineRecord r) {
  std::shared_ptr<Generation> gen;
  {
    base::MutexLock l(mu_);
    gen = metrics_;
  }
  // Looked at before the record is checked, so with metrics off a bad record is not counted as a
  // drop.
  if (!gen) return;
  // May repair the code inside r, so it has to run before r is moved into the queue entry.
  if (!ValidPipelineRecord(r)) {
    Drop(SignalId::kMetrics, DropReason::kInvalidRecord, 1);
    return;
  }
  MetricRecord m;
  m.pipeline = std::move(r);
  gen->EnqueueMetric(std::move(m));
}

void Controller::RecordSync(const SyncRecord& r) {
  std::shared_ptr<Generation> gen;
  {
    base::MutexLock l(mu_);
    gen = metrics_;
  }
  // A record of another generation's epoch is stale, not wrong.
  if (!gen || r.epoch != gen->Epoch()) return;
  if (!SyncValid(r)) {
    Drop(SignalId::kMetrics, DropReason::kInvalidRecord, 1);
    return;
  }
  MetricRecord m;
  m.sync = r;
  gen->EnqueueMetric(std::move(m));
}

uint64_t Controller::SyncEpoch() {
  base::MutexLock l(mu_);
  return metrics_ && !closed_ ? metrics_->Epoch() : 0;
}

void Controller::WakeSync() {
  std::shared_ptr<Generation> gen;
  {
    base::MutexLock l(mu_);
    gen = metrics_;
  }
  if (gen) gen->WakeSync();
}

void Controller::SetSyncCollector(SyncCollector c) {
  {
    base::MutexLock l(mu_);
    sync_collector_ = std::move(c);
  }
  // Called after the block because WakeSync takes mu_ itself.
  WakeSync();
}

void Controller::RemoteApplication() {
  std::shared_ptr<Generation> gen;
  {
    base::MutexLock l(mu_);
    gen = metrics_;
  }
  if (!gen) return;
  MetricRecord m;
  m.remote_application = true;
  gen->EnqueueMetric(std::move(m));
}

void Controller::SetResourceCollector(ResourceCollector c) {
  std::shared_ptr<Generation> gen;
  // Noted before the move, after which c can no longer tell whether it held a function.
  const bool registered = static_cast<bool>(c);
  {
    base::MutexLock l(mu_);
    resource_collector_ = std::move(c);
    // Counts removals too, so a changed number tells a generation that what it called earlier is
    // no longer the current registration.
    resource_collector_seq_++;
    gen = metrics_;
  }
  if (registered && gen) gen->PrimeResources();
}

Status Controller::RecordDesktopQuickPanelSample(QuickPanelSample s) {
  const bool valid = ValidateQuickPanelSample(s);
  if (!valid) {
    {
      base::MutexLock l(mu_);
      // A closed controller answers "unavailable" even for a bad sample, and counts no drop for
      // it.
      if (closed_) return Fail(Error::New("unavailable"));
    }
    Drop(SignalId::kMetrics, DropReason::kInvalidRecord, 1);
    return Fail(Error::New("invalid_argument"));
  }
  bool expired = false;
  bool closed = false;
  std::shared_ptr<Generation> gen;
  {
    base::MutexLock l(mu_);
    expired = expireLocked();
    closed = closed_;
    gen = metrics_;
    if (!closed && effectiveLocked(kLocal) == "debug") {
      offerLocalLocked(EncodeLine(clock_.Now(), kLevelDebug, "desktop.quick_panel", QuickPanelLineFields(s)));
    }
  }
  if (expired) notify();
  if (closed) return Fail(Error::New("unavailable"));
  // A temporary service has already written its debug line above; only the metrics entry is left
  // out. The sender gets success even when the queue refuses the sample.
  if (!opts_.cli_temporary && gen) {
    MetricRecord m;
    m.quick_panel = std::move(s);
    (void)gen->EnqueueResource(std::move(m));
  }
  return {};
}

std::pair<ResourceCollector, uint64_t> Controller::resourceCollector() {
  base::MutexLock l(mu_);
  // Both are read under one lock, so the number always belongs to the collector returned with it.
  return {resource_collector_, resource_collector_seq_};
}

Status Controller::RecordDesktopResourceSample(ResourceSample s) {
  const bool acceptable = (s.process_role == "gui" || s.process_role == "tray" || s.process_role == "quick_panel") &&
                          s.window_seconds > 0 && ValidateResourceSample(s);
  std::shared_ptr<Generation> gen;
  {
    base::MutexLock l(mu_);
    // Tested before the verdict on the sample is used, so after closing the answer is
    // "unavailable" and nothing is counted.
    if (closed_) return Fail(Error::New("unavailable"));
    gen = metrics_;
  }
  if (!acceptable) {
    Drop(SignalId::kMetrics, DropReason::kInvalidRecord, 1);
    return Fail(Error::New("invalid_argument"));
  }
  if (gen) {
    MetricRecord m;
    m.resource = std::move(s);
    // A full queue counts its own drop; the sender is not told.
    (void)gen->EnqueueResource(std::move(m));
  }
  return {};
}

void Controller::RecordResourceSample(ResourceSample s) {
  std::shared_ptr<Generation> gen;
  {
    base::MutexLock l(mu_);
    gen = metrics_;
  }
  // Without a metrics generation the sample is discarded unchecked and uncounted.
  if (!gen) return;
  if (!ValidateResourceSample(s)) {
    Drop(SignalId::kMetrics, DropReason::kInvalidRecord, 1);
    return;
  }
  MetricRecord m;
  m.resource = std::move(s);
  (void)gen->EnqueueResource(std::move(m));
}

void Controller::RecordPowerSample(PowerSample s) {
  std::shared_ptr<Generation> gen;
  {
    base::MutexLock l(mu_);
    gen = metrics_;
  }
  if (!gen) return;
  if (!ValidatePowerSample(s)) {
    Drop(SignalId::kMetrics, DropReason::kInvalidRecord, 1);
    return;
  }
  MetricRecord m;
  m.power = std::move(s);
  (void)gen->EnqueueResource(std::move(m));
}

Status Controller::RecordMetricKit(MetricKitReport r) {
  std::shared_ptr<Generation> gen;
  {
    base::MutexLock l(mu_);
    // Unlike the other samples, a report without a metrics generation is an error, and the queue's
    // refusal is passed on, so the sender learns that the report was not taken.
    if (closed_ || !metrics_) return Fail(Error::New("unavailable"));
    gen = metrics_;
  }
  if (!ValidateMetricKitReport(r)) {
    Drop(SignalId::kMetrics, DropReason::kInvalidRecord, 1);
    return Fail(Error::New("invalid_argument"));
  }
  MetricRecord m;
  m.metrickit = std::move(r);
  return gen->EnqueueResource(std::move(m));
}

uint64_t Controller::NewSyncEpoch() {
  base::MutexLock l(mu_);
  // Incremented before it is returned, so the first epoch is 1 and 0 stays free to mean no epoch.
  return ++sync_epoch_;
}

SyncCollector Controller::syncCollector() {
  base::MutexLock l(mu_);
  return sync_collector_;
}

// Needs no lock, as opts_ is const after construction.
bool Controller::SyncValid(const SyncRecord& r) const { return opts_.sync_valid && opts_.sync_valid(r); }

HealthCounters Controller::Counters() {
  base::MutexLock l(mu_);
  // Copied under one lock, so drops and failures belong to the same moment.
  return HealthCounters{drops_, failures_};
}

void Controller::Close(const runtime::Context& ctx) {
  // Held until the wait is over, so a concurrent second Close returns only after the first has
  // finished.
  base::MutexLock ctl(control_);
  std::vector<std::shared_ptr<Generation>> gens;
  std::shared_ptr<AnalyticsSink> analytics;
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    // Set in the same locked step that takes the generations out, so no caller can find the
    // controller open with its generations already gone.
    closed_ = true;
    analytics = std::move(analytics_);
    analytics_.reset();
    for (auto* g : {&logs_, &metrics_, &traces_}) {
      if (*g) gens.push_back(std::move(*g));
      g->reset();
    }
    for (auto& o : overrides_) {
      if (o.timer) o.timer->Stop();
      o.timer.reset();
    }
  }
  // Everything stops in parallel under one 2 s limit; whatever is not out
  // by then is lost with the process. The waiters are detached so a hung
  // generation or disk cannot hold Close past the limit.
  auto [limited, cancel] = runtime::Context::WithTimeout(ctx, kCloseWait);
  struct Join {
    base::Mutex mu;
    base::CondVar cv;
    size_t left GUARDED_BY(mu) = 0;
  };
  // Shared with the waiter threads, since a detached one may still use it after Close has
  // returned.
  auto join = std::make_shared<Join>();
  auto spawn = [&](std::function<void()> fn) {
    {
      base::MutexLock l(join->mu);
      // Counted before the thread starts; counting inside it would let the wait below see 0 and
      // return before any work had begun.
      join->left++;
    }
    std::thread([join, fn = std::move(fn)] {
      base::NameThread("obs-close-wait");
      fn();
      base::MutexLock l(join->mu);
      join->left--;
      join->cv.SignalAll();
    }).detach();
  };
  for (auto& g : gens) spawn([g, limited] { g->Stop(true, limited); });
  if (analytics) spawn([analytics, limited] { analytics->Stop(true, limited); });
  // Captures its own pointer to the sink, so a slow writer can finish even after the controller is
  // destroyed.
  if (local_) spawn([local = local_] { local->Close(); });
  const auto until = std::chrono::steady_clock::now() + kCloseWait;
  {
    base::MutexLock l(join->mu);
    // Ends at whichever comes first: all waiters done, the context over, or the steady-clock
    // limit. The loop tests the count again after every wake-up, because one signal means one
    // waiter finished, not all.
    while (join->left > 0 && !limited.Done()) {
      if (!join->cv.WaitUntil(join->mu, until)) break;
    }
  }
  cancel();
}

}  // namespace kivo::observability

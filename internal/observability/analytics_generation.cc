// The product-analytics generation: the uploader that batches messages for
// the analytics service, the outbound filter every upload passes, the
// daily worker (crash files of earlier processes first, then the once-a-day
// events) and the exception path.
//
// Every message handed to the uploader is reported exactly once: delivered
// (the pending count goes down) or failed (it goes down and a drop is
// counted, "disabled_discard" once the generation has ended, else
// "sink_failed").
//
// Lock order: mu_ only; it is never held across a file or network step.
#include <array>
#include <atomic>
#include <deque>
#include <thread>

#include "internal/base/mutex.h"
#include <nlohmann/json.hpp>

#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/observability/crash_files.h"
#include "internal/observability/export.h"
#include "internal/observability/local_segments.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::observability {
namespace {

constexpr size_t kAnalyticsQueue = 896;
constexpr int64_t kMaxPending = 1024;
constexpr std::chrono::seconds kDefaultAnalyticsInterval{5};

using Json = nlohmann::ordered_json;

std::string NewUUID() {
  auto b = cryptoutil::RandomBytes(16);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0xf]);
  }
  return s;
}

// The endpoint's scheme and authority; empty when it does not parse.
std::string OriginOf(std::string_view endpoint) {
  auto u = urlparse::Parse(endpoint);
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  std::string s = u->scheme + "://";
  if (u->has_userinfo) s += u->userinfo + "@";
  s += u->host;
  if (u->has_port) s += ":" + u->port;
  return s;
}

struct Setup {
  std::weak_ptr<Controller> c;
  runtime::Clock* clock;
  std::shared_ptr<RoundTripper> client;
  std::string host, key, identity, product, version, dir;
  runtime::Duration interval;
  runtime::Duration cooldown;
  int cap;
};

class AnalyticsGeneration final : public AnalyticsSink, public std::enable_shared_from_this<AnalyticsGeneration> {
 public:
  explicit AnalyticsGeneration(Setup s)
      : s_(std::move(s)), clock_(*s_.clock), limiter_(s_.cooldown, s_.cap) {
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~AnalyticsGeneration() override { Stop(false, runtime::Context::Background()); }

  void Begin() {
    loadDaily();
    uploader_ = std::thread([this] { base::NameThread("analytics-up"); upload(); });
    daily_ = std::thread([this] { base::NameThread("analytics-daily"); dailyWorker(); });
    armTick();
  }

  void Event(const UsageEvent& e) override {
    if (e.name == "remote_content_applied") {
      notifyDaily(0, e);
    } else if (e.name != "daily_active") {
      enqueue(e);
    }
    if (e.name != "app_started") notifyDaily(1, UsageEvent{"daily_active", "", "", "", "", "", ""});
  }

  void Exception(ExceptionReport r) override {
    const auto now = clock_.Now();
    if (r.fingerprint.empty()) r.fingerprint = ComputeExceptionFingerprint(r);
    if (!limiter_.Allow(r.fingerprint, now)) {
      drop(DropReason::kQueueFull, 1);
      return;
    }
    enqueueException(now, std::move(r));
  }

  std::string DefaultProduct() const override { return s_.product; }
  uint64_t Pending() const override { return static_cast<uint64_t>(std::max<int64_t>(pending_.load(), 0)); }

  void Stop(bool flush, const runtime::Context& ctx) override {
    {
      base::MutexLock l(mu_);
      if (stopped_) return;
      stopped_ = true;
      active_ = false;
      daily_stop_ = true;
      cv_.SignalAll();
    }
    if (daily_.joinable()) daily_.join();
    if (!flush) cancel_();
    {
      base::MutexLock l(mu_);
      closing_ = true;
      close_ctx_ = ctx;
      if (tick_) tick_->Stop();
      cv_.SignalAll();
    }
    if (uploader_.joinable()) uploader_.join();
    cancel_();
  }

 private:
  struct Slot {
    std::string_view marker;
    std::string marked, pending;
    UsageEvent event;
    bool failed = false;
  };

  std::shared_ptr<Controller> controller() const { return s_.c.lock(); }
  void drop(DropReason r, uint64_t n) {
    if (auto c = controller()) c->Drop(SignalId::kAnalytics, r, n);
  }

  bool reserve() {
    int64_t cur = pending_.load();
    while (cur < kMaxPending) {
      if (pending_.compare_exchange_weak(cur, cur + 1)) return true;
    }
    return false;
  }

  // The client's intake: refuses when 896 are queued; a full batch moves
  // to the upload slot, or fails at once when that is taken.
  bool handOverLocked(Json msg) REQUIRES(mu_) {
    if (queue_.size() >= kAnalyticsQueue) return false;
    queue_.push_back(std::move(msg));
    if (queue_.size() >= kAnalyticsBatch) {
      std::vector<Json> batch(queue_.begin(), queue_.begin() + kAnalyticsBatch);
      queue_.erase(queue_.begin(), queue_.begin() + kAnalyticsBatch);
      if (waiting_.empty()) {
        waiting_ = std::move(batch);
        cv_.SignalAll();
      } else {
        failedLocked(batch.size());
      }
    }
    return true;
  }

  void failedLocked(size_t n) {
    pending_.fetch_sub(static_cast<int64_t>(n));
    drop(ctx_.Done() ? DropReason::kDisabledDiscard : DropReason::kSinkFailed, n);
  }

  Json message(std::string_view event, runtime::TimePoint t, Json props) const {
    Json m;
    m["uuid"] = NewUUID();
    m["timestamp"] = FormatLogTime(t);
    m["distinct_id"] = s_.identity;
    m["event"] = event;
    m["properties"] = std::move(props);
    return m;
  }

  void enqueue(const UsageEvent& e) {
    base::MutexLock l(mu_);
    if (!active_) return;
    if (!reserve()) {
      drop(DropReason::kQueueFull, 1);
      return;
    }
    if (!handOverLocked(message(e.name, clock_.Now(), UsageProperties(e, s_.product, s_.version)))) {
      pending_.fetch_sub(1);
      drop(DropReason::kQueueFull, 1);
    }
  }

  void enqueueException(runtime::TimePoint now, ExceptionReport r) {
    base::MutexLock l(mu_);
    if (!active_) return;
    if (!reserve()) {
      drop(DropReason::kQueueFull, 1);
      return;
    }
    UsageEvent base;
    base.product = r.product;
    Json props = UsageProperties(base, s_.product, s_.version);
    if (!r.process_role.empty()) props["process_role"] = r.process_role;
    if (!r.code.empty()) props["code"] = r.code;
    Json item;
    item["type"] = r.type;
    item["value"] = r.value;
    item["mechanism"] = Json{{"handled", r.handled}, {"synthetic", false}};
    if (!r.frames.empty()) {
      Json frames = Json::array();
      for (const auto& f : r.frames) {
        Json j;
        j["filename"] = f.filename;
        j["lineno"] = f.lineno;
        j["function"] = f.function;
        j["in_app"] = f.in_app;
        j["synthetic"] = false;
        j["platform"] = f.platform;
        j["lang"] = f.lang;
        if (f.platform == kOwnLanguage) j["client_resolved"] = true;
        frames.push_back(std::move(j));
      }
      item["stacktrace"] = Json{{"type", "raw"}, {"frames", std::move(frames)}};
    }
    props["$exception_list"] = Json::array({std::move(item)});
    if (!r.fingerprint.empty()) props["$exception_fingerprint"] = r.fingerprint;
    if (!handOverLocked(message("$exception", r.timestamp.value_or(now), std::move(props)))) {
      pending_.fetch_sub(1);
      drop(DropReason::kQueueFull, 1);
    }
  }

  void armTick() {
    std::weak_ptr<AnalyticsGeneration> self = weak_from_this();
    auto t = clock_.AfterFunc(s_.interval, [self] {
      auto g = self.lock();
      if (!g) return;
      {
        base::MutexLock l(g->mu_);
        if (g->closing_) return;
        g->ticked_ = true;
        g->cv_.SignalAll();
      }
      g->armTick();
    });
    base::MutexLock l(mu_);
    if (closing_) {
      t->Stop();
      return;
    }
    tick_ = t;
  }

  // The uploader: the waiting batch, a tick's partial batch, and at close
  // everything still queued while the close context lasts.
  void upload() {
    for (;;) {
      std::vector<Json> batch;
      runtime::Context close_ctx = runtime::Context::Background();
      {
        base::MutexLock l(mu_);
        while (waiting_.empty() && !ticked_ && !closing_) cv_.Wait(mu_);
        if (waiting_.empty() && (ticked_ || closing_) && !queue_.empty()) {
          const size_t n = std::min(queue_.size(), kAnalyticsBatch);
          waiting_.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
          queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        }
        ticked_ = false;
        if (waiting_.empty()) {
          if (closing_) return;
          continue;
        }
        batch = std::move(waiting_);
        waiting_.clear();
        if (closing_) close_ctx = close_ctx_;
        if (closing_ && close_ctx.Done()) {
          failedLocked(batch.size());
          continue;
        }
      }
      const size_t n = batch.size();
      const bool ok = send(std::move(batch), close_ctx);
      base::MutexLock l(mu_);
      if (ok) {
        pending_.fetch_sub(static_cast<int64_t>(n));
      } else {
        failedLocked(n);
      }
    }
  }

  bool send(std::vector<Json> batch, const runtime::Context& outer) {
    Json body;
    body["api_key"] = s_.key;
    body["batch"] = Json(std::move(batch));
    HttpRequest req;
    req.url = s_.host + "/batch/";
    req.path = "/batch/";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    // The outbound filter: only a checked batch to the configured host.
    auto filtered = FilterAnalyticsUpload(req, s_.host, s_.identity);
    if (!filtered) return false;
    if (ctx_.Done()) return false;
    auto [limited, cancel] = runtime::Context::WithTimeout(outer, kExportLimit);
    // Ending the generation cancels the request under way.
    auto tied = ctx_.OnDone([cancel = cancel] { cancel(); });
    auto got = s_.client->RoundTrip(limited, *filtered);
    cancel();
    Status st;
    int status = 0;
    if (!got) {
      st = Fail(got.error());
    } else {
      status = got->status;
      if (status > 299) st = Fail(Error::New("analytics export failed"));
    }
    if (auto c = controller()) c->Exported(SignalId::kAnalytics, st, ctx_, status);
    return st.has_value();
  }

  // --- daily activity ---
  void loadDaily() {
    constexpr std::array<std::string_view, 2> kMarkers = {kRemoteDayMarker, kActiveDayMarker};
    for (size_t i = 0; i < kMarkers.size(); i++) {
      auto got = LoadDailyMarker(s_.dir, kMarkers[i], s_.identity);
      if (!got) drop(DropReason::kSinkFailed, 1);
      base::MutexLock l(mu_);
      slots_[i].marker = kMarkers[i];
      slots_[i].failed = !got;
      if (got) slots_[i].marked = *got;
    }
  }

  void notifyDaily(size_t i, const UsageEvent& e) {
    const std::string today = DayOf(clock_.Now());
    base::MutexLock l(mu_);
    auto& s = slots_[i];
    if (!active_ || s.failed || today <= s.marked || today <= s.pending) return;
    s.pending = today;
    s.event = e;
    daily_wake_ = true;
    cv_.SignalAll();
  }

  void dailyWorker() {
    CrashScan scan;
    scan.profile_dir = s_.dir;
    scan.default_product = s_.product;
    scan.clock = &clock_;
    scan.ended = [this] {
      base::MutexLock l(mu_);
      return !active_;
    };
    scan.report = [this](ExceptionReport r, runtime::TimePoint now) {
      r.fingerprint = ComputeExceptionFingerprint(r);
      if (!limiter_.Allow(r.fingerprint, now)) {
        drop(DropReason::kQueueFull, 1);
        return;
      }
      enqueueException(now, std::move(r));
    };
    ScanPendingCrashes(scan);
    for (;;) {
      {
        base::MutexLock l(mu_);
        while (!daily_wake_ && !daily_stop_) cv_.Wait(mu_);
        if (daily_stop_) return;
        daily_wake_ = false;
      }
      for (size_t i = 0; i < 2; i++) {
        std::string day;
        std::string_view marker;
        UsageEvent e;
        {
          base::MutexLock l(mu_);
          auto& s = slots_[i];
          marker = s.marker;
          day = std::move(s.pending);
          s.pending.clear();
          e = s.event;
          if (!active_ || s.failed || day.empty() || day <= s.marked) continue;
          s.marked = day;
        }
        if (!WriteDailyMarker(s_.dir, marker, s_.identity, day)) {
          drop(DropReason::kSinkFailed, 1);
          continue;
        }
        enqueue(e);
      }
    }
  }

  const Setup s_;
  runtime::Clock& clock_;
  ExceptionLimiter limiter_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  std::atomic<int64_t> pending_{0};
  std::thread uploader_, daily_;

  base::Mutex mu_;
  base::CondVar cv_;
  bool active_ GUARDED_BY(mu_) = true;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  bool ticked_ GUARDED_BY(mu_) = false;
  bool daily_wake_ GUARDED_BY(mu_) = false;
  bool daily_stop_ GUARDED_BY(mu_) = false;
  runtime::Context close_ctx_ GUARDED_BY(mu_) = runtime::Context::Background();
  std::shared_ptr<runtime::Timer> tick_ GUARDED_BY(mu_);
  std::deque<Json> queue_ GUARDED_BY(mu_);
  std::vector<Json> waiting_ GUARDED_BY(mu_);
  std::array<Slot, 2> slots_ GUARDED_BY(mu_);
};

}  // namespace

AnalyticsFactory AnalyticsGenerations(ExportOptions opts) {
  return [opts = std::move(opts)](Controller& c, const std::string& endpoint,
                                  const std::string& product) -> Result<std::shared_ptr<AnalyticsSink>> {
    if (endpoint.empty() || !opts.token) return Fail(Error::New("not_configured"));
    auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kExportLimit);
    auto key = opts.token(ctx);
    cancel();
    if (!key || key->empty() || !key->starts_with(opts.analytics_key_prefix) ||
        key->find_first_of("\r\n\t ") != std::string::npos) {
      return Fail(Error::New("not_configured"));
    }
    auto identity = AnalyticsIdentity(opts.dir);
    if (!identity) return Fail(Error::New("identity_unavailable"));
    auto client = opts.client ? opts.client() : nullptr;
    const std::string host = OriginOf(endpoint);
    if (!client) return Fail(Error::New("initialization_failed"));
    auto positive = [](runtime::Duration given, runtime::Duration fallback) {
      return given.count() > 0 ? given : fallback;
    };
    Setup s{c.weak_from_this(),
            opts.clock != nullptr ? opts.clock : &runtime::SystemClock(),
            std::move(client),
            host,
            std::move(*key),
            std::move(*identity),
            NormalizeProduct(product),
            opts.version,
            opts.dir,
            positive(opts.analytics_interval, kDefaultAnalyticsInterval),
            positive(opts.exception_cooldown, std::chrono::seconds(600)),
            opts.exception_hourly_cap > 0 ? opts.exception_hourly_cap : 20};
    auto g = std::make_shared<AnalyticsGeneration>(std::move(s));
    g->Begin();
    return std::shared_ptr<AnalyticsSink>(g);
  };
}

}  // namespace kivo::observability

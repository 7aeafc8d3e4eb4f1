#include "internal/observability/export.h"

#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/observability/otlp.h"
#include "internal/observability/vocabulary.h"

namespace kivo::observability {
namespace {

constexpr std::string_view kScopeName = "kivo.observability";
constexpr std::string_view kScopeVersion = "1";

// One flush asked of the export task; `done` once carried out.
struct FlushRequest {
  runtime::Context ctx;
  bool done = false;
};

class LogsGeneration final : public Generation, public std::enable_shared_from_this<LogsGeneration> {
 public:
  LogsGeneration(Controller& c, runtime::Clock& clock, std::shared_ptr<RoundTripper> client, otlp::Attributes resource,
                 std::string url, std::string credential, runtime::Duration interval)
      : c_(c.weak_from_this()),
        clock_(clock),
        wire_(std::move(client), resource),
        resource_(std::move(resource)),
        url_(std::move(url)),
        credential_(std::move(credential)),
        interval_(interval) {
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // The task holds no reference of its own: the last owner ends it here,
  // waiting for an export under way (at most its 3 s limit).
  ~LogsGeneration() override {
    {
      base::MutexLock l(mu_);
      active_ = false;
      stopping_ = true;
      if (tick_timer_) tick_timer_->Stop();
      wake_.SignalAll();
    }
    cancel_();
    if (task_.joinable()) task_.join();
  }

  void Start() {
    armTick();
    task_ = std::thread([this] { run(); });
  }

  void EmitLog(LogRecord record) override {
    bool full = false;
    {
      base::MutexLock l(mu_);
      if (!active_) return;
      if (queue_.size() >= kExportQueue) {
        full = true;
      } else {
        queue_.push_back(std::move(record));
        // The task has nothing to do with fewer than a batch of records
        // before its tick: it is woken once per full batch, not per record.
        if (queue_.size() == kLogBatch) wake_.SignalAll();
      }
    }
    if (full) drop(DropReason::kQueueFull, 1);
  }

  bool SendsCredential() const override { return !credential_.empty(); }

  void Stop(bool flush, const runtime::Context& ctx) override {
    {
      base::MutexLock l(mu_);
      if (!active_) return;
      active_ = false;
    }
    if (flush) (void)forceFlush(ctx);
    cancel_();
    {
      base::MutexLock l(mu_);
      stopping_ = true;
      wake_.SignalAll();
      if (tick_timer_) tick_timer_->Stop();
      while (!done_ && !ctx.Done()) wake_.WaitFor(mu_, std::chrono::milliseconds(50));
    }
  }

 private:
  // Hands a flush to the task and waits until it was carried out, the task
  // ended, or `ctx` ended.
  Status forceFlush(const runtime::Context& ctx) {
    auto req = std::make_shared<FlushRequest>(FlushRequest{ctx});
    base::MutexLock l(mu_);
    if (done_) return Ok();
    flushes_.push_back(req);
    wake_.SignalAll();
    while (!req->done && !done_ && !ctx.Done() && !ctx_.Done()) wake_.WaitFor(mu_, std::chrono::milliseconds(50));
    if (!req->done && ctx.Done()) return Fail(Error::New("context ended"));
    return Ok();
  }

  void armTick() {
    std::weak_ptr<LogsGeneration> self = weak_from_this();
    auto t = clock_.AfterFunc(interval_, [self] {
      if (auto g = self.lock()) {
        base::MutexLock l(g->mu_);
        g->tick_ = true;
        g->wake_.SignalAll();
      }
    });
    base::MutexLock l(mu_);
    if (stopping_) {
      t->Stop();
      return;
    }
    tick_timer_ = std::move(t);
  }

  void run() {
    std::vector<LogRecord> batch;
    batch.reserve(kLogBatch);
    for (;;) {
      std::deque<LogRecord> taken;
      std::shared_ptr<FlushRequest> flush;
      bool tick = false;
      {
        base::MutexLock l(mu_);
        while (queue_.size() < kLogBatch && flushes_.empty() && !tick_ && !stopping_ && !ctx_.Done()) wake_.Wait(mu_);
        if (stopping_ || ctx_.Done()) break;
        taken.swap(queue_);
        if (!flushes_.empty()) {
          flush = flushes_.front();
          flushes_.pop_front();
        }
        tick = std::exchange(tick_, false);
      }
      for (auto& r : taken) {
        batch.push_back(std::move(r));
        if (batch.size() >= kLogBatch) exportBatch(batch, ctx_);
      }
      if (flush) {
        exportBatch(batch, flush->ctx);
        base::MutexLock l(mu_);
        flush->done = true;
        wake_.SignalAll();
      }
      if (tick) {
        exportBatch(batch, ctx_);
        armTick();
      }
    }
    size_t lost = batch.size();
    {
      base::MutexLock l(mu_);
      lost += queue_.size();
      queue_.clear();
    }
    if (lost > 0) drop(DropReason::kDisabledDiscard, lost);
    base::MutexLock l(mu_);
    done_ = true;
    wake_.SignalAll();
  }

  void exportBatch(std::vector<LogRecord>& batch, const runtime::Context& ctx) {
    if (ctx.Done() || batch.empty()) return;
    HttpRequest req;
    req.url = url_;
    req.path = PathOf(url_);
    req.headers.emplace_back("Content-Type", "application/x-protobuf");
    if (!credential_.empty()) req.headers.emplace_back("Authorization", "Bearer " + credential_);
    req.body = otlp::EncodeLogsRequest(resource_, kScopeName, kScopeVersion, batch);
    auto [limited, cancel] = runtime::Context::WithTimeout(ctx, kExportLimit);
    auto r = wire_.RoundTrip(limited, req);
    cancel();
    Status st = Ok();
    if (!r) {
      st = Fail(r.error());
    } else if (r->status >= 300 && r->status < 400) {
      st = Fail(Error::Coded("unavailable", fmt::format("the export was redirected ({})", r->status)));
    } else if (r->status < 200 || r->status >= 300) {
      st = Fail(Error::New(fmt::format("the export was answered {}", r->status)));
    }
    if (!st) drop(ctx_.Done() ? DropReason::kDisabledDiscard : DropReason::kSinkFailed, batch.size());
    batch.clear();
    if (auto c = c_.lock()) c->Exported(SignalId::kRemoteLogs, st, ctx_, static_cast<int>(wire_.status()));
  }

  void drop(DropReason reason, uint64_t n) {
    if (auto c = c_.lock()) c->Drop(SignalId::kRemoteLogs, reason, n);
  }

  static std::string PathOf(const std::string& url) {
    auto scheme = url.find("://");
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
  }

  const std::weak_ptr<Controller> c_;
  runtime::Clock& clock_;
  PrivateTransport wire_;
  const otlp::Attributes resource_;
  const std::string url_;
  const std::string credential_;
  const runtime::Duration interval_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  std::thread task_;

  base::Mutex mu_;
  base::CondVar wake_;
  bool active_ GUARDED_BY(mu_) = true;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  bool tick_ GUARDED_BY(mu_) = false;
  std::deque<LogRecord> queue_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<FlushRequest>> flushes_ GUARDED_BY(mu_);
  std::shared_ptr<runtime::Timer> tick_timer_ GUARDED_BY(mu_);
};

}  // namespace

otlp::Attributes ExportResource(std::string_view service_name, std::string_view version) {
  return {{"service.name", service_name == "kivo-mobile" ? "kivo-mobile" : "kivod"},
          {"service.version", ValidVersion(version) ? std::string(version) : "dev"},
          {"os.type", "linux"},
          {"host.arch", "amd64"}};
}

std::string ExportURL(std::string_view endpoint, std::string_view path) {
  std::string base(endpoint);
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

GenerationFactory ExportGenerations(ExportOptions opts) {
  return [opts = std::move(opts)](Controller& c, SignalId signal,
                                  const std::string& endpoint) -> Result<std::shared_ptr<Generation>> {
    if (signal != SignalId::kRemoteLogs || !opts.client) {
      return Fail(Error::New("this signal's export is not part of this build"));
    }
    std::string credential;
    if (opts.token) {
      auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kExportLimit);
      auto t = opts.token(ctx);
      cancel();
      if (!t) return Fail(Error::New("the telemetry credential is not available"));
      if (t->find_first_of("\r\n") != std::string::npos) return Fail(Error::New("the telemetry credential is malformed"));
      credential = std::move(*t);
    }
    if (otlp::AnalyticsFormEndpoint(endpoint) && credential.empty()) {
      // The analytics service takes nothing without its project key.
      return Fail(Error::New("not_configured"));
    }
    auto client = opts.client();
    if (!client) return Fail(Error::New("no HTTP client"));
    const runtime::Duration interval = opts.log_interval.count() > 0 ? opts.log_interval
                                                                      : runtime::Duration(kDefaultLogInterval);
    auto g = std::make_shared<LogsGeneration>(c, opts.clock != nullptr ? *opts.clock : runtime::SystemClock(),
                                              std::move(client), ExportResource(opts.service_name, opts.version),
                                              ExportURL(endpoint, "/v1/logs"), std::move(credential), interval);
    g->Start();
    return std::shared_ptr<Generation>(g);
  };
}

}  // namespace kivo::observability

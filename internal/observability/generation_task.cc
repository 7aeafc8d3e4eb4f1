/*
 * Runs one background task per generation that gathers records, exports them on flushes and
 * interval ticks, and counts what remains at the end as dropped. Callers, the timer and the task
 * coordinate through flags and a flush queue under mu_, with wake_ announcing changes. Begin arms
 * the first tick and starts the thread; Stop closes intake, may flush, then cancels; Halt joins
 * the thread. Outcomes go to a controller that is held only weakly.
 */
#include "internal/observability/generation_task.h"

#include <utility>

#include <fmt/format.h>

#include "internal/base/thread_name.h"
#include "internal/observability/export.h"

namespace kivo::observability {
namespace {

std::string PathOf(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

}  // namespace

// resource_ is declared before wire_, so it takes its copy before s.resource is moved away;
// reordering those members would break this.
TaskGeneration::TaskGeneration(TaskSetup s)
    : signal_(s.signal),
      clock_(s.clock),
      resource_(s.resource),
      c_(s.c.weak_from_this()),
      wire_(std::move(s.client), std::move(s.resource)),
      url_(std::move(s.url)),
      credential_(std::move(s.credential)),
      interval_(s.interval) {
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGeneration::~TaskGeneration() { Halt(); }

void TaskGeneration::Halt() {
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

void TaskGeneration::Begin() {
  armTick();
  task_ = std::thread([this] { base::NameThread("obs-generation"); run(); });
}

void TaskGeneration::Stop(bool flush, const runtime::Context& ctx) {
  {
    base::MutexLock l(mu_);
    if (!active_) return;
    active_ = false;
  }
  // Must precede cancel_: once ctx_ has ended, the loop breaks before taking a flush request.
  if (flush) (void)forceFlush(ctx);
  cancel_();
  base::MutexLock l(mu_);
  stopping_ = true;
  wake_.SignalAll();
  if (tick_timer_) tick_timer_->Stop();
  while (!done_ && !ctx.Done()) wake_.WaitFor(mu_, std::chrono::milliseconds(50));
}

Status TaskGeneration::forceFlush(const runtime::Context& ctx) {
  // Shared with the queue, because a caller whose ctx ends leaves while the task may still use the
  // request.
  auto req = std::make_shared<FlushRequest>(FlushRequest{ctx});
  base::MutexLock l(mu_);
  if (done_) return Ok();
  flushes_.push_back(req);
  // The end of ctx does not signal wake_, so the wait looks again every 50 ms.
  wake_.SignalAll();
  while (!req->done && !done_ && !ctx.Done() && !ctx_.Done()) wake_.WaitFor(mu_, std::chrono::milliseconds(50));
  if (!req->done && ctx.Done()) return Fail(Error::New("context ended"));
  return Ok();
}

void TaskGeneration::armTick() {
  // A pending timer must not keep the generation alive. run arms the next one after the export, so
  // a 60 s interval with a 2 s export ticks about 62 s apart.
  std::weak_ptr<TaskGeneration> self = weak_from_this();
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

void TaskGeneration::run() {
  OnTaskStart();
  for (;;) {
    std::shared_ptr<FlushRequest> flush;
    bool tick = false;
    {
      base::MutexLock l(mu_);
      while (!WorkLocked() && flushes_.empty() && !tick_ && !stopping_ && !ctx_.Done()) wake_.Wait(mu_);
      // Tested before TakeLocked, so records still queued at the end are left for LeftOver to
      // count.
      if (stopping_ || ctx_.Done()) break;
      TakeLocked();
      if (!flushes_.empty()) {
        flush = flushes_.front();
        flushes_.pop_front();
      }
      tick = std::exchange(tick_, false);
    }
    Work();
    if (flush) {
      ExportNow(flush->ctx);
      base::MutexLock l(mu_);
      // Says that the export was attempted, not that it succeeded.
      flush->done = true;
      wake_.SignalAll();
    }
    if (tick) {
      ExportNow(ctx_);
      armTick();
    }
  }
  // Called without mu_, since an override may lock it, as BatchGeneration's does.
  const uint64_t lost = LeftOver();
  if (lost > 0) Drop(DropReason::kDisabledDiscard, lost);
  base::MutexLock l(mu_);
  done_ = true;
  wake_.SignalAll();
}

Status TaskGeneration::Post(std::string body, const runtime::Context& ctx) {
  HttpRequest req;
  req.url = url_;
  req.path = PathOf(url_);
  req.headers.emplace_back("Content-Type", "application/x-protobuf");
  if (!credential_.empty()) req.headers.emplace_back("Authorization", "Bearer " + credential_);
  req.body = std::move(body);
  auto [limited, cancel] = runtime::Context::WithTimeout(ctx, kExportLimit);
  auto r = wire_.RoundTrip(limited, req);
  cancel();
  if (!r) return Fail(r.error());
  if (r->status >= 300 && r->status < 400) {
    return Fail(Error::Coded("unavailable", fmt::format("the export was redirected ({})", r->status)));
  }
  if (r->status < 200 || r->status >= 300) return Fail(Error::New(fmt::format("the export was answered {}", r->status)));
  return Ok();
}

void TaskGeneration::Report(const Status& st) {
  if (auto c = c_.lock()) c->Exported(signal_, st, ctx_, static_cast<int>(wire_.status()));
}

void TaskGeneration::Drop(DropReason reason, uint64_t n) {
  if (auto c = c_.lock()) c->Drop(signal_, reason, n);
}

}  // namespace kivo::observability

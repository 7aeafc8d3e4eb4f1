/*
 * Turns telemetry samples into JSON and passes them, one at a time, from a bounded queue to a send
 * function on a worker thread. Submit stamps each accepted sample with the current epoch and send
 * context under mu_, and Run compares that epoch again before it sends. SetEnabled and Close
 * advance the epoch and cancel the context, so queued and in-flight samples of an earlier period
 * are invalidated together.
 */
#include "app/desktop/internal/quickpanelreport/reporter.h"

#include "internal/localapi/client.h"

namespace kivo::quickpanelreport {
namespace {

constexpr auto kSendTimeout = std::chrono::seconds(1);

// Empty strings leave their key out, while the optional fields go by presence: used_search set to
// false is still written as false.
nlohmann::json ToJson(const observability::QuickPanelSample& s) {
  nlohmann::json j;
  j["event"] = s.event;
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("trigger", s.trigger);
  put("warmth", s.warmth);
  put("action", s.action);
  put("milestone", s.milestone);
  put("stage", s.stage);
  put("kind", s.kind);
  put("result", s.result);
  put("code", s.code);
  put("reason", s.reason);
  put("outcome", s.outcome);
  put("mode", s.mode);
  put("content_kind", s.content_kind);
  put("placement_mode", s.placement_mode);
  put("placement_fallback", s.placement_fallback);
  if (s.used_search) j["used_search"] = *s.used_search;
  if (s.used_filter) j["used_filter"] = *s.used_filter;
  if (s.duration_seconds) j["duration_seconds"] = *s.duration_seconds;
  return j;
}

}  // namespace

// The returned function keeps a reference to client, so the client must outlive each Reporter that
// holds it.
SendFn ClientSend(api::Client& client) {
  return [&client](const runtime::Context& ctx, const observability::QuickPanelSample& s) {
    return client.SendQuickPanelSample(ctx, ToJson(s));
  };
}

Reporter::Reporter(const runtime::Context& root, SendFn send, bool enabled)
    : root_(root), send_(std::move(send)), stop_(runtime::Context::WithCancel(root)) {
  if (enabled) {
    base::MutexLock l(mu_);
    enabled_ = true;
    epoch_ = 1;
    auto [ctx, cancel] = runtime::Context::WithCancel(root_);
    send_ctx_ = ctx;
    send_cancel_ = cancel;
  }
  thread_ = std::thread([this] { Run(); });
}

Reporter::~Reporter() { Close(); }

void Reporter::SetEnabled(bool enabled) {
  {
    base::MutexLock l(mu_);
    if (stopped_ || enabled_ == enabled) return;
    enabled_ = enabled;
    ++epoch_;
    if (send_cancel_) send_cancel_();
    send_cancel_ = nullptr;
    send_ctx_.reset();
    if (enabled) {
      auto [ctx, cancel] = runtime::Context::WithCancel(root_);
      send_ctx_ = ctx;
      send_cancel_ = cancel;
    }
  }
  // Submit pushes after it releases mu_, so a sample may still arrive behind this drain. Run then
  // skips it by its epoch: off and on again moves 1 to 3, and an item stamped 1 no longer matches.
  if (!enabled) queue_.Drain(SIZE_MAX);
}

void Reporter::Submit(observability::QuickPanelSample sample) {
  if (!observability::ValidateQuickPanelSample(sample)) return;
  std::optional<Item> item;
  {
    base::MutexLock l(mu_);
    if (stopped_ || !enabled_ || !send_ctx_) return;
    item = Item{epoch_, *send_ctx_, std::move(sample)};
  }
  (void)queue_.TryPush(std::move(*item));
}

void Reporter::Close() {
  {
    base::MutexLock l(mu_);
    if (stopped_) return;
    stopped_ = true;
    enabled_ = false;
    ++epoch_;
    if (send_cancel_) send_cancel_();
    send_cancel_ = nullptr;
    send_ctx_.reset();
  }
  // Wakes Run from its Pop; the join below would otherwise wait on an empty queue.
  stop_.second();
  queue_.Drain(SIZE_MAX);
  if (thread_.joinable()) thread_.join();
}

void Reporter::Run() {
  for (;;) {
    auto item = queue_.Pop(stop_.first);
    if (!item) return;  // closed, or the process context ended
    {
      base::MutexLock l(mu_);
      if (stopped_ || !enabled_ || item->epoch != epoch_) continue;
    }
    if (item->ctx.Done()) continue;
    auto [ctx, cancel] = runtime::Context::WithTimeout(item->ctx, kSendTimeout);
    (void)send_(ctx, item->sample);
    cancel();
  }
}

}  // namespace kivo::quickpanelreport

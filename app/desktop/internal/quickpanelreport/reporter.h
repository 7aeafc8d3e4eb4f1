// Reporter: forwards the Quick Panel's telemetry samples from the
// quick-panel role to the service, which records them. Submit never
// blocks: it validates, takes one short lock and puts the sample on a
// queue of 64 (a full queue drops it). One thread sends the samples one at
// a time, each within 1 s, and only while telemetry is enabled.
//
// Each switch of SetEnabled opens a new epoch with a fresh send context and
// cancels the old one: nothing queued before a disable is sent after it,
// even when the reporter is enabled again at once.
//
// Sending failures, full queues and invalid samples are silent.
//
// Thread-safety: Submit, SetEnabled and Close from any thread. The
// destructor closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/observability/quick_panel.h"
#include "internal/runtime/bounded_queue.h"
#include "internal/runtime/context.h"

namespace kivo::api {
class Client;
}

namespace kivo::quickpanelreport {

using SendFn = std::function<Status(const runtime::Context&, const observability::QuickPanelSample&)>;

// The send of the local API: POST /v1/diagnostics/quick-panel-sample.
SendFn ClientSend(api::Client& client);

class Reporter {
 public:
  // `enabled`: the configuration's telemetry.enabled and
  // telemetry.metrics.enabled both set.
  Reporter(const runtime::Context& root, SendFn send, bool enabled);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void SetEnabled(bool enabled);
  void Submit(observability::QuickPanelSample sample);
  void Close();

 private:
  struct Item {
    uint64_t epoch;
    runtime::Context ctx;
    observability::QuickPanelSample sample;
  };
  void Run();

  runtime::Context root_;
  SendFn send_;
  runtime::BoundedQueue<Item> queue_{64};
  std::pair<runtime::Context, runtime::CancelFunc> stop_;
  base::Mutex mu_;
  bool enabled_ GUARDED_BY(mu_) = false;
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::optional<runtime::Context> send_ctx_ GUARDED_BY(mu_);
  runtime::CancelFunc send_cancel_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace kivo::quickpanelreport

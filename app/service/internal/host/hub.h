// Hub: fans the node's local API events out to every event-stream
// subscriber.
//
// Each subscriber has a queue of 32 events; emitting offers the event to
// every queue without waiting, and a full queue simply misses it (its client
// reloads on the next event it does get). The hub stamps each event with the
// current Unix time in whole seconds.
//
// Thread-safety: Emit and Subscribe may be called from any thread; one
// mutex orders emissions, so every queue sees events in the same order.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/localapi/records_service.h"
#include "internal/runtime/bounded_queue.h"
#include "internal/runtime/clock.h"

namespace kivo::host {

inline constexpr size_t kSubscriberQueue = 32;

class Hub {
 public:
  using Queue = runtime::BoundedQueue<api::Event>;

  explicit Hub(runtime::Clock& clock) : clock_(clock) {}
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A new queue and the operation that removes it. Cancelling does not
  // close the queue; the caller stops reading.
  std::pair<std::shared_ptr<Queue>, std::function<void()>> Subscribe();
  void Emit(std::string kind, std::string peer = {}, std::string info = {});
  size_t Subscribers() const;

 private:
  runtime::Clock& clock_;
  mutable base::Mutex mu_;
  std::set<std::shared_ptr<Queue>> queues_ GUARDED_BY(mu_);
};

}  // namespace kivo::host

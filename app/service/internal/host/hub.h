// Hub: fans the node's local API events out to every event-stream
// subscriber.
//
// Each subscriber has a queue of 32 events; emitting offers the event to
// every queue without waiting, and a full queue simply misses it (its client
// reloads on the next event it does get). The hub stamps each event with the
// current Unix time in whole seconds.
//
// Whoever feeds the hub may want to know whether anyone listens at all
// (`on_listening`): it is called with true when the first queue comes and
// with false when the last one goes, before Subscribe or the cancelling
// returns, so an event emitted after a Subscribe returned was fed while the
// feeder knew of the listener.
//
// Thread-safety: Emit and Subscribe may be called from any thread; one
// mutex orders emissions, so every queue sees events in the same order.
// `on_listening` runs under that mutex: it must not call back into the hub.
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

  explicit Hub(runtime::Clock& clock, std::function<void(bool listening)> on_listening = nullptr)
      : clock_(clock), on_listening_(std::move(on_listening)) {}
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A new queue and the operation that removes it. Cancelling does not
  // close the queue; the caller stops reading.
  std::pair<std::shared_ptr<Queue>, std::function<void()>> Subscribe();
  void Emit(std::string kind, std::string peer = {}, std::string info = {});
  size_t Subscribers() const;

 private:
  runtime::Clock& clock_;
  const std::function<void(bool)> on_listening_;
  mutable base::Mutex mu_;
  std::set<std::shared_ptr<Queue>> queues_ GUARDED_BY(mu_);
};

}  // namespace kivo::host

/*
 * Keeps the set of subscriber queues under one mutex and offers each emitted event to those
 * registered at that moment.
 */
#include "app/service/internal/host/hub.h"

namespace kivo::host {

std::pair<std::shared_ptr<Hub::Queue>, std::function<void()>> Hub::Subscribe() {
  auto q = std::make_shared<Queue>(kSubscriberQueue);
  {
    base::MutexLock l(mu_);
    if (queues_.empty() && on_listening_) on_listening_(true);
    queues_.insert(q);
  }
  std::weak_ptr<Queue> weak = q;
  return {q, [this, weak] {
            if (auto q = weak.lock()) {
              base::MutexLock l(mu_);
              // Erasing yields 0 when the queue was already removed, so cancelling twice does not
              // report the end of listening a second time.
              if (queues_.erase(q) > 0 && queues_.empty() && on_listening_) on_listening_(false);
            }
          }};
}

void Hub::Emit(std::string kind, std::string peer, std::string info) {
  api::Event ev{std::move(kind), std::move(peer), std::move(info), clock_.NowMs() / 1000};
  base::MutexLock l(mu_);
  for (const auto& q : queues_) (void)q->TryPush(ev);
}

size_t Hub::Subscribers() const {
  base::MutexLock l(mu_);
  return queues_.size();
}

}  // namespace kivo::host

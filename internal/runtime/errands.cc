/*
 * Runs each task on its own thread and uses a shared flag to tell which threads can be joined
 * without waiting for their task.
 */
#include "internal/runtime/errands.h"

#include <utility>

namespace kivo::runtime {

void Errands::Run(std::function<void()> fn) {
  base::MutexLock l(mu_);
  std::erase_if(running_, [](Errand& e) {
    if (!e.done->load()) return false;
    e.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  running_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
}

void Errands::Join() {
  std::vector<Errand> all;
  {
    // Joining happens after mu_ is released, so tasks may still call Run or Held meanwhile.
    base::MutexLock l(mu_);
    all.swap(running_);
  }
  for (auto& e : all) e.thread.join();
}

size_t Errands::Held() const {
  base::MutexLock l(mu_);
  return running_.size();
}

}  // namespace kivo::runtime

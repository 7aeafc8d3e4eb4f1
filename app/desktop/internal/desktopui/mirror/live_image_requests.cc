#include "app/desktop/internal/desktopui/mirror/live_image_requests.h"

#include <algorithm>

namespace kivo::desktopui {

Status imageRequestQueue::acquire(const runtime::Context& ctx, bool selected) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto w = std::make_shared<imageRequestWaiter>();
  w->selected = selected;
  {
    base::MutexLock lock(mu_);
    if (!active_) {
      active_ = true;
      return {};
    }
    waiters_.push_back(w);
  }
  if (auto st = w->ready.Wait(ctx); !st) {
    bool handed = false;
    {
      base::MutexLock lock(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), w);
      if (it != waiters_.end()) {
        waiters_.erase(it);
      } else {
        handed = true;  // release chose this waiter while the context ended
      }
    }
    if (handed) release();
    return st;
  }
  if (auto err = ctx.Err()) {
    release();
    return Fail(*err);
  }
  return {};
}

void imageRequestQueue::release() {
  std::shared_ptr<imageRequestWaiter> next;
  {
    base::MutexLock lock(mu_);
    if (waiters_.empty()) {
      active_ = false;
      return;
    }
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return w->selected; });
    if (it == waiters_.end()) it = waiters_.begin();
    next = *it;
    waiters_.erase(it);
    // The slot stays taken: it passes to `next`. Firing under the lock
    // keeps the hand-over and the removal one step for a waiter whose
    // context ends at this moment.
    next->ready.Fire();
  }
}

size_t imageRequestQueue::waiting() const {
  base::MutexLock lock(mu_);
  return waiters_.size();
}

imageRequestQueue& imageRequests() {
  // Never destroyed: detail read tasks of any window may still release it
  // while the process exits.
  static imageRequestQueue* const q = new imageRequestQueue();
  return *q;
}

}  // namespace kivo::desktopui

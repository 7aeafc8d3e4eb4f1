// RedrawWaiter: the redraw service of a frame loop that sleeps between
// frames (benchmarks driving a window headless): Invalidate, from any
// thread, ends the loop's current or next wait, and every Invalidate is
// counted.
//
// Thread-safety: every member from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/desktop/internal/desktopui/mirror/live_wake.h"

namespace kivo::desktopui {

class RedrawWaiter : public RedrawService {
 public:
  void Invalidate() override {
    {
      std::lock_guard l(mu_);
      asked_ = true;
      ++count_;
    }
    cv_.notify_all();
  }
  // Waits at most `d` for an Invalidate since the last wait ended; true
  // when one came.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock l(mu_);
    const bool asked = cv_.wait_for(l, d, [&] { return asked_; });
    asked_ = false;
    return asked;
  }
  int Count() {
    std::lock_guard l(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
  int count_ = 0;
};

}  // namespace kivo::desktopui

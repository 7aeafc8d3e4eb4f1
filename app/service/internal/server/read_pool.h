// ReadPool: a few threads of the pool's own on which the costly reads run
// (history searches and history pages). The connection thread of such a
// request hands it over and waits for it, while the cheap requests (the
// status) and every write stay on their connection threads. So however
// many searches run or wait they take at most the pool's threads, and
// where the kernel lets a thread choose its time slice the pool's threads
// ask for a longer one than the others have: a status or a commit that
// wakes on a core where a read runs then takes the core at once instead of
// waiting for the read's slice to run out. That changes no answer, nor the
// share of the processor each thread gets over time.
//
// A request waits its turn while fewer than its `queue` others wait (beside
// any thread that is free); one more is refused at once (kFull). A waiting
// request whose context ends (its client hung up, the server closes) is
// dropped unrun (kCancelled); one already taken runs to its end, its own
// context telling it to stop. A fault escaping the work is rethrown on the
// caller's thread. The threads start as requests first need them.
//
// Thread-safety: Run may be called from any thread, also while the pool
// closes. The destructor refuses what still waits (kClosed), joins the
// threads once the work they hold ends and returns once every caller has
// left Run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/runtime/context.h"

namespace kivo::server {

// The calling thread's time slice in nanoseconds; 0 where the kernel does
// not say (and lets no thread choose it).
uint64_t ThreadSlice();

class ReadPool {
 public:
  struct Options {
    int threads = 4;
    // The threads' time slice as a multiple of the one they start with.
    int slice_factor = 4;
  };
  enum class Outcome { kRan, kFull, kCancelled, kClosed };
  static constexpr size_t kNoBound = std::numeric_limits<size_t>::max();

  explicit ReadPool(Options opts);
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // Runs `work` on one of the pool's threads and returns once it ended;
  // refused when `queue` requests wait already.
  Outcome Run(const runtime::Context& ctx, const std::function<void()>& work, size_t queue = kNoBound);
  // Requests waiting for a thread now.
  size_t Waiting() EXCLUDES(mu_);

 private:
  struct Task;
  void Loop();

  const Options opts_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Task*> waiting_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t starting_ GUARDED_BY(mu_) = 0;  // started, not yet waiting for work
  bool closed_ GUARDED_BY(mu_) = false;
  // Callers inside Run past its first check: the pool outlives them all.
  size_t callers_ GUARDED_BY(mu_) = 0;
  base::CondVar left_;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace kivo::server

// The image gate: one image content read at a time in the whole process.
//
// Decoding a picture takes tens of megabytes and a core for a while; the
// windows of one desktop process share one gate so that their detail reads
// never decode several at once. A read that waits for the full-size
// picture of the selected entry goes before waiting thumbnail reads (the
// user is looking at it); reads of equal standing go in arrival order. A
// waiter whose context ends leaves the queue without taking the slot, and
// a slot handed to a waiter whose context ended meanwhile passes straight
// on, so an abandoned read never holds the gate.
//
// Thread-safety: acquire and release may be called from any thread; every
// successful acquire is followed by exactly one release.
#pragma once

#include <list>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"
#include "internal/runtime/signal.h"

namespace kivo::desktopui {

class imageRequestQueue {
 public:
  imageRequestQueue() = default;
  imageRequestQueue(const imageRequestQueue&) = delete;
  imageRequestQueue& operator=(const imageRequestQueue&) = delete;

  // Takes the slot, waiting for it when taken; the context's error when it
  // has ended (before or while waiting), and then the slot is not held.
  Status acquire(const runtime::Context& ctx, bool selected);
  // Hands the slot to the first selected waiter, else the first waiter, or
  // frees it.
  void release();

  // Reads waiting now (for tests that wait until a read observably waits).
  size_t waiting() const;

 private:
  struct imageRequestWaiter {
    runtime::Signal ready;
    bool selected = false;
  };

  mutable base::Mutex mu_;
  bool active_ GUARDED_BY(mu_) = false;
  std::list<std::shared_ptr<imageRequestWaiter>> waiters_ GUARDED_BY(mu_);
};

// The process's one gate.
imageRequestQueue& imageRequests();

}  // namespace kivo::desktopui

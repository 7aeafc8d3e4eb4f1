// roomFeed: a workspace's port to its window's service worker. A workspace
// that reads the service hands the frame a job; the job runs on the
// window's worker with a context bounded by the limit it was queued with,
// and returns what to apply to the workspace's own state, which the frame
// then does on the UI thread at the start of a later frame, in the order
// the jobs ended. The workspace never sees the window's other state, and
// the frame never needs to know what the job reads.
//
// An empty feed (no enqueue) is a window without a service: nothing is
// read, and the workspace shows what it has.
//
// Thread-safety: the record and its calls are the UI thread's; a job runs
// on the worker and must touch only what it captured; its continuation
// runs on the UI thread.
#pragma once

#include <functional>

#include "internal/localapi/client.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

template <class State>
using roomContinuation = std::function<void(State&)>;
template <class State>
using roomJob = std::function<roomContinuation<State>(const runtime::Context&)>;

template <class State>
struct roomFeed {
  api::Client* client = nullptr;  // the service's client; set with enqueueWithin
  // Queues a job bounded by `limit`; false when the worker refused it (its
  // queue is full or the window is closing): nothing of the job runs.
  std::function<bool(roomJob<State> job, runtime::Duration limit)> enqueueWithin;
  // Asks the window's one coalescing wake for the next frame the
  // workspace's state now needs (an indicator, a refresh).
  std::function<void()> scheduleWake;

  explicit operator bool() const { return static_cast<bool>(enqueueWithin); }
};

}  // namespace kivo::desktopui

// Gate and CallWorker: how a plug-in's calls are serialised and bounded.
//
// Gate is a one-slot semaphore whose wait ends with the caller's context:
// at most one call of a plug-in runs at a time, across all callers.
//
// CallWorker is a thread of a plug-in's own on which its calls run, for
// plug-ins that cannot be trusted to return at their deadline. The caller
// hands one call over and waits until it returns or the caller's context
// ends. A call the caller stopped waiting for keeps running (and keeps the
// plug-in's gate until it returns), so such a plug-in costs each caller at
// most its own deadline and never runs twice at once.
//
// Threads here are made with room for sandboxed Lua calls
// (luavm::kSandboxMinStackBytes).
//
// Ownership: a CallWorker is shared by its owner and its own thread; the
// thread ends after the owner has dropped the worker and the call in
// progress (if any) has returned. Thread-safety: every method may be called
// from any thread.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"

namespace kivo::engine::registry {

// Starts `fn` on a detached thread with room for sandboxed Lua calls.
Status SpawnWithStack(std::function<void()> fn);

// Bytes of machine stack left below the caller's frame on this thread (0
// when unknown).
size_t StackRoomHere();
// The stack a worker thread gets.
size_t WorkerStackBytes();

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  // Takes the slot; false when `ctx` ended first.
  bool Acquire(const runtime::Context& ctx);
  void Release();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool taken_ GUARDED_BY(mu_) = false;
};

class CallWorker {
 public:
  CallWorker();
  ~CallWorker();
  CallWorker(const CallWorker&) = delete;
  CallWorker& operator=(const CallWorker&) = delete;

  // Runs `fn` on the worker's thread and waits until it returns (true) or
  // `ctx` ends (false). `after` runs on the worker's thread once `fn` has
  // returned, whichever way the wait ended. A worker whose thread could not
  // be made runs both on the caller's thread.
  bool Run(const runtime::Context& ctx, std::function<void()> fn, std::function<void()> after);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace kivo::engine::registry

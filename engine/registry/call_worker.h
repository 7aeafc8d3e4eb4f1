// CallWorker: a one-slot gate with its own thread, on which a plug-in's calls
// run one at a time.
//
// The caller takes the gate (waiting at most until its context ends), hands
// one call over and waits for it - again at most until its context ends. A
// call the caller stopped waiting for keeps running and keeps the gate until
// it returns, so a plug-in that ignores its deadline costs each caller at
// most its own deadline and never runs twice at once.
//
// The thread is made with room for sandboxed Lua calls
// (luavm::kSandboxMinStackBytes). Both sides spin briefly before they
// sleep, so back-to-back calls cost a few hundred nanoseconds of hand-over
// rather than two thread wake-ups.
//
// Ownership: shared by its owner and its own thread; the thread ends after
// the owner has dropped the worker and the call in progress (if any) has
// returned. Thread-safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::engine::registry {

// Starts `fn` on a detached thread with room for sandboxed Lua calls.
Status SpawnWithStack(std::function<void()> fn);

class CallWorker {
 public:
  CallWorker();
  ~CallWorker();
  CallWorker(const CallWorker&) = delete;
  CallWorker& operator=(const CallWorker&) = delete;

  // Takes the gate; false when `ctx` ended first.
  bool Acquire(const runtime::Context& ctx);
  // With the gate taken: runs `fn` on the worker's thread and waits until it
  // returns (true) or `ctx` ends (false). The gate is given back when `fn`
  // returns, whichever way the wait ended.
  bool Run(const runtime::Context& ctx, std::function<void()> fn);
  // Gives back a gate that was taken but not used.
  void Release();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace kivo::engine::registry

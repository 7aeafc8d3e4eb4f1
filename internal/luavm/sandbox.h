// Sandbox: the interpreter's only face to the rest of the system.
//
// One sandbox owns one interpreter state whose globals are cut down to a
// fixed allow-list (twelve base functions, string, table, math and utf8).
// Compile checks source size and bracket nesting before loading; Call runs a
// function under a fresh execution budget. The first failed Call breaks the
// sandbox for good: every later Compile or Call returns ErrBroken. One kind
// of failure does not break it: a call refused for the live-heap cap (what the
// sandbox keeps across calls) fails with ErrAllocBudget and leaves the
// sandbox usable, so its owner can still run code that lets go of data.
// No exception ever leaves Compile or Call: a native failure, including
// running out of memory ("not enough memory"), is an error value.
//
// Machine stack: native code that calls back into Lua (metamethods, pcall,
// sort comparators) nests on the calling thread's stack, up to
// kMaxNestedRuns levels; a thread that runs a sandbox needs at least
// kSandboxMinStackBytes of stack (the default of 8 MiB for a process's main
// thread is plenty; threads made with a smaller stack must ask for this).
//
// Values handed out belong to the sandbox's state. Compiled functions stay
// valid until Close; other values (call results, tables made by the host)
// stay valid until the next Call, which may collect what nothing in the
// state refers to. Values passed to Call as fn or arguments, and values
// pinned with Pin, are kept.
//
// Thread-safety: not safe for concurrent use; the owner serialises Compile,
// Call and Close. The cancellation check given to Call may be driven by
// another thread; the budget reads it at its polls.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/luavm/budget.h"
#include "internal/luavm/state.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::luavm {

inline constexpr ErrorKind ErrBroken{"lua state is broken"};
inline constexpr ErrorKind ErrSourceTooLarge{"lua source too large"};
inline constexpr ErrorKind ErrNestingTooDeep{"lua source nesting too deep"};

// The smallest machine stack for a thread that runs sandboxed calls: the
// deepest native re-entry (kMaxNestedRuns levels) takes 256-320 KiB in an
// optimised build, so 1 MiB leaves room for the host's own frames. Address
// sanitizer builds grow every frame several times over.
#if defined(__SANITIZE_ADDRESS__)
#define KIVO_LUAVM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_LUAVM_ASAN 1
#endif
#endif
#ifdef KIVO_LUAVM_ASAN
inline constexpr size_t kSandboxMinStackBytes = size_t{16} << 20;
#else
inline constexpr size_t kSandboxMinStackBytes = size_t{1} << 20;
#endif

// The default live-heap cap of a sandbox.
inline constexpr int64_t kDefaultHeapCap = int64_t{64} << 20;

struct Limits {
  int64_t steps = 0;
  int64_t native = 0;
  int64_t bytes = 0;
  int64_t alloc = 0;
  std::chrono::nanoseconds timeout{0};
  int64_t max_src = 0;
  std::chrono::nanoseconds compile{0};
  int call_size = 0;
  int reg_init = 0;
  int reg_max = 0;
  // Largest estimated heap (bytes) the sandbox may hold; checked against
  // what survived the last collection plus what the running call made.
  int64_t heap = 0;
  // Time source of deadlines and the compile limit (none: the system clock).
  const runtime::Clock* clock = nullptr;

  // A copy with every field that is not positive set to its default.
  Limits WithDefaults() const;
};

class Sandbox {
 public:
  explicit Sandbox(const Limits& limits);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The compiled main function of the chunk.
  Result<LValue> Compile(std::string_view src, std::string_view name);
  // Calls fn under a fresh budget; exactly nret results (missing ones nil).
  // The context's cancellation and deadline are noticed at budget polls and
  // reported with the context's own error.
  Result<std::vector<LValue>> Call(const runtime::Context& ctx, const LValue& fn, int nret,
                                   const std::vector<LValue>& args);
  // The same with a plain cancellation check (none: never cancelled).
  Result<std::vector<LValue>> Call(const CancelCheck& ctx, const LValue& fn, int nret,
                                   const std::vector<LValue>& args);
  void Close();
  // Keeps a value (and what it refers to) alive across calls, for hosts
  // that hold results, such as a plug-in's callback table, between calls.
  void Pin(const LValue& v) { L_->Pin(v); }
  void Unpin(const LValue& v) { L_->Unpin(v); }
  // "sandbox(broken=<error text>)", or "sandbox(broken=<nil>)" while usable.
  std::string String() const;

  const Limits& limits() const { return lim_; }
  LState* state() { return L_.get(); }
  // The Lua error record of the last failed call or load, for callers that
  // want the raised value itself.
  const std::optional<ApiError>& last_api_error() const { return last_api_error_; }

 private:
  std::unique_ptr<LState> L_;
  Limits lim_;
  std::optional<Error> broken_;
  std::optional<ApiError> last_api_error_;
};

std::unique_ptr<Sandbox> NewSandbox(const Limits& limits);

}  // namespace kivo::luavm

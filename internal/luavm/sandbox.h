// Sandbox: the interpreter's only face to the rest of the system.
//
// One sandbox owns one interpreter state whose globals are cut down to a
// fixed allow-list (twelve base functions, string, table, math and utf8).
// Compile checks source size and bracket nesting before loading; Call runs a
// function under a fresh execution budget. The first failed Call breaks the
// sandbox for good: every later Compile or Call returns ErrBroken.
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
#include "internal/runtime/context.h"

namespace kivo::luavm {

inline constexpr ErrorKind ErrBroken{"lua state is broken"};
inline constexpr ErrorKind ErrSourceTooLarge{"lua source too large"};
inline constexpr ErrorKind ErrNestingTooDeep{"lua source nesting too deep"};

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

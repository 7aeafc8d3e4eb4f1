// Threads: creation, resume and the hand-over of control back to the
// resumer.
//
// A resumed thread runs its own instruction loop on the machine stack of
// the resumer; yielding leaves that loop and returns to Resume, which keeps
// the thread's frames for the next resume. Because a yield has to leave
// every loop run of the thread, it is only allowed from the outermost run
// (not from inside a metamethod or protected call made by the thread).
#include <fmt/format.h>

#include "internal/luavm/memwatch.h"
#include "internal/luavm/state.h"

namespace kivo::luavm {

std::pair<LState*, runtime::CancelFunc> LState::NewThread() {
  auto* th = new LState(G, options);
  Track(th, ObjectBytes(th));
  th->env = env;
  th->ev_index = ev_index;
  th->ev_newindex = ev_newindex;
  th->ev_call = ev_call;
  runtime::CancelFunc cancel;
  if (ctx_) {
    auto [child, fn] = runtime::Context::WithCancel(*ctx_);
    th->ctx_ = child;
    th->ctx_cancel_ = fn;
    cancel = fn;
  }
  return {th, cancel};
}

bool LState::OnResumeChain(const LState* th) const {
  if (th == this) return true;
  for (const LState* s = G->current_thread; s != nullptr; s = s->parent) {
    if (s == th) return true;
  }
  return false;
}

std::string LState::Status(LState* th) {
  if (th->dead) return "dead";
  if (G->current_thread == th) return "running";
  if (parent == th) return "normal";
  for (const LState* s = G->current_thread; s != nullptr; s = s->parent) {
    if (s == th) return "normal";
  }
  return "suspended";
}

int LState::Yield(const std::vector<LValue>& values) {
  SetTop(0);
  for (const LValue& v : values) Push(v);
  return -1;
}

void LState::SwitchToParentThread(int n, bool error, bool kill) {
  if (parent == nullptr) RaiseError(1, "can not yield from outside of a coroutine");
  LState* p = parent;
  n = std::min(n, GetTop());
  // Make room first: a failure here leaves both states as they were.
  p->reg.CheckSize(p->reg.Top() + n + 1);
  G->current_thread = p;
  parent = nullptr;
  if (!wrapped) p->Push(LValue::Bool(!error));
  XMoveTo(p, n);
  if (kill) {
    dead = true;
    CloseUpvalues(0);
    stack.SetSp(0);
    current_frame = nullptr;
    reg.SetTop(0);
    if (ctx_cancel_) ctx_cancel_();
    return;
  }
  CallFrame* f = stack.Pop();
  // Drops the yielding function and whatever it reached by tail calls.
  reg.SetTop(std::max(reg.Top() - (f->local_base - f->return_base), 0));
  yield_nret_ = f->nret;
  current_frame = stack.Last();
}

void LState::ThreadRun() {
  if (stack.IsEmpty()) return;
  LValue e;
  try {
    MainLoop(nullptr);
    return;
  } catch (LuaError& x) {
    if (parent == nullptr) throw;
    e = x.err.object;
  } catch (NativeFailure& x) {
    if (parent == nullptr) throw;
    e = Str(x.what());
  } catch (std::bad_alloc&) {
    if (parent == nullptr) throw;
    e = Str("not enough memory");
  }
  SetTop(0);
  Push(e);
  SwitchToParentThread(1, true, true);
}

ResumeResult LState::Resume(LState* th, LFunction* fn, const std::vector<LValue>& args) {
  auto refuse = [this](std::string_view msg) {
    return ResumeResult{ResumeState::kError, ApiError{ApiErrorType::kRun, Str(msg), std::string(), std::nullopt}, {}};
  };
  if (th->G != G) return refuse("can not resume a thread of another state");
  // Every state on the resume chain is running on the machine stack;
  // resuming one of them again would run it twice at once.
  if (OnResumeChain(th) || th->parent != nullptr) return refuse("can not resume a running thread");
  if (th->dead || th->IsClosed()) return refuse("can not resume a dead thread");
  if (!th->started_ && fn == nullptr) return refuse("attempt to call a non-function object");
  // A resume nests on the machine stack like a native call into Lua.
  if (nested_runs >= kMaxNestedRuns) return refuse("stack overflow");

  if (G->main_thread == nullptr) G->main_thread = this;
  LState* const prev_current = G->current_thread;
  const int top = GetTop();
  try {
    th->parent = this;
    G->current_thread = th;
    th->nested_runs = nested_runs + 1;
    if (!th->started_) {
      th->started_ = true;
      th->panic = PanicWithoutTraceback;
      CallFrame f;
      f.fn = fn;
      f.base = 0;
      f.local_base = 1;
      f.return_base = 0;
      f.nret = -1;
      CallFrame* first = th->stack.Push(f);
      th->current_frame = first;
      th->reg.SetTop(0);
      th->reg.Push(LValue::Object(fn));
      for (const LValue& a : args) th->reg.Push(a);
      first->nargs = static_cast<int>(args.size());
      th->InitCallFrame(first);
      th->ThreadRun();
    } else if (th->stack.IsEmpty()) {
      // Its bottom function was native and yielded: with nothing left to
      // run, the resume values are its results.
      for (const LValue& a : args) th->reg.Push(a);
      th->SwitchToParentThread(static_cast<int>(args.size()), false, true);
    } else {
      int at = th->reg.Top();
      for (const LValue& a : args) th->reg.Push(a);
      if (th->yield_nret_ != -1) th->reg.SetTop(at + th->yield_nret_);
      th->ThreadRun();
    }
  } catch (...) {
    // Setting up the first frame failed, or the values could not be handed
    // back (the resumer's stack is full): the thread cannot be continued.
    ApiError err{ApiErrorType::kRun, LValue(), std::string(), std::nullopt};
    try {
      throw;
    } catch (LuaError& e) {
      err.object = e.err.object;
    } catch (NativeFailure& e) {
      err.object = Str(e.what());
    } catch (std::bad_alloc&) {
      err.object = Str("not enough memory");
    } catch (std::exception& e) {
      err.object = Str(e.what());
    }
    th->parent = nullptr;
    th->dead = true;
    th->CloseUpvalues(0);
    G->current_thread = prev_current;
    reg.SetTop(LocalBase() + top);
    return ResumeResult{ResumeState::kError, std::move(err), {}};
  }
  G->current_thread = prev_current;
  if (th->parent != nullptr) {
    // The loop ended without a hand-over (cannot happen with the loop's
    // own rules); treat the thread as finished rather than leave it linked.
    th->parent = nullptr;
    th->dead = true;
    SetTop(top);
    return refuse("can not resume a dead thread");
  }

  ResumeResult r;
  LValue status = Get(top + 1);
  for (int i = top + 2; i <= GetTop(); i++) r.values.push_back(Get(i));
  if (r.values.empty()) r.values.emplace_back();
  SetTop(top);
  if (!status.Truthy()) {
    r.state = ResumeState::kError;
    r.err = ApiError{ApiErrorType::kRun, r.values[0], std::string(), std::nullopt};
    r.values.clear();
    return r;
  }
  r.state = th->stack.IsEmpty() && th->dead ? ResumeState::kOK : ResumeState::kYield;
  return r;
}

void LState::SetMx(int mb) {
  if (parent != nullptr || this != G->owner) RaiseError(1, "sub threads are not allowed to set a memory limit");
  mx_.reset();
  uint64_t limit = static_cast<uint64_t>(std::max(mb, 0)) * 1048576u;
  mx_ = std::make_unique<MemoryWatcher>(&stop, limit);
}

}  // namespace kivo::luavm

// Frames and values are written field by field; keep GCC's straight-line
// vectoriser from reading them back in wider loads than they were stored.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-slp-vectorize")
#endif

#include "internal/luavm/state.h"

#include "internal/luavm/memwatch.h"

#include <cmath>

#include <fmt/format.h>

namespace kivo::luavm {

// ---------------------------------------------------------------- upvalues

void Upvalue::Close() {
  // A second call changes nothing, so an upvalue that is already closed keeps the value it holds.
  if (closed) return;
  // The value is taken while slot still points at the register. Only then does slot turn to the
  // upvalue's own copy, so closures sharing this upvalue go on sharing one variable after the
  // register is reused.
  value = Value();
  closed = true;
  slot = &value;
}

// ------------------------------------------------------- call-frame stack

CallFrameStack::CallFrameStack(int capacity, bool segmented) : segmented_(segmented) {
  if (segmented) {
    // Memory is taken 8 frames at a time as the depth needs it.
    int nsegs = (capacity + 7) / 8;
    // Capacity is rounded up to whole segments: a request for 100 frames gives 13 segments and
    // room for 104.
    capacity_ = nsegs * 8;
    segs_.resize(static_cast<size_t>(nsegs));
    // The first segment is made at once and SetSp keeps it, so a shallow stack does not allocate
    // again and again.
    segs_[0] = std::make_unique<CallFrame[]>(8);
  } else {
    capacity_ = capacity;
    fixed_ = std::make_unique<CallFrame[]>(static_cast<size_t>(capacity));
  }
}

// Makes sure the segment that will hold frame sp_ exists; at sp_ = 8 that is segment 1.
// PushCallFrame tests IsFull first, so a script that recurses too deep gets its own error there
// rather than this native failure.
void CallFrameStack::PrepareSegment() {
  if (sp_ >= capacity_) throw NativeFailure("lua callstack overflow");
  auto& seg = segs_[sp_ / 8];
  if (!seg) seg = std::make_unique<CallFrame[]>(8);
}

void CallFrameStack::SetSp(int n) {
  // This only lowers the depth; a larger n leaves the stack as it is.
  if (n < sp_) sp_ = n;
  if (segmented_) {
    // Segments with no live frame are released. With sp_ = 9 the loop starts at segment 2, keeping
    // 0 and 1; with sp_ = 8 it starts at 1.
    for (size_t s = static_cast<size_t>((sp_ + 7) / 8); s < segs_.size(); s++) {
      if (s > 0) segs_[s].reset();
    }
  }
}

// ----------------------------------------------------------- register stack

Registry::Registry(int size, int grow_by, int max_size, LState* handler)
    : array_(static_cast<size_t>(size)), grow_by_(grow_by), max_size_(max_size), handler_(handler) {}

void Registry::Resize(int n) {
  // Asks for a step more than needed, cut to the maximum: n = 1030 with a step of 32 gives 1062. A
  // maximum of 0, which NewState sets for a fixed stack, makes size 0, so any growth is reported
  // as overflow.
  int size = std::min(n + grow_by_, max_size_);
  if (size < n) handler_->RegistryOverflow();
  Grow(size, max_size_);
}

// Ignores both the step and the maximum. Passing n as the upper limit also stops the block from
// doubling past it.
void Registry::ForceResize(int n) { Grow(n, n); }

void Registry::Grow(int size, int most) {
  // The stack grows in steps of grow_by_ slots, but its block is reallocated
  // only when it doubles (up to `most`): the open upvalues, which point into
  // the block, are moved once per doubling, not at every step, so a deep
  // recursion that captures a variable per level stays linear.
  const LValue* before = array_.data();
  size_t want = static_cast<size_t>(size);
  if (want > array_.capacity()) {
    // With a capacity of 1024, want = 1062 and most = 65536, this reserves 2048 slots, so the
    // following steps up to 2048 leave the block where it is.
    array_.reserve(std::max(want, std::min(2 * array_.capacity(), static_cast<size_t>(std::max(most, size)))));
  }
  // Growth can move the block, so a pointer taken from data() must be fetched again after anything
  // that may resize.
  array_.resize(want);
  if (array_.data() != before) MoveOpenUpvalues();
}

void Registry::MoveOpenUpvalues() {
  // Every open upvalue over this stack is on its owner's list.
  for (Upvalue* u = handler_->uvcache; u != nullptr; u = u->next) {
    if (u->reg == this && !u->closed) {
      // The index stays valid across a move, so the slot pointer can be rebuilt from it. A closed
      // upvalue points at its own value and must be left alone.
      u->slot = &array_[static_cast<size_t>(u->index)];
      upvalue_moves_++;
    }
  }
}

void Registry::Insert(const LValue& v, int i) {
  if (i >= top_) {
    Set(i, v);
    return;
  }
  // Shifts from the top down so that no register is overwritten before it is copied: inserting x
  // at 1 into a, b, c gives a, x, b, c.
  for (int k = top_ - 1; k >= i; k--) Set(k + 1, array_[k]);
  Set(i, v);
}

void Registry::CopyRange(int dst, int src, int limit, int n) {
  CheckSize(dst + n);
  // A limit of -1 means the current top. Sources outside 0..limit-1 read as nil: with top 12,
  // copying 4 values from 10 to 4 moves two values, writes two nils and leaves top at 8.
  if (limit == -1 || limit > top_) limit = top_;
  // The copy runs upward, so when the ranges overlap dst must not lie above src.
  for (int k = 0; k < n; k++) {
    int s = src + k;
    array_[dst + k] = (s >= 0 && s < limit) ? array_[s] : LValue();
  }
  int newtop = dst + n;
  // Registers between the new and the old top are cleared, so no stale value remains above the
  // top.
  for (int i = newtop; i < top_; i++) array_[i] = LValue();
  top_ = newtop;
}

void Registry::FillNil(int i, int n) {
  CheckSize(i + n);
  // Writes n nils from i, then drops whatever lay beyond them, so top ends at exactly i + n even
  // when it was higher.
  for (int k = 0; k < n; k++) array_[i + k] = LValue();
  int newtop = i + n;
  for (int k = newtop; k < top_; k++) array_[k] = LValue();
  top_ = newtop;
}

// ------------------------------------------------------------------ state

Global::~Global() {
  // The heap list owns its objects. The next link is read before the delete, because it lives
  // inside the object being freed.
  GcObject* o = heap;
  while (o != nullptr) {
    GcObject* next = o->gc_next;
    delete o;
    o = next;
  }
}

// The register stack keeps a pointer to this state for its overflow report and its open upvalue
// list, so the state must stay at one address.
LState::LState(Global* g, const Options& o)
    : GcObject(LValueType::kThread),
      G(g),
      panic(PanicWithTraceback),
      options(o),
      reg(o.registry_size, o.registry_grow_step, o.registry_max_size, this),
      stack(o.call_stack_size, o.minimize_stack_memory) {}

LState::~LState() = default;

namespace {
// The meter's hook: past the cap, a budgeted call fails with the allocation
// budget's error. Once the budget has failed the growth is only counted, so
// that raising the error (which makes a string) cannot fail again.
void HeapOver(void* ctx) {
  auto* g = static_cast<Global*>(ctx);
  Budget* b = g->budget;
  if (b == nullptr || b->Err()) return;
  b->Fail(ErrAllocBudget);
  g->heap_refused = true;
  // The error is raised on the running thread; before the first call has set one, the state that
  // owns the Global stands in.
  LState* L = g->current_thread != nullptr ? g->current_thread : g->owner;
  L->RaiseAbort(*b->Err());
}
}  // namespace

std::unique_ptr<LState> NewState(const Options* opts) {
  Options o;
  if (opts == nullptr) {
    o.call_stack_size = kCallStackSize;
    o.registry_size = kRegistrySize;
  } else {
    o = *opts;
    if (o.call_stack_size < 1) o.call_stack_size = kCallStackSize;
    // The size is settled before the maximum is compared with it, so the test below sees the
    // default where a size under 128 was replaced.
    if (o.registry_size < 128) o.registry_size = kRegistrySize;
    if (o.registry_max_size < o.registry_size) {
      // A maximum below the size turns growth off altogether, and the growth step no longer
      // matters.
      o.registry_max_size = 0;
    } else if (o.registry_grow_step < 1) {
      o.registry_grow_step = kRegistryGrowStep;
    }
  }
  auto g = std::make_unique<Global>();
  std::unique_ptr<LState> L(new LState(g.get(), o));
  // The state takes ownership of the Global it already points to; moving the unique_ptr does not
  // change that address.
  L->owned_g_ = std::move(g);
  L->G->owner = L.get();
  // The meter's hook is in place before the first object is tracked. No budget is set yet, so
  // HeapOver would simply return.
  L->G->heap_meter.over = HeapOver;
  L->G->heap_meter.ctx = L->G;
  L->G->registry = L->NewTable(0, 32);
  L->G->global = L->NewTable(0, 64);
  // Native functions and userdata copy env when they are made, so it has to be set before any of
  // them.
  L->env = L->G->global;
  L->ev_index = L->NewString("__index");
  // Made in advance so that CaughtError can report exhausted memory without allocating a string.
  L->msg_nomem = L->NewString("not enough memory");
  L->ev_newindex = L->NewString("__newindex");
  L->ev_call = L->NewString("__call");
  return L;
}

void LState::Track(GcObject* o, size_t bytes) {
  // Linked first: if the meter refuses, the object is already the heap's.
  o->gc_next = G->heap;
  G->heap = o;
  G->heap_objects++;
  G->heap_meter.Grow(static_cast<int64_t>(bytes));
}

LString* LState::NewString(std::string s) {
  auto* o = new LString(std::move(s));
  Track(o, ObjectBytes(o));
  return o;
}

LTable* LState::NewTable(int array_cap, int hash_cap) {
  auto* t = new LTable(array_cap, hash_cap);
  t->meter = &G->heap_meter;
  Track(t, ObjectBytes(t));
  return t;
}

LFunction* LState::NewLuaFunction(std::shared_ptr<const FunctionProto> proto, LTable* fenv) {
  auto* f = new LFunction();
  f->env = fenv;
  // The upvalue slots start as null and the creator of the closure must fill them. The count is
  // read here because proto is moved from on the next line.
  f->upvalues.assign(proto->num_upvalues, nullptr);
  f->proto = std::move(proto);
  Track(f, ObjectBytes(f));
  return f;
}

LFunction* LState::NewGFunction(LGFunction fn, int nupvalues) {
  auto* f = new LFunction();
  // Tracked before the upvalues are made: if creating one of them throws, the function is already
  // on the heap list and is freed with it.
  Track(f, ObjectBytes(f));
  f->is_g = true;
  f->env = env;
  f->gfunction = fn;
  for (int i = 0; i < nupvalues; i++) {
    Upvalue* u = NewUpvalue();
    // Born closed: no register stands behind it and it is not put on uvcache, so stack moves and
    // returning frames do not touch it.
    u->closed = true;
    f->upvalues.push_back(u);
  }
  return f;
}

Upvalue* LState::NewUpvalue() {
  auto* u = new Upvalue();
  Track(u, ObjectBytes(u));
  return u;
}

LUserData* LState::NewUserData() {
  auto* u = new LUserData();
  Track(u, ObjectBytes(u));
  u->env = env;
  return u;
}

ApiError LState::CaughtError() noexcept {
  // Building the message can itself fail, and this function is noexcept, so the ready-made string
  // takes its place.
  auto text = [this](const char* t) {
    try {
      return Str(t);
    } catch (...) {
      return LValue::Object(msg_nomem);
    }
  };
  auto trace = [this]() -> std::string {
    try {
      return NativeTrace();
    } catch (...) {
      return std::string();
    }
  };
  try {
    // Rethrows the exception being handled in order to sort it by type. This must run inside a
    // catch block; with no active exception the program would terminate.
    throw;
  } catch (LuaError& e) {
    // A script error passes through with its own type, value and trace.
    return std::move(e.err);
  } catch (NativeFailure& e) {
    return ApiError{ApiErrorType::kPanic, text(e.what()), trace(), std::nullopt};
  } catch (std::bad_alloc&) {
    // Must come before std::exception, its base class. It uses the prepared string and an empty
    // trace, so nothing is allocated when memory has run out.
    return ApiError{ApiErrorType::kPanic, LValue::Object(msg_nomem), std::string(), std::nullopt};
  } catch (std::exception& e) {
    return ApiError{ApiErrorType::kPanic, text(e.what()), trace(), std::nullopt};
  } catch (...) {
    return ApiError{ApiErrorType::kPanic, text("unknown native failure"), std::string(), std::nullopt};
  }
}

// ------------------------------------------------------------------ calls

void LState::InitCallFrame(CallFrame* f) {
  if (f->fn->is_g) {
    // A native function gets its arguments in place, with top just past the last one.
    reg.SetTop(f->local_base + f->nargs);
    return;
  }
  const FunctionProto& p = *f->fn->proto;
  int np = p.num_parameters;
  int n = f->nargs;
  // Missing arguments become nil, and n then counts them as if they had been passed.
  if (n < np) {
    reg.CheckSize(f->local_base + np);
    reg.SetTop(f->local_base + n);
    for (int i = n; i < np; i++) reg.Set(f->local_base + i, LValue());
    n = np;
    reg.SetTop(f->local_base + np);
  }
  if ((p.is_var_arg & kVarArgIsVarArg) == 0) {
    // Clearing covers both surplus arguments and unused registers. With 2 parameters, 5 arguments
    // and 4 registers, slots 2 to 4 become nil and top is set to base + 4.
    int m = std::max(n, static_cast<int>(p.num_used_registers));
    reg.CheckSize(f->local_base + m);
    // Surplus arguments are dropped: every register past the parameters
    // starts as nil.
    LValue* d = reg.data();
    for (int i = np; i < m; i++) d[f->local_base + i] = LValue();
    reg.SetTop(f->local_base + p.num_used_registers);
    return;
  }
  // A vararg frame is moved above its arguments. With lb = 10, one parameter and arguments a, b, c
  // in 10 to 12, a is copied to 13 and 10 becomes nil; b and c stay at 11 and 12, below the new
  // base of 13.
  int lb = f->local_base;
  reg.SetTop(lb + n + np);
  for (int i = 0; i < np; i++) {
    reg.Set(lb + n + i, reg.Get(lb + i));
    reg.Set(lb + i, LValue());
  }
  reg.SetTop(lb + n + np + 1);
  if (p.is_var_arg & kVarArgNeedsArg) {
    // In that example v is 2: the table gets b and c as items 1 and 2, and n = 2. It goes in
    // register 14, just after the parameter.
    int v = std::max(n - np, 0);
    LTable* argtb = NewTable(v, 0);
    for (int i = 0; i < v; i++) argtb->RawSetInt(i + 1, reg.Get(lb + np + i));
    argtb->RawSetString(NewString("n"), LValue::Number(v));
    reg.Set(lb + n + np, LValue::Object(argtb));
  } else {
    reg.Set(lb + n + np, LValue());
  }
  f->local_base = lb + n;
  int top = f->local_base + p.num_used_registers;
  reg.CheckSize(top);
  // Fetched after CheckSize, which may have moved the block. The loop starts past the parameters
  // and the arg slot so that it does not erase them.
  LValue* d = reg.data();
  for (int i = f->local_base + np + 1; i < top; i++) d[i] = LValue();
  reg.SetTop(top);
}

void LState::PushCallFrame(const CallFrame& f, const LValue& fnv, bool meta) {
  // A call through `__call` passes the called object as first argument: t(21) becomes handler(t,
  // 21), and nargs goes from 1 to 2 on the pushed copy below.
  if (meta) reg.Insert(fnv, f.local_base);
  if (f.fn == nullptr) RaiseError(1, "attempt to call a non-function object");
  if (stack.IsFull()) RaiseError(1, "stack overflow");
  CallFrame* pushed = stack.Push(f);
  if (meta) pushed->nargs++;
  InitCallFrame(pushed);
  // Set last, so an error raised while the registers are being laid out still finds the caller as
  // the running frame.
  current_frame = pushed;
}

namespace {
// Counts nested runs of the instruction loop on the machine stack.
class NestGuard {
 public:
  // The destructor lowers the count during exception unwinding too, so a failed call does not use
  // up the nesting limit.
  explicit NestGuard(LState* L) : L_(L) { L_->nested_runs++; }
  ~NestGuard() { L_->nested_runs--; }
  NestGuard(const NestGuard&) = delete;
  NestGuard& operator=(const NestGuard&) = delete;

 private:
  LState* L_;
};
}  // namespace

void LState::CallR(int nargs, int nret, int rbase) {
  // The caller must have pushed the function and then nargs arguments. With no rbase given,
  // results replace the function and its arguments.
  int base = reg.Top() - nargs - 1;
  if (rbase < 0) rbase = base;
  // Each metamethod or callback that comes through here uses machine stack, which the frame
  // stack's limit does not measure.
  if (nested_runs >= kMaxNestedRuns) RaiseError(1, "stack overflow");
  NestGuard guard(this);
  bool via_call = false;
  LValue fnv = reg.Get(base);
  // A value that cannot be called gives a null function, which PushCallFrame turns into an error.
  LFunction* fn = MetaCall(fnv, &via_call);
  CallFrame f;
  f.fn = fn;
  f.pc = 0;
  f.base = base;
  f.local_base = base + 1;
  f.return_base = rbase;
  f.nargs = nargs;
  f.nret = nret;
  f.parent = current_frame;
  f.tail_call = 0;
  PushCallFrame(f, fnv, via_call);
  // The first call made under this Global makes its state the main thread.
  if (G->main_thread == nullptr) {
    G->main_thread = this;
    G->current_thread = this;
    MainLoop(nullptr);
  } else {
    MainLoop(current_frame);
  }
  // A fixed count leaves exactly nret values from rbase on: rbase 5 and nret 2 set top to 7. With
  // -1 the results stay as returned, and top tells how many there are.
  if (nret != -1) reg.SetTop(rbase + nret);
}

void LState::RemoveCallerFrame() {
  int n = stack.Sp();
  CallFrame* below = stack.At(n - 2);
  CallFrame* top = stack.At(n - 1);
  // At least two frames must be on the stack. The top frame replaces the one below but keeps that
  // one's parent, since its own parent can be the very frame being overwritten. Its idx is
  // corrected for the same move.
  CallFrame* keep_parent = below->parent;
  *below = *top;
  below->parent = keep_parent;
  below->idx = n - 2;
  stack.Pop();
  current_frame = below;
}

std::optional<ApiError> LState::PCall(int nargs, int nret, const LValue* handler) {
  int sp = stack.Sp();
  // The same position CallR computes; on failure the registers are cut back to it, removing the
  // function and its arguments.
  int base = reg.Top() - nargs - 1;
  PanicFn saved_panic = panic;
  bool saved_hef = has_error_func;
  panic = PanicWithoutTraceback;
  if (handler != nullptr) has_error_func = true;
  std::optional<ApiError> err;
  try {
    CallR(nargs, nret, -1);
  } catch (...) {
    err = CaughtError();
  }
  panic = saved_panic;
  has_error_func = saved_hef;
  auto unwind = [&] {
    // Only the frames this call abandons lose their open upvalues; a
    // function still running below keeps sharing its locals with closures.
    CloseUpvalues(base);
    // Frames are dropped after CloseUpvalues has read the registers; closing later would capture
    // values that SetTop may have discarded.
    stack.SetSp(sp);
    current_frame = stack.Last();
    reg.SetTop(base);
  };
  if (err) {
    if (handler != nullptr) {
      panic = PanicWithoutTraceback;
      std::optional<ApiError> herr;
      try {
        // The handler runs on top of the failed call's frames, before they are unwound, so it can
        // still inspect the stack where the error happened.
        reg.Push(*handler);
        reg.Push(err->object);
        CallR(1, 1, -1);
        LValue r = reg.Pop();
        // The handler's result becomes the error object and the original error is gone.
        err = ApiError{ApiErrorType::kHandler, r, std::string(), std::nullopt};
      } catch (...) {
        herr = CaughtError();
        if (herr->type == ApiErrorType::kRun || herr->stack_trace.empty()) herr->stack_trace = SafeStackTrace();
      }
      panic = saved_panic;
      if (herr) {
        // An error inside the handler replaces the one it was handling.
        unwind();
        return herr;
      }
    } else if (err->stack_trace.empty()) {
      // The trace has to be taken here, because unwinding removes the frames it describes.
      err->stack_trace = SafeStackTrace();
    }
    unwind();
  }
  // On success only the frames are reset: the results lie from base upward, so the register top
  // must stay.
  stack.SetSp(sp);
  current_frame = stack.Last();
  return err;
}

// ------------------------------------------------------- metatables, fields

LValue LState::Metatable(const LValue& v, bool raw) const {
  LValue mt;
  switch (v.type()) {
    case LValueType::kTable:
      mt = v.table()->metatable;
      break;
    case LValueType::kUserData:
      mt = v.udata()->metatable;
      break;
    default:
      mt = G->builtin_mts[static_cast<int>(v.type())];
  }
  // Unless raw is asked for, a `__metatable` field hides the real metatable: with `__metatable =
  // 'locked'` the caller gets that string.
  if (!raw && mt.IsTable()) {
    LValue guard = mt.table()->RawGetString("__metatable");
    if (!guard.IsNil()) return guard;
  }
  return mt;
}

LValue LState::MetaOp1(const LValue& v, std::string_view event) const {
  // Looked up raw, so a `__metatable` field does not stop metamethods from working.
  LValue mt = Metatable(v, true);
  if (!mt.IsTable()) return LValue();
  return mt.table()->RawGetString(event);
}

LValue LState::MetaOp1(const LValue& v, const LString* event) const {
  LValue mt = Metatable(v, true);
  if (!mt.IsTable()) return LValue();
  return mt.table()->RawGetString(event);
}

LValue LState::MetaOp2(const LValue& a, const LValue& b, std::string_view event) const {
  LValue m = MetaOp1(a, event);
  // The left operand's handler wins; the right one is asked only when the left has none.
  if (m.IsNil()) m = MetaOp1(b, event);
  return m;
}

LFunction* LState::MetaCall(const LValue& v, bool* via_call) const {
  *via_call = false;
  if (v.IsFunction()) return v.func();
  LValue m = MetaOp1(v, ev_call);
  // Only a function counts as `__call`. Another value there, even one that is itself callable,
  // gives null.
  if (m.IsFunction()) {
    *via_call = true;
    return m.func();
  }
  return nullptr;
}

LValue LState::CallMetaFn(const LValue& fn, std::initializer_list<LValue> args) {
  reg.Push(fn);
  // The list holds its own copies, so a push that moves the register block cannot invalidate the
  // arguments.
  for (const LValue& a : args) reg.Push(a);
  CallR(static_cast<int>(args.size()), 1, -1);
  return reg.Pop();
}

LValue LState::GetField(const LValue& obj_in, const LValue& key) {
  LValue obj = obj_in;
  // Each round looks in one object and then follows `__index` to the next. The bound ends a cycle,
  // such as a table that is its own `__index`, with an error.
  for (int i = 0; i < kMaxTableGetLoop; i++) {
    if (obj.IsTable()) {
      LValue v = obj.table()->RawGet(key);
      if (!v.IsNil()) return v;
    }
    LValue h = MetaOp1(obj, ev_index);
    if (h.IsNil()) {
      if (!obj.IsTable()) {
        RaiseError(1, fmt::format("attempt to index a non-table object({}) with key '{}'", TypeName(obj.type()),
                                  ValueText(key)));
      }
      return LValue();
    }
    // The handler receives the object reached in the chain, which need not be the one the lookup
    // began with.
    if (h.IsFunction()) return CallMetaFn(h, {obj, key});
    obj = h;
  }
  RaiseError(1, "too many recursions in gettable");
}

LValue LState::GetFieldString(const LValue& obj_in, LString* key) {
  LValue obj = obj_in;
  // The same walk as GetField, but the key is known to be a string, so the string lookup is used
  // directly.
  for (int i = 0; i < kMaxTableGetLoop; i++) {
    if (obj.IsTable()) {
      LValue v = obj.table()->RawGetString(key);
      if (!v.IsNil()) return v;
    }
    LValue h = MetaOp1(obj, ev_index);
    if (h.IsNil()) {
      if (!obj.IsTable()) {
        RaiseError(1, fmt::format("attempt to index a non-table object({}) with key '{}'", TypeName(obj.type()),
                                  key->view()));
      }
      return LValue();
    }
    if (h.IsFunction()) return CallMetaFn(h, {obj, LValue::Object(key)});
    obj = h;
  }
  RaiseError(1, "too many recursions in gettable");
}

void LState::ChargeArrayGrowth(LTable* t, int64_t k) {
  if (G->budget == nullptr) return;
  // Charged before the write, by the slots the array part would gain, so a refused charge leaves
  // the table unchanged.
  uint64_t grow = t->ArrayGrowth(k);
  if (grow > 0) ChargeAlloc(static_cast<int64_t>(grow * sizeof(LValue)));
}

void LState::RawSetChecked(LTable* t, const LValue& key, const LValue& v) {
  if (key.IsNumber()) {
    double d = key.num();
    // NaN is not equal even to itself, so an entry stored under it could not be found again.
    if (std::isnan(d)) RaiseError(1, "table index is NaN");
    int64_t k;
    if (LTable::IsArrayKey(d, &k)) {
      ChargeArrayGrowth(t, k);
      t->RawSetInt(k, v);
      return;
    }
  } else if (key.IsNil()) {
    RaiseError(1, "table index is nil");
  }
  t->RawSet(key, v);
}

void LState::SetField(const LValue& obj_in, const LValue& key, const LValue& v) {
  LValue obj = obj_in;
  for (int i = 0; i < kMaxTableGetLoop; i++) {
    // A key that already has a value is overwritten in place without asking `__newindex`, which is
    // only for absent keys.
    if (obj.IsTable() && !obj.table()->RawGet(key).IsNil()) {
      RawSetChecked(obj.table(), key, v);
      return;
    }
    LValue h = MetaOp1(obj, ev_newindex);
    if (h.IsNil()) {
      if (!obj.IsTable()) {
        RaiseError(1, fmt::format("attempt to index a non-table object({}) with key '{}'", TypeName(obj.type()),
                                  ValueText(key)));
      }
      RawSetChecked(obj.table(), key, v);
      return;
    }
    if (h.IsFunction()) {
      reg.Push(h);
      reg.Push(obj);
      reg.Push(key);
      reg.Push(v);
      // Three arguments and no results, so the register stack returns to its earlier height.
      CallR(3, 0, -1);
      return;
    }
    // When `__newindex` is not a function, the assignment starts over on that value and obj itself
    // is not written.
    obj = h;
  }
  RaiseError(1, "too many recursions in settable");
}

void LState::SetFieldString(const LValue& obj_in, LString* key, const LValue& v) {
  LValue obj = obj_in;
  for (int i = 0; i < kMaxTableGetLoop; i++) {
    if (obj.IsTable() && !obj.table()->RawGetString(key).IsNil()) {
      // A string key is neither nil nor NaN and has no place in the array part, so the checks of
      // RawSetChecked are not needed.
      obj.table()->RawSetString(key, v);
      return;
    }
    LValue h = MetaOp1(obj, ev_newindex);
    if (h.IsNil()) {
      if (!obj.IsTable()) {
        RaiseError(1, fmt::format("attempt to index a non-table object({}) with key '{}'", TypeName(obj.type()),
                                  key->view()));
      }
      obj.table()->RawSetString(key, v);
      return;
    }
    if (h.IsFunction()) {
      reg.Push(h);
      reg.Push(obj);
      reg.Push(LValue::Object(key));
      reg.Push(v);
      CallR(3, 0, -1);
      return;
    }
    obj = h;
  }
  RaiseError(1, "too many recursions in settable");
}

// ---------------------------------------------------------------- upvalues

// The open upvalues are listed from the highest register down, so closing
// those of a returning frame stops at the first one below it, and finding
// one for a new closure walks only those above it.
Upvalue* LState::FindUpvalue(int idx) {
  Upvalue* prev = nullptr;
  Upvalue* u = uvcache;
  for (; u != nullptr && u->index > idx; prev = u, u = u->next) {
  }
  // Closures that capture the same live register share one upvalue, so each sees what the other
  // assigns.
  if (u != nullptr && u->index == idx) return u;
  // Created before any link changes, so a failed allocation leaves the list whole. With registers
  // 9, 7, 4 listed, a new one for 6 goes between 7 and 4.
  Upvalue* nu = NewUpvalue();
  nu->reg = &reg;
  nu->index = idx;
  nu->slot = &reg.data()[idx];
  nu->next = u;
  if (prev == nullptr) {
    uvcache = nu;
  } else {
    prev->next = nu;
  }
  return nu;
}

void LState::CloseUpvalues(int idx) {
  // With 9, 7, 4 open and idx = 7, the first two are closed and 4 becomes the head.
  while (uvcache != nullptr && uvcache->index >= idx) {
    Upvalue* u = uvcache;
    uvcache = u->next;
    u->Close();
  }
}

// ------------------------------------------------------------- arithmetic

double NumberArith(int opcode, double a, double b) {
  switch (opcode) {
    case OP_ADD: return a + b;
    case OP_SUB: return a - b;
    case OP_MUL: return a * b;
    case OP_DIV: return a / b;
    // The result takes the divisor's sign: -7 % 3 is 2, where std::fmod would give -1.
    case OP_MOD: return LuaModulo(a, b);
    case OP_POW: return std::pow(a, b);
    default: return 0;
  }
}

}  // namespace kivo::luavm

// The instruction loop.
//
// Lua-to-Lua calls, returns and tail calls switch frames inside one run of
// the loop; only native code that calls back into Lua starts a nested run.
// Handlers write registers in place; before anything that may push onto the
// register stack (a metamethod or native call), the register top is raised
// to cover the running frame's window so the push cannot clobber live
// registers.
// Register values are written as two 8-byte words; GCC's straight-line
// vectoriser would turn register moves into 16-byte loads of them, which
// the processor cannot forward from the two smaller stores.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-slp-vectorize")
#endif

#include <cmath>

#include <fmt/format.h>

#include "internal/luavm/number.h"
#include "internal/luavm/state.h"

namespace kivo::luavm {

bool LState::CallGFunction(bool tailcall) {
  int rc = current_frame->fn->gfunction(this);
  if (tailcall) RemoveCallerFrame();
  CallFrame* f = current_frame;
  if (rc < 0) {
    if (parent == nullptr) RaiseError(1, "can not yield from outside of a coroutine");
    // Leaving a nested run would drop the native code that started it.
    if (loop_depth_ > 1) RaiseError(1, "attempt to yield across a native call");
    SwitchToParentThread(reg.Top() - f->local_base, false, false);
    return true;
  }
  int want = f->nret == -1 ? rc : f->nret;
  int top = reg.Top();
  if (parent != nullptr && stack.Sp() == 1) {
    // The thread's bottom function returned: its results go to the resumer.
    reg.CopyRange(top, top - rc, -1, want);
    SwitchToParentThread(want, false, true);
    return true;
  }
  reg.CopyRange(f->return_base, top - rc, -1, want);
  stack.Pop();
  current_frame = stack.Last();
  return false;
}

int64_t LState::NextSteps(Budget* budget, const runtime::Context* watch) {
  if (watch != nullptr && watch->Done()) RaiseError(1, watch->Err()->Text());
  if (budget == nullptr) return watch != nullptr ? 0 : INT64_MAX;
  if (!budget->StepFast()) RaiseAbort(*budget->Err());
  return watch != nullptr ? 0 : budget->TakeGranted();
}

namespace {
static_assert(kOpArithMove == 42 && OP_POW - OP_ADD == 5, "the jump table lists the arithmetic moves at 42-47");
// What one more array slot costs the allocation budget.
constexpr int64_t kSlotBytes = sizeof(LValue);
}  // namespace

void LState::MainLoop(CallFrame* baseframe) {
  if (stack.IsEmpty()) return;
  struct DepthGuard {
    int* d;
    explicit DepthGuard(int* x) : d(x) { ++*d; }
    ~DepthGuard() { --*d; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
  } depth_guard(&loop_depth_);
  current_frame = stack.Last();
  if (current_frame->fn->is_g) {
    CallGFunction(false);
    return;
  }
  // The budget is installed before a call starts and removed after it
  // returns, so one read per run of the loop is enough.
  Budget* const budget = G->budget;
  // A state with a context checks it before every instruction; it is read
  // once per run.
  const runtime::Context* const watch = ctx_ ? &*ctx_ : nullptr;
  // Instructions the loop may run before it asks again: the budget's granted
  // steps taken into this counter, none while a context is watched (every
  // instruction then goes through the check), or no bound when there is
  // neither. Each instruction costs one decrement and one branch here.
  int64_t left = 0;
  // Gives the unspent granted steps back to the budget; before every call
  // that may charge it or run other code on it, and on the way out. A macro,
  // not a lambda: a lambda captures the counter by reference, which ties it
  // to memory through the whole loop.
#define GIVE_BACK()                                                                  \
  do {                                                                               \
    if (budget != nullptr && watch == nullptr && left > 0) budget->ReturnGranted(left); \
    left = 0;                                                                        \
  } while (0)
  static const void* const kLabels[] = {
      &&L_OP_MOVE, &&L_OP_MOVEN, &&L_OP_LOADK, &&L_OP_LOADBOOL, &&L_OP_LOADNIL, &&L_OP_GETUPVAL, &&L_OP_GETGLOBAL,
      &&L_OP_GETTABLE, &&L_OP_GETTABLEKS, &&L_OP_SETGLOBAL, &&L_OP_SETUPVAL, &&L_OP_SETTABLE, &&L_OP_SETTABLEKS,
      &&L_OP_NEWTABLE, &&L_OP_SELF, &&L_OP_ADD, &&L_OP_SUB, &&L_OP_MUL, &&L_OP_DIV, &&L_OP_MOD, &&L_OP_POW,
      &&L_OP_UNM, &&L_OP_NOT, &&L_OP_LEN, &&L_OP_CONCAT, &&L_OP_JMP, &&L_OP_EQ, &&L_OP_LT, &&L_OP_LE, &&L_OP_TEST,
      &&L_OP_TESTSET, &&L_OP_CALL, &&L_OP_TAILCALL, &&L_OP_RETURN, &&L_OP_FORLOOP, &&L_OP_FORPREP, &&L_OP_TFORLOOP,
      &&L_OP_SETLIST, &&L_OP_CLOSE, &&L_OP_CLOSURE, &&L_OP_VARARG, &&L_OP_NOP, &&L_OP_ADD_MOVE, &&L_OP_SUB_MOVE,
      &&L_OP_MUL_MOVE, &&L_OP_DIV_MOVE, &&L_OP_MOD_MOVE, &&L_OP_POW_MOVE, &&L_INVALID, &&L_INVALID, &&L_INVALID,
      &&L_INVALID, &&L_INVALID, &&L_INVALID, &&L_INVALID, &&L_INVALID, &&L_INVALID, &&L_INVALID, &&L_INVALID,
      &&L_INVALID, &&L_INVALID, &&L_INVALID, &&L_INVALID, &&L_INVALID};
  static_assert(sizeof(kLabels) / sizeof(kLabels[0]) == 64, "one handler for every 6-bit opcode");
  // An error unwinding the loop (raised here or by anything it calls) hands
  // the unspent steps back too, so a protected call that catches it goes on
  // counting from the exact figure.
  try {
newframe:
  CallFrame* cf = current_frame;
  LFunction* cl = cf->fn;
  const uint32_t* code = (cl->proto->run_code.empty() ? cl->proto->code : cl->proto->run_code).data();
  const LValue* K = cl->proto->constants.data();
  LString* const* SK = cl->proto->string_constants.data();
  const int lb = cf->local_base;
  // The running frame's next instruction, kept here and written back to the
  // frame at every fetch: the frame's copy is then always current for what
  // reads it (error positions, stack dumps, a resumed thread), while the
  // fetch never waits on its own previous store.
  int pc = cf->pc;
  // Before a metamethod or native call: the window raised to cover the
  // frame's registers, the budget's steps handed back. The window's top is
  // worked out here, not kept from the frame's entry, where it would be one
  // more value held across the whole loop for a path that is rarely taken.
#define SYNC_TOP()                                         \
  do {                                                     \
    GIVE_BACK();                                           \
    int wtop_ = lb + cl->proto->num_used_registers;        \
    if (reg.Top() < wtop_) reg.SetTop(wtop_);              \
  } while (0)
  uint32_t inst;
  LValue* R;
  // Field A of the running instruction, decoded where a handler reads it
  // (a variable set at every fetch would hold a register across all of them).
#define A GetArgA(inst)
  // Threaded dispatch: every handler ends with its own fetch and indirect
  // jump, so the branch predictor learns per-opcode successors.
#define NEXT()                                                                      \
  do {                                                                              \
    inst = code[pc];                                                                \
    cf->pc = ++pc;                                                                  \
    if (--left < 0) [[unlikely]]                                                    \
      goto step_slow;                                                               \
    goto* kLabels[GetOpcode(inst)];                                                 \
  } while (0)
  // After a handler that may have moved the register stack (a call, a
  // metamethod, a store that grows it), the window's address is worked out
  // again first.
#define DISPATCH()           \
  do {                       \
    R = reg.data() + lb;     \
    NEXT();                  \
  } while (0)
  // An assignment to a local is its value computed into a scratch register
  // and a MOVE of it into the local (s = s + x, n = n - 1). The run code
  // marks an arithmetic word that such a MOVE follows (MarkArithMoves); its
  // handler runs the MOVE too, on a step of its own taken from the granted
  // ones, as if it had been dispatched: that saves the dispatch and leaves
  // the instruction count and every point where the budget runs out as they
  // are. With no granted step left (and always while a context is watched)
  // the MOVE is not taken here; the next fetch runs it through the budget's
  // slow step. A metamethod's result is moved by the MOVE's own dispatch.
#define ARITH_MOVE_OP(opc, expr)                                                    \
  do {                                                                              \
    const LValue& lhs = RKB(inst);                                                  \
    const LValue& rhs = RKC(inst);                                                  \
    if (lhs.IsNumber() && rhs.IsNumber()) {                                         \
      double a = lhs.num(), b = rhs.num();                                          \
      LValue v_ = LValue::Number(expr);                                             \
      R[A] = v_;                                                                    \
      if (left > 0) {                                                               \
        --left;                                                                     \
        R[GetArgA(code[pc])] = v_;                                                  \
        ++pc; /* the fetch that follows writes the frame's pc */                    \
      }                                                                             \
      NEXT();                                                                       \
    }                                                                               \
    LValue l = lhs, rr = rhs;                                                       \
    SYNC_TOP();                                                                     \
    SET_RA(ObjectArith(opc, l, rr));                                                \
    DISPATCH();                                                                     \
  } while (0)
  // `expr` gives the normalised result (no negative zero). Sums and
  // differences normalise their right operand instead of the result: a sum
  // is negative zero only when both addends are, so a + (b + 0) never is,
  // and a - b is a + (0 - b) exactly. Running values (an accumulator, a
  // loop index) are mostly the left operand, so their chain of dependent
  // instructions carries one addition per instruction, not two.
#define ARITH_OP(opc, expr)                                                         \
  do {                                                                              \
    const LValue& lhs = RKB(inst);                                                  \
    const LValue& rhs = RKC(inst);                                                  \
    if (lhs.IsNumber() && rhs.IsNumber()) {                                         \
      double a = lhs.num(), b = rhs.num();                                          \
      R[A] = LValue::Number(expr);                                                  \
      NEXT();                                                                       \
    }                                                                               \
    LValue l = lhs, rr = rhs;                                                       \
    SYNC_TOP();                                                                     \
    SET_RA(ObjectArith(opc, l, rr));                                                \
    DISPATCH();                                                                     \
  } while (0)
  for (;;) {
    DISPATCH();
    // The step of an instruction the counter does not cover, shared by all
    // handlers (a jump here keeps each handler's own dispatch jump).
  step_slow:
    left = NextSteps(budget, watch);
    R = reg.data() + lb;
    goto* kLabels[GetOpcode(inst)];
#define RKB(i) (IsK(GetArgB(i)) ? K[IndexK(GetArgB(i))] : R[GetArgB(i)])
#define RKC(i) (IsK(GetArgC(i)) ? K[IndexK(GetArgC(i))] : R[GetArgC(i)])
#define SET_RA(v)                 \
  do {                            \
    LValue tmp_ = (v);            \
    reg.data()[lb + A] = tmp_;    \
  } while (0)
    {
      L_OP_MOVE:
        R[A] = R[GetArgB(inst)];
        NEXT();
      L_OP_MOVEN: {
        R[A] = R[GetArgB(inst)];
        int n = GetArgC(inst);
        for (int i = 0; i < n; i++) {
          uint32_t w = code[pc++];
          R[GetArgA(w)] = R[GetArgB(w)];
        }
        NEXT();
      }
      L_OP_LOADK:
        R[A] = K[GetArgBx(inst)];
        NEXT();
      L_OP_LOADBOOL:
        R[A] = LValue::Bool(GetArgB(inst) != 0);
        if (GetArgC(inst) != 0) pc++;
        NEXT();
      L_OP_LOADNIL:
        for (int i = A; i <= GetArgB(inst); i++) R[i] = LValue();
        NEXT();
      L_OP_GETUPVAL:
        R[A] = cl->upvalues[GetArgB(inst)]->Value();
        NEXT();
      L_OP_GETGLOBAL: {
        LString* key = SK[GetArgBx(inst)];
        LValue v = cl->env->RawGetString(key);
        if (v.IsNil()) {
          SYNC_TOP();
          v = GetFieldString(LValue::Object(cl->env), key);
        }
        SET_RA(v);
        DISPATCH();
      }
      // Field reads: a raw hit is written straight to its register; only a
      // miss copies the operands out for the metamethod path, which may
      // move the register stack.
      L_OP_GETTABLE: {
        const LValue& o = R[GetArgB(inst)];
        const LValue& k = RKC(inst);
        if (o.IsTable()) {
          const LValue* slot = k.IsNumber() ? o.table()->ArraySlot(k.num()) : nullptr;
          LValue v = slot != nullptr ? *slot : o.table()->RawGet(k);
          if (!v.IsNil()) {
            R[A] = v;
            NEXT();
          }
        }
        LValue obj = o, key = k;
        SYNC_TOP();
        SET_RA(GetField(obj, key));
        DISPATCH();
      }
      L_OP_GETTABLEKS: {
        int c = GetArgC(inst);
        LString* key = IsK(c) ? SK[IndexK(c)] : R[c].str();
        const LValue& o = R[GetArgB(inst)];
        if (o.IsTable()) {
          LValue v = o.table()->RawGetString(key);
          if (!v.IsNil()) {
            R[A] = v;
            NEXT();
          }
        }
        LValue obj = o;
        SYNC_TOP();
        SET_RA(GetFieldString(obj, key));
        DISPATCH();
      }
      L_OP_SETGLOBAL: {
        LString* key = SK[GetArgBx(inst)];
        LValue v = R[A];
        if (!cl->env->RawGetString(key).IsNil()) {
          cl->env->RawSetString(key, v);
        } else {
          SYNC_TOP();
          SetFieldString(LValue::Object(cl->env), key, v);
        }
        DISPATCH();
      }
      L_OP_SETUPVAL:
        cl->upvalues[GetArgB(inst)]->SetValue(R[A]);
        DISPATCH();
      L_OP_SETTABLE: {
        LValue obj = R[A];
        LValue key = RKB(inst);
        LValue v = RKC(inst);
        if (obj.IsTable() && obj.table()->metatable.IsNil()) {
          LTable* t = obj.table();
          LValue* slot = key.IsNumber() ? t->ArraySlot(key.num()) : nullptr;
          if (slot != nullptr) {
            *slot = v;
          } else if (key.IsNumber() && !v.IsNil() && (budget == nullptr || budget->alloc >= kSlotBytes) &&
                     t->TryAppend(key.num(), v)) {
            // One more slot, charged as RawSetChecked charges array growth.
            if (budget != nullptr) budget->ChargeAlloc(kSlotBytes);
          } else {
            RawSetChecked(t, key, v);
          }
          NEXT();  // a raw store grows the table, never the register stack
        }
        SYNC_TOP();
        SetField(obj, key, v);
        DISPATCH();
      }
      L_OP_SETTABLEKS: {
        int b = GetArgB(inst);
        LString* key = IsK(b) ? SK[IndexK(b)] : R[b].str();
        LValue obj = R[A];
        LValue v = RKC(inst);
        if (obj.IsTable() && obj.table()->metatable.IsNil()) {
          obj.table()->RawSetString(key, v);
          NEXT();
        }
        SYNC_TOP();
        SetFieldString(obj, key, v);
        DISPATCH();
      }
      L_OP_NEWTABLE:
        SET_RA(LValue::Object(NewTable(GetArgB(inst), GetArgC(inst))));
        DISPATCH();
      L_OP_SELF: {
        LValue obj = R[GetArgB(inst)];
        int c = GetArgC(inst);
        LString* key = IsK(c) ? SK[IndexK(c)] : R[c].str();
        LValue v;
        if (obj.IsTable()) v = obj.table()->RawGetString(key);
        if (v.IsNil()) {
          SYNC_TOP();
          v = GetFieldString(obj, key);
        }
        LValue* r = reg.data() + lb;
        r[A] = v;
        r[A + 1] = obj;
        DISPATCH();
      }
      L_OP_ADD: ARITH_OP(OP_ADD, a + (b + 0.0));
      L_OP_SUB: ARITH_OP(OP_SUB, a + (0.0 - b));
      L_OP_MUL: ARITH_OP(OP_MUL, a * b + 0.0);
      L_OP_DIV: ARITH_OP(OP_DIV, a / b + 0.0);
      L_OP_MOD: ARITH_OP(OP_MOD, LuaModuloNorm(a, b));
      L_OP_POW: ARITH_OP(OP_POW, std::pow(a, b) + 0.0);
      L_OP_ADD_MOVE: ARITH_MOVE_OP(OP_ADD, a + (b + 0.0));
      L_OP_SUB_MOVE: ARITH_MOVE_OP(OP_SUB, a + (0.0 - b));
      L_OP_MUL_MOVE: ARITH_MOVE_OP(OP_MUL, a * b + 0.0);
      L_OP_DIV_MOVE: ARITH_MOVE_OP(OP_DIV, a / b + 0.0);
      L_OP_MOD_MOVE: ARITH_MOVE_OP(OP_MOD, LuaModuloNorm(a, b));
      L_OP_POW_MOVE: ARITH_MOVE_OP(OP_POW, std::pow(a, b) + 0.0);
      L_OP_UNM: {
        LValue x = RKB(inst);
        if (x.IsNumber()) {
          R[A] = LValue::NumberNorm(-x.num());
          DISPATCH();
        }
        LValue m = MetaOp1(x, "__unm");
        if (m.IsFunction()) {
          SYNC_TOP();
          SET_RA(CallMetaFn(m, {x}));
          DISPATCH();
        }
        if (x.IsString()) {
          if (auto n = ParseNumber(x.str()->view())) {
            R[A] = LValue::NumberNorm(-*n);
            DISPATCH();
          }
        }
        RaiseError(1, "__unm undefined");
      }
      L_OP_NOT:
        R[A] = LValue::Bool(!R[GetArgB(inst)].Truthy());
        NEXT();
      L_OP_LEN: {
        LValue x = RKB(inst);
        if (x.IsString()) {
          R[A] = LValue::Number(static_cast<double>(x.str()->size()));
          DISPATCH();
        }
        LValue m = MetaOp1(x, "__len");
        if (m.IsFunction()) {
          SYNC_TOP();
          SET_RA(CallMetaFn(m, {x}));
          DISPATCH();
        }
        if (x.IsTable()) {
          R[A] = LValue::Number(static_cast<double>(x.table()->Len()));
          DISPATCH();
        }
        RaiseError(1, "__len undefined");
      }
      L_OP_CONCAT: {
        int b = GetArgB(inst), c = GetArgC(inst);
        SYNC_TOP();
        SET_RA(StringConcat(c - b + 1, lb + c));
        DISPATCH();
      }
      L_OP_JMP:
        pc += GetArgSbx(inst);
        NEXT();
      L_OP_EQ: {
        LValue l = RKB(inst), r = RKC(inst);
        if (l.IsNumber() && r.IsNumber()) {
          bool res = l.num() == r.num();
          if ((A == 0 && res) || (A == 1 && !res)) pc++;
          NEXT();
        }
        SYNC_TOP();
        bool res = Equals(l, r, false);
        if ((A == 0 && res) || (A == 1 && !res)) pc++;
        DISPATCH();
      }
      L_OP_LT: {
        LValue l = RKB(inst), r = RKC(inst);
        if (l.IsNumber() && r.IsNumber()) {
          bool res = l.num() < r.num();
          if ((A == 0 && res) || (A == 1 && !res)) pc++;
          NEXT();
        }
        SYNC_TOP();
        bool res = LessThan(l, r);
        if ((A == 0 && res) || (A == 1 && !res)) pc++;
        DISPATCH();
      }
      L_OP_LE: {
        LValue l = RKB(inst), r = RKC(inst);
        if (l.IsNumber() && r.IsNumber()) {
          bool res = l.num() <= r.num();
          if ((A == 0 && res) || (A == 1 && !res)) pc++;
          NEXT();
        }
        SYNC_TOP();
        bool res = LessEqual(l, r);
        if ((A == 0 && res) || (A == 1 && !res)) pc++;
        DISPATCH();
      }
      L_OP_TEST: {
        bool t = R[A].Truthy();
        int c = GetArgC(inst);
        if ((t && c == 0) || (!t && c != 0)) pc++;
        NEXT();
      }
      L_OP_TESTSET: {
        LValue v = R[GetArgB(inst)];
        bool t = v.Truthy();
        int c = GetArgC(inst);
        if ((t && c == 0) || (!t && c != 0)) {
          pc++;
        } else {
          R[A] = v;
        }
        NEXT();
      }
      L_OP_CALL: {
        int b = GetArgB(inst), c = GetArgC(inst);
        int ra = lb + A;
        int nargs = b != 0 ? b - 1 : reg.Top() - ra - 1;
        LValue fnv = R[A];
        LFunction* callee = fnv.IsFunction() ? fnv.func() : nullptr;
        if (callee != nullptr && !callee->is_g && (callee->proto->is_var_arg & kVarArgIsVarArg) == 0 &&
            !stack.IsFull()) {
          // The common call of a plain Lua function, set up in place: the
          // same window and frame as the general set-up, without its
          // detours, the frame written straight into its slot. One pass
          // clears what the general set-up clears in three: the callee's
          // registers past its arguments (or parameters) and everything
          // above up to the old top.
          const FunctionProto& np = *callee->proto;
          int nlb = ra + 1;
          int nparams = np.num_parameters;
          int nur = np.num_used_registers;
          int m = std::max(nargs, nur);
          int end = std::max(nlb + m, reg.Top());
          reg.CheckSize(nlb + m);
          LValue* d = reg.data();
          for (int i = nlb + std::min(nargs, nparams); i < end; i++) d[i] = LValue();
          reg.SetTopCleared(nlb + nur);
          CallFrame* nf = stack.PushNew();
          nf->fn = callee;
          nf->parent = cf;
          nf->pc = 0;
          nf->base = ra;
          nf->local_base = nlb;
          nf->return_base = ra;
          nf->nargs = nargs;
          nf->nret = c - 1;
          nf->tail_call = 0;
          current_frame = nf;
          goto newframe;
        }
        if (b != 0) reg.SetTop(ra + b);
        bool meta = false;
        callee = fnv.IsFunction() ? fnv.func() : MetaCall(fnv, &meta);
        CallFrame f;
        f.fn = callee;
        f.parent = cf;
        f.pc = 0;
        f.base = ra;
        f.local_base = ra + 1;
        f.return_base = ra;
        f.nargs = nargs;
        f.nret = c - 1;
        f.tail_call = 0;
        PushCallFrame(f, fnv, meta);
        if (!callee->is_g) goto newframe;
        GIVE_BACK();
        if (nested_runs >= kMaxNestedRuns) RaiseError(1, "stack overflow");
        {
          // A native callee runs on the machine stack; count it with the
          // nested runs so that native recursion stays bounded.
          nested_runs++;
          struct Dec {
            int* n;
            ~Dec() { (*n)--; }
          } dec{&nested_runs};
          if (CallGFunction(false)) return;
        }
        DISPATCH();
      }
      L_OP_TAILCALL: {
        int b = GetArgB(inst);
        int ra = lb + A;
        if (b != 0) reg.SetTop(ra + b);
        int nargs = b != 0 ? b - 1 : reg.Top() - ra - 1;
        LValue fnv = reg.Get(ra);
        bool meta = false;
        LFunction* callee = fnv.IsFunction() ? fnv.func() : MetaCall(fnv, &meta);
        if (callee == nullptr) RaiseError(1, "attempt to call a non-function object");
        if (uvcache != nullptr && uvcache->index >= lb) CloseUpvalues(lb);
        if (callee->is_g) {
          GIVE_BACK();
          bool was_base = cf == baseframe;
          CallFrame f;
          f.fn = callee;
          f.parent = cf;
          f.pc = 0;
          f.base = ra;
          f.local_base = ra + 1;
          f.return_base = cf->return_base;
          f.nret = cf->nret;
          f.nargs = nargs;
          f.tail_call = 0;
          PushCallFrame(f, fnv, meta);
          {
            nested_runs++;
            struct Dec {
              int* n;
              ~Dec() { (*n)--; }
            } dec{&nested_runs};
            if (CallGFunction(true)) return;
          }
          if (current_frame == nullptr || current_frame->fn->is_g || was_base) return;
          goto newframe;
        }
        int old_base = cf->base;
        cf->fn = callee;
        cf->pc = 0;
        cf->base = ra;
        cf->local_base = ra + 1;
        cf->nargs = nargs;
        cf->tail_call++;
        if (meta) {
          cf->nargs++;
          reg.Insert(fnv, cf->local_base);
        }
        InitCallFrame(cf);
        // Move the callee's whole block (function, varargs, window) down over
        // the finished frame.
        int m = reg.Top() - ra;
        LValue* d = reg.data();
        for (int i = 0; i < m; i++) d[old_base + i] = d[ra + i];
        reg.SetTop(old_base + m);
        cf->base = old_base;
        cf->local_base += old_base - ra;
        goto newframe;
      }
      L_OP_RETURN: {
        if (uvcache != nullptr && uvcache->index >= lb) CloseUpvalues(lb);
        int b = GetArgB(inst);
        int ra = lb + A;
        int n = b != 0 ? b - 1 : reg.Top() - ra;
        int want = cf->nret == -1 ? n : cf->nret;
        if (parent != nullptr && stack.Sp() == 1) {
          // A thread's bottom function returned: its results go, in order,
          // above the top and from there to the resumer.
          std::vector<LValue> results(static_cast<size_t>(want));
          for (int i = 0; i < std::min(n, want); i++) results[static_cast<size_t>(i)] = reg.Get(ra + i);
          for (const LValue& v : results) reg.Push(v);
          GIVE_BACK();
          SwitchToParentThread(want, false, true);
          return;
        }
        int rb = cf->return_base;
        bool last = cf == baseframe;
        stack.Pop();
        if (stack.IsEmpty()) last = true;
        reg.CheckSize(rb + want);
        LValue* d = reg.data();
        int k = std::min(n, want);
        for (int i = 0; i < k; i++) d[rb + i] = d[ra + i];
        for (int i = k; i < want; i++) d[rb + i] = LValue();
        reg.SetTop(rb + want);
        current_frame = stack.Last();
        if (last || current_frame == nullptr || current_frame->fn->is_g) {
          GIVE_BACK();
          return;
        }
        goto newframe;
      }
      L_OP_FORLOOP: {
        if (!R[A].IsNumber()) RaiseError(1, "for statement init must be a number");
        if (!R[A + 1].IsNumber()) RaiseError(1, "for statement limit must be a number");
        if (!R[A + 2].IsNumber()) RaiseError(1, "for statement step must be a number");
        double step = R[A + 2].num();
        double limit = R[A + 1].num();
        // Normalised as a sum (see ARITH_OP): the index's own chain carries
        // one addition.
        double v = R[A].num() + (step + 0.0);
        R[A] = LValue::Number(v);
        if ((step > 0 && v <= limit) || (step <= 0 && v >= limit)) {
          pc += GetArgSbx(inst);
          R[A + 3] = LValue::Number(v);
        } else {
          reg.SetTop(lb + A + 1);  // lowers the top: nothing moves
        }
        NEXT();
      }
      L_OP_FORPREP: {
        if (!R[A].IsNumber()) RaiseError(1, "for statement init must be a number");
        if (!R[A + 2].IsNumber()) RaiseError(1, "for statement step must be a number");
        R[A] = LValue::NumberNorm(R[A].num() - R[A + 2].num());
        pc += GetArgSbx(inst);
        NEXT();
      }
      L_OP_TFORLOOP: {
        int ra = lb + A;
        int c = GetArgC(inst);
        reg.SetTop(ra + 5);
        reg.Set(ra + 5, reg.Get(ra + 2));
        reg.Set(ra + 4, reg.Get(ra + 1));
        reg.Set(ra + 3, reg.Get(ra));
        GIVE_BACK();
        CallR(2, c, ra + 3);
        LValue* d = reg.data();
        if (!d[ra + 3].IsNil()) {
          d[ra + 2] = d[ra + 3];
          pc += GetArgSbx(code[pc]);
        }
        pc++;
        DISPATCH();
      }
      L_OP_SETLIST: {
        int b = GetArgB(inst);
        int c = GetArgC(inst);
        if (c == 0) c = static_cast<int>(code[pc++]);
        int ra = lb + A;
        int count = b != 0 ? b : reg.Top() - ra - 1;
        LTable* t = reg.Get(ra).table();
        int64_t first = static_cast<int64_t>(c - 1) * kFieldsPerFlush;
        if (count > 0) ChargeArrayGrowth(t, first + count);
        LValue* d = reg.data();
        for (int i = 1; i <= count; i++) t->RawSetInt(first + i, d[ra + i]);
        DISPATCH();
      }
      L_OP_CLOSE:
        CloseUpvalues(lb + A);
        DISPATCH();
      L_OP_CLOSURE: {
        const auto& p = cl->proto->prototypes[GetArgBx(inst)];
        LFunction* f = NewLuaFunction(p, cl->env);
        for (int i = 0; i < p->num_upvalues; i++) {
          uint32_t w = code[pc++];
          if (GetOpcode(w) == OP_MOVE) {
            f->upvalues[i] = FindUpvalue(lb + GetArgB(w));
          } else if (GetOpcode(w) == OP_GETUPVAL) {
            f->upvalues[i] = cl->upvalues[GetArgB(w)];
          }
        }
        reg.data()[lb + A] = LValue::Object(f);
        DISPATCH();
      }
      L_OP_VARARG: {
        int b = GetArgB(inst);
        int np = cl->proto->num_parameters;
        int extra = std::max(cf->nargs - np, 0);
        int want = b != 0 ? b - 1 : extra;
        int limit = std::min(lb, reg.Top());
        int ra = lb + A;
        reg.CheckSize(ra + want);
        LValue* d = reg.data();
        for (int i = 0; i < want; i++) {
          int src = cf->base + np + 1 + i;
          d[ra + i] = src < limit ? d[src] : LValue();
        }
        reg.SetTop(ra + want);
        DISPATCH();
      }
      L_OP_NOP:
        DISPATCH();
      L_INVALID:
        RaiseError(1, fmt::format("invalid instruction {}", GetOpcode(inst)));
    }
#undef RKB
#undef RKC
#undef SET_RA
#undef ARITH_OP
#undef ARITH_MOVE_OP
#undef DISPATCH
#undef NEXT
#undef A
  }
  } catch (...) {
    GIVE_BACK();
    throw;
  }
#undef SYNC_TOP
#undef GIVE_BACK
}

}  // namespace kivo::luavm

// Runs hand-assembled prototypes on the machine: the compiler is tested
// separately with source text; here each case pins one handler's rule.
#include <cmath>

#include <gtest/gtest.h>

#include "internal/luavm/state.h"

namespace kivo::luavm {
namespace {

// Builds a function prototype by hand, one constant and one instruction at a time. Two pairs of
// lists must stay in step: a constant index has to mean the same slot in constants and
// string_constants, and each code word needs a source position at the same index, since the error
// texts checked below take their line numbers from there. The prototype is held by shared_ptr, so
// a closure made from it and the Asm can both refer to it.
struct Asm {
  std::shared_ptr<FunctionProto> p = std::make_shared<FunctionProto>();
  Asm(int nregs = 10, int nparams = 0, uint8_t vararg = 0) {
    p->source_name = "test";
    p->num_used_registers = static_cast<uint8_t>(nregs);
    p->num_parameters = static_cast<uint8_t>(nparams);
    p->is_var_arg = vararg;
  }
  // The null entry pads string_constants, so that a string added later gets the same index in both
  // lists.
  int KNum(double n) {
    p->constants.push_back(LValue::Number(n));
    p->string_constants.push_back(nullptr);
    return static_cast<int>(p->constants.size() - 1);
  }
  // The raw pointers stay valid because each LString is its own heap allocation, held by
  // owned_strings; growth of that vector moves the owning pointers, not the strings. Equal strings
  // aren't merged: each call takes a new slot.
  int KStr(const char* s) {
    p->owned_strings.push_back(std::make_unique<LString>(s));
    p->constants.push_back(LValue::Object(p->owned_strings.back().get()));
    p->string_constants.push_back(p->owned_strings.back().get());
    return static_cast<int>(p->constants.size() - 1);
  }
  // Returning *this lets a sequence be chained in execution order. Jump offsets are counted by
  // hand, so inserting an instruction means recounting any jump that crosses it.
  Asm& E(uint32_t w, int line = 1) {
    p->code.push_back(w);
    p->dbg_source_positions.push_back(line);
    return *this;
  }
};

// Marks an operand as a constant index; without the bit the same number would be read as a
// register.
int Rk(int k) { return k | kOpBitRK; }

// pcall as a native function: (ok, results...) or (false, message).
int TestPCall(LState* L) {
  // The function to call sits at local_base with its arguments above it, hence the minus one:
  // pcall(error, "boom") has two values on the stack and gives nargs = 1.
  int nargs = L->reg.Top() - L->current_frame->local_base - 1;
  int top_before = L->reg.Top();
  auto err = L->PCall(nargs, -1, nullptr);
  int base = L->current_frame->local_base;
  if (err) {
    // The return value counts results from the top of the stack, so the status goes first and the
    // error value last.
    L->reg.Push(LValue::Bool(false));
    L->reg.Push(err->object);
    return 2;
  }
  int nres = L->reg.Top() - base;
  // Insert slides the results up by one to put true beneath them, so the count returned is nres +
  // 1.
  L->reg.Insert(LValue::Bool(true), base);
  (void)top_before;
  return nres + 1;
}

// A string is raised with the position of the calling Lua code in front, as in "test:3: boom";
// other values are raised unchanged. Both calls leave by raising, so there is no result count to
// return.
int TestError(LState* L) {
  LValue v = L->reg.Get(L->current_frame->local_base);
  if (v.IsString()) L->RaiseError(1, v.str()->view());
  L->RaiseValue(v);
}

class VmTest : public ::testing::Test {
 protected:
  // Built anew for each test, so globals, budgets and contexts don't carry over from one case to
  // the next.
  std::unique_ptr<LState> L = NewState();

  void SetGlobal(const char* name, const LValue& v) { L->G->global->RawSetString(L->NewString(name), v); }
  LValue Global(const char* name) { return L->G->global->RawGetString(std::string_view(name)); }

  // Runs the chunk; returns the error text or the results' texts.
  std::string Run(const Asm& a, std::vector<std::string>* results = nullptr) {
    LFunction* fn = L->NewLuaFunction(a.p, L->G->global);
    int base = L->reg.Top();
    L->reg.Push(LValue::Object(fn));
    // Passing -1 keeps however many results the chunk returns; they then occupy the registers from
    // base up to the top.
    auto err = L->PCall(0, -1, nullptr);
    // No SetTop is needed on this path, because a failed PCall has already put the register top
    // back; TracebackNamesFrames checks that.
    if (err) return ValueText(err->object);
    if (results) {
      results->clear();
      for (int i = base; i < L->reg.Top(); i++) results->push_back(ValueText(L->reg.Get(i)));
    }
    L->reg.SetTop(base);
    return "";
  }
  // Folds the outcome into one string for comparison: "error: " plus the message, "(none)" for a
  // chunk without results, or the first result alone. Use Run when later results matter.
  std::string RunOne(const Asm& a) {
    std::vector<std::string> r;
    std::string e = Run(a, &r);
    if (!e.empty()) return "error: " + e;
    return r.empty() ? "(none)" : r[0];
  }
};

TEST_F(VmTest, ArithmeticAndCoercion) {
  // Operands are made by functions taking the state, because strings and tables must be created
  // through it while numbers need nothing.
  struct Case {
    int op;
    LValue (*lhs)(LState*);
    LValue (*rhs)(LState*);
    const char* want;
  };
  auto num = [](double d) { return LValue::Number(d); };
  (void)num;
  // The modulo rows pin that the result takes the divisor's sign: -7 % 3 is -7 + 9 = 2, and 7 % -3
  // is 7 - 9 = -2. The last row pins the order of coercion: "10" has already become a number when
  // the table is rejected, so the message says number, whereas "abc" can't be converted and is
  // still called a string.
  Case cases[] = {
      {OP_ADD, [](LState*) { return LValue::Number(2); }, [](LState*) { return LValue::Number(3); }, "5"},
      {OP_MOD, [](LState*) { return LValue::Number(-7); }, [](LState*) { return LValue::Number(3); }, "2"},
      {OP_MOD, [](LState*) { return LValue::Number(7); }, [](LState*) { return LValue::Number(-3); }, "-2"},
      {OP_MOD, [](LState*) { return LValue::Number(7.5); }, [](LState*) { return LValue::Number(2); }, "1.5"},
      {OP_MOD, [](LState*) { return LValue::Number(5); }, [](LState*) { return LValue::Number(0); }, "NaN"},
      {OP_MOD, [](LState*) { return LValue::Number(-5); }, [](LState*) { return LValue::Number(INFINITY); },
       "+Inf"},
      {OP_DIV, [](LState*) { return LValue::Number(1); }, [](LState*) { return LValue::Number(0); }, "+Inf"},
      {OP_DIV, [](LState*) { return LValue::Number(0); }, [](LState*) { return LValue::Number(0); }, "NaN"},
      {OP_POW, [](LState*) { return LValue::Number(2); }, [](LState*) { return LValue::Number(10); }, "1024"},
      {OP_ADD, [](LState* L) { return L->Str("10"); }, [](LState*) { return LValue::Number(5); }, "15"},
      {OP_MUL, [](LState* L) { return L->Str("3"); }, [](LState* L) { return L->Str("4"); }, "12"},
      {OP_ADD, [](LState* L) { return L->Str("abc"); }, [](LState*) { return LValue::Number(1); },
       "error: test:1: cannot perform add operation between string and number"},
      {OP_ADD, [](LState*) { return LValue(); }, [](LState*) { return LValue::Number(1); },
       "error: test:1: cannot perform add operation between nil and number"},
      {OP_ADD, [](LState* L) { return L->Str("10"); }, [](LState* L) { return LValue::Object(L->NewTable()); },
       "error: test:1: cannot perform add operation between number and table"},
  };
  for (const auto& c : cases) {
    SetGlobal("a", c.lhs(L.get()));
    SetGlobal("b", c.rhs(L.get()));
    Asm a;
    int ka = a.KStr("a"), kb = a.KStr("b");
    // Loading the operands from globals puts both in registers.
    a.E(CreateABx(OP_GETGLOBAL, 0, ka)).E(CreateABx(OP_GETGLOBAL, 1, kb)).E(CreateABC(c.op, 2, 0, 1));
    // B in RETURN is the result count plus one: 2 returns one value, 1 returns none, and 0 returns
    // everything up to the top.
    a.E(CreateABC(OP_RETURN, 2, 2, 0));
    EXPECT_EQ(RunOne(a), c.want) << kOpProps[c.op].name;
  }
}

// Plain IEEE arithmetic makes 0 * -1 a negative zero, which prints much like a positive one.
// Dividing 1 by the product exposes the sign: +Inf for 0, -Inf for -0.
TEST_F(VmTest, MultiplyByMinusOneGivesPositiveZero) {
  Asm a;
  int k0 = a.KNum(0), km1 = a.KNum(-1), k1 = a.KNum(1);
  a.E(CreateABx(OP_LOADK, 0, k0)).E(CreateABC(OP_MUL, 0, 0, Rk(km1))).E(CreateABC(OP_DIV, 1, Rk(k1), 0));
  a.E(CreateABC(OP_RETURN, 1, 2, 0));
  EXPECT_EQ(RunOne(a), "+Inf");
}

// for i = 1, 10 do s = s + i end; return s
Asm SumLoop(double from, double to, double step) {
  // Register 0 holds the sum, 1 to 3 the loop's index, limit and step, and 4 the copy of the index
  // that the body reads.
  Asm a;
  int k0 = a.KNum(0), kf = a.KNum(from), kt = a.KNum(to), ks = a.KNum(step);
  a.E(CreateABx(OP_LOADK, 0, k0));
  a.E(CreateABx(OP_LOADK, 1, kf)).E(CreateABx(OP_LOADK, 2, kt)).E(CreateABx(OP_LOADK, 3, ks));
  // Jumps count from the next instruction. FORPREP skips the ADD and lands on FORLOOP, so the
  // limit is tested before the first pass; FORLOOP's -2 leads back to the ADD.
  a.E(CreateAsBx(OP_FORPREP, 1, 1));
  a.E(CreateABC(OP_ADD, 0, 0, 4));
  a.E(CreateAsBx(OP_FORLOOP, 1, -2));
  a.E(CreateABC(OP_RETURN, 0, 2, 0));
  return a;
}

TEST_F(VmTest, NumericFor) {
  EXPECT_EQ(RunOne(SumLoop(1, 10, 1)), "55");
  EXPECT_EQ(RunOne(SumLoop(3, 1, -1)), "6");
  // The start is already past the limit, so the body never runs and the sum keeps its initial 0.
  EXPECT_EQ(RunOne(SumLoop(1, 0, 1)), "0");
  EXPECT_EQ(RunOne(SumLoop(0.5, 2, 0.5)), "5");
}

TEST_F(VmTest, ForInitMustBeNumber) {
  Asm a;
  int ks = a.KStr("1"), k1 = a.KNum(1);
  a.E(CreateABx(OP_LOADK, 1, ks)).E(CreateABx(OP_LOADK, 2, k1)).E(CreateABx(OP_LOADK, 3, k1), 2);
  a.E(CreateAsBx(OP_FORPREP, 1, 0), 2).E(CreateAsBx(OP_FORLOOP, 1, -1), 2);
  a.E(CreateABC(OP_RETURN, 0, 1, 0));
  EXPECT_EQ(RunOne(a), "error: test:2: for statement init must be a number");
}

TEST_F(VmTest, InstructionBudgetStopsAtExactStep) {
  Asm a;
  int k = a.KNum(1);
  for (int i = 0; i < 4; i++) a.E(CreateABx(OP_LOADK, 0, k), i + 1);
  // Each instruction has its own line, so the line in the error tells at which step the machine
  // stopped.
  a.E(CreateABC(OP_RETURN, 0, 1, 0), 5);  // five instructions in all
  Budget b;
  b.steps = 5;
  L->SetBudget(&b);
  EXPECT_EQ(RunOne(a), "(none)");
  Budget b2;
  b2.steps = 4;
  L->SetBudget(&b2);
  EXPECT_EQ(RunOne(a), "error: test:5: instruction budget exhausted");
  // Sticky: the next run fails at once, without charging.
  EXPECT_EQ(RunOne(a), "error: test:1: instruction budget exhausted");
  // The fifth instruction took the counter from 0 to -1. It is still -1 after the second failure,
  // which shows that a spent budget isn't charged again.
  EXPECT_EQ(b2.steps, -1);
  // The state works on the caller's Budget through the pointer, and the state outlives this
  // function's locals, so the budget is detached before they go out of scope.
  L->SetBudget(nullptr);
}

TEST_F(VmTest, ContextVariantRaisesWhenDone) {
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  L->SetContext(ctx);
  EXPECT_EQ(RunOne(SumLoop(1, 10, 1)), "55");
  cancel();
  EXPECT_EQ(RunOne(SumLoop(1, 10, 1)), "error: test:1: context canceled");
  // Removing the context hands back the one that was set; after that the cancellation no longer
  // has an effect, and the same loop completes.
  EXPECT_TRUE(L->RemoveContext().has_value());
  EXPECT_EQ(RunOne(SumLoop(1, 10, 1)), "55");
}

TEST_F(VmTest, ArrayGrowthIsChargedToAllocation) {
  // t = {}; t[67108863] = 1
  Asm a;
  // The key is 2^26 - 1, so a single store asks for a huge array. The step budget of 100 is ample
  // for three instructions, which leaves the allocation budget of 2^20 as the one that runs out.
  int kbig = a.KNum(67108863), k1 = a.KNum(1);
  a.E(CreateABC(OP_NEWTABLE, 0, 0, 0)).E(CreateABC(OP_SETTABLE, 0, Rk(kbig), Rk(k1)));
  a.E(CreateABC(OP_RETURN, 0, 1, 0));
  Budget b;
  b.steps = 100;
  b.alloc = 1 << 20;
  L->SetBudget(&b);
  EXPECT_EQ(RunOne(a), "error: test:1: allocation budget exhausted");
  L->SetBudget(nullptr);
}

TEST_F(VmTest, CallErrorsCarryPosition) {
  Asm a;
  int kf = a.KStr("nofunc");
  // B in CALL is the argument count plus one and C the result count plus one, so 1 and 1 mean no
  // arguments and no results.
  a.E(CreateABx(OP_GETGLOBAL, 0, kf), 3).E(CreateABC(OP_CALL, 0, 1, 1), 3).E(CreateABC(OP_RETURN, 0, 1, 0), 4);
  EXPECT_EQ(RunOne(a), "error: test:3: attempt to call a non-function object");

  Asm b;
  int kx = b.KStr("x");
  b.E(CreateABC(OP_LOADNIL, 0, 0, 0), 7).E(CreateABC(OP_GETTABLEKS, 1, 0, Rk(kx)), 7);
  b.E(CreateABC(OP_RETURN, 0, 1, 0));
  EXPECT_EQ(RunOne(b), "error: test:7: attempt to index a non-table object(nil) with key 'x'");
}

TEST_F(VmTest, ConcatAndCompare) {
  SetGlobal("s", L->Str("a"));
  Asm a;
  int ks = a.KStr("s"), k1 = a.KNum(1), k2 = a.KNum(2.5);
  a.E(CreateABx(OP_GETGLOBAL, 0, ks)).E(CreateABx(OP_LOADK, 1, k1)).E(CreateABx(OP_LOADK, 2, k2));
  // CONCAT joins the whole register range B to C, here 0 to 2, with numbers turned into text: "a",
  // 1 and 2.5 give "a12.5".
  a.E(CreateABC(OP_CONCAT, 3, 0, 2)).E(CreateABC(OP_RETURN, 3, 2, 0));
  EXPECT_EQ(RunOne(a), "a12.5");

  Asm b;
  int kb = b.KStr("s");
  b.E(CreateABx(OP_GETGLOBAL, 0, kb)).E(CreateABC(OP_LOADNIL, 1, 1, 0)).E(CreateABC(OP_CONCAT, 2, 0, 1));
  b.E(CreateABC(OP_RETURN, 2, 2, 0));
  EXPECT_EQ(RunOne(b), "error: test:1: cannot perform concat operation between string and nil");

  Asm c;
  int kc1 = c.KNum(1), kc2 = c.KStr("2");
  // Unlike arithmetic, ordering doesn't convert strings, so 1 < "2" raises. The JMP is there
  // because a comparison is followed by the jump it decides on.
  c.E(CreateABC(OP_LT, 1, Rk(kc1), Rk(kc2))).E(CreateAsBx(OP_JMP, 0, 0)).E(CreateABC(OP_RETURN, 0, 1, 0));
  EXPECT_EQ(RunOne(c), "error: test:1: attempt to compare number with string");

  // String order is byte-wise.
  EXPECT_TRUE(L->LessThan(L->Str("Z"), L->Str("a")));
  // When one string is a prefix of the other, the shorter sorts first.
  EXPECT_TRUE(L->LessThan(L->Str("ab"), L->Str("abc")));
  EXPECT_TRUE(L->LessThan(L->Str(""), L->Str("a")));
  EXPECT_FALSE(L->Equals(LValue::Number(1), L->Str("1"), false));
  // Comparisons with NaN are false, so LessEqual can't be computed as the negation of a swapped
  // LessThan.
  EXPECT_FALSE(L->LessEqual(LValue::Number(NAN), LValue::Number(1)));
}

TEST_F(VmTest, ConcatRunLimitWithBudget) {
  std::string big(600000, 'x');
  SetGlobal("s", L->Str(big));
  Asm a;
  int ks = a.KStr("s");
  a.E(CreateABx(OP_GETGLOBAL, 0, ks)).E(CreateABx(OP_GETGLOBAL, 1, ks)).E(CreateABC(OP_CONCAT, 2, 0, 1));
  a.E(CreateABC(OP_LEN, 2, 2, 0)).E(CreateABC(OP_RETURN, 2, 2, 0));
  EXPECT_EQ(RunOne(a), "1200000");
  Budget b;
  // Each allowance is 2^30, far above the 1200000 bytes joined, so the failure comes from a
  // separate limit on string length that applies while a budget is set. Without a budget the same
  // chunk succeeds.
  b.steps = b.bytes = b.alloc = 1 << 30;
  L->SetBudget(&b);
  EXPECT_EQ(RunOne(a), "error: test:1: string too long");
  L->SetBudget(nullptr);
}

// function f(n) return f(n) end (non-tail: call then return)
TEST_F(VmTest, DeepRecursionOverflowsCallStack) {
  Asm f(4, 1);
  int kf = f.KStr("f");
  // Register 0 is the parameter n, 1 the function and 2 its argument. Because a RETURN still
  // follows the CALL, the caller's frame has to stay, and every level adds one.
  f.E(CreateABx(OP_GETGLOBAL, 1, kf)).E(CreateABC(OP_MOVE, 2, 0, 0)).E(CreateABC(OP_CALL, 1, 2, 2));
  f.E(CreateABC(OP_RETURN, 1, 2, 0));
  SetGlobal("f", LValue::Object(L->NewLuaFunction(f.p, L->G->global)));
  Asm a;
  int ka = a.KStr("f");
  a.E(CreateABx(OP_GETGLOBAL, 0, ka)).E(CreateABC(OP_CALL, 0, 1, 2)).E(CreateABC(OP_RETURN, 0, 2, 0));
  EXPECT_EQ(RunOne(a), "error: test:1: stack overflow");
}

TEST_F(VmTest, TailCallsRunInConstantFrames) {
  // function g(n) if n == 0 then return "done" end return g(n - 1) end
  Asm g(4, 1);
  int k0 = g.KNum(0), kd = g.KStr("done"), kg = g.KStr("g"), k1 = g.KNum(1);
  // With A = 0, EQ skips the JMP when the operands are equal, so n == 0 falls into the "done"
  // branch. Otherwise the JMP passes over two instructions to the recursive part.
  g.E(CreateABC(OP_EQ, 0, 0, Rk(k0))).E(CreateAsBx(OP_JMP, 0, 2));
  g.E(CreateABx(OP_LOADK, 1, kd)).E(CreateABC(OP_RETURN, 1, 2, 0));
  g.E(CreateABx(OP_GETGLOBAL, 1, kg)).E(CreateABC(OP_SUB, 2, 0, Rk(k1)));
  // The tail call leaves its result count open, so the RETURN after it uses B = 0 to pass on
  // whatever came back.
  g.E(CreateABC(OP_TAILCALL, 1, 2, 0)).E(CreateABC(OP_RETURN, 1, 0, 0));
  SetGlobal("g", LValue::Object(L->NewLuaFunction(g.p, L->G->global)));
  Asm a;
  int ka = a.KStr("g"), kn = a.KNum(10000);
  a.E(CreateABx(OP_GETGLOBAL, 0, ka)).E(CreateABx(OP_LOADK, 1, kn)).E(CreateABC(OP_CALL, 0, 2, 2));
  a.E(CreateABC(OP_RETURN, 0, 2, 0));
  EXPECT_EQ(RunOne(a), "done");
}

TEST_F(VmTest, IndexChainLimit) {
  // 100 tables chained by __index find the key in the last; one more fails.
  auto chain = [&](int n) {
    LTable* last = L->NewTable();
    last->RawSetString(L->NewString("k"), L->Str("found"));
    LTable* cur = last;
    // Starts at 1 because the table holding the key counts as the first: chain(100) adds 99 in
    // front of it, and the lookup visits 100 tables.
    for (int i = 1; i < n; i++) {
      LTable* t = L->NewTable();
      LTable* mt = L->NewTable();
      mt->RawSetString(L->NewString("__index"), LValue::Object(cur));
      t->metatable = LValue::Object(mt);
      cur = t;
    }
    return cur;
  };
  EXPECT_EQ(ValueText(L->GetFieldString(LValue::Object(chain(100)), L->NewString("k"))), "found");
  SetGlobal("t", LValue::Object(chain(101)));
  Asm a;
  int kt = a.KStr("t"), kk = a.KStr("k");
  a.E(CreateABx(OP_GETGLOBAL, 0, kt)).E(CreateABC(OP_GETTABLEKS, 0, 0, Rk(kk))).E(CreateABC(OP_RETURN, 0, 2, 0));
  EXPECT_EQ(RunOne(a), "error: test:1: too many recursions in gettable");
}

TEST_F(VmTest, CaughtErrorKeepsRunningFunctionsUpvaluesShared) {
  // local x = 1; local f = function() return x end
  // pcall(error, "boom"); x = 2; return f()   --> 2
  Asm inner(2);
  inner.p->num_upvalues = 1;
  inner.E(CreateABC(OP_GETUPVAL, 0, 0, 0)).E(CreateABC(OP_RETURN, 0, 2, 0));
  Asm a;
  a.p->prototypes.push_back(inner.p);
  int k1 = a.KNum(1), k2 = a.KNum(2), kp = a.KStr("pcall"), ke = a.KStr("error"), kb = a.KStr("boom");
  SetGlobal("pcall", LValue::Object(L->NewGFunction(TestPCall)));
  SetGlobal("error", LValue::Object(L->NewGFunction(TestError)));
  a.E(CreateABx(OP_LOADK, 0, k1));
  // The MOVE after CLOSURE isn't run as a move: it tells the machine to capture register 0 as the
  // closure's single upvalue. There must be one such word per upvalue, directly after the CLOSURE.
  a.E(CreateABx(OP_CLOSURE, 1, 0)).E(CreateABC(OP_MOVE, 0, 0, 0));
  a.E(CreateABx(OP_GETGLOBAL, 2, kp)).E(CreateABx(OP_GETGLOBAL, 3, ke)).E(CreateABx(OP_LOADK, 4, kb));
  a.E(CreateABC(OP_CALL, 2, 3, 1));
  // The point of the test: this write goes to the register that the closure still shares. Had the
  // caught error closed the upvalues of the running function, the closure would hold its own copy
  // and return 1.
  a.E(CreateABx(OP_LOADK, 0, k2));
  a.E(CreateABC(OP_MOVE, 2, 1, 0)).E(CreateABC(OP_CALL, 2, 1, 2)).E(CreateABC(OP_RETURN, 2, 2, 0));
  EXPECT_EQ(RunOne(a), "2");
}

TEST_F(VmTest, VarargsAndArgTable) {
  // function(a, b, ...) with the compatibility arg table: returns arg.n, arg[1]
  Asm f(6, 2, kVarArgIsVarArg | kVarArgNeedsArg | kVarArgHasArg);
  int kn = f.KStr("n"), k1 = f.KNum(1);
  // The arg table sits in register 2, just after the two named parameters.
  f.E(CreateABC(OP_GETTABLEKS, 3, 2, Rk(kn))).E(CreateABC(OP_GETTABLE, 4, 2, Rk(k1)));
  f.E(CreateABC(OP_RETURN, 3, 3, 0));
  SetGlobal("f", LValue::Object(L->NewLuaFunction(f.p, L->G->global)));
  Asm a;
  int kf = a.KStr("f"), kx = a.KNum(10), ky = a.KNum(20), kz = a.KNum(30);
  a.E(CreateABx(OP_GETGLOBAL, 0, kf)).E(CreateABx(OP_LOADK, 1, kx)).E(CreateABx(OP_LOADK, 2, ky));
  a.E(CreateABx(OP_LOADK, 3, kz)).E(CreateABx(OP_LOADK, 4, kz)).E(CreateABx(OP_LOADK, 5, kx));
  // Five arguments are passed, 10, 20, 30, 30 and 10. The first two fill a and b, leaving three
  // extras, so arg.n is 3 and arg[1] is 30.
  a.E(CreateABC(OP_CALL, 0, 6, 0)).E(CreateABC(OP_RETURN, 0, 0, 0));
  std::vector<std::string> r;
  EXPECT_EQ(Run(a, &r), "");
  EXPECT_EQ(r, (std::vector<std::string>{"3", "30"}));

  // With `...` used: VARARG copies the extra arguments.
  Asm g(6, 1, kVarArgIsVarArg);
  // B = 0 copies all the extra arguments and sets the top, which the open RETURN then relies on.
  // Of 1, 2 and 3, the first goes to the named parameter and 2 and 3 come back.
  g.E(CreateABC(OP_VARARG, 1, 0, 0)).E(CreateABC(OP_RETURN, 1, 0, 0));
  SetGlobal("g", LValue::Object(L->NewLuaFunction(g.p, L->G->global)));
  Asm b;
  int kg = b.KStr("g");
  b.E(CreateABx(OP_GETGLOBAL, 0, kg)).E(CreateABx(OP_LOADK, 1, b.KNum(1))).E(CreateABx(OP_LOADK, 2, b.KNum(2)));
  b.E(CreateABx(OP_LOADK, 3, b.KNum(3))).E(CreateABC(OP_CALL, 0, 4, 0)).E(CreateABC(OP_RETURN, 0, 0, 0));
  EXPECT_EQ(Run(b, &r), "");
  EXPECT_EQ(r, (std::vector<std::string>{"2", "3"}));
}

TEST_F(VmTest, SetListBatches) {
  Asm a(60);
  a.E(CreateABC(OP_NEWTABLE, 0, 0, 0));
  int k = a.KNum(7);
  for (int i = 1; i <= 50; i++) a.E(CreateABx(OP_LOADK, i, k));
  // C is the batch number, with 50 elements to a batch. The second SETLIST stores registers 1 to
  // 20 at indexes (3 - 1) * 50 + 1 = 101 to 120. Batch 2 is left out on purpose, so 51 to 100 stay
  // nil and the length is still 120.
  a.E(CreateABC(OP_SETLIST, 0, 50, 1)).E(CreateABC(OP_SETLIST, 0, 20, 3));
  a.E(CreateABC(OP_LEN, 1, 0, 0)).E(CreateABC(OP_RETURN, 1, 2, 0));
  EXPECT_EQ(RunOne(a), "120");
}

TEST_F(VmTest, CallMetamethodAndLen) {
  // t = setmetatable({}, {__call = f, __len = f}) where f returns its arg count
  auto count = [](LState* L) {
    // The count is taken before the push, so the result itself isn't included.
    L->reg.Push(LValue::Number(L->reg.Top() - L->current_frame->local_base));
    return 1;
  };
  LTable* t = L->NewTable();
  LTable* mt = L->NewTable();
  LValue f = LValue::Object(L->NewGFunction(count));
  mt->RawSetString(L->NewString("__call"), f);
  mt->RawSetString(L->NewString("__len"), f);
  t->metatable = LValue::Object(mt);
  SetGlobal("t", LValue::Object(t));
  Asm a;
  int kt = a.KStr("t");
  a.E(CreateABx(OP_GETGLOBAL, 0, kt)).E(CreateABx(OP_LOADK, 1, a.KNum(5))).E(CreateABC(OP_CALL, 0, 2, 2));
  a.E(CreateABx(OP_GETGLOBAL, 1, kt)).E(CreateABC(OP_LEN, 1, 1, 0)).E(CreateABC(OP_RETURN, 0, 3, 0));
  std::vector<std::string> r;
  EXPECT_EQ(Run(a, &r), "");
  // __call receives the table in front of the caller's arguments, so t(5) counts 2; __len receives
  // just its operand.
  EXPECT_EQ(r, (std::vector<std::string>{"2", "1"}));

  Asm b;
  b.E(CreateABx(OP_LOADK, 0, b.KNum(5))).E(CreateABC(OP_LEN, 0, 0, 0)).E(CreateABC(OP_RETURN, 0, 2, 0));
  EXPECT_EQ(RunOne(b), "error: test:1: __len undefined");
  Asm c;
  // Unary minus converts a numeric string, as the binary operators do.
  c.E(CreateABx(OP_LOADK, 0, c.KStr("2"))).E(CreateABC(OP_UNM, 0, 0, 0)).E(CreateABC(OP_RETURN, 0, 2, 0));
  EXPECT_EQ(RunOne(c), "-2");
}

TEST_F(VmTest, TracebackNamesFrames) {
  // function f() error("boom") end  (called on line 5 of the chunk)
  SetGlobal("error", LValue::Object(L->NewGFunction(TestError)));
  Asm f(3);
  f.p->line_defined = 2;
  int ke = f.KStr("error"), kb = f.KStr("boom");
  f.E(CreateABx(OP_GETGLOBAL, 0, ke), 3).E(CreateABx(OP_LOADK, 1, kb), 3).E(CreateABC(OP_CALL, 0, 2, 1), 3);
  f.E(CreateABC(OP_RETURN, 0, 1, 0), 4);
  // Pairs a called name with the index of its CALL instruction: 2 here, after GETGLOBAL and LOADK,
  // and 1 in the chunk below. The traceback gets the names 'error' and 'f' from these entries.
  f.p->dbg_calls.push_back({"error", 2});
  SetGlobal("f", LValue::Object(L->NewLuaFunction(f.p, L->G->global)));
  Asm a;
  int kf = a.KStr("f");
  a.E(CreateABx(OP_GETGLOBAL, 0, kf), 5).E(CreateABC(OP_CALL, 0, 1, 1), 5).E(CreateABC(OP_RETURN, 0, 1, 0), 6);
  a.p->dbg_calls.push_back({"f", 1});
  LFunction* fn = L->NewLuaFunction(a.p, L->G->global);
  L->reg.Push(LValue::Object(fn));
  // Called directly instead of through Run, which would drop the stack trace and keep just the
  // error's text.
  auto err = L->PCall(0, 0, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(ValueText(err->object), "test:3: boom");
  EXPECT_EQ(err->stack_trace,
            "stack traceback:\n\t[G]: in function 'error'\n\ttest:3: in function 'f'\n\ttest:5: in main chunk\n\t[G]: ?");
  // A failed call must leave no trace: the pushed function is gone from the registers and no frame
  // remains current.
  EXPECT_EQ(L->reg.Top(), 0);
  EXPECT_EQ(L->current_frame, nullptr);
}

}  // namespace
}  // namespace kivo::luavm

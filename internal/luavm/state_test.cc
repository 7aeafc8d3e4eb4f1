#include <gtest/gtest.h>

#include "internal/luavm/budget.h"
#include "internal/luavm/libs.h"
#include "internal/luavm/pm/pm.h"
#include "internal/luavm/proto.h"
#include "internal/luavm/state.h"

namespace kivo::luavm {
namespace {

TEST(Options, Normalisation) {
  struct Case {
    Options in;
    int cs, size, max, step;
  } cases[] = {
      {{0, 100, 0, 0}, 256, 5120, 0, 0},
      {{0, 1024, 512, 0}, 256, 1024, 0, 0},
      {{0, 1024, 8192, 0}, 256, 1024, 8192, 32},
      {{20, 1024, 8192, 7}, 20, 1024, 8192, 7},
  };
  for (const auto& c : cases) {
    auto L = NewState(&c.in);
    EXPECT_EQ(L->options.call_stack_size, c.cs);
    EXPECT_EQ(L->options.registry_size, c.size);
    EXPECT_EQ(L->options.registry_max_size, c.max);
    EXPECT_EQ(L->options.registry_grow_step, c.step);
  }
  auto L = NewState();
  EXPECT_EQ(L->reg.Capacity(), 5120);
  EXPECT_EQ(L->stack.capacity(), 256);
}

TEST(Registry, GrowsByStepUpToMax) {
  Options o{0, 1024, 8192, 32};
  auto L = NewState(&o);
  L->reg.CheckSize(1025);
  EXPECT_EQ(L->reg.Capacity(), 1057);
  L->reg.CheckSize(8180);
  EXPECT_EQ(L->reg.Capacity(), 8192);
  EXPECT_THROW(L->reg.CheckSize(8193), LuaError);
}

TEST(Registry, NoGrowthByDefault) {
  auto L = NewState();
  try {
    L->reg.CheckSize(5121);
    FAIL() << "expected overflow";
  } catch (LuaError& e) {
    EXPECT_EQ(ValueText(e.err.object), " registry overflow");
  }
}

TEST(CallFrames, FixedAndSegmentedCapacity) {
  CallFrameStack fixed(128, false);
  for (int i = 0; i < 128; i++) fixed.Push(CallFrame{});
  EXPECT_TRUE(fixed.IsFull());
  CallFrameStack seg(20, true);
  EXPECT_EQ(seg.capacity(), 24);
  for (int i = 0; i < 24; i++) seg.Push(CallFrame{});
  EXPECT_FALSE(seg.IsFull());
  EXPECT_THROW(seg.Push(CallFrame{}), NativeFailure);
  seg.SetSp(3);
  EXPECT_EQ(seg.Sp(), 3);
  EXPECT_EQ(seg.Last()->idx, 2);
}

TEST(Budget, ChargesAndStickyError) {
  Budget b;
  b.alloc = 10;
  EXPECT_FALSE(b.ChargeAlloc(10).has_value());
  EXPECT_EQ(b.alloc, 0);
  ASSERT_TRUE(b.ChargeAlloc(1).has_value());
  EXPECT_TRUE(b.Err()->Is(ErrAllocBudget));
  // Every later charge returns the first error and moves nothing.
  b.native = 5;
  EXPECT_TRUE(b.ChargeNative(1)->Is(ErrAllocBudget));
  EXPECT_EQ(b.native, 5);
  EXPECT_EQ(b.alloc, -1);
  EXPECT_TRUE(b.ChargeAlloc(100)->Is(ErrAllocBudget));
  EXPECT_EQ(b.alloc, -1);
}

TEST(Budget, DeadlineAndCancelNoticedAtPolls) {
  Budget b;
  b.steps = 1 << 20;
  b.deadline = runtime::SystemClock().Now() - std::chrono::seconds(1);
  for (int i = 0; i < 1023; i++) ASSERT_TRUE(b.StepFast());
  EXPECT_FALSE(b.StepFast());  // the 1024th tick polls
  EXPECT_TRUE(b.Err()->Is(ErrDeadline));

  Budget c;
  c.bytes = 100;
  bool cancelled = false;
  c.ctx = [&]() -> std::optional<Error> {
    if (cancelled) return Error::New("context canceled");
    return std::nullopt;
  };
  EXPECT_FALSE(c.ChargeBytes(10).has_value());
  cancelled = true;
  ASSERT_TRUE(c.ChargeBytes(10).has_value());  // byte charges always poll
  EXPECT_EQ(c.Err()->Text(), "context canceled");

  Budget d;
  d.bytes = 5;
  EXPECT_TRUE(d.ChargeBytes(6)->Is(ErrScanBudget));
  Error be = BudgetError(*d.Err());
  EXPECT_EQ(be.Text(), "scan/copy budget exhausted");
  EXPECT_TRUE(be.Is(ErrScanBudget));
  EXPECT_TRUE(IsBudgetError(be));
  EXPECT_FALSE(IsBudgetError(Error::New("x")));
}

TEST(Budget, StepsAndNativeShareTheTickCounter) {
  Budget b;
  b.steps = 1 << 20;
  b.native = 1 << 20;
  b.deadline = runtime::SystemClock().Now() - std::chrono::seconds(1);
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(b.StepFast());
  for (int i = 0; i < 23; i++) ASSERT_FALSE(b.ChargeNativeOne());
  EXPECT_TRUE(b.ChargeNativeOne());  // tick 1024 polls and finds the deadline
  EXPECT_TRUE(b.Err()->Is(ErrDeadline));
  EXPECT_EQ(b.StepsLeft(), (1 << 20) - 1000);

  Budget n;
  n.native = 10;
  for (int i = 0; i < 10; i++) ASSERT_FALSE(n.ChargeNativeOne());
  EXPECT_TRUE(n.ChargeNativeOne());
  EXPECT_TRUE(n.Err()->Is(ErrNativeBudget));
}

// The pattern matcher counts granted native units down on its own and hands
// the rest back; against the budget that must be the same as one charge per
// matcher instruction: the same units used, the same unit that exhausts the
// budget, and the deadline noticed on the same tick.
TEST(Budget, MatcherUnitsTakenInBatchesChargeAsOneByOne) {
  struct Case {
    const char* pat;
    std::string src;
  } cases[] = {
      {"o", std::string(2000, 'x') + "hello world hello"},  // skipped starts charged in bulk
      {"%a+", "hello world, and some more words to match " + std::string(3000, 'w')},
      {"(%w+)=(%w+)", "a=1, bb=22, ccc=333"},
      {"%b()", "((a)(b(c)))" + std::string(4200, '(') + ")"},  // a scan charged in slices
      {"(a+)%1", std::string(61, 'a')},  // back references charged in bulk
      {"a*b", std::string(1500, 'a')},                           // no match, much backtracking
      {"^(.-)$", "short"},
      {"[bc]d", std::string(4000, 'a') + "cd"},
  };
  constexpr int64_t kMany = int64_t{1} << 40;
  // Runs the search with the budget's hook, optionally without its batches
  // (one call per unit, as a matcher that does not take them would make).
  auto run = [](Budget& b, const Case& c, bool batched) {
    pm::StepHook hook = BudgetStepHook(&b);
    if (!batched) hook.take = nullptr, hook.give = nullptr;
    auto [ms, err] = pm::Find(c.pat, c.src, 0, -1, hook);
    b.StepsLeft();  // applies the outstanding grant to the figures
    std::string out = err ? err->Text() : std::to_string(ms.size()) + " matches";
    return out;
  };
  for (const auto& c : cases) {
    Budget one, batch;
    one.native = batch.native = kMany;
    std::string want = run(one, c, false);
    EXPECT_EQ(run(batch, c, true), want) << c.pat;
    EXPECT_EQ(batch.native, one.native) << c.pat;
    int64_t used = kMany - one.native;
    ASSERT_GT(used, 0) << c.pat;

    Budget exact;
    exact.native = used;
    EXPECT_EQ(run(exact, c, true), want) << c.pat;
    EXPECT_FALSE(exact.Err().has_value()) << c.pat;
    Budget short_one;
    short_one.native = used - 1;
    EXPECT_EQ(run(short_one, c, true), "pattern work budget exhausted") << c.pat;
    ASSERT_TRUE(short_one.Err().has_value()) << c.pat;
    EXPECT_TRUE(short_one.Err()->Is(ErrNativeBudget)) << c.pat;

    // A passed deadline is found on the 1024th tick either way.
    Budget late_one, late_batch;
    late_one.native = late_batch.native = kMany;
    late_one.deadline = late_batch.deadline = runtime::SystemClock().Now() - std::chrono::seconds(1);
    std::string late = run(late_one, c, false);
    EXPECT_EQ(run(late_batch, c, true), late) << c.pat;
    EXPECT_EQ(late_batch.native, late_one.native) << c.pat;
    EXPECT_EQ(late_batch.Err().has_value(), late_one.Err().has_value()) << c.pat;
  }
}

TEST(Budget, NoBudgetChargesNothing) {
  auto L = NewState();
  ASSERT_EQ(L->GetBudget(), nullptr);
  // Without a budget the charges are free: nothing is raised (a raise outside
  // a protected call would end the test) and nothing is remembered against a
  // budget installed afterwards.
  L->ChargeAlloc(1LL << 40);
  L->ChargeBytes(1LL << 40);
  L->ChargeNative(1LL << 40);
  Budget b;
  b.alloc = 100;
  b.bytes = 100;
  b.native = 100;
  L->SetBudget(&b);
  EXPECT_EQ(b.alloc, 100);
  EXPECT_EQ(b.bytes, 100);
  EXPECT_EQ(b.native, 100);
  // Once installed, the same calls do charge it.
  L->ChargeAlloc(10);
  EXPECT_EQ(b.alloc, 90);
  EXPECT_FALSE(b.Err().has_value());
  L->SetBudget(nullptr);
}

TEST(Instructions, FieldsAndText) {
  EXPECT_EQ(GetArgSbx(CreateABx(OP_JMP, 0, 0)), -131071);
  EXPECT_EQ(GetArgSbx(CreateABx(OP_JMP, 0, 262143)), 131072);
  EXPECT_EQ(GetArgSbx(CreateABx(OP_JMP, 0, 131071)), 0);
  EXPECT_TRUE(IsK(256));
  EXPECT_EQ(IndexK(256), 0);
  EXPECT_FALSE(IsK(255));
  EXPECT_EQ(IndexK(511), 255);
  uint32_t w = CreateABC(OP_MOVE, 1, 0, 0);
  EXPECT_EQ(OpToString(w), "MOVE      |  1, 0, 0; R(1) := R(0)");
  EXPECT_EQ(OpToString(CreateABC(OP_MOD, 1, 2, 3)), "MOD      |  1, 2, 3; R(1) := RK(2) % RK(3)");
  EXPECT_EQ(OpToString(CreateABC(OP_NOP, 0, 0, 0)), "NOP      |  0, -131071");
  EXPECT_EQ(OpToString(static_cast<uint32_t>(42) << 26), "");
  EXPECT_EQ(OpToString(static_cast<uint32_t>(63) << 26), "");
}

TEST(Instructions, Listing) {
  auto inner = std::make_shared<FunctionProto>();
  inner->source_name = "demo";
  inner->code = {CreateABC(OP_RETURN, 0, 1, 0)};
  inner->dbg_source_positions = {2};
  FunctionProto p;
  p.source_name = "demo";
  p.num_used_registers = 2;
  p.constants = {LValue::Number(1.5)};
  p.dbg_locals = {{"x", 1, 3}};
  p.prototypes = {inner};
  p.code = {CreateABC(OP_MOVE, 1, 0, 0), CreateABx(OP_CLOSURE, 0, 0), CreateABC(OP_RETURN, 0, 1, 0)};
  p.dbg_source_positions = {3, 4, 5};
  EXPECT_EQ(p.String(),
            "; function [0] definition (level 1)\n"
            "; 0 upvalues, 0 params, 2 stacks\n"
            ".local x ; 0\n"
            ".const 1.5 ; 0\n"
            "\n"
            "[001] MOVE      |  1, 0, 0; R(1) := R(0) (line:3)\n"
            "\n"
            "  ; function [0] definition (level 2)\n"
            "  ; 0 upvalues, 0 params, 0 stacks\n"
            "\n"
            "  [001] RETURN      |  0, 1, 0; return R(0) ... R(0+1-2) (line:2)\n"
            "  ; end of function\n"
            "\n"
            "[002] CLOSURE      |  0, 0; R(0) := closure(KPROTO[0] R(0) ... R(0+n)) (line:4)\n"
            "[003] RETURN      |  0, 1, 0; return R(0) ... R(0+1-2) (line:5)\n"
            "; end of function\n");
  EXPECT_EQ(p.LocalName(1, 2), "x");
  EXPECT_EQ(p.LocalName(1, 1), "");  // not yet at its start
  EXPECT_EQ(p.LocalName(1, 3), "");  // not at its end
  EXPECT_EQ(p.LocalName(0, 2), "");
}

}  // namespace
}  // namespace kivo::luavm

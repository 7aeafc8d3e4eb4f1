// The math and table libraries.
#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/luavm/libs.h"

namespace kivo::luavm {
namespace {

// The process-wide generator: seeded unpredictably once, shared by every
// state, never reseeded by scripts.
class SharedRandom {
 public:
  static SharedRandom& Get() {
    static SharedRandom r;
    return r;
  }
  // Draws from the half-open range [0, 1). The lock is needed because each draw advances the state
  // of gen_.
  double Unit() {
    base::MutexLock l(mu_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen_);
  }
  // Both ends are included. lo must not exceed hi, or the distribution's behaviour is undefined;
  // Random checks that before it calls.
  int64_t Between(int64_t lo, int64_t hi) {
    base::MutexLock l(mu_);
    return std::uniform_int_distribution<int64_t>(lo, hi)(gen_);
  }

 private:
  SharedRandom() : gen_(std::random_device{}()) {}
  base::Mutex mu_;
  std::mt19937_64 gen_ GUARDED_BY(mu_);
};

// Pushes v and returns 1, the number of results pushed, so that a library function can end with
// it.
int Num(LState* L, double v) {
  L->Push(LValue::Number(v));
  return 1;
}

#define MATH1(name, expr)             \
  int name(LState* L) {               \
    double x = L->CheckNumber(1);     \
    return Num(L, (expr));            \
  }
MATH1(Abs, std::fabs(x))
MATH1(Acos, std::acos(x))
MATH1(Asin, std::asin(x))
MATH1(Atan, std::atan(x))
MATH1(Ceil, std::ceil(x))
MATH1(Cos, std::cos(x))
MATH1(Cosh, std::cosh(x))
MATH1(Deg, x * 180 / M_PI)
MATH1(Exp, std::exp(x))
MATH1(Floor, std::floor(x))
MATH1(Log, std::log(x))
MATH1(Log10, std::log(x) * 0.4342944819032518)
MATH1(Rad, x * M_PI / 180)
MATH1(Sin, std::sin(x))
MATH1(Sinh, std::sinh(x))
MATH1(Sqrt, std::sqrt(x))
MATH1(Tan, std::tan(x))
MATH1(Tanh, std::tanh(x))
#undef MATH1

int Atan2(LState* L) { return Num(L, std::atan2(L->CheckNumber(1), L->CheckNumber(2))); }
int Fmod(LState* L) { return Num(L, std::fmod(L->CheckNumber(1), L->CheckNumber(2))); }
int Mod(LState* L) { return Num(L, LuaModulo(L->CheckNumber(1), L->CheckNumber(2))); }
int Pow(LState* L) { return Num(L, std::pow(L->CheckNumber(1), L->CheckNumber(2))); }
// The exponent is clamped before it is narrowed to int, so a huge value can't wrap round to a
// small or opposite one. Doubles span about 2,100 powers of two, so 100000 already takes a finite
// nonzero m to infinity, and -100000 takes it to zero.
int Ldexp(LState* L) {
  double m = L->CheckNumber(1);
  int64_t e = L->CheckInt64(2);
  return Num(L, std::ldexp(m, static_cast<int>(std::clamp<int64_t>(e, -100000, 100000))));
}

// Both parts keep the sign of x: -3.75 gives -3 and -0.75. An infinite x gives itself and NaN.
int Modf(LState* L) {
  double x = L->CheckNumber(1);
  double ip = std::trunc(x);
  double frac = std::isinf(x) ? std::nan("") : x - ip;
  L->Push(LValue::Number(ip));
  L->Push(LValue::Number(frac));
  return 2;
}

int Frexp(LState* L) {
  int e = 0;
  double m = std::frexp(L->CheckNumber(1), &e);
  L->Push(LValue::Number(m));
  L->Push(LValue::Number(e));
  return 2;
}

// Needs at least one argument. A comparison with NaN is false, so a NaN in a later place is
// skipped, while a NaN in first place stays to the end.
int MinMax(LState* L, bool max) {
  int n = L->GetTop();
  if (n == 0) L->RaiseError(1, "wrong number of arguments");
  double cur = L->CheckNumber(1);
  for (int i = 2; i <= n; i++) {
    double v = L->CheckNumber(i);
    if (max ? v > cur : v < cur) cur = v;
  }
  return Num(L, cur);
}
int Max(LState* L) { return MinMax(L, true); }
int Min(LState* L) { return MinMax(L, false); }

// No argument gives a fraction, one gives an integer from 1 up to it. A single 0 is an error,
// since hi is then 0 and lo is 1.
int Random(LState* L) {
  int n = L->GetTop();
  if (n == 0) return Num(L, SharedRandom::Get().Unit());
  int64_t lo = 1, hi;
  if (n == 1) {
    hi = L->CheckInt64(1);
  } else {
    lo = L->CheckInt64(1);
    hi = L->CheckInt64(2);
  }
  if (hi < lo) L->RaiseError(1, "interval is empty");
  return Num(L, static_cast<double>(SharedRandom::Get().Between(lo, hi)));
}

int RandomSeed(LState* L) {
  L->CheckNumber(1);
  return 0;
}

// ------------------------------------------------------------------- table

int Concat(LState* L) {
  LTable* t = L->CheckTable(1);
  std::string sep = L->OptStringText(2, "");
  int64_t len = t->Len();
  int64_t i = L->OptInt64(3, 1);
  int64_t j = L->OptInt64(4, len);
  // With a start but no end given, a start outside 1..len gives an empty string instead of being
  // clamped.
  if (L->GetTop() == 3 && (i > len || i < 1)) {
    L->Push(L->Str(""));
    return 1;
  }
  // Clamping keeps each index read within 1..len. For an empty table i becomes 1 and j at most 0,
  // so the next test returns the empty string.
  i = std::max<int64_t>(std::min(i, len), 1);
  j = std::min(j, len);
  if (j < i) {
    L->Push(L->Str(""));
    return 1;
  }
  // This pass checks each element and adds up the exact length before anything is built: {1, 2, 3}
  // with ', ' is 3 digits plus 2 separators of 2 bytes, 7 in all.
  int64_t total = 0;
  for (int64_t k = i; k <= j; k++) {
    LValue v = t->RawGetInt(k);
    if (!v.IsString() && !v.IsNumber()) {
      L->RaiseError(1, fmt::format("invalid value ({}) at index {} in table for concat", TypeName(v.type()), k));
    }
    total += v.IsString() ? static_cast<int64_t>(v.str()->size()) : static_cast<int64_t>(NumberText(v.num()).size());
    if (k < j) total += static_cast<int64_t>(sep.size());
  }
  // The cost is charged before the string is reserved, so a result over the limit is refused
  // before its memory is taken.
  if (L->GetBudget() != nullptr) {
    if (total > kMaxStringSize) L->RaiseError(1, "string too long");
    L->ChargeBytes(total);
    L->ChargeAlloc(total);
  }
  std::string out;
  out.reserve(static_cast<size_t>(total));
  for (int64_t k = i; k <= j; k++) {
    LValue v = t->RawGetInt(k);
    if (v.IsString()) {
      out += v.str()->view();
    } else {
      AppendNumberText(out, v.num());
    }
    if (k < j) out += sep;
  }
  L->Push(L->Str(out));
  return 1;
}

int Insert(LState* L) {
  LTable* t = L->CheckTable(1);
  int n = L->GetTop();
  if (n == 1) L->RaiseError(1, "wrong number of arguments");
  if (n == 2) {
    LValue v = L->Get(2);
    if (!v.IsNil()) L->ChargeArrayGrowth(t, static_cast<int64_t>(t->array_size()) + 1);
    t->Append(v);
    return 0;
  }
  int64_t pos = L->CheckInt64(2);
  LValue v = L->CheckAny(3);
  // Growth is charged before the table changes, up to the larger of pos and one past the present
  // size: with 3 slots, position 2 charges for 4 and position 10 for 10.
  if (pos >= 1 && pos < kArrayKeyLimit) L->ChargeArrayGrowth(t, std::max<int64_t>(pos, t->array_size() + 1));
  t->Insert(pos, v);
  return 0;
}

int Remove(LState* L) {
  LTable* t = L->CheckTable(1);
  if (L->GetTop() <= 1) {
    L->Push(t->Remove(static_cast<int64_t>(t->array_size())));
    return 1;
  }
  L->Push(t->Remove(L->CheckInt64(2)));
  return 1;
}

int Sort(LState* L) {
  LTable* t = L->CheckTable(1);
  LValue fn;
  if (L->GetTop() >= 2) fn = LValue::Object(L->CheckFunction(2));
  // Sort a copy with a heap sort: the comparator is script code that may be
  // inconsistent or may change the table, and neither must take the sort out
  // of bounds. The order is written back when it is done.
  std::vector<LValue> values(t->array().begin(), t->array().end());
  // Each call leaves the stack as it found it: the function and its two arguments are replaced by
  // one result, which is popped. Without a function, the state's own order applies.
  auto less = [&](const LValue& a, const LValue& b) {
    if (fn.IsNil()) return L->LessThan(a, b);
    L->Push(fn);
    L->Push(a);
    L->Push(b);
    L->Call(2, 1);
    bool r = L->Get(-1).Truthy();
    L->PopN(1);
    return r;
  };
  std::make_heap(values.begin(), values.end(), less);
  std::sort_heap(values.begin(), values.end(), less);
  // The comparator may have changed the table's length, so the size is read only now, and only
  // slots that both sides have are written. If the comparator raises an error, this point isn't
  // reached and no order is stored.
  auto& arr = t->array();
  size_t n = std::min(arr.size(), values.size());
  for (size_t k = 0; k < n; k++) arr[k] = values[k];
  return 0;
}

int Getn(LState* L) { return Num(L, static_cast<double>(L->CheckTable(1)->Len())); }
int Maxn(LState* L) { return Num(L, static_cast<double>(L->CheckTable(1)->MaxN())); }

}  // namespace

int OpenMath(LState* L) {
  static const LState::FuncMap kFuncs = {
      {"abs", Abs},     {"acos", Acos},   {"asin", Asin},   {"atan", Atan},     {"atan2", Atan2},
      {"ceil", Ceil},   {"cos", Cos},     {"cosh", Cosh},   {"deg", Deg},       {"exp", Exp},
      {"floor", Floor}, {"fmod", Fmod},   {"frexp", Frexp}, {"ldexp", Ldexp},   {"log", Log},
      {"log10", Log10}, {"max", Max},     {"min", Min},     {"mod", Mod},       {"modf", Modf},
      {"pow", Pow},     {"rad", Rad},     {"random", Random}, {"randomseed", RandomSeed},
      {"sin", Sin},     {"sinh", Sinh},   {"sqrt", Sqrt},   {"tan", Tan},       {"tanh", Tanh},
  };
  LTable* t = L->RegisterModule("math", kFuncs);
  t->RawSetString(L->NewString("pi"), LValue::Number(M_PI));
  // This is the largest finite double, not infinity, so 1/0 is still greater than math.huge.
  t->RawSetString(L->NewString("huge"), LValue::Number(1.7976931348623157e308));
  L->Push(LValue::Object(t));
  return 1;
}

int OpenTable(LState* L) {
  static const LState::FuncMap kFuncs = {
      {"getn", Getn}, {"concat", Concat}, {"insert", Insert}, {"maxn", Maxn}, {"remove", Remove}, {"sort", Sort},
  };
  LTable* t = L->RegisterModule("table", kFuncs);
  L->Push(LValue::Object(t));
  return 1;
}

}  // namespace kivo::luavm

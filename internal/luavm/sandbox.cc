/*
 * Builds a Lua state with trimmed libraries, then compiles and runs chunks in it under limits. The
 * constructor opens the libraries, removes names outside the keep lists, wraps the table functions
 * and adds utf8, in that order. Compile filters the source by size and bracket depth, loads it and
 * pins the function. Call collects garbage, installs a budget, runs the function protected and
 * turns the outcome into values or an error. Both look at broken_ first, and Call is what sets it.
 */
#include "internal/luavm/sandbox.h"

#include <cmath>
#include <set>

#include "internal/luavm/baselib.h"
#include "internal/luavm/libs.h"

namespace kivo::luavm {
namespace {

// Calls an opener as a native function (it may raise while registering).
void Open(LState* L, LGFunction opener, std::string_view name) {
  L->Push(LValue::Object(L->NewFunction(opener)));
  int nargs = 0;
  if (!name.empty()) {
    L->Push(L->Str(name));
    nargs = 1;
  }
  L->Call(nargs, 0);
}

// The wrapped table functions charge native work for the table they get.
int ChargedTableFn(LState* L, bool sort) {
  LValue t = L->Get(1);
  if (t.IsTable()) {
    // The charge comes before the work, so a budget too small for it stops the call early. A sort
    // costs n * (1 + floor(log2 n)): 1000 elements give 1000 * (1 + 9) = 10000 units, while the
    // other functions cost n. The n > 0 test keeps log2 away from zero.
    int64_t n = t.table()->Len();
    int64_t cost = n;
    if (sort && n > 0) cost = n * (1 + static_cast<int64_t>(std::floor(std::log2(static_cast<double>(n)))));
    L->ChargeNative(cost);
  }
  // The library's own function sits in the first upvalue. It runs directly in this frame, not
  // through Call, so it reads the script's arguments unchanged and its result count is passed
  // straight back.
  LValue orig = L->Get(LState::UpvalueIndex(1));
  return orig.func()->gfunction(L);
}
int ChargedSort(LState* L) { return ChargedTableFn(L, true); }
int ChargedOther(LState* L) { return ChargedTableFn(L, false); }

LString* Utf8Arg(LState* L) {
  LString* s = L->CheckString(1);
  L->ChargeBytes(static_cast<int64_t>(s->size()));
  return s;
}

int Utf8Valid(LState* L) {
  L->Push(LValue::Bool(ValidUtf8(Utf8Arg(L)->view())));
  return 1;
}

int Utf8Len(LState* L) {
  std::string_view s = Utf8Arg(L)->view();
  if (!ValidUtf8(s)) {
    L->Push(LValue());
    return 1;
  }
  int64_t n = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    i += DecodeUtf8(s, i, &cp);
    n++;
  }
  L->Push(LValue::Number(static_cast<double>(n)));
  return 1;
}

int Utf8Sub(LState* L) {
  std::string_view s = Utf8Arg(L)->view();
  if (!ValidUtf8(s)) L->ArgError(1, "invalid utf-8");
  // Byte offset of each code point, to turn character positions into byte ranges. For the six
  // bytes of "héllo" it holds 0, 1, 3, 4, 5; positions 2 to 3 then cut bytes 1 up to 4, which is
  // "él".
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    uint32_t cp;
    i += DecodeUtf8(s, i, &cp);
  }
  int64_t n = static_cast<int64_t>(starts.size());
  int64_t i = L->OptInt64(2, 1);
  int64_t j = L->OptInt64(3, -1);
  // Negative positions count from the end: with n = 5, -1 becomes 5. After clamping, i is at least
  // 1 and j at most n, so once j >= i holds, both lookups stay inside starts. An empty string has
  // j at most 0 and leaves by the j < i branch.
  if (j < 0) j = j + n + 1;
  j = std::min(j, n);
  if (i < 0) i = i + n + 1;
  if (i <= 0) i = 1;
  if (j < i) {
    L->Push(L->Str(""));
    return 1;
  }
  size_t b = starts[static_cast<size_t>(i - 1)];
  size_t e = j >= n ? s.size() : starts[static_cast<size_t>(j)];
  L->Push(L->Str(s.substr(b, e - b)));
  return 1;
}

void KeepOnly(LState* L, LTable* t, const std::set<std::string, std::less<>>& keep) {
  // Keys are gathered first and cleared after the walk, so the table does not change under
  // ForEach. Keys that are not strings stay.
  std::vector<LValue> drop;
  t->ForEach([&](const LValue& k, const LValue&) {
    if (k.IsString() && !keep.contains(k.str()->view())) drop.push_back(k);
  });
  for (const LValue& k : drop) t->RawSetString(k.str(), LValue());
  (void)L;
}

}  // namespace

Limits Limits::WithDefaults() const {
  Limits l = *this;
  if (l.steps <= 0) l.steps = 1000000;
  if (l.native <= 0) l.native = 1000000;
  if (l.bytes <= 0) l.bytes = 8 << 20;
  if (l.alloc <= 0) l.alloc = 16 << 20;
  if (l.timeout.count() <= 0) l.timeout = std::chrono::milliseconds(200);
  if (l.max_src <= 0) l.max_src = 256 << 10;
  if (l.compile.count() <= 0) l.compile = std::chrono::milliseconds(200);
  if (l.call_size <= 0) l.call_size = 128;
  if (l.reg_init <= 0) l.reg_init = 1024;
  if (l.reg_max <= 0) l.reg_max = 8192;
  if (l.heap <= 0) l.heap = kDefaultHeapCap;
  if (l.clock == nullptr) l.clock = &runtime::SystemClock();
  return l;
}

Sandbox::Sandbox(const Limits& limits) : lim_(limits.WithDefaults()) {
  Options o;
  o.call_stack_size = lim_.call_size;
  o.registry_size = lim_.reg_init;
  o.registry_max_size = lim_.reg_max;
  // The state is made in the body because its options come from lim_, which is initialised after
  // L_.
  L_ = NewState(&o);
  LState* L = L_.get();
  Open(L, OpenBase, "");
  Open(L, OpenString, "string");
  Open(L, OpenTable, "table");
  Open(L, OpenMath, "math");

  LTable* g = L->G->global;
  static const std::set<std::string, std::less<>> kGlobals = {
      "assert", "error",    "ipairs",   "pairs", "next",   "pcall",  "xpcall",
      "select", "tonumber", "tostring", "type",  "unpack", "string", "table", "math",
  };
  // utf8 is not in the list because it is added after this trim. string, table and math must be,
  // since they are looked up in g below.
  KeepOnly(L, g, kGlobals);
  LTable* str = g->RawGetString("string").table();
  KeepOnly(L, str,
           {"byte", "char", "find", "format", "gmatch", "gsub", "len", "lower", "match", "rep", "reverse", "sub",
            "upper", "__index"});
  LTable* tbl = g->RawGetString("table").table();
  KeepOnly(L, tbl, {"concat", "insert", "remove", "sort"});
  LTable* math = g->RawGetString("math").table();
  KeepOnly(L, math,
           {"abs", "acos", "asin", "atan", "atan2", "ceil", "cos", "cosh", "deg", "exp", "floor", "fmod", "frexp",
            "ldexp", "log", "log10", "max", "min", "mod", "modf", "pow", "rad", "random", "randomseed", "sin",
            "sinh", "sqrt", "tan", "tanh", "pi", "huge"});
  // Only native functions are wrapped, as the wrapper calls gfunction directly. The original is
  // captured as an upvalue before its name is overwritten.
  for (std::string_view name : {"sort", "concat", "insert", "remove"}) {
    LValue f = tbl->RawGetString(name);
    if (f.IsFunction() && f.func()->is_g) {
      LGFunction w = name == "sort" ? ChargedSort : ChargedOther;
      tbl->RawSetString(L->NewString(std::string(name)), LValue::Object(L->NewClosure(w, {f})));
    }
  }
  LTable* utf8 = L->NewTable(0, 4);
  utf8->RawSetString(L->NewString("valid"), LValue::Object(L->NewFunction(Utf8Valid)));
  utf8->RawSetString(L->NewString("len"), LValue::Object(L->NewFunction(Utf8Len)));
  utf8->RawSetString(L->NewString("sub"), LValue::Object(L->NewFunction(Utf8Sub)));
  g->RawSetString(L->NewString("utf8"), LValue::Object(utf8));
  L->reg.SetTop(0);
  L->SetHeapCap(lim_.heap);
}

Sandbox::~Sandbox() = default;

std::unique_ptr<Sandbox> NewSandbox(const Limits& limits) { return std::make_unique<Sandbox>(limits); }

Result<LValue> Sandbox::Compile(std::string_view src, std::string_view name) {
  if (broken_) return Fail(ErrBroken);
  if (static_cast<int64_t>(src.size()) > lim_.max_src) return Fail(ErrSourceTooLarge);
  // The count is purely textual, so brackets in strings and comments are included and closers can
  // take it below zero. A depth of 128 passes and 129 is refused.
  int depth = 0, max = 0;
  for (char c : src) {
    if (c == '(' || c == '[' || c == '{') {
      if (++depth > max) max = depth;
    } else if (c == ')' || c == ']' || c == '}') {
      depth--;
    }
  }
  if (max > 128) return Fail(ErrNestingTooDeep);
  auto start = lim_.clock->Now();
  std::variant<LFunction*, ApiError> r;
  try {
    r = L_->Load(src, std::string(name));
  } catch (...) {
    // The loader reports its own errors as values; what reaches here is a
    // native failure such as exhausted memory.
    r = L_->CaughtError();
  }
  if (auto* e = std::get_if<ApiError>(&r)) {
    last_api_error_ = *e;
    return Fail(Error::New(e->Text()));
  }
  // The time is compared after loading ends: a slow compile is not cut short, but its function is
  // dropped before it gets pinned. Taking exactly the limit passes.
  if (lim_.clock->Now() - start > lim_.compile) return Fail(BudgetError(Error::Of(ErrDeadline)));
  // Compiled functions stay alive for the sandbox's life.
  LValue fn = LValue::Object(std::get<LFunction*>(r));
  L_->Pin(fn);
  return fn;
}

Result<std::vector<LValue>> Sandbox::Call(const CancelCheck& ctx, const LValue& fn, int nret,
                                          const std::vector<LValue>& args) {
  if (broken_) return Fail(ErrBroken);
  if (nret < 0) nret = 0;
  LState* L = L_.get();
  try {
    // Between calls nothing holds raw object pointers: collect here, so
    // that the heap cap measures what the sandbox keeps, not its garbage.
    std::vector<LValue> roots{fn};
    roots.insert(roots.end(), args.begin(), args.end());
    // last_api_error() hands out the raised value, so its object has to outlive this collection.
    if (last_api_error_) roots.push_back(last_api_error_->object);
    L->MaybeCollectGarbage(roots);
  } catch (...) {
    return Fail(Error::New("not enough memory"));
  }
  Budget budget;
  budget.steps = lim_.steps;
  budget.native = lim_.native;
  budget.bytes = lim_.bytes;
  budget.alloc = lim_.alloc;
  budget.clock = lim_.clock;
  budget.deadline = lim_.clock->Now() + lim_.timeout;
  budget.ctx = ctx;
  L->SetBudget(&budget);
  // budget lives in this frame and the state holds a pointer to it. The guard clears that pointer
  // on every way out and, being declared later, runs before budget is destroyed.
  struct Unset {
    LState* L;
    ~Unset() { L->SetBudget(nullptr); }
  } unset{L};
  const int top = L->reg.Top();
  // Cleared per call, or an earlier refusal would keep a later budget failure from breaking the
  // sandbox.
  L->G->heap_refused = false;
  std::optional<ApiError> err;
  try {
    L->Push(fn);
    for (const LValue& a : args) L->Push(a);
    err = L->PCall(static_cast<int>(args.size()), nret, nullptr);
  } catch (...) {
    // Pushing the arguments can overflow the register stack; anything else
    // that escapes the protected call is a native failure.
    err = L->CaughtError();
  }
  // Asked before err: a script's own pcall may have swallowed the budget error, and the spent
  // budget must still decide the outcome.
  if (budget.Err()) {
    L->reg.SetTop(top);
    Error cause = *budget.Err();
    // A call refused for the heap cap leaves the sandbox usable: what it
    // made is garbage now, and the next call collects it before it starts.
    if (!L->G->heap_refused) broken_ = cause;
    return Fail(BudgetError(cause));
  }
  if (err) {
    last_api_error_ = *err;
    broken_ = Error::New(err->Text());
    L->reg.SetTop(top);
    return Fail(*broken_);
  }
  std::vector<LValue> out;
  out.reserve(static_cast<size_t>(nret));
  for (int i = 0; i < nret; i++) out.push_back(L->reg.Get(top + i));
  L->reg.SetTop(top);
  return out;
}

Result<std::vector<LValue>> Sandbox::Call(const runtime::Context& ctx, const LValue& fn, int nret,
                                          const std::vector<LValue>& args) {
  return Call(CancelCheck([ctx]() { return ctx.Err(); }), fn, nret, args);
}

void Sandbox::Close() {
  if (!L_->IsClosed()) L_->Close();
}

std::string Sandbox::String() const {
  return "sandbox(broken=" + (broken_ ? broken_->Text() : std::string("<nil>")) + ")";
}

}  // namespace kivo::luavm

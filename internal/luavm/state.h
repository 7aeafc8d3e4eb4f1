// LState: the interpreter state.
//
// A state holds the register stack (every value a running function works
// on), the call-frame stack, the open upvalues and a pointer to the Global
// record it shares with its threads: the registry and globals tables, the
// per-kind metatables, the installed execution budget and the heap that owns
// every object made by the family. Lua-to-Lua calls never nest on the
// machine stack; native functions that call back into Lua (metamethods,
// iterators, pcall) start a nested run of the loop, and the depth of such
// nesting is bounded (kMaxNestedRuns) so deep metamethod chains fail with a
// Lua error instead of overflowing the machine stack.
//
// Inside the interpreter failures are raised as LuaError exceptions and
// caught by protected calls; nothing raised here crosses the interpreter's
// public entry points (the sandbox turns them into error values).
//
// Threads (NewThread) share the Global and environment of their creator and
// have their own register and call-frame stacks; Resume runs one on the
// machine stack until it yields, returns or fails, and nested resumes count
// against kMaxNestedRuns.
//
// Ownership: NewState returns the main state, which owns its Global and so
// every object of the family. Threads are objects of the family (collected
// when unreachable; an open upvalue over a thread's stack keeps it alive).
// Thread-safety: a state family is used by one task at a time; only `stop`
// is touched by other tasks.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/luavm/budget.h"
#include "internal/luavm/heap_meter.h"
#include "internal/luavm/proto.h"
#include "internal/luavm/table.h"
#include "internal/luavm/value.h"
#include "internal/runtime/context.h"

namespace kivo::luavm {

class LState;
using LGFunction = int (*)(LState* L);

class Registry;
class MemoryWatcher;

// A captured variable, shared by every closure that captures it.
class Upvalue final : public GcObject {
 public:
  Upvalue() : GcObject(LValueType::kNil) {}
  // The small fields first, where they fill the padding after the object
  // header: a closure's upvalue is one allocation of many.
  bool closed = false;
  int index = 0;
  Upvalue* next = nullptr;
  Registry* reg = nullptr;
  LValue value;
  // Where the variable is read: its register (reg, index) while open, else
  // `value`. The register stack moves it whenever it reallocates, so a read
  // is one load instead of a walk through the stack's owner.
  LValue* slot = &value;

  inline LValue Value() const;
  inline void SetValue(const LValue& v);
  void Close();
  bool IsClosed() const { return closed || reg == nullptr; }
};

class LFunction final : public GcObject {
 public:
  LFunction() : GcObject(LValueType::kFunction) {}
  bool is_g = false;
  LTable* env = nullptr;
  std::shared_ptr<const FunctionProto> proto;
  LGFunction gfunction = nullptr;
  std::vector<Upvalue*> upvalues;

  // The n-th local active at pc; empty for a native function.
  std::string LocalName(int n, int pc) const {
    return is_g ? std::string() : proto->LocalName(n, pc);
  }
};

enum class ApiErrorType { kSyntax = 0, kFile = 1, kRun = 2, kHandler = 3, kPanic = 4 };

// The error record that leaves the interpreter.
struct ApiError {
  ApiErrorType type = ApiErrorType::kRun;
  LValue object;
  std::string stack_trace;
  std::optional<Error> cause;

  // The object's text form, then a line feed and the traceback if any.
  std::string Text() const;
};

// A raised Lua error in flight.
class LuaError : public std::exception {
 public:
  explicit LuaError(ApiError e) : err(std::move(e)) {}
  const char* what() const noexcept override { return "lua error"; }
  ApiError err;
};

// A native failure that carries no ApiError (a protected call reports it as
// a panic error with this text).
class NativeFailure : public std::exception {
 public:
  explicit NativeFailure(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

struct Options {
  int call_stack_size = 0;
  int registry_size = 0;
  int registry_max_size = 0;
  int registry_grow_step = 0;
  bool include_native_stack_trace = false;
  bool minimize_stack_memory = false;
};

inline constexpr int kCallStackSize = 256;
inline constexpr int kRegistrySize = 5120;
inline constexpr int kRegistryGrowStep = 32;
inline constexpr int kMaxTableGetLoop = 100;
// Bound on nested runs of the instruction loop (native code calling back
// into Lua), which do use the machine stack.
inline constexpr int kMaxNestedRuns = 200;

struct CallFrame {
  int idx = 0;
  LFunction* fn = nullptr;
  CallFrame* parent = nullptr;
  int pc = 0;
  int base = 0;
  int local_base = 0;
  int return_base = 0;
  int nargs = 0;
  int nret = 0;
  int tail_call = 0;
};

// The call-frame stack: fixed (allocated once at full capacity) or
// segmented (8-frame segments, memory held only while the depth lasts).
// Frame addresses are stable while the frame is on the stack.
class CallFrameStack {
 public:
  CallFrameStack(int capacity, bool segmented);
  bool IsEmpty() const { return sp_ == 0; }
  bool IsFull() const { return !segmented_ && sp_ >= capacity_; }
  int Sp() const { return sp_; }
  CallFrame* At(int i) { return segmented_ ? &segs_[i >> 3][i & 7] : &fixed_[i]; }
  CallFrame* Last() { return sp_ == 0 ? nullptr : At(sp_ - 1); }
  // A new top frame for the caller to fill in (all but idx); throws
  // NativeFailure when a segmented stack is full.
  CallFrame* PushNew() {
    if (segmented_) PrepareSegment();
    CallFrame* slot = At(sp_);
    slot->idx = sp_;
    sp_++;
    return slot;
  }
  // Copies f on top; throws as PushNew.
  CallFrame* Push(const CallFrame& f) {
    CallFrame* slot = PushNew();
    // Field by field: the caller has just written f field by field, and a
    // block copy would read it back in wider loads than it was stored with.
    slot->fn = f.fn;
    slot->parent = f.parent;
    slot->pc = f.pc;
    slot->base = f.base;
    slot->local_base = f.local_base;
    slot->return_base = f.return_base;
    slot->nargs = f.nargs;
    slot->nret = f.nret;
    slot->tail_call = f.tail_call;
    return slot;
  }
  CallFrame* Pop() {
    if (sp_ == 0) return nullptr;
    sp_--;
    return At(sp_);
  }
  void SetSp(int n);
  int capacity() const { return capacity_; }

 private:
  void PrepareSegment();

  bool segmented_;
  int capacity_;
  int sp_ = 0;
  std::unique_ptr<CallFrame[]> fixed_;                // the fixed stack, allocated once
  std::vector<std::unique_ptr<CallFrame[]>> segs_;  // 8-frame segments
};

// The register stack.
class Registry {
 public:
  Registry(int size, int grow_by, int max_size, LState* handler);
  LValue* data() { return array_.data(); }
  int Top() const { return top_; }
  int Capacity() const { return static_cast<int>(array_.size()); }
  void CheckSize(int n) {
    if (n > Capacity()) Resize(n);
  }
  // Both keep the open upvalues over this stack pointing at their
  // registers.
  void Resize(int n);
  void ForceResize(int n);
  void SetTop(int n) {
    CheckSize(n);
    for (int i = n; i < top_; i++) array_[i] = LValue();
    top_ = n;
  }
  // Sets the top without clearing, for a caller that has itself set every
  // register from n up to the old top to nil (n within the capacity).
  void SetTopCleared(int n) { top_ = n; }
  void Push(const LValue& v) {
    CheckSize(top_ + 1);
    array_[top_++] = v;
  }
  LValue Pop() {
    LValue v = array_[top_ - 1];
    array_[--top_] = LValue();
    return v;
  }
  const LValue& Get(int i) const { return array_[i]; }
  void Set(int i, const LValue& v) {
    CheckSize(i + 1);
    array_[i] = v;
    if (i >= top_) top_ = i + 1;
  }
  void SetNumber(int i, double n) { Set(i, LValue::NumberNorm(n)); }
  void Insert(const LValue& v, int i);
  void CopyRange(int dst, int src, int limit, int n);
  void FillNil(int i, int n);
  bool IsFull() const { return top_ >= Capacity(); }
  int max_size() const { return max_size_; }
  // The state whose stack this is (open upvalues keep it alive).
  LState* owner() const { return handler_; }
  // How many times an open upvalue was pointed at its moved register.
  int64_t upvalue_moves() const { return upvalue_moves_; }

 private:
  // Sets the size to `size` slots, reallocating for at most `most`.
  void Grow(int size, int most);
  void MoveOpenUpvalues();

  std::vector<LValue> array_;
  int top_ = 0;
  int grow_by_;
  int max_size_;
  LState* handler_;
  int64_t upvalue_moves_ = 0;
};

inline LValue Upvalue::Value() const { return *slot; }

inline void Upvalue::SetValue(const LValue& v) {
  if (!closed && reg != nullptr) {
    reg->Set(index, v);
  } else {
    value = v;
  }
}

// A stack level's description (GetStack, GetInfo).
struct Debug {
  CallFrame* frame = nullptr;
  std::string name;
  std::string what;
  std::string source;
  int current_line = 0;
  int nupvalues = 0;
  int line_defined = 0;
  int last_line_defined = 0;
};

// Parameters of CallByParam.
struct CallParams {
  LValue fn;
  int nret = -1;
  bool protect = false;
  const LValue* handler = nullptr;
};

// How a resume ended.
enum class ResumeState { kOK = 0, kYield = 1, kError = 2 };

struct ResumeResult {
  ResumeState state = ResumeState::kOK;
  std::optional<ApiError> err;
  std::vector<LValue> values;
};

// The record shared by a state and its threads.
struct Global {
  LState* owner = nullptr;  // the state made by NewState; not on the heap
  LState* main_thread = nullptr;
  LState* current_thread = nullptr;
  LTable* registry = nullptr;
  LTable* global = nullptr;
  LValue builtin_mts[9];
  Budget* budget = nullptr;

  // The heap: every object of the family, released with the Global or by
  // a collection.
  GcObject* heap = nullptr;
  size_t heap_objects = 0;
  size_t live_after_gc = 0;
  // Estimated bytes of the heap, with the family's live-heap cap.
  HeapMeter heap_meter;
  int64_t bytes_after_gc = 0;
  // Set when the cap refused a growth; the sandbox clears it per call.
  bool heap_refused = false;
  ~Global();
};

class LState final : public GcObject {
 public:
  using PanicFn = void (*)(LState*);

  ~LState() override;

  Global* G;
  LState* parent = nullptr;
  LTable* env = nullptr;
  PanicFn panic;
  bool dead = false;
  Options options;
  std::atomic<int32_t> stop{0};
  Registry reg;
  CallFrameStack stack;
  CallFrame* current_frame = nullptr;
  bool wrapped = false;
  Upvalue* uvcache = nullptr;
  bool has_error_func = false;
  int nested_runs = 0;

  // --- object creation (owned by the family's heap) ---
  LString* NewString(std::string s);
  LValue Str(std::string_view s) { return LValue::Object(NewString(std::string(s))); }
  // The same for a string built by the caller, without copying it (results
  // of up to a mebibyte would otherwise exist twice for a moment).
  LValue StrOwned(std::string&& s) { return LValue::Object(NewString(std::move(s))); }
  LTable* NewTable(int array_cap = 0, int hash_cap = 0);
  LFunction* NewLuaFunction(std::shared_ptr<const FunctionProto> proto, LTable* env);
  LFunction* NewGFunction(LGFunction fn, int nupvalues = 0);
  Upvalue* NewUpvalue();
  LUserData* NewUserData();

  // --- calls ---
  void InitCallFrame(CallFrame* f);
  void PushCallFrame(const CallFrame& f, const LValue& fn, bool meta);
  // Calls the value below the top nargs values; results from rbase (the
  // called value's slot when negative).
  void CallR(int nargs, int nret, int rbase);
  // A protected call of the value below the top nargs values; on failure
  // the register top is back at that value's slot and the error returned.
  std::optional<ApiError> PCall(int nargs, int nret, const LValue* handler);
  void RemoveCallerFrame();

  // --- metatables and fields ---
  LValue Metatable(const LValue& v, bool raw) const;
  LValue MetaOp1(const LValue& v, std::string_view event) const;
  LValue MetaOp1(const LValue& v, const LString* event) const;
  LValue MetaOp2(const LValue& a, const LValue& b, std::string_view event) const;
  LFunction* MetaCall(const LValue& v, bool* via_call) const;
  LValue GetField(const LValue& obj, const LValue& key);
  LValue GetFieldString(const LValue& obj, LString* key);
  void SetField(const LValue& obj, const LValue& key, const LValue& v);
  void SetFieldString(const LValue& obj, LString* key, const LValue& v);
  // The checked raw store of scripts: refuses nil and NaN keys, and charges
  // array growth to the allocation budget.
  void RawSetChecked(LTable* t, const LValue& key, const LValue& v);
  void ChargeArrayGrowth(LTable* t, int64_t k);

  // --- upvalues ---
  Upvalue* FindUpvalue(int idx);
  // Closes the open upvalues at or above register idx.
  void CloseUpvalues(int idx);

  // --- errors (raise never returns) ---
  [[noreturn]] void RaiseError(int level, std::string_view msg);
  [[noreturn]] void RaiseValue(const LValue& v);
  [[noreturn]] void RaiseAbort(const kivo::Error& e) { RaiseError(1, e.Text()); }
  [[noreturn]] void RegistryOverflow() { RaiseError(1, "registry overflow"); }
  std::string Where(int level, bool skip_native);
  // The traceback text: bounded (at most 15 entries) and built in time
  // linear in the number of frames, polling the budget as it walks.
  std::string StackTrace(int level);
  // StackTrace(0), or the empty text when even that cannot be built.
  std::string SafeStackTrace() noexcept;
  // With IncludeNativeStackTrace: the native stack dump, a line feed and
  // the traceback; otherwise empty.
  std::string NativeTrace();
  CallFrame* GetStackFrame(int level);
  std::pair<std::string, bool> FrameFuncName(CallFrame* f);
  std::string FormattedFrameFuncName(CallFrame* f);
  std::string FindLocal(CallFrame* f, int n);

  // --- budget ---
  void SetBudget(Budget* b) { G->budget = b; }
  Budget* GetBudget() const { return G->budget; }
  void ChargeBytes(int64_t n) {
    if (G->budget) Check(G->budget->ChargeBytes(n));
  }
  void ChargeNative(int64_t n) {
    if (G->budget) Check(G->budget->ChargeNative(n));
  }
  void ChargeAlloc(int64_t n) {
    if (G->budget) Check(G->budget->ChargeAlloc(n));
  }
  // Checks the deadline and cancellation now, for long native work that
  // charges in a few large amounts.
  void PollBudget() {
    if (G->budget && G->budget->Poll()) RaiseAbort(*G->budget->Err());
  }

  // --- the state API (api.cc): stack indices are 1-based from the current
  // frame's local base; negative ones count down from the top; the
  // pseudo-indices name the registry, environment, globals and upvalues.
  static constexpr int kRegistryIndex = -10000;
  static constexpr int kEnvironIndex = -10001;
  static constexpr int kGlobalsIndex = -10002;
  static int UpvalueIndex(int i) { return kGlobalsIndex - i; }

  int LocalBase() const { return current_frame ? current_frame->local_base : 0; }
  int GetTop() const { return reg.Top() - LocalBase(); }
  void SetTop(int idx);
  void Push(const LValue& v) { reg.Push(v); }
  void PopN(int n);
  LValue Get(int idx);
  void InsertAt(const LValue& v, int idx);
  void RemoveAt(int idx);
  void Replace(int idx, const LValue& v);

  LFunction* NewFunction(LGFunction fn) { return NewGFunction(fn, 0); }
  LFunction* NewClosure(LGFunction fn, std::initializer_list<LValue> upvalues);

  bool ToBool(int idx) { return Get(idx).Truthy(); }
  int64_t ToInt64(int idx);
  double ToNumber(int idx) { return LVAsNumber(Get(idx)); }
  std::string ToString(int idx) { return LVAsString(Get(idx)); }
  LTable* ToTable(int idx) {
    LValue v = Get(idx);
    return v.IsTable() ? v.table() : nullptr;
  }

  // Raises a string at `level` with its position prefix, any other value
  // unchanged.
  [[noreturn]] void Error(const LValue& v, int level);
  void RawSet(LTable* t, const LValue& key, const LValue& v) { RawSetChecked(t, key, v); }
  LValue GetGlobal(std::string_view name) { return GetFieldString(LValue::Object(G->global), NewString(std::string(name))); }
  void SetGlobal(std::string_view name, const LValue& v) {
    SetFieldString(LValue::Object(G->global), NewString(std::string(name)), v);
  }
  void Register(std::string_view name, LGFunction fn) { SetGlobal(name, LValue::Object(NewFunction(fn))); }
  int64_t ObjLen(const LValue& v);
  bool Equal(const LValue& a, const LValue& b) { return Equals(a, b, false); }
  bool RawEqual(const LValue& a, const LValue& b) { return Equals(a, b, true); }
  LValue GetMetatable(const LValue& v) const { return Metatable(v, false); }
  void SetMetatable(const LValue& v, const LValue& mt);

  // Parses and compiles a chunk; on success pushes nothing and returns the
  // closure, else a syntax error whose object is the failure's text.
  std::variant<LFunction*, ApiError> Load(std::string_view source, const std::string& name);
  // Moves a freshly compiled prototype tree's string constants into this
  // family's heap, so that strings loaded from constants live as long as
  // anything refers to them.
  void AdoptProto(FunctionProto* root);
  // Calls the value below the top nargs values; errors propagate.
  void Call(int nargs, int nret) { CallR(nargs, nret, -1); }
  void Close();
  bool IsClosed() const { return closed_; }

  // Protected call of a native function with one value argument.
  std::optional<ApiError> GPCall(LGFunction fn, const LValue& arg);
  std::optional<ApiError> CallByParam(const CallParams& p, std::initializer_list<LValue> args);
  // Concatenates the values as the concatenation instruction does.
  std::string Concat(std::initializer_list<LValue> values);
  void XMoveTo(LState* other, int n);

  // A context watched before every instruction: once it is done, the
  // running code raises the context's error text at level 1. The sandbox
  // does not use it (its budget polls the caller's context instead).
  void SetContext(const runtime::Context& ctx) { ctx_ = ctx; }
  std::optional<runtime::Context> Context() const { return ctx_; }
  // A thread's own cancel function is kept: it still ends the thread's
  // context when the thread dies.
  std::optional<runtime::Context> RemoveContext() {
    auto c = ctx_;
    ctx_.reset();
    return c;
  }

  // --- threads (threads.cc). A thread shares this state's Global and Env
  // and has its own register and call-frame stacks; it is an object of the
  // family's heap. When this state has a context, the thread watches a
  // child of it, whose cancel function is returned.
  std::pair<LState*, runtime::CancelFunc> NewThread();
  LState* ToThread(int idx) {
    LValue v = Get(idx);
    return v.type() == LValueType::kThread ? v.thread() : nullptr;
  }
  // "dead", "running", "normal" (it resumed the running thread, directly or
  // not) or "suspended".
  std::string Status(LState* th);
  // Runs th until it yields, returns or fails. fn starts a thread that has
  // not run yet and is ignored afterwards. Runs on the machine stack and
  // counts against the nested-run bound.
  ResumeResult Resume(LState* th, LFunction* fn, const std::vector<LValue>& args);
  // Empties the current frame and pushes values; a native function returns
  // the result (-1) to hand them to the resumer.
  int Yield(const std::vector<LValue>& values);
  // Starts the memory watcher: once the process heap reaches mb mebibytes
  // it prints "out of memory" and ends the process with status 3. It stops
  // when the state is closed or destroyed.
  void SetMx(int mb);

  // --- debug inspection
  std::optional<Debug> GetStack(int level);
  // Fills `d` for the letters of `what` ("f", "S", "l", "u", "n"; a leading
  // ">" describes fn instead of d's frame). Returns the function for "f".
  std::variant<LValue, ApiError> GetInfo(std::string_view what, Debug& d, const LValue& fn);
  std::pair<std::string, LValue> GetLocal(const Debug& d, int n);
  std::string SetLocal(const Debug& d, int n, const LValue& v);
  std::pair<std::string, LValue> GetUpvalue(LFunction* fn, int n);
  std::string SetUpvalue(LFunction* fn, int n, const LValue& v);
  LValue GetFEnv(const LValue& v);
  void SetFEnv(const LValue& v, const LValue& env);

  // Frees every object of the family that the roots cannot reach. Roots: the
  // register stack below its top, the call frames, the open upvalues, the
  // registry, globals, environment and per-kind metatables, the pinned
  // values, and `extra`.
  // Only safe while no native function holds object pointers, that is
  // between calls; returns the number of objects freed.
  size_t CollectGarbage(const std::vector<LValue>& extra);
  // Values the host keeps across calls; they are roots of every collection.
  void Pin(const LValue& v) { pinned_.push_back(v); }
  void Unpin(const LValue& v) {
    for (auto it = pinned_.begin(); it != pinned_.end(); ++it) {
      if (RawEquals(*it, v)) {
        pinned_.erase(it);
        return;
      }
    }
  }
  // Collects when the heap has doubled since the last collection, in
  // objects or in bytes, or when it holds more than half its cap.
  void MaybeCollectGarbage(const std::vector<LValue>& extra) {
    const HeapMeter& m = G->heap_meter;
    if ((G->heap_objects > 4096 && G->heap_objects > 2 * G->live_after_gc) ||
        (m.used > (1 << 20) && m.used > 2 * G->bytes_after_gc) || (m.cap > 0 && m.used > m.cap / 2)) {
      CollectGarbage(extra);
    }
  }
  // Caps the family's estimated heap at `bytes` (0: no cap). While a budget
  // is installed, growth past the cap fails the budget with
  // ErrAllocBudget; without one it is only counted.
  void SetHeapCap(int64_t bytes) { G->heap_meter.cap = bytes; }
  int64_t HeapBytes() const { return G->heap_meter.used; }

  // --- auxiliary API (aux.cc): argument checks raise the standard
  // "bad argument" errors at level 1.
  using FuncMap = std::vector<std::pair<std::string_view, LGFunction>>;
  int ArgCount() const { return GetTop(); }
  LValue CheckAny(int n);
  int64_t CheckInt64(int n);
  int CheckInt(int n) { return static_cast<int>(CheckInt64(n)); }
  double CheckNumber(int n);
  LString* CheckString(int n);
  bool CheckBool(int n);
  LTable* CheckTable(int n);
  LFunction* CheckFunction(int n);
  void CheckType(int n, LValueType t);
  void CheckTypes(int n, std::initializer_list<LValueType> types);
  int CheckOption(int n, std::initializer_list<std::string_view> options);
  int64_t OptInt64(int n, int64_t d);
  int OptInt(int n, int d) { return static_cast<int>(OptInt64(n, d)); }
  double OptNumber(int n, double d);
  LString* OptString(int n, LString* d);
  std::string OptStringText(int n, std::string_view d);
  bool OptBool(int n, bool d);
  LTable* OptTable(int n, LTable* d);
  LFunction* OptFunction(int n, LFunction* d);
  [[noreturn]] void ArgError(int n, std::string_view msg);
  [[noreturn]] void TypeError(int n, LValueType expected);
  std::string Where(int level) { return Where(level, false); }
  LTable* FindTable(LTable* t, std::string_view name, int hint);
  LTable* RegisterModule(std::string_view name, const FuncMap& funcs);
  LTable* SetFuncs(LTable* t, const FuncMap& funcs, std::initializer_list<LValue> upvalues = {});
  LTable* NewTypeMetatable(std::string_view name);
  LValue GetMetaField(const LValue& v, std::string_view event) { return MetaOp1(v, event); }
  LValue CallMeta(const LValue& v, std::string_view event);
  std::variant<LFunction*, ApiError> LoadString(std::string_view source) { return Load(source, "<string>"); }
  std::optional<ApiError> DoString(std::string_view source);
  // Loads a file (standard input for an empty path); a first line starting
  // with "#" is skipped but its line break kept, so line numbers stay.
  std::variant<LFunction*, ApiError> LoadFile(const std::string& path);
  std::optional<ApiError> DoFile(const std::string& path);
  LValue GetTypeMetatable(std::string_view name) {
    return GetFieldString(LValue::Object(G->registry), NewString(std::string(name)));
  }
  void PreloadModule(std::string_view name, LGFunction loader);
  LValue ToStringMeta(const LValue& v);

  // --- the instruction loop (vm.cc) ---
  void MainLoop(CallFrame* base);
  // Runs the current native frame; true when the loop must be left (the
  // thread handed control to its resumer).
  bool CallGFunction(bool tailcall);
  // The step of an instruction that the loop's counter of granted steps
  // does not cover: checks the watched context, takes the step from the
  // budget (raising when either has failed) and returns how many more
  // instructions may run before the next call (none while a context is
  // watched, no bound without a budget).
  int64_t NextSteps(Budget* budget, const runtime::Context* watch);
  // Hands control and the top n values to the resumer (threads.cc).
  void SwitchToParentThread(int n, bool error, bool kill);

  // --- arithmetic, comparison, concatenation (arith.cc) ---
  LValue ObjectArith(int opcode, const LValue& lhs, const LValue& rhs);
  LValue StringConcat(int count, int last);
  bool LessThan(const LValue& lhs, const LValue& rhs);
  bool LessEqual(const LValue& lhs, const LValue& rhs);
  bool Equals(const LValue& lhs, const LValue& rhs, bool raw);
  int ObjectRational(const LValue& lhs, const LValue& rhs, std::string_view event);
  bool ObjectRationalWithError(const LValue& lhs, const LValue& rhs, std::string_view event);
  // Calls fn with the given arguments wanting one result (nested run).
  LValue CallMetaFn(const LValue& fn, std::initializer_list<LValue> args);

  // Turns the exception being handled into the error a protected call
  // returns; never throws (a failure to describe it gives "not enough
  // memory").
  ApiError CaughtError() noexcept;

  // Event names used on hot paths, made once per state.
  LString* ev_index = nullptr;
  // "not enough memory", made up front so that reporting an exhausted heap
  // does not need the heap.
  LString* msg_nomem = nullptr;
  LString* ev_newindex = nullptr;
  LString* ev_call = nullptr;

 private:
  friend std::unique_ptr<LState> NewState(const Options* opts);
  friend class Registry;
  LState(Global* g, const Options& o);
  std::unique_ptr<Global> owned_g_;  // set on the main state only
  std::optional<runtime::Context> ctx_;
  std::vector<LValue> pinned_;
  bool closed_ = false;
  // Threads: set once the first resume has pushed the function.
  bool started_ = false;
  // Runs of the instruction loop on this state now on the machine stack; a
  // yield is only possible from the outermost one.
  int loop_depth_ = 0;
  // Results wanted by the call that yielded; applied to the resume values.
  int yield_nret_ = -1;
  runtime::CancelFunc ctx_cancel_;
  std::unique_ptr<MemoryWatcher> mx_;
  void ThreadRun();
  bool OnResumeChain(const LState* th) const;
  void Check(const std::optional<kivo::Error>& e) {
    if (e) RaiseAbort(*e);
  }
  void Track(GcObject* o, size_t bytes);
};

// Bytes an object holds as the heap meter counts them: its own memory and
// its share of a collection's work list.
size_t ObjectBytes(const GcObject* o);
size_t ObjectOwnBytes(const GcObject* o);

// The state constructor; see the normalisation rules of Options.
std::unique_ptr<LState> NewState(const Options* opts = nullptr);

// Lua's modulo, shared with constant folding and math.mod: the C remainder,
// moved by b when its sign differs from b's.
inline double LuaModulo(double a, double b) {
  // Integral operands that doubles hold exactly take an integer remainder,
  // which equals fmod's result and costs far less.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (std::fabs(a) < kExact && std::fabs(b) < kExact && b != 0 &&
      a == static_cast<double>(static_cast<int64_t>(a)) && b == static_cast<double>(static_cast<int64_t>(b))) {
    auto ia = static_cast<int64_t>(a), ib = static_cast<int64_t>(b);
    int64_t r = ia % ib;
    if (r == 0) return a < 0 ? -0.0 : 0.0;  // fmod's zero keeps the sign of a
    if ((r < 0) != (ib < 0)) r += ib;
    return static_cast<double>(r);
  }
  double r = std::fmod(a, b);
  if ((b > 0 && r < 0) || (b < 0 && r > 0)) r += b;
  return r;
}

// LuaModulo's result without negative zero, for the instruction loop.
// Integral operands below 2^31 in magnitude take the floored quotient of a
// floating-point division, which is then exact: the division's rounding
// error is below |a|/|b| * 2^-53 < 2^-22/|b|, while a quotient that is not
// whole lies at least 1/|b| from every whole number, so the floor is the
// true one; q*b and a - q*b stay below 2^32 and are computed without
// rounding. That remainder has the sign of b, as LuaModulo's has, and costs
// a fraction of an integer division.
inline double LuaModuloNorm(double a, double b) {
  constexpr double kSmall = 2147483648.0;  // 2^31
  if (std::fabs(a) < kSmall && std::fabs(b) < kSmall) {
    auto ia = static_cast<int32_t>(a), ib = static_cast<int32_t>(b);
    if (ia == a && ib == b && ib != 0) return a - std::floor(a / b) * b + 0.0;
  }
  return LuaModulo(a, b) + 0.0;
}

double NumberArith(int opcode, double a, double b);

// The raise handlers.
void PanicWithTraceback(LState* L);
void PanicWithoutTraceback(LState* L);

}  // namespace kivo::luavm

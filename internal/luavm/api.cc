// The state API: stack access, conversions, globals, loading and calls.
// GCC 12 reports -Wrestrict and -Wmaybe-uninitialized false positives for
// short std::string assignments inlined here (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <fmt/format.h>

#include "internal/luavm/compiler.h"
#include "internal/luavm/memwatch.h"
#include "internal/luavm/number.h"
#include "internal/luavm/parse/parser.h"
#include <unordered_map>

#include "internal/luavm/state.h"

namespace kivo::luavm {

// Negative indices count from the top, so -1 keeps the stack as it is: with base 10 and top 14, -2
// gives 14 - 2 + 1 = 13 and drops one value. Any result below the base is raised to the base,
// which keeps the caller's registers out of reach.
void LState::SetTop(int idx) {
  int base = LocalBase();
  int newtop;
  if (idx > 0) {
    newtop = base + idx;
  } else if (idx == 0) {
    newtop = base;
  } else {
    newtop = reg.Top() + idx + 1;
  }
  if (newtop < base) newtop = base;
  reg.SetTop(newtop);
}

void LState::PopN(int n) {
  for (int i = 0; i < n; i++) {
    if (GetTop() == 0) RaiseError(1, "register underflow");
    reg.Pop();
  }
}

// Reads never raise: an index that names nothing yields nil. Positive indices start at 1 from the
// frame's base and negative ones count back from the top; indices at or below kRegistryIndex are
// pseudo-indices that name no register.
LValue LState::Get(int idx) {
  int base = LocalBase();
  if (idx > 0) {
    int r = base + idx - 1;
    return r < reg.Top() ? reg.Get(r) : LValue();
  }
  if (idx == 0) return LValue();
  if (idx > kRegistryIndex) {
    int r = reg.Top() + idx;
    // The comparison with base stops a large negative index from reading registers that belong to
    // the calling frame.
    return r >= base ? reg.Get(r) : LValue();
  }
  switch (idx) {
    case kRegistryIndex:
      return LValue::Object(G->registry);
    case kEnvironIndex:
      // Without a running frame there is no function to ask, so the state's own environment stands
      // in.
      return LValue::Object(current_frame ? current_frame->fn->env : env);
    case kGlobalsIndex:
      return LValue::Object(G->global);
    default: {
      if (current_frame == nullptr) return LValue();
      // Upvalue indices continue downwards from kGlobalsIndex: kGlobalsIndex - 1 gives u = 0, the
      // first upvalue, and kGlobalsIndex - 2 gives u = 1.
      int u = kGlobalsIndex - idx - 1;
      auto& ups = current_frame->fn->upvalues;
      if (u < 0 || static_cast<size_t>(u) >= ups.size() || ups[u] == nullptr) return LValue();
      return ups[u]->Value();
    }
  }
}

// A negative index names the value that ends up just above the new one: with top 14, -1 gives
// register 13, so v goes in under the last value. Index 0 resolves to the top itself and takes the
// append path, and a position below the frame is moved up to its base.
void LState::InsertAt(const LValue& v, int idx) {
  int base = LocalBase();
  int r = idx > 0 ? base + idx - 1 : reg.Top() + idx;
  if (r >= reg.Top()) {
    reg.Set(r, v);
    return;
  }
  if (r < base) r = base;
  reg.Insert(v, r);
}

// An index outside the frame is ignored, and so is 0, because it resolves to the top. Values above
// the removed one each move down a register, so positive indices past it shift by one.
void LState::RemoveAt(int idx) {
  int base = LocalBase();
  int r = idx > 0 ? base + idx - 1 : reg.Top() + idx;
  if (r >= reg.Top() || r < base) return;
  if (r == reg.Top() - 1) {
    PopN(1);
    return;
  }
  LValue* d = reg.data();
  for (int i = r; i < reg.Top() - 1; i++) d[i] = d[i + 1];
  reg.SetTop(reg.Top() - 1);
}

// Takes the same indices as Get, but writes. A register index that is out of range, or an upvalue
// that does not exist, is ignored, so this never grows the stack; the three table slots raise an
// error when v is not a table.
void LState::Replace(int idx, const LValue& v) {
  int base = LocalBase();
  if (idx > 0) {
    int r = base + idx - 1;
    if (r < reg.Top()) reg.Set(r, v);
    return;
  }
  if (idx == 0) return;
  if (idx > kRegistryIndex) {
    int r = reg.Top() + idx;
    if (r >= base) reg.Set(r, v);
    return;
  }
  switch (idx) {
    case kRegistryIndex:
      if (!v.IsTable()) RaiseError(1, fmt::format("registry must be a table({})", TypeName(v.type())));
      G->registry = v.table();
      return;
    case kEnvironIndex:
      if (current_frame == nullptr) RaiseError(1, "no calling environment");
      if (!v.IsTable()) RaiseError(1, fmt::format("environment must be a table({})", TypeName(v.type())));
      // The environment is stored on the function, not on the frame, so the change outlasts this
      // call.
      current_frame->fn->env = v.table();
      return;
    case kGlobalsIndex:
      if (!v.IsTable()) RaiseError(1, fmt::format("_G must be a table({})", TypeName(v.type())));
      G->global = v.table();
      return;
    default: {
      if (current_frame == nullptr) return;
      int u = kGlobalsIndex - idx - 1;
      auto& ups = current_frame->fn->upvalues;
      if (u < 0 || static_cast<size_t>(u) >= ups.size() || ups[u] == nullptr) return;
      ups[u]->SetValue(v);
    }
  }
}

// Relies on NewGFunction having made one cell per requested upvalue, since each cell is written
// through its pointer here. The cells keep the order of the list, so the first value is the one
// read at kGlobalsIndex - 1 inside fn.
LFunction* LState::NewClosure(LGFunction fn, std::initializer_list<LValue> upvalues) {
  LFunction* f = NewGFunction(fn, static_cast<int>(upvalues.size()));
  size_t i = 0;
  for (const LValue& v : upvalues) f->upvalues[i++]->value = v;
  return f;
}

// Accepts numbers and strings that parse as numbers. Anything else gives 0, so a caller that must
// tell a real 0 from a bad value has to check the type itself.
int64_t LState::ToInt64(int idx) {
  LValue v = Get(idx);
  if (v.IsNumber()) return NumberToInt64(v.num());
  if (v.IsString()) {
    if (auto n = ParseNumber(v.str()->view())) return NumberToInt64(*n);
  }
  return 0;
}

// Only a string goes through RaiseError with the level; any other value is raised as it is and the
// level is unused.
void LState::Error(const LValue& v, int level) {
  if (v.IsString()) RaiseError(level, v.str()->view());
  RaiseValue(v);
}

// The order of the tests is the rule: a string always reports its byte size, then a __len handler
// wins over a table's own length. A handler that returns something other than a number counts as
// length 0.
int64_t LState::ObjLen(const LValue& v) {
  if (v.IsString()) return static_cast<int64_t>(v.str()->size());
  LValue m = MetaOp1(v, "__len");
  if (m.IsFunction()) {
    LValue r = CallMetaFn(m, {v});
    return r.IsNumber() ? NumberToInt64(r.num()) : 0;
  }
  if (v.IsTable()) return v.table()->Len();
  return 0;
}

void LState::SetMetatable(const LValue& v, const LValue& mt) {
  if (!mt.IsNil() && !mt.IsTable()) {
    RaiseError(1, fmt::format("metatable must be a table or nil, but got {}", TypeName(mt.type())));
  }
  switch (v.type()) {
    case LValueType::kTable:
      v.table()->metatable = mt;
      break;
    case LValueType::kUserData:
      v.udata()->metatable = mt;
      break;
    default:
      // Types other than tables and userdata have one metatable per type, shared through G:
      // setting it on one string changes it for all strings. Passing nil clears it.
      G->builtin_mts[static_cast<int>(v.type())] = mt;
  }
}

// Parse and compile failures come back as kSyntax errors instead of being raised. The new function
// gets the state's own environment, even when a function with a different one is running.
std::variant<LFunction*, ApiError> LState::Load(std::string_view source, const std::string& name) {
  auto parsed = parse::Parse(source, name);
  if (auto* perr = std::get_if<parse::Error>(&parsed)) {
    std::string text = perr->Text();
    return ApiError{ApiErrorType::kSyntax, Str(text), std::string(), Error::New(text)};
  }
  // A reference into parsed, which keeps the arena and so the tree's nodes alive while Compile
  // walks them.
  ast::Chunk& chunk = std::get<ast::Chunk>(parsed);
  auto compiled = Compile(chunk.stmts, name);
  if (auto* cerr = std::get_if<CompileError>(&compiled)) {
    std::string text = cerr->Text();
    return ApiError{ApiErrorType::kSyntax, Str(text), std::string(), Error::New(text)};
  }
  auto proto = std::get<std::shared_ptr<FunctionProto>>(compiled);
  // Must come before the function is made, because proto is moved away on the next line and the
  // function should start with constants that are this state's own strings.
  AdoptProto(proto.get());
  return NewLuaFunction(std::move(proto), env);
}

void LState::AdoptProto(FunctionProto* root) {
  // Equal string constants of one chunk become one string object, so that a
  // field stored by one function and read by another is found by the
  // table's pointer comparison before any byte is compared.
  std::unordered_map<std::string_view, LString*> made;
  // An explicit work list in place of recursion, so deeply nested functions do not use up the
  // native stack. The map is shared by the whole walk, which lets a nested function reuse strings
  // made for its parent.
  std::vector<FunctionProto*> protos{root};
  while (!protos.empty()) {
    FunctionProto* p = protos.back();
    protos.pop_back();
    for (size_t i = 0; i < p->constants.size(); i++) {
      if (!p->constants[i].IsString()) continue;
      // Keyed by the adopted string's own bytes: the compiled ones go below.
      LString* s;
      auto it = made.find(p->constants[i].str()->view());
      if (it != made.end()) {
        s = it->second;
      } else {
        s = NewString(p->constants[i].str()->s());
        made.emplace(s->view(), s);
      }
      p->constants[i] = LValue::Object(s);
      // string_constants runs parallel to constants, so both entries must change together or they
      // would refer to different objects.
      p->string_constants[i] = s;
    }
    // Only after the loop, when no constant refers to the compiled strings any more.
    p->owned_strings.clear();
    for (auto& child : p->prototypes) protos.push_back(child.get());
  }
}

std::optional<ApiError> LState::GPCall(LGFunction fn, const LValue& arg) {
  Push(LValue::Object(NewFunction(fn)));
  Push(arg);
  return PCall(1, -1, nullptr);
}

// With protect set, a failure is returned as the error; without it, an error raised in the call
// passes straight through this method, nullopt just means the call finished, and p.handler is
// unused.
std::optional<ApiError> LState::CallByParam(const CallParams& p, std::initializer_list<LValue> args) {
  Push(p.fn);
  for (const LValue& a : args) Push(a);
  int nargs = static_cast<int>(args.size());
  if (p.protect) return PCall(nargs, p.nret, p.handler);
  Call(nargs, p.nret);
  return std::nullopt;
}

std::string LState::Concat(std::initializer_list<LValue> values) {
  int top = reg.Top();
  for (const LValue& v : values) Push(v);
  // StringConcat reads its operands from registers, hence the pushes above: three values pushed at
  // top 20 occupy 20 to 22 and are joined with count 3 and last 22. An empty list has no last
  // operand, so it is handled apart.
  LValue r = values.size() == 0 ? Str("") : StringConcat(static_cast<int>(values.size()), reg.Top() - 1);
  reg.SetTop(top);
  return LVAsString(r);
}

// Moves at most the values this frame holds and keeps their order. Within one state it does
// nothing.
void LState::XMoveTo(LState* other, int n) {
  if (other == this) return;
  n = std::min(n, GetTop());
  int from = reg.Top() - n;
  for (int i = 0; i < n; i++) other->Push(reg.Get(from + i));
  reg.SetTop(from);
}

// Fills in only the frame; GetInfo adds the rest on request. The result points at the live frame,
// so it must not be used after that call has returned.
std::optional<Debug> LState::GetStack(int level) {
  CallFrame* f = GetStackFrame(level);
  if (f == nullptr) return std::nullopt;
  Debug d;
  d.frame = f;
  return d;
}

// Each letter of what fills its own fields of d, and 'f' makes the function the return value,
// which is otherwise nil. A leading '>' selects fnv instead of the frame's function. An unknown
// letter ends the walk with an error, but fields set by earlier letters stay set.
std::variant<LValue, ApiError> LState::GetInfo(std::string_view what, Debug& d, const LValue& fnv) {
  LValue target = d.frame ? LValue::Object(d.frame->fn) : LValue();
  if (!what.empty() && what[0] == '>') {
    what.remove_prefix(1);
    target = fnv;
  }
  if (!target.IsFunction()) {
    return ApiError{ApiErrorType::kRun, Str("can not get debug info(an object in not a function)"), "", std::nullopt};
  }
  LFunction* fn = target.func();
  LValue ret;
  for (char c : what) {
    switch (c) {
      case 'f':
        ret = target;
        break;
      case 'S':
        // Tested first, so the outermost frame is reported as main whatever kind of function it
        // runs.
        if (d.frame != nullptr && d.frame->parent == nullptr) {
          d.what = "main";
        } else if (fn->is_g) {
          d.what = "G";
        } else if (d.frame != nullptr && d.frame->tail_call > 0) {
          d.what = "tail";
        } else {
          d.what = "Lua";
        }
        if (!fn->is_g) {
          d.source = fn->proto->source_name;
          d.line_defined = fn->proto->line_defined;
          d.last_line_defined = fn->proto->last_line_defined;
        }
        break;
      case 'l':
        if (!fn->is_g && d.frame != nullptr) {
          // pc already points past the instruction being run, so pc 5 looks up position 4. At pc 0
          // nothing has run yet and current_line is left alone.
          if (d.frame->pc >= 1) d.current_line = fn->proto->dbg_source_positions[d.frame->pc - 1];
        } else {
          d.current_line = -1;
        }
        break;
      case 'u':
        d.nupvalues = static_cast<int>(fn->upvalues.size());
        break;
      case 'n':
        if (d.frame != nullptr) d.name = FrameFuncName(d.frame).first;
        break;
      default:
        return ApiError{ApiErrorType::kRun, Str(fmt::format("invalid what: {}", c)), "", std::nullopt};
    }
  }
  return ret;
}

// n counts from 1, so local 1 sits at local_base itself. The value is read from this state's
// registers, so d must describe one of this state's frames. An empty name means there is no such
// local.
std::pair<std::string, LValue> LState::GetLocal(const Debug& d, int n) {
  if (d.frame == nullptr) return {"", LValue()};
  std::string name = FindLocal(d.frame, n);
  if (name.empty()) return {"", LValue()};
  return {name, reg.Get(d.frame->local_base + n - 1)};
}

std::string LState::SetLocal(const Debug& d, int n, const LValue& v) {
  if (d.frame == nullptr) return "";
  std::string name = FindLocal(d.frame, n);
  if (!name.empty()) reg.Set(d.frame->local_base + n - 1, v);
  return name;
}

// Host functions report nothing here, as the names come from the prototype they lack. The n < 1
// test has to precede the cast, which would turn a negative n into a huge size.
std::pair<std::string, LValue> LState::GetUpvalue(LFunction* fn, int n) {
  if (fn->is_g || n < 1 || static_cast<size_t>(n) > fn->upvalues.size() || fn->upvalues[n - 1] == nullptr) {
    return {"", LValue()};
  }
  return {fn->proto->dbg_upvalues[n - 1], fn->upvalues[n - 1]->Value()};
}

std::string LState::SetUpvalue(LFunction* fn, int n, const LValue& v) {
  if (fn->is_g || n < 1 || static_cast<size_t>(n) > fn->upvalues.size() || fn->upvalues[n - 1] == nullptr) {
    return "";
  }
  // Writes through the upvalue cell, so any other closure holding the same cell sees the new
  // value.
  fn->upvalues[n - 1]->SetValue(v);
  return fn->proto->dbg_upvalues[n - 1];
}

LValue LState::GetFEnv(const LValue& v) {
  switch (v.type()) {
    case LValueType::kFunction: return LValue::Object(v.func()->env);
    case LValueType::kUserData: return v.udata()->env ? LValue::Object(v.udata()->env) : LValue();
    case LValueType::kThread: return LValue::Object(v.thread()->env);
    default: return LValue();
  }
}

// The environment is checked first, so a non-table raises an error even for a v that can hold no
// environment; with a valid table such a v is silently ignored.
void LState::SetFEnv(const LValue& v, const LValue& e) {
  if (!e.IsTable()) RaiseError(1, fmt::format("cannot use {} as an environment", TypeName(e.type())));
  switch (v.type()) {
    case LValueType::kFunction: v.func()->env = e.table(); break;
    case LValueType::kUserData: v.udata()->env = e.table(); break;
    case LValueType::kThread: v.thread()->env = e.table(); break;
    default: break;
  }
}

void LState::Close() {
  stop.fetch_add(1);
  mx_.reset();
  stack.SetSp(0);
  // From here on Get finds no running function: kEnvironIndex falls back to the state's env and
  // upvalue indices read as nil.
  current_frame = nullptr;
  closed_ = true;
}

}  // namespace kivo::luavm

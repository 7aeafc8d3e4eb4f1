/*
 * Implements the script-visible base functions as natives that read arguments from stack slot 1
 * up, push their results and return how many of the top values are results. Bad arguments raise;
 * pcall, xpcall and the load functions also report failures as false or nil plus an error value.
 * OpenBase installs them in the globals table and gives ipairs and pairs their iterators as
 * upvalues. module and require meet in the registry's _LOADED table, which RegisterModule fills
 * too, while module and setfenv redirect a function's globals by replacing its env.
 */
#include "internal/luavm/baselib.h"

#include <cstdio>

#include <fmt/format.h>

#include "internal/luavm/number.h"

namespace kivo::luavm {
namespace {

int Assert(LState* L) {
  // Returning the top hands every argument back, so assert(v, msg) yields both values.
  if (L->Get(1).Truthy()) return L->GetTop();
  std::string msg = L->OptStringText(2, "assertion failed!");
  L->RaiseError(1, msg);
}

int ErrorFn(LState* L) {
  LValue v = L->CheckAny(1);
  int level = L->OptInt(2, 1);
  L->Error(v, level);
}

int IpairsIter(LState* L) {
  LTable* t = L->CheckTable(1);
  int64_t i = L->CheckInt64(2);
  // Testing i before the addition also keeps i + 1 from overflowing.
  if (i >= kArrayKeyLimit || i < 0) return 0;  // beyond the array part: the loop ends
  LValue v = t->RawGetInt(i + 1);
  if (v.IsNil()) return 0;
  L->Push(LValue::Number(static_cast<double>(i + 1)));
  L->Push(v);
  return 2;
}

int Ipairs(LState* L) {
  LTable* t = L->CheckTable(1);
  // Upvalue 1 is the iterator OpenBase stored, so no new function is made per loop. The 0 pushed
  // last makes the iterator start at index 1.
  L->Push(L->Get(LState::UpvalueIndex(1)));
  L->Push(LValue::Object(t));
  L->Push(LValue::Number(0));
  return 3;
}

int PairsIter(LState* L) {
  LTable* t = L->CheckTable(1);
  auto [k, v] = t->Next(L->Get(2));
  if (k.IsNil()) return 0;
  L->Push(k);
  L->Push(v);
  return 2;
}

int Pairs(LState* L) {
  LTable* t = L->CheckTable(1);
  L->Push(L->Get(LState::UpvalueIndex(1)));
  L->Push(LValue::Object(t));
  L->Push(LValue());
  return 3;
}

int Next(LState* L) {
  LTable* t = L->CheckTable(1);
  LValue key = L->GetTop() >= 2 ? L->Get(2) : LValue();
  auto [k, v] = t->Next(key);
  // The end is an explicit nil, not an empty result as in PairsIter: type(next({})) needs one
  // argument, or CheckAny in Type would raise.
  if (k.IsNil()) {
    L->Push(LValue());
    return 1;
  }
  L->Push(k);
  L->Push(v);
  return 2;
}

int PCallFn(LState* L) {
  LValue f = L->CheckAny(1);
  bool via = false;
  // MetaCall is asked first so that a value that can't be called gives false and a message.
  if (L->MetaCall(f, &via) == nullptr) {
    L->Push(LValue::Bool(false));
    L->Push(L->Str(fmt::format("attempt to call a {} value", TypeName(f.type()))));
    return 2;
  }
  // Slot 1 holds the function and the rest are its arguments: pcall(f, 7, 8) has a top of 3 and
  // passes 2. The results take their place from slot 1, so true is inserted there, ahead of them.
  auto err = L->PCall(L->GetTop() - 1, -1, nullptr);
  if (err) {
    L->Push(LValue::Bool(false));
    L->Push(err->object);
    return 2;
  }
  L->InsertAt(LValue::Bool(true), 1);
  return L->GetTop();
}

int XPCall(LState* L) {
  L->CheckFunction(1);
  LValue handler = LValue::Object(L->CheckFunction(2));
  // Drops the handler, already saved above, and any extra arguments, so the function is on top for
  // a call with none.
  L->SetTop(1);
  auto err = L->PCall(0, -1, &handler);
  if (err) {
    L->Push(LValue::Bool(false));
    L->Push(err->object);
    return 2;
  }
  L->InsertAt(LValue::Bool(true), 1);
  return L->GetTop();
}

int Select(LState* L) {
  L->CheckTypes(1, {LValueType::kNumber, LValueType::kString});
  LValue n = L->Get(1);
  int c = L->GetTop();
  // c counts the selector too, and the last c - i arguments are already in place as results.
  // select(2, a, b, c) has c = 4 and returns 2 values, b and c; select(-1, a, b, c) turns i into 3
  // and returns c alone. An i past the end is cut to c and returns nothing; select(-4, a, b, c)
  // gives i = 0 and raises.
  if (n.IsNumber()) {
    int64_t i = NumberToInt64(n.num());
    if (i < 0) i = c + i;
    if (i > c) i = c;
    if (i < 1) L->ArgError(1, "index out of range");
    return static_cast<int>(c - i);
  }
  if (n.str()->view() != "#") L->ArgError(1, fmt::format("invalid string '{}'", n.str()->view()));
  L->Push(LValue::Number(c - 1));
  return 1;
}

std::optional<double> ReadIntInBase(std::string_view s, int base) {
  if (base == 0) return ParseIntegerText(s);
  if (base < 2 || base > 36) return std::nullopt;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Wide enough for one more step: v is at most 2^63 before it, and 2^63 * 36 + 35 still fits. The
  // check after each digit keeps that bound.
  unsigned __int128 v = 0;
  for (char ch : s) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'Z') d = ch - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  // The range is that of a signed 64-bit integer: -2^63 is accepted, 2^63 is not.
  if (!neg && v == (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  return neg ? -static_cast<double>(v) : static_cast<double>(v);
}

int ToNumber(LState* L) {
  int64_t base = L->OptInt64(2, 10);
  bool base_given = !L->Get(2).IsNil();
  LValue e = L->CheckAny(1);
  if (e.IsNumber()) {
    L->Push(e);
    return 1;
  }
  if (!e.IsString()) {
    L->Push(LValue());
    return 1;
  }
  std::string_view s = e.str()->view();
  auto ws = [](char c) { return c == ' ' || c == '\n' || c == '\t'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  std::optional<double> r;
  if (s.find('.') != std::string_view::npos) {
    r = ParseFloatText(s);
  } else {
    // The prefix counts only when no base was passed. "0x10" alone gives 16; with an explicit 10
    // the x is digit 33, at or above the base, and the result is nil.
    if (!base_given && s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    }
    // Bases outside int become -1, which ReadIntInBase refuses. A bare cast could wrap into a
    // valid base: 4294967312 is 2^32 + 16 and would turn into 16.
    r = ReadIntInBase(s, base < INT32_MIN || base > INT32_MAX ? -1 : static_cast<int>(base));
  }
  L->Push(r ? LValue::Number(*r) : LValue());
  return 1;
}

int ToString(LState* L) {
  LValue v = L->CheckAny(1);
  L->Push(L->ToStringMeta(v));
  return 1;
}

int Type(LState* L) {
  LValue v = L->CheckAny(1);
  L->Push(L->Str(TypeName(v.type())));
  return 1;
}

int Unpack(LState* L) {
  LTable* t = L->CheckTable(1);
  int64_t i = L->OptInt64(2, 1);
  int64_t j = L->OptInt64(3, t->Len());
  for (int64_t k = i; k <= j; k++) L->Push(t->RawGetInt(k));
  int64_t n = j - i + 1;
  // For an empty table i is 1 and j is 0, so nothing was pushed and n is 0.
  return n > 0 ? static_cast<int>(n) : 0;
}

int Print(LState* L) {
  int n = L->GetTop();
  std::string out;
  for (int i = 1; i <= n; i++) {
    if (i > 1) out += '\t';
    LValue s = L->ToStringMeta(L->Get(i));
    out += (s.IsString() || s.IsNumber()) ? LVAsString(s) : ValueText(s);
  }
  out += '\n';
  // The line is written only when complete: if a __tostring handler raises, nothing is printed.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int RawEqual(LState* L) {
  LValue a = L->CheckAny(1), b = L->CheckAny(2);
  L->Push(LValue::Bool(RawEquals(a, b)));
  return 1;
}

int RawGet(LState* L) {
  LTable* t = L->CheckTable(1);
  L->Push(t->RawGet(L->CheckAny(2)));
  return 1;
}

int RawSet(LState* L) {
  LTable* t = L->CheckTable(1);
  LValue k = L->CheckAny(2);
  LValue v = L->CheckAny(3);
  L->RawSetChecked(t, k, v);
  return 0;
}

int GetMetatableFn(LState* L) {
  L->Push(L->GetMetatable(L->CheckAny(1)));
  return 1;
}

int SetMetatableFn(LState* L) {
  L->CheckTypes(2, {LValueType::kNil, LValueType::kTable});
  LValue obj = L->Get(1);
  if (obj.IsNil()) L->RaiseError(1, "cannot set metatable to a nil object.");
  LValue cur = L->Metatable(obj, true);
  // Any __metatable value other than nil locks the metatable, even false.
  if (cur.IsTable() && !cur.table()->RawGetString("__metatable").IsNil()) {
    L->RaiseError(1, "cannot change a protected metatable");
  }
  L->SetMetatable(obj, L->Get(2));
  L->SetTop(1);
  return 1;
}

int LoadStringFn(LState* L) {
  LString* src = L->CheckString(1);
  std::string name = L->OptStringText(2, "<string>");
  auto r = L->Load(src->view(), name);
  if (auto* e = std::get_if<ApiError>(&r)) {
    L->Push(LValue());
    L->Push(e->object);
    return 2;
  }
  L->Push(LValue::Object(std::get<LFunction*>(r)));
  return 1;
}

int Load(LState* L) {
  LFunction* reader = L->CheckFunction(1);
  std::string name = L->OptStringText(2, "?");
  std::string text;
  for (;;) {
    L->Push(LValue::Object(reader));
    L->Call(0, 1);
    LValue piece = L->Get(-1);
    L->PopN(1);
    // Nil or an empty string ends the input. Numbers are accepted as pieces and joined by their
    // text.
    if (piece.IsNil() || (piece.IsString() && piece.str()->size() == 0)) break;
    if (!piece.IsString() && !piece.IsNumber()) {
      L->Push(LValue());
      L->Push(L->Str("reader function must return a string"));
      return 2;
    }
    text += LVAsString(piece);
  }
  auto r = L->Load(text, name);
  if (auto* e = std::get_if<ApiError>(&r)) {
    L->Push(LValue());
    L->Push(e->object);
    return 2;
  }
  L->Push(LValue::Object(std::get<LFunction*>(r)));
  return 1;
}

int CollectGarbage(LState*) { return 0; }

int DoFileFn(LState* L) {
  LValue a = L->Get(1);
  std::string path = (a.IsString() || a.IsNumber()) ? LVAsString(a) : std::string();
  auto r = L->LoadFile(path);
  if (auto* e = std::get_if<ApiError>(&r)) L->RaiseValue(e->object);
  // Taken before the push, since the call replaces the function with its results: with a top of 1
  // and three results, 4 - 1 = 3 are returned.
  int top = L->GetTop();
  L->Push(LValue::Object(std::get<LFunction*>(r)));
  L->Call(0, -1);
  return L->GetTop() - top;
}

int LoadFileFn(LState* L) {
  std::string path;
  std::string chunk = "<stdin>";
  if (L->GetTop() > 0) {
    path = L->CheckString(1)->s();
    chunk = path;
  }
  std::string src;
  FILE* f = path.empty() ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    L->Push(LValue());
    L->Push(L->Str(fmt::format("can not open file: {}", path)));
    return 2;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) src.append(buf, n);
  if (!path.empty()) std::fclose(f);
  auto r = L->Load(src, chunk);
  if (auto* e = std::get_if<ApiError>(&r)) {
    L->Push(LValue());
    L->Push(e->object);
    return 2;
  }
  L->Push(LValue::Object(std::get<LFunction*>(r)));
  return 1;
}

int Module(LState* L) {
  LString* name = L->CheckString(1);
  LTable* loaded = L->FindTable(L->G->registry, "_LOADED", 1);
  LValue mod = L->GetFieldString(LValue::Object(loaded), name);
  if (!mod.IsTable()) {
    LTable* t = L->FindTable(L->G->global, name->view(), 1);
    if (t == nullptr) L->RaiseError(1, fmt::format("name conflict for module: {}", name->view()));
    mod = LValue::Object(t);
    L->SetFieldString(LValue::Object(loaded), name, mod);
  }
  LTable* t = mod.table();
  // Only a module without _NAME is set up, so opening it again keeps its fields.
  if (t->RawGetString("_NAME").IsNil()) {
    t->RawSetString(L->NewString("_M"), mod);
    t->RawSetString(L->NewString("_NAME"), LValue::Object(name));
    // "a.b.c" has its last dot at 3, so _PACKAGE is "a.b." with the dot kept; a name without a dot
    // gives an empty string.
    size_t dot = name->view().rfind('.');
    t->RawSetString(L->NewString("_PACKAGE"),
                    L->Str(dot == std::string_view::npos ? std::string_view() : name->view().substr(0, dot + 1)));
  }
  // The current frame is module's own; its parent is the caller whose environment changes.
  CallFrame* caller = L->current_frame ? L->current_frame->parent : nullptr;
  if (caller == nullptr) L->RaiseError(1, "no calling stack.");
  if (caller->fn->is_g) L->RaiseError(1, "module() can not be called from GFunctions.");
  // The environment belongs to the function, not the call, so later calls of the same function see
  // the module as well.
  caller->fn->env = t;
  // n is fixed before the pushes. Each call consumes its function and argument and leaves no
  // result, so slots 2 to n stay valid.
  int n = L->GetTop();
  for (int i = 2; i <= n; i++) {
    L->Push(L->Get(i));
    L->Push(mod);
    L->Call(1, 0);
  }
  L->Push(mod);
  return 1;
}

// The Lua function `level` frames up from the caller, or null.
CallFrame* LuaFrameAt(LState* L, int64_t level) {
  // Level 0 is the native function itself, level 1 its caller. A level deeper than the stack ends
  // as null.
  CallFrame* f = L->current_frame;
  for (int64_t i = 0; i < level && f != nullptr; i++) f = f->parent;
  if (f == nullptr || f->fn->is_g) return nullptr;
  return f;
}

int GetFEnv(LState* L) {
  LValue v = L->GetTop() == 0 ? LValue::Number(1) : L->Get(1);
  if (v.IsFunction()) {
    L->Push(v.func()->is_g ? LValue::Object(L->G->global) : LValue::Object(v.func()->env));
    return 1;
  }
  if (v.IsNumber()) {
    int64_t level = NumberToInt64(v.num());
    if (level <= 0) {
      L->Push(LValue::Object(L->env));
      return 1;
    }
    CallFrame* f = LuaFrameAt(L, level);
    // A level that is too deep or names a native function yields the globals, where setfenv
    // raises.
    L->Push(LValue::Object(f ? f->fn->env : L->G->global));
    return 1;
  }
  L->Push(LValue::Object(L->G->global));
  return 1;
}

int SetFEnv(LState* L) {
  LValue v = L->GetTop() == 0 ? LValue::Number(1) : L->Get(1);
  LTable* env = L->CheckTable(2);
  if (v.IsFunction() && !v.func()->is_g) {
    v.func()->env = env;
    L->Push(v);
    return 1;
  }
  if (v.IsNumber()) {
    int64_t level = NumberToInt64(v.num());
    if (level <= 0) {
      L->env = env;
      return 0;
    }
    if (CallFrame* f = LuaFrameAt(L, level)) {
      f->fn->env = env;
      L->Push(LValue::Object(f->fn));
      return 1;
    }
  }
  L->RaiseError(1, "cannot change the environment of given object");
}

int NewProxy(LState* L) {
  LUserData* u = L->NewUserData();
  LValue a = L->Get(1);
  // true gives a fresh, empty metatable, another userdata passes on its own, and any other
  // argument leaves the proxy without one.
  if (a.IsBool() && a.boolean()) {
    u->metatable = LValue::Object(L->NewTable(32, 32));
  } else if (a.type() == LValueType::kUserData) {
    u->metatable = L->GetMetatable(a);
  }
  L->Push(LValue::Object(u));
  return 1;
}

int PrintRegs(LState* L) {
  std::string out(25, '-');
  out += fmt::format("\nthread: {}\ntop: {}\n", static_cast<void*>(L), L->reg.Top());
  if (L->current_frame) {
    out += fmt::format("function base: {}\nreturn base: {}\n", L->current_frame->base, L->current_frame->return_base);
  } else {
    out += "(vm not started)\n";
  }
  out += fmt::format("local base: {}\n", L->LocalBase());
  // Dumps every register from 0, not only those of the running function.
  for (int i = 0; i < L->reg.Top(); i++) out += fmt::format("{} {}\n", i, ValueText(L->reg.Get(i)));
  out += std::string(25, '-') + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  return 0;
}

int Require(LState* L) {
  LString* name = L->CheckString(1);
  LTable* loaded = L->FindTable(L->G->registry, "_LOADED", 1);
  LValue v = L->GetFieldString(LValue::Object(loaded), name);
  // Finds what RegisterModule or module() listed. A stored false counts as not loaded.
  if (v.Truthy()) {
    L->Push(v);
    return 1;
  }
  // No loader list is ever created: only registered modules can be required.
  L->RaiseError(1, "package.loaders must be a table");
}

}  // namespace

int OpenBase(LState* L) {
  LTable* g = L->G->global;
  // Must precede RegisterModule below: its lookup of "_G" in the globals then finds the globals
  // table itself, and the functions land there rather than in a new table.
  L->SetGlobal("_G", LValue::Object(g));
  L->SetGlobal("_VERSION", L->Str("Lua 5.1"));
  L->SetGlobal("_BRINDLE_VERSION", L->Str("Brindle 0.1"));
  static const LState::FuncMap kFuncs = {
      {"assert", Assert},       {"collectgarbage", CollectGarbage}, {"error", ErrorFn},
      {"getfenv", GetFEnv},     {"getmetatable", GetMetatableFn},  {"load", Load},
      {"loadstring", LoadStringFn}, {"next", Next},                 {"pcall", PCallFn},
      {"print", Print},         {"rawequal", RawEqual},             {"rawget", RawGet},
      {"rawset", RawSet},       {"select", Select},                 {"_printregs", PrintRegs},
      {"setfenv", SetFEnv},     {"setmetatable", SetMetatableFn},   {"tonumber", ToNumber},
      {"tostring", ToString},   {"type", Type},                     {"unpack", Unpack},
      {"xpcall", XPCall},       {"require", Require},               {"newproxy", NewProxy},
      {"dofile", DoFileFn},     {"loadfile", LoadFileFn},           {"module", Module},
  };
  L->RegisterModule("_G", kFuncs);
  // Kept out of kFuncs because RegisterModule makes functions without upvalues, and Ipairs and
  // Pairs read their iterator from upvalue 1.
  g->RawSetString(L->NewString("ipairs"),
                  LValue::Object(L->NewClosure(Ipairs, {LValue::Object(L->NewFunction(IpairsIter))})));
  g->RawSetString(L->NewString("pairs"),
                  LValue::Object(L->NewClosure(Pairs, {LValue::Object(L->NewFunction(PairsIter))})));
  L->Push(LValue::Object(g));
  return 1;
}

}  // namespace kivo::luavm

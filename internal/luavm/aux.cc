// The auxiliary API: argument checks, modules, loading from text.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "internal/luavm/number.h"
#include "internal/luavm/state.h"

namespace kivo::luavm {

// Must not return: CheckNumber, CheckString and CheckOption end in this call or in TypeError with
// no return statement after it.
void LState::ArgError(int n, std::string_view msg) {
  std::string fname = current_frame ? FrameFuncName(current_frame).first : "?";
  RaiseError(1, fmt::format("bad argument #{} to {} ({})", n, fname, msg));
}

void LState::TypeError(int n, LValueType expected) {
  std::string fname = current_frame ? FrameFuncName(current_frame).first : "?";
  RaiseError(1, fmt::format("bad argument #{} to {} ({} expected, got {})", n, fname, TypeName(expected),
                            TypeName(Get(n).type())));
}

// An explicit nil counts as an argument: for f(nil) the top is 1, so n = 1 passes; for f() it is 0
// and n = 1 raises.
LValue LState::CheckAny(int n) {
  if (n > GetTop()) ArgError(n, "value expected");
  return Get(n);
}

int64_t LState::CheckInt64(int n) {
  LValue v = Get(n);
  if (!v.IsNumber()) TypeError(n, LValueType::kNumber);
  return NumberToInt64(v.num());
}

double LState::CheckNumber(int n) {
  LValue v = Get(n);
  if (v.IsNumber()) return v.num();
  // Numeric strings pass here, while CheckInt64 and OptNumber refuse them.
  if (v.IsString()) {
    if (auto d = ParseNumber(v.str()->view())) return *d;
  }
  TypeError(n, LValueType::kNumber);
}

LString* LState::CheckString(int n) {
  LValue v = Get(n);
  if (v.IsString()) return v.str();
  // The argument slot keeps the number; only the returned string is new.
  if (v.IsNumber()) return NewString(NumberText(v.num()));
  TypeError(n, LValueType::kString);
}

bool LState::CheckBool(int n) {
  LValue v = Get(n);
  if (!v.IsBool()) TypeError(n, LValueType::kBool);
  return v.boolean();
}

LTable* LState::CheckTable(int n) {
  LValue v = Get(n);
  if (!v.IsTable()) TypeError(n, LValueType::kTable);
  return v.table();
}

LFunction* LState::CheckFunction(int n) {
  LValue v = Get(n);
  if (!v.IsFunction()) TypeError(n, LValueType::kFunction);
  return v.func();
}

void LState::CheckType(int n, LValueType t) {
  if (Get(n).type() != t) TypeError(n, t);
}

// names is used only when no type matches. For {number, string} and a nil argument it ends as
// "number or string", giving "number or string expected, got nil".
void LState::CheckTypes(int n, std::initializer_list<LValueType> types) {
  LValueType got = Get(n).type();
  std::string names;
  for (LValueType t : types) {
    if (t == got) return;
    if (!names.empty()) names += " or ";
    names += TypeName(t);
  }
  ArgError(n, fmt::format("{} expected, got {}", names, TypeName(got)));
}

// Returns the zero-based position, so callers depend on the order of their list. With {"a", "b"}
// and the argument "b", the first pass raises i to 1 and the second returns it.
int LState::CheckOption(int n, std::initializer_list<std::string_view> options) {
  LString* s = CheckString(n);
  int i = 0;
  std::string all;
  for (std::string_view o : options) {
    if (o == s->view()) return i;
    if (!all.empty()) all += ",";
    all += o;
    i++;
  }
  ArgError(n, fmt::format("invalid option: {} (must be one of {})", s->view(), all));
}

// Only nil selects the default, here and in the other Opt methods; a value of another type raises.
int64_t LState::OptInt64(int n, int64_t d) {
  LValue v = Get(n);
  if (v.IsNil()) return d;
  if (!v.IsNumber()) TypeError(n, LValueType::kNumber);
  return NumberToInt64(v.num());
}

double LState::OptNumber(int n, double d) {
  LValue v = Get(n);
  if (v.IsNil()) return d;
  if (!v.IsNumber()) TypeError(n, LValueType::kNumber);
  return v.num();
}

// Stricter than CheckString: a number raises instead of being converted.
LString* LState::OptString(int n, LString* d) {
  LValue v = Get(n);
  if (v.IsNil()) return d;
  if (!v.IsString()) TypeError(n, LValueType::kString);
  return v.str();
}

std::string LState::OptStringText(int n, std::string_view d) {
  LValue v = Get(n);
  if (v.IsNil()) return std::string(d);
  if (!v.IsString()) TypeError(n, LValueType::kString);
  return v.str()->s();
}

bool LState::OptBool(int n, bool d) {
  LValue v = Get(n);
  if (v.IsNil()) return d;
  if (!v.IsBool()) TypeError(n, LValueType::kBool);
  return v.boolean();
}

LTable* LState::OptTable(int n, LTable* d) {
  LValue v = Get(n);
  if (v.IsNil()) return d;
  if (!v.IsTable()) TypeError(n, LValueType::kTable);
  return v.table();
}

LFunction* LState::OptFunction(int n, LFunction* d) {
  LValue v = Get(n);
  if (v.IsNil()) return d;
  if (!v.IsFunction()) TypeError(n, LValueType::kFunction);
  return v.func();
}

// Walks a dotted name from t by raw lookups, making each missing table. For "a.b" the first pass
// handles "a" and sets start to 2; the second finds no further dot, handles "b" and returns its
// table. Null means a non-table value stands in the path, and then nothing was created, because
// below a new table every later part is missing too.
LTable* LState::FindTable(LTable* t, std::string_view name, int hint) {
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    LValue v = t->RawGetString(part);
    if (v.IsNil()) {
      LTable* nt = NewTable(0, hint > 0 ? hint : 0);
      RawSetChecked(t, Str(part), LValue::Object(nt));
      t = nt;
    } else if (v.IsTable()) {
      t = v.table();
    } else {
      return nullptr;
    }
    if (dot == std::string_view::npos) return t;
    start = dot + 1;
  }
}

LTable* LState::RegisterModule(std::string_view name, const FuncMap& funcs) {
  LTable* loaded = FindTable(G->registry, "_LOADED", 1);
  LString* key = NewString(std::string(name));
  LValue existing = GetFieldString(LValue::Object(loaded), key);
  // A module already listed in _LOADED is returned as it stands; funcs is not added to it.
  if (existing.IsTable()) return existing.table();
  LTable* t = FindTable(G->global, name, static_cast<int>(funcs.size()));
  if (t == nullptr) RaiseError(1, fmt::format("name conflict for module({})", name));
  for (const auto& [fname, fn] : funcs) t->RawSetString(NewString(std::string(fname)), LValue::Object(NewFunction(fn)));
  // Listed only after the functions are in, so a table found in _LOADED is already filled.
  SetFieldString(LValue::Object(loaded), key, LValue::Object(t));
  return t;
}

LTable* LState::SetFuncs(LTable* t, const FuncMap& funcs, std::initializer_list<LValue> upvalues) {
  for (const auto& [fname, fn] : funcs) {
    t->RawSetString(NewString(std::string(fname)), LValue::Object(NewClosure(fn, upvalues)));
  }
  return t;
}

LTable* LState::NewTypeMetatable(std::string_view name) {
  LString* key = NewString(std::string(name));
  LValue v = GetFieldString(LValue::Object(G->registry), key);
  // Asking again for the same name gives the same table.
  if (v.IsTable()) return v.table();
  LTable* mt = NewTable(32, 32);
  SetFieldString(LValue::Object(G->registry), key, LValue::Object(mt));
  return mt;
}

LValue LState::CallMeta(const LValue& v, std::string_view event) {
  LValue m = MetaOp1(v, event);
  // A nil result can mean no function handler or a handler that returned nil.
  if (!m.IsFunction()) return LValue();
  return CallMetaFn(m, {v});
}

std::optional<ApiError> LState::DoString(std::string_view source) {
  auto r = LoadString(source);
  if (auto* e = std::get_if<ApiError>(&r)) return *e;
  // Reached only after a successful load; the -1 below keeps all results on the stack for the
  // caller.
  Push(LValue::Object(std::get<LFunction*>(r)));
  return PCall(0, -1, nullptr);
}

std::variant<LFunction*, ApiError> LState::LoadFile(const std::string& path) {
  auto file_error = [this](const std::string& text) {
    return ApiError{ApiErrorType::kFile, Str(text), std::string(), kivo::Error::New(text)};
  };
  FILE* f = path.empty() ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) return file_error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string src;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) src.append(buf, n);
  // Read before fclose, after which f may not be used. A zero from fread alone does not tell an
  // error from the end of the file.
  bool failed = std::ferror(f) != 0;
  // An empty path reads stdin, which was not opened here and stays open.
  if (!path.empty()) std::fclose(f);
  if (failed) return file_error(fmt::format("read {}: input/output error", path));
  if (!src.empty() && src[0] == '#') {
    // Drop the first line but keep its line break for the line numbers.
    size_t nl = src.find('\n');
    src = nl == std::string::npos ? src.substr(src.size() - 1) : src.substr(nl);
  }
  return Load(src, path);
}

std::optional<ApiError> LState::DoFile(const std::string& path) {
  auto r = LoadFile(path);
  if (auto* e = std::get_if<ApiError>(&r)) return *e;
  Push(LValue::Object(std::get<LFunction*>(r)));
  return PCall(0, -1, nullptr);
}

void LState::PreloadModule(std::string_view name, LGFunction loader) {
  LValue env_v = LValue::Object(current_frame ? current_frame->fn->env : env);
  LValue package = GetFieldString(env_v, NewString("package"));
  LValue preload = GetFieldString(package, NewString("preload"));
  if (!preload.IsTable()) RaiseError(1, "package.preload must be a table");
  SetFieldString(preload, NewString(std::string(name)), LValue::Object(NewFunction(loader)));
}

// A __tostring handler comes first, even for strings, and its result is returned unchecked, so
// callers must expect a value that is not a string, as Print does.
LValue LState::ToStringMeta(const LValue& v) {
  LValue m = MetaOp1(v, "__tostring");
  if (m.IsFunction()) return CallMetaFn(m, {v});
  // Strings are immutable: the value itself is its text, and copying it
  // would let a script double its memory with one call.
  if (v.IsString()) return v;
  std::string text = ValueText(v);
  // The size has to be read before the text is moved into Str.
  ChargeAlloc(static_cast<int64_t>(text.size()));
  return Str(std::move(text));
}

}  // namespace kivo::luavm

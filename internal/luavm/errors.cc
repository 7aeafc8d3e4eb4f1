// Raising errors, position prefixes, tracebacks and frame names.
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/luavm/state.h"

namespace kivo::luavm {

std::string ApiError::Text() const {
  std::string s = ValueText(object);
  if (!stack_trace.empty()) {
    s += "\n";
    s += stack_trace;
  }
  return s;
}

void PanicWithTraceback(LState* L) {
  LValue obj = L->reg.Get(L->reg.Top() - 1);
  throw LuaError(ApiError{ApiErrorType::kRun, obj, L->StackTrace(0), std::nullopt});
}

void PanicWithoutTraceback(LState* L) {
  LValue obj = L->reg.Get(L->reg.Top() - 1);
  throw LuaError(ApiError{ApiErrorType::kRun, obj, std::string(), std::nullopt});
}

void LState::RaiseError(int level, std::string_view msg) {
  // Open upvalues are not closed here: the protected call that catches the
  // error closes those of the frames it abandons, and only those.
  std::string m;
  if (level > 0) {
    m = Where(level - 1, true);
    m += ' ';
  }
  m.append(msg);
  if (reg.IsFull()) reg.ForceResize(reg.Top() + 1);
  reg.Push(Str(m));
  panic(this);
  throw LuaError(ApiError{ApiErrorType::kRun, reg.Get(reg.Top() - 1), std::string(), std::nullopt});
}

void LState::RaiseValue(const LValue& v) {
  if (reg.IsFull()) reg.ForceResize(reg.Top() + 1);
  reg.Push(v);
  panic(this);
  throw LuaError(ApiError{ApiErrorType::kRun, v, std::string(), std::nullopt});
}

namespace {
// The machine stack of the calling task, one symbolised frame a line, at
// most 4096 bytes.
std::string NativeStackDump() {
  constexpr size_t kMaxBytes = 4096;
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** syms = backtrace_symbols(frames, n);
  for (int i = 0; i < n && out.size() < kMaxBytes; i++) {
    if (!out.empty()) out += '\n';
    out += syms != nullptr ? syms[i] : fmt::format("{}", frames[i]);
  }
  std::free(syms);
  if (out.size() > kMaxBytes) out.resize(kMaxBytes);
  size_t b = out.find_first_not_of('\0');
  size_t e = out.find_last_not_of('\0');
  return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}
}  // namespace

std::string LState::NativeTrace() {
  if (!options.include_native_stack_trace) return std::string();
  return NativeStackDump() + "\n" + StackTrace(0);
}

CallFrame* LState::GetStackFrame(int level) {
  CallFrame* f = current_frame;
  for (; level > 0 && f != nullptr; f = f->parent) {
    level--;
    if (!f->fn->is_g) level -= f->tail_call;
  }
  if (level == 0 && f != nullptr) return f;
  if (level < 0 && stack.Sp() > 0) return stack.At(0);
  return nullptr;
}

namespace {
int CurrentLine(const CallFrame* f) {
  const FunctionProto& p = *f->fn->proto;
  int pc = f->pc - 1;
  if (pc >= 0 && static_cast<size_t>(pc) < p.dbg_source_positions.size()) return p.dbg_source_positions[pc];
  return p.line_defined;
}
}  // namespace

std::string LState::Where(int level, bool skip_native) {
  CallFrame* f = GetStackFrame(level);
  if (f == nullptr) return std::string();
  if (f->fn->is_g) {
    if (skip_native) return Where(level + 1, true);
    return "[G]:";
  }
  return fmt::format("{}:{}:", f->fn->proto->source_name, CurrentLine(f));
}

namespace {
// A frame's position text, as Where gives it without skipping native frames.
std::string FrameWhere(const CallFrame* f) {
  if (f->fn->is_g) return "[G]:";
  return fmt::format("{}:{}:", f->fn->proto->source_name, CurrentLine(f));
}
}  // namespace

std::string LState::StackTrace(int level) {
  // The entries are numbered without being made: each frame gives one, and
  // a Lua frame one more per tail call folded into it (a tail-calling loop
  // folds millions), then the final "[G]: ?". Only the entries shown (at
  // most 15) are ever built, and each walk over the frames is linear.
  constexpr size_t kHead = 7, kTail = 7, kMaxShown = 20;
  Budget* budget = G->budget;
  // A walk over a very deep stack still watches the call's deadline; once
  // the budget fails, the frames not yet walked are left out.
  auto stop = [budget](size_t walked) { return budget != nullptr && (walked & 1023) == 1023 && budget->Poll(); };
  uint64_t total = 0;
  size_t walked = 0;
  bool cut = false;
  for (CallFrame* f = current_frame; f != nullptr; f = f->parent, walked++) {
    if (stop(walked)) {
      cut = true;
      break;
    }
    total += 1 + (f->fn->is_g ? 0 : static_cast<uint64_t>(std::max(f->tail_call, 0)));
  }
  const size_t frames = walked;
  total += 1;  // "[G]: ?"
  uint64_t drop = std::min<uint64_t>(static_cast<uint64_t>(std::max(level, 0)), total);
  uint64_t shown = total - drop;
  bool elide = shown > kMaxShown;
  auto wanted = [&](uint64_t i) {
    if (i < drop) return false;
    if (!elide) return true;
    return i < drop + kHead || i >= total - kTail;
  };
  std::vector<std::string> entries;
  auto add = [&](uint64_t i, std::string text) {
    if (elide && i == total - kTail) entries.emplace_back("\t...");
    entries.push_back(std::move(text));
  };
  uint64_t i = 0;
  walked = 0;
  for (CallFrame* f = current_frame; f != nullptr && walked < frames; f = f->parent, walked++) {
    uint64_t tails = f->fn->is_g ? 0 : static_cast<uint64_t>(std::max(f->tail_call, 0));
    if (wanted(i)) add(i, fmt::format("\t{} in {}", FrameWhere(f), FormattedFrameFuncName(f)));
    i++;
    // Only the shown tail-call entries are made: jump over the rest.
    for (uint64_t t = 0; t < tails;) {
      if (wanted(i)) {
        add(i, "\t(tailcall): ?");
        i++;
        t++;
        continue;
      }
      uint64_t next = i < drop ? drop : (elide && i < total - kTail ? total - kTail : i + tails - t);
      uint64_t skip = std::min(next - i, tails - t);
      if (skip == 0) skip = 1;
      i += skip;
      t += skip;
    }
  }
  if (cut) {
    entries.emplace_back("\t(traceback cut: " + budget->Err()->Text() + ")");
  } else {
    i = total - 1;
    if (wanted(i)) add(i, "\t[G]: ?");
  }
  std::string out = "stack traceback:";
  for (const auto& e : entries) {
    out += "\n";
    out += e;
  }
  return out;
}

std::string LState::SafeStackTrace() noexcept {
  try {
    return StackTrace(0);
  } catch (...) {
    return std::string();
  }
}

std::pair<std::string, bool> LState::FrameFuncName(CallFrame* f) {
  if (f->parent == nullptr) return {parent == nullptr ? "main chunk" : "corountine", true};
  auto lua_name = [f] {
    const FunctionProto& p = *f->fn->proto;
    return fmt::format("<{}:{}>", p.source_name, p.line_defined);
  };
  if (!f->parent->fn->is_g) {
    const FunctionProto& pp = *f->parent->fn->proto;
    for (const DbgCall& c : pp.dbg_calls) {
      if (c.pc == f->parent->pc - 1) {
        if ((c.name == "?" || f->tail_call > 0) && !f->fn->is_g) return {lua_name(), false};
        return {c.name, false};
      }
    }
  }
  if (!f->fn->is_g) return {lua_name(), false};
  return {"(anonymous)", false};
}

std::string LState::FormattedFrameFuncName(CallFrame* f) {
  auto [name, is_chunk] = FrameFuncName(f);
  if (is_chunk) return name;
  if (!name.empty() && (name[0] == '(' || name[0] == '<')) return "function " + name;
  return "function '" + name + "'";
}

std::string LState::FindLocal(CallFrame* f, int n) {
  if (!f->fn->is_g) {
    std::string name = f->fn->LocalName(n, f->pc - 1);
    if (!name.empty()) return name;
  }
  int extent;
  if (f == current_frame) {
    extent = reg.Top();
  } else if (f->idx + 1 < stack.Sp()) {
    extent = stack.At(f->idx + 1)->base;
  } else {
    return std::string();
  }
  if (f->local_base + n - 1 < extent) return "(*temporary)";
  return std::string();
}

}  // namespace kivo::luavm

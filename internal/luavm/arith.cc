// Arithmetic on non-numbers, concatenation, equality and ordering.
#include <fmt/format.h>

#include "internal/luavm/number.h"
#include "internal/luavm/state.h"

namespace kivo::luavm {
namespace {

std::string_view ArithEvent(int opcode) {
  switch (opcode) {
    case OP_ADD: return "__add";
    case OP_SUB: return "__sub";
    case OP_MUL: return "__mul";
    case OP_DIV: return "__div";
    case OP_MOD: return "__mod";
    case OP_POW: return "__pow";
    default: return "";
  }
}

// A string that does not parse is returned unchanged, so the caller's IsNumber test fails and its
// error can name the type.
LValue ToNumberValue(const LValue& v) {
  if (v.IsString()) {
    if (auto n = ParseNumber(v.str()->view())) return LValue::Number(*n);
  }
  return v;
}

inline constexpr int64_t kMaxConcatRun = 1048576;

}  // namespace

// Handlers are looked up before strings are converted and receive the original operands. Without
// one, "10" + 5 becomes 10 + 5 = 15. The error names the types after conversion, so "10" + {}
// complains about a number and a table.
LValue LState::ObjectArith(int opcode, const LValue& lhs_in, const LValue& rhs_in) {
  std::string_view event = ArithEvent(opcode);
  LValue m = MetaOp2(lhs_in, rhs_in, event);
  if (m.IsFunction()) return CallMetaFn(m, {lhs_in, rhs_in});
  LValue lhs = ToNumberValue(lhs_in);
  LValue rhs = ToNumberValue(rhs_in);
  if (lhs.IsNumber() && rhs.IsNumber()) return LValue::NumberNorm(NumberArith(opcode, lhs.num(), rhs.num()));
  // substr(2) strips the underscores, so __add is reported as add; this requires one of the six
  // opcodes ArithEvent knows.
  RaiseError(1, fmt::format("cannot perform {} operation between {} and {}", event.substr(2), TypeName(lhs.type()),
                            TypeName(rhs.type())));
}

// Works from right to left, as concatenation is right associative: rhs holds the result so far, t
// counts the operands still to its left and i is the register of the next one. With "a", 1, "b" in
// registers 5 to 7, count is 3 and last is 7; the run reaches down to 5, gives "a1b" and leaves t
// at 0.
LValue LState::StringConcat(int count, int last) {
  auto is_sn = [](const LValue& v) { return v.IsString() || v.IsNumber(); };
  LValue rhs = reg.Get(last);
  int t = count - 1;
  int i = last - 1;
  while (t > 0) {
    LValue lhs = reg.Get(i);
    if (is_sn(lhs) && is_sn(rhs)) {
      // Collect the whole run of strings and numbers and join it once.
      int j = i;
      int64_t total = rhs.IsString() ? static_cast<int64_t>(rhs.str()->size()) : 0;
      std::string rtext;
      if (rhs.IsNumber()) {
        rtext = NumberText(rhs.num());
        total = static_cast<int64_t>(rtext.size());
      }
      std::vector<std::string> numtexts;
      int start = i;
      // Testing t first keeps j from walking below the first operand into unrelated registers.
      // Measuring the run before building it allows a single allocation instead of a new string
      // per pair.
      while (t > 0 && is_sn(reg.Get(j))) {
        const LValue& v = reg.Get(j);
        total += v.IsString() ? static_cast<int64_t>(v.str()->size()) : static_cast<int64_t>(NumberText(v.num()).size());
        start = j;
        j--;
        t--;
      }
      // The limit and the charges apply only under a budget, and come before the buffer is
      // reserved so that an oversized join fails without allocating it.
      if (G->budget != nullptr) {
        if (total > kMaxConcatRun) RaiseError(1, "string too long");
        ChargeBytes(total);
        ChargeAlloc(total);
      }
      std::string out;
      out.reserve(static_cast<size_t>(total));
      for (int k = start; k <= i; k++) {
        const LValue& v = reg.Get(k);
        if (v.IsString()) {
          out += v.str()->view();
        } else {
          AppendNumberText(out, v.num());
        }
      }
      if (rhs.IsString()) {
        out += rhs.str()->view();
      } else {
        out += rtext;
      }
      rhs = LValue::Object(NewString(std::move(out)));
      i = j;
    } else {
      LValue m = MetaOp2(lhs, rhs, "__concat");
      if (!m.IsFunction()) {
        RaiseError(1, fmt::format("cannot perform concat operation between {} and {}", TypeName(lhs.type()),
                                  TypeName(rhs.type())));
      }
      // The handler's result becomes the right operand, so if it is a string the next round can go
      // back to joining plain runs.
      rhs = CallMetaFn(m, {lhs, rhs});
      t--;
      i--;
    }
  }
  return rhs;
}

// Returns 1 or 0 for the handler's answer and -1 when there is no usable handler. Both operands
// must supply the very same function object; two different handlers count as none.
int LState::ObjectRational(const LValue& lhs, const LValue& rhs, std::string_view event) {
  LValue m1 = MetaOp1(lhs, event);
  LValue m2 = MetaOp1(rhs, event);
  if (!m1.IsFunction()) return -1;
  if (!(m2.IsFunction() && m1.gc() == m2.gc())) return -1;
  return CallMetaFn(m1, {lhs, rhs}).Truthy() ? 1 : 0;
}

bool LState::ObjectRationalWithError(const LValue& lhs, const LValue& rhs, std::string_view event) {
  int r = ObjectRational(lhs, rhs, event);
  if (r < 0) {
    RaiseError(1, fmt::format("attempt to compare {} with {}", TypeName(lhs.type()), TypeName(rhs.type())));
  }
  return r == 1;
}

// Strings compare byte by byte, so "10" < "9" holds. Nothing is converted: a number against a
// string raises an error.
bool LState::LessThan(const LValue& lhs, const LValue& rhs) {
  if (lhs.IsNumber()) {
    if (rhs.IsNumber()) return lhs.num() < rhs.num();
  } else if (lhs.type() == rhs.type()) {
    if (lhs.IsString()) return lhs.str()->view() < rhs.str()->view();
    return ObjectRationalWithError(lhs, rhs, "__lt");
  }
  RaiseError(1, fmt::format("attempt to compare {} with {}", TypeName(lhs.type()), TypeName(rhs.type())));
}

bool LState::LessEqual(const LValue& lhs, const LValue& rhs) {
  if (lhs.IsNumber()) {
    if (rhs.IsNumber()) return lhs.num() <= rhs.num();
  } else if (lhs.type() == rhs.type()) {
    if (lhs.IsString()) return lhs.str()->view() <= rhs.str()->view();
    int c = ObjectRational(lhs, rhs, "__le");
    if (c >= 0) return c == 1;
    // Without __le, a <= b is answered as not (b < a), hence the swapped operands. This raises an
    // error if __lt is missing as well.
    return !ObjectRationalWithError(rhs, lhs, "__lt");
  }
  RaiseError(1, fmt::format("attempt to compare {} with {}", TypeName(lhs.type()), TypeName(rhs.type())));
}

// Values of different types are unequal without asking any handler, and the same object equals
// itself without a call.
bool LState::Equals(const LValue& lhs, const LValue& rhs, bool raw) {
  if (lhs.type() != rhs.type()) return false;
  switch (lhs.type()) {
    case LValueType::kTable:
    case LValueType::kUserData:
      if (lhs.gc() == rhs.gc()) return true;
      if (raw) return false;
      // Comparing with 1 turns the -1 for a missing handler into plain inequality rather than an
      // error.
      return ObjectRational(lhs, rhs, "__eq") == 1;
    default:
      return RawEquals(lhs, rhs);
  }
}

}  // namespace kivo::luavm

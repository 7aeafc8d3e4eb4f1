#include "internal/luavm/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal/luavm/number.h"

namespace kivo::luavm {

std::string_view TypeName(LValueType t) {
  static constexpr std::string_view kNames[] = {"nil",      "boolean",  "number", "string", "function",
                                                "userdata", "thread",   "table",  "channel"};
  auto i = static_cast<int>(t);
  return (i >= 0 && i <= 8) ? kNames[i] : std::string_view("unknown");
}

uint64_t HashBytes(std::string_view s) {
  // Every byte counts (a hash of a sample would let a script make strings
  // that all land on one slot). Short strings, most table keys, take
  // FNV-1a; longer ones go eight bytes at a time, one multiply per word
  // where FNV spends one per byte, which made building a long string cost
  // several times its copy. A final mix brings the high bits down to the
  // low ones that pick a table slot.
  constexpr size_t kShort = 16;
  uint64_t h = 1469598103934665603ull;
  if (s.size() < kShort) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    return h;
  }
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
  h ^= s.size();
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  // The last 0-7 bytes: the word that ends the string, overlapping bytes
  // already taken (with the length mixed in, still one-to-one).
  uint64_t w;
  std::memcpy(&w, s.data() + s.size() - 8, 8);
  h = (h ^ w) * kMul;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

LString::LString(std::string s) : GcObject(LValueType::kString), s_(std::move(s)), hash_(HashBytes(s_)) {}

bool RawEquals(const LValue& a, const LValue& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case LValueType::kNil:
      return true;
    case LValueType::kBool:
      return a.boolean() == b.boolean();
    case LValueType::kNumber:
      return a.num() == b.num();
    case LValueType::kString:
      return a.gc() == b.gc() ||
             (a.str()->hash() == b.str()->hash() && a.str()->s() == b.str()->s());
    default:
      return a.gc() == b.gc();
  }
}

int64_t NumberToInt64(double n) {
  // -2^63 <= n < 2^63; NaN fails both comparisons.
  if (!(n >= -9223372036854775808.0 && n < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(n);
}

void AppendNumberText(std::string& out, double n) {
  if (n >= -9223372036854775808.0 && n < 9223372036854775808.0 && n == std::trunc(n)) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(n));
    out.append(buf, r.ptr);
    return;
  }
  if (std::isnan(n)) {
    out += "NaN";
    return;
  }
  if (std::isinf(n)) {
    out += n > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  bool neg = false;
  if (sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (neg) out.push_back('-');
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    size_t intlen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intlen) {
      out += digits;
      out.append(intlen - digits.size(), '0');
    } else {
      out.append(digits, 0, intlen);
      out.push_back('.');
      out.append(digits, intlen);
    }
  }
}

std::string NumberText(double n) {
  std::string s;
  AppendNumberText(s, n);
  return s;
}

double LVAsNumber(const LValue& v) {
  if (v.IsNumber()) return v.num();
  if (v.IsString()) return ParseNumber(v.str()->view()).value_or(0);
  return 0;
}

std::string LVAsString(const LValue& v) {
  if (v.IsString()) return v.str()->s();
  if (v.IsNumber()) return NumberText(v.num());
  return std::string();
}

std::string ValueText(const LValue& v) {
  switch (v.type()) {
    case LValueType::kNil:
      return "nil";
    case LValueType::kBool:
      return v.boolean() ? "true" : "false";
    case LValueType::kNumber:
      return NumberText(v.num());
    case LValueType::kString:
      return v.str()->s();
    default: {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%s: %p", std::string(TypeName(v.type())).c_str(),
                    static_cast<void*>(v.gc()));
      return buf;
    }
  }
}

}  // namespace kivo::luavm

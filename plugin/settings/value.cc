/*
 * Turns JSON text into a Value tree and back, and decides which number literals are accepted.
 * ReadDocument checks size and UTF-8, then runs one Reader, a recursive descent whose cursor i_
 * moves only forward; a false from one step abandons the whole read with a single error. Numbers
 * stay literal text, and Portable admits them by comparing the DecimalKey of the literal with that
 * of its Shortest form. One writer serves both WriteCompact and EnumKey, which differ only in how
 * they spell numbers.
 */
#include "plugin/settings/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/textutil/utf8.h"

namespace kivo::settings {
namespace {

// Used for one document. It holds a view, so the text must outlive it. A parse method starts with
// i_ on the first character of its value and on success leaves it just past the last; after a
// failure the output may be half filled and is to be dropped.
class Reader {
 public:
  Reader(std::string_view t, int max_depth) : t_(t), max_depth_(max_depth) {}

  bool Doc(Value& out) {
    Ws();
    if (!Val(out, 0)) return false;
    Ws();
    // The end check refuses a second value or stray text, as in "1 2".
    return i_ == t_.size();
  }

 private:
  void Ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool Lit(std::string_view w) {
    // Near the end substr gives a shorter piece, which compares unequal, so no separate length
    // check is needed.
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool Val(Value& v, int depth) {
    if (i_ >= t_.size()) return false;
    // Scalars count as a level too: with a limit of 1, "[[]]" passes but "[[1]]" fails, its number
    // being at depth 2. The limit also bounds the recursion through Obj and Arr.
    if (depth > max_depth_) return false;  // the top-level value is depth 0
    char c = t_[i_];
    if (c == '{' || c == '[') return c == '{' ? Obj(v, depth) : Arr(v, depth);
    if (c == '"') {
      v.kind = Value::kString;
      return Str(v.s);
    }
    if (c == 't') {
      v.kind = Value::kBool;
      v.b = true;
      return Lit("true");
    }
    if (c == 'f') {
      v.kind = Value::kBool;
      // b is left at its default of false, so v must be a fresh Value, as it is at each call here.
      return Lit("false");
    }
    if (c == 'n') {
      v.kind = Value::kNull;
      return Lit("null");
    }
    // Whatever starts no other kind of value lands here, and Num refuses it for lack of a digit.
    // That is also how "[1,]" fails: after the comma, ']' is tried as a number.
    v.kind = Value::kNumber;
    return Num(v.s);
  }
  bool Obj(Value& v, int depth) {
    v.kind = Value::kObject;
    ++i_;
    Ws();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      Ws();
      std::string k;
      if (i_ >= t_.size() || t_[i_] != '"' || !Str(k)) return false;
      Ws();
      if (i_ >= t_.size() || t_[i_] != ':') return false;
      ++i_;
      Ws();
      Value m;
      if (!Val(m, depth + 1)) return false;
      if (!v.obj.emplace(std::move(k), std::move(m)).second) return false;
      Ws();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (t_[i_] == '}') {
        ++i_;
        return true;
      }
      return false;
    }
  }
  bool Arr(Value& v, int depth) {
    v.kind = Value::kArray;
    ++i_;
    Ws();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      Ws();
      Value e;
      if (!Val(e, depth + 1)) return false;
      v.arr.push_back(std::move(e));
      Ws();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (t_[i_] == ']') {
        ++i_;
        return true;
      }
      return false;
    }
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Moves i_ only when all four digits are good; "00e9" gives 0xE9.
  bool Hex4(uint32_t& cp) {
    if (i_ + 4 > t_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      int h = Hex(t_[i_ + k]);
      if (h < 0) return false;
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    i_ += 4;
    return true;
  }
  // Appends cp as UTF-8: U+00E9 becomes the bytes C3 A9. Surrogates must not get here; Str joins a
  // pair first and refuses a lone half.
  static void Put(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // The caller has checked that i_ is on the opening quote. Bytes outside escapes are copied
  // unchanged, which relies on ReadDocument having checked the UTF-8 beforehand.
  bool Str(std::string& out) {
    ++i_;
    out.clear();
    while (i_ < t_.size()) {
      char c = t_[i_++];
      if (c == '"') return true;
      // Without the cast, where char is signed, bytes from 0x80 up would be negative and all
      // non-ASCII text would be refused.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= t_.size()) return false;
      char e = t_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            // A high half must be followed at once by an escaped low half: D83D and DCDD give
            // 0x10000 + (0x3D << 10) + 0xDD = 0x1F4DD.
            if (!Lit("\\u") || !Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          Put(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool Num(std::string& out) {
    size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    auto digits = [&] {
      size_t s = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      return i_ - s;
    };
    size_t int_start = i_;
    size_t n = digits();
    // int_start lies after the sign, so "-01" is refused like "01", while "0" and "0.5" pass.
    if (n == 0 || (n > 1 && t_[int_start] == '0')) return false;
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (digits() == 0) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (digits() == 0) return false;
    }
    out = std::string(t_.substr(start, i_ - start));
    return Portable(out);
  }

  std::string_view t_;
  size_t i_ = 0;
  int max_depth_;
};

void Quote(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void Write(std::string& out, const Value& v, bool enum_numbers) {
  switch (v.kind) {
    case Value::kNull: out += "null"; break;
    case Value::kBool: out += v.b ? "true" : "false"; break;
    // For enum keys 1, 1.0 and 1e0 all become number:1. A string with that text keeps its quotes,
    // so the two can't be confused.
    case Value::kNumber: out += enum_numbers ? "number:" + Shortest(v.Number()) : v.s; break;
    case Value::kString: Quote(out, v.s); break;
    case Value::kArray: {
      out += '[';
      for (size_t i = 0; i < v.arr.size(); ++i) {
        if (i) out += ',';
        Write(out, v.arr[i], enum_numbers);
      }
      out += ']';
      break;
    }
    case Value::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [k, m] : v.obj) {
        if (!first) out += ',';
        first = false;
        Quote(out, k);
        out += ':';
        Write(out, m, enum_numbers);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

double Value::Number() const { return std::strtod(s.c_str(), nullptr); }

Result<Value> ReadDocument(std::string_view text, const ReadLimits& limits) {
  // The cheap size test comes first, so oversized text is never scanned; a text of exactly
  // max_bytes passes.
  if (text.size() > limits.max_bytes) return Fail(Error::New("settings: document too large"));
  if (!textutil::ValidUtf8(text)) return Fail(Error::New("settings: invalid UTF-8"));
  Value v;
  Reader r(text, limits.max_depth);
  if (!r.Doc(v)) return Fail(Error::New("settings: unreadable document"));
  return v;
}

std::string WriteCompact(const Value& v) {
  std::string out;
  Write(out, v, false);
  return out;
}

// Reduces a literal to its digits without outer zeros and a power of ten, so that equal values get
// equal keys. For "1.50" the digits are 150 and the exponent -2; dropping one zero gives "15e-1".
// Likewise "100" gives "1e2".
std::string DecimalKey(std::string_view lit) {
  std::string sign;
  if (!lit.empty() && lit[0] == '-') {
    sign = "-";
    lit.remove_prefix(1);
  }
  long exp = 0;
  std::string_view mant = lit;
  if (auto e = lit.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view es = lit.substr(e + 1);
    mant = lit.substr(0, e);
    bool neg = false;
    if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
      neg = es[0] == '-';
      es.remove_prefix(1);
    }
    // At most six digits are added up, so x can't overflow. The bounds apply before the mantissa
    // is looked at, so "0e10001" is invalid too.
    if (es.empty() || es.size() > 6) return "invalid";
    long x = 0;
    for (char c : es) {
      if (c < '0' || c > '9') return "invalid";
      x = x * 10 + (c - '0');
    }
    if (x > 10000) return "invalid";
    exp = neg ? -x : x;
  }
  std::string digits;
  if (auto dot = mant.find('.'); dot != std::string_view::npos) {
    digits = std::string(mant.substr(0, dot)) + std::string(mant.substr(dot + 1));
    exp -= static_cast<long>(mant.size() - dot - 1);
  } else {
    digits = std::string(mant);
  }
  for (char c : digits)
    if (c < '0' || c > '9') return "invalid";
  size_t nz = digits.find_first_not_of('0');
  // Zero loses its sign and exponent: "-0.00" and "0e5" share the key "0".
  if (nz == std::string::npos) return "0";
  digits.erase(0, nz);
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exp;
  }
  return sign + digits + "e" + std::to_string(exp);
}

std::string Shortest(double d) {
  char buf[64];
  // The longest result is 24 characters, so buf can't run out. to_chars writes no terminating
  // null, hence the length taken from r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// 9007199254740993 reads as the double 9007199254740992, so the keys differ and it is refused.
// 1e400 becomes infinity and stops at the isfinite test; 1e-400 becomes 0, whose key "0" differs
// from "1e-400".
bool Portable(std::string_view lit) {
  std::string key = DecimalKey(lit);
  if (key == "invalid") return false;
  double d = std::strtod(std::string(lit).c_str(), nullptr);
  if (!std::isfinite(d)) return false;
  return key == DecimalKey(Shortest(d));
}

// The number spelling applies at every depth, so [1.0] and [1] share a key, as do objects whose
// members were read in another order.
std::string EnumKey(const Value& v) {
  std::string out;
  Write(out, v, true);
  return out;
}

}  // namespace kivo::settings

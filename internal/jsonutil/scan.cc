#include "internal/jsonutil/scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

#include "internal/textutil/utf8.h"

namespace kivo::jsonutil {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Scanner {
 public:
  Scanner(std::string_view s, size_t max_depth) : s_(s), max_depth_(max_depth) {}

  // Reads as much of an object as is valid; members hold what was read.
  void Leading(std::vector<ScannedMember>& members) {
    Space();
    if (At() == '{') (void)Object(1, &members);
  }

  bool Top(std::vector<ScannedMember>& members) {
    Space();
    if (At() != '{') return false;
    if (!Object(1, &members)) return false;
    Space();
    return i_ == s_.size();
  }

 private:
  char At() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool More() const { return i_ < s_.size(); }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool Value(size_t depth) {
    if (!More()) return false;
    switch (s_[i_]) {
      case '{':
        return Object(depth + 1, nullptr);
      case '[':
        return Array(depth + 1);
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool Digits() {
    size_t start = i_;
    while (More() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool Number() {
    const size_t start = i_;
    if (At() == '-') ++i_;
    if (At() == '0') {
      ++i_;
    } else if (At() >= '1' && At() <= '9') {
      Digits();
    } else {
      return false;
    }
    if (At() == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (At() == 'e' || At() == 'E') {
      ++i_;
      if (At() == '+' || At() == '-') ++i_;
      if (!Digits()) return false;
    }
    return FitsADouble(s_.substr(start, i_ - start));
  }

  // The strict parser reads every number that is not a 64-bit integer as a
  // double and refuses one that overflows it (underflow to zero passes), so
  // a value that scans here must read there too. `num` is in JSON's grammar.
  static bool FitsADouble(std::string_view num) {
    double v = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec == std::errc()) return std::isfinite(v);
    if (ec != std::errc::result_out_of_range) return false;
    // Out of range either way: it overflowed when its decimal exponent is
    // positive. The limits (about 1e308 and 1e-324) are far from 1, so the
    // first significant digit's place and the exponent's sign tell them
    // apart; the exponent's digits are summed with saturation.
    size_t k = num.starts_with('-') ? 1 : 0;
    int64_t place = 0;  // the decimal exponent of the first significant digit, before 'e'
    bool significant = false;
    int64_t int_digits = 0;
    for (; k < num.size() && num[k] != '.' && num[k] != 'e' && num[k] != 'E'; ++k) {
      if (num[k] != '0') significant = true;
      if (significant) ++int_digits;
    }
    if (significant) {
      place = int_digits - 1;
    } else if (k < num.size() && num[k] == '.') {
      for (++k, place = -1; k < num.size() && num[k] == '0'; ++k) --place;
      if (k == num.size() || num[k] == 'e' || num[k] == 'E') return true;  // zero
    }
    while (k < num.size() && num[k] != 'e' && num[k] != 'E') ++k;
    int64_t exp = 0;
    bool negative = false;
    if (k < num.size()) {
      ++k;
      if (num[k] == '+' || num[k] == '-') negative = num[k++] == '-';
      for (; k < num.size(); ++k) exp = std::min<int64_t>(exp * 10 + (num[k] - '0'), int64_t{1} << 40);
    }
    return place + (negative ? -exp : exp) < 0;
  }

  // Four hex digits after "\u"; -1 when malformed.
  int32_t Unit() {
    if (i_ + 4 > s_.size()) return -1;
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = Hex(s_[i_ + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    i_ += 4;
    return v;
  }

  // Moves past plain string bytes (none a quote, a backslash or a control
  // character) eight at a time, stopping at or before the first other one:
  // a large value (a clip's base64 data) is megabytes of plain bytes.
  void skipPlain() {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    while (i_ + 8 <= s_.size()) {
      uint64_t w;
      std::memcpy(&w, s_.data() + i_, 8);
      // Any byte below 0x20, any quote, any backslash (each test is exact
      // on whether the word holds one, which is all that is asked).
      const uint64_t special = ((w - 0x20 * kOnes) & ~w & kHigh) | zeroByte(w ^ ('"' * kOnes)) |
                               zeroByte(w ^ ('\\' * kOnes));
      if (special != 0) return;
      i_ += 8;
    }
  }

  // The string at s_[i_] == '"'; its unescaped text goes to `out` when
  // given (keys only).
  bool String(std::string* out) {
    ++i_;
    size_t run = i_;  // start of the bytes not yet copied to `out`
    while (More()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (out) out->append(s_.substr(run, i_ - run));
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        skipPlain();
        continue;
      }
      if (out) out->append(s_.substr(run, i_ - run));
      ++i_;
      char e = At();
      ++i_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          if (out) *out += e;
          break;
        case 'b':
          if (out) *out += '\b';
          break;
        case 'f':
          if (out) *out += '\f';
          break;
        case 'n':
          if (out) *out += '\n';
          break;
        case 'r':
          if (out) *out += '\r';
          break;
        case 't':
          if (out) *out += '\t';
          break;
        case 'u': {
          int32_t u = Unit();
          if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
          uint32_t cp = static_cast<uint32_t>(u);
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return false;
            i_ += 2;
            int32_t low = Unit();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
          }
          if (out) AppendUtf8(*out, cp);
          break;
        }
        default:
          return false;
      }
      run = i_;
    }
    return false;
  }

  bool Object(size_t depth, std::vector<ScannedMember>* members) {
    if (depth > max_depth_) return false;
    ++i_;
    std::set<std::string, std::less<>> keys;
    Space();
    if (At() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      if (At() != '"') return false;
      std::string key;
      if (!String(&key)) return false;
      Space();
      if (At() != ':') return false;
      ++i_;
      Space();
      size_t start = i_;
      if (!Value(depth)) return false;
      if (!keys.insert(key).second) return false;
      if (members) members->push_back({std::move(key), s_.substr(start, i_ - start)});
      Space();
      if (At() == ',') {
        ++i_;
        Space();
        continue;
      }
      if (At() != '}') return false;
      ++i_;
      return true;
    }
  }

  bool Array(size_t depth) {
    if (depth > max_depth_) return false;
    ++i_;
    Space();
    if (At() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      if (!Value(depth)) return false;
      Space();
      if (At() == ',') {
        ++i_;
        Space();
        continue;
      }
      if (At() != ']') return false;
      ++i_;
      return true;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  const size_t max_depth_;
};

}  // namespace

Result<std::vector<ScannedMember>> ScanObject(std::string_view body, size_t max_depth) {
  auto bad = [] { return Fail(Error::New("invalid JSON object")); };
  if (body.starts_with("\xEF\xBB\xBF") || !textutil::ValidUtf8(body)) return bad();
  std::vector<ScannedMember> members;
  Scanner s(body, max_depth);
  if (!s.Top(members)) return bad();
  return members;
}

std::vector<ScannedMember> LeadingMembers(std::string_view text, size_t max_depth) {
  std::vector<ScannedMember> members;
  Scanner(text, max_depth).Leading(members);
  return members;
}

}  // namespace kivo::jsonutil

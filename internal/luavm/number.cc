/*
 * Turns text into a double in two tries, first as a 64-bit integer and then as a float. Both
 * readers check the characters themselves and gather a copy without underscores; the integer
 * reader then adds up the value, while the float reader hands its copy to strtod. Separately,
 * FlagScanner walks a string that has an escape character and writes the opening and closing text
 * of escapes into its output, leaving the characters that Next returns for the caller to append.
 */
#include "internal/luavm/number.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kivo::luavm {
namespace {

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Above every base used here, so the callers' test against the base also refuses characters that
  // are no digit at all.
  return 99;
}

// Only a is folded, so b must be given in lower case.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Collects the digits of base `base` from s, allowing one underscore between
// two digits or right after a base prefix (prefix_before says whether s
// starts right after one). Returns false on any other character.
bool CollectDigits(std::string_view s, int base, bool prefix_before, std::string& digits) {
  bool prev_digit = prefix_before;  // an underscore may follow the prefix
  bool prev_underscore = false;
  for (char c : s) {
    if (c == '_') {
      if (!prev_digit || prev_underscore) return false;
      prev_underscore = true;
      prev_digit = false;
      continue;
    }
    if (DigitValue(c) >= base) return false;
    digits.push_back(c);
    prev_digit = true;
    prev_underscore = false;
  }
  return !digits.empty() && !prev_underscore;
}

std::optional<double> ReadInteger(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, prefixed = true, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, prefixed = true, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, prefixed = true, s.remove_prefix(2);
    } else {
      // A bare leading zero means octal: 010 is 8. 09 fails on its 9, and ParseNumber then gets 9
      // from ReadFloat.
      base = 8, prefixed = true, s.remove_prefix(1);
    }
  }
  std::string digits;
  if (!CollectDigits(s, base, prefixed, digits)) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : digits) {
    v = v * base + DigitValue(c);
    // v is at most 2^63 before each step, so the 128-bit product can't overflow. The value 2^63
    // itself passes because it is the negative end of the range; the test after the loop refuses
    // it when there is no minus sign.
    if (v > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  if (!neg && v == (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  int64_t i = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return static_cast<double>(i);
}

// Mantissa digits with at most one point, underscores allowed between
// digits; the cleaned text is appended to out.
bool CollectMantissa(std::string_view s, int base, bool prefix_before, std::string& out) {
  bool prev_digit = prefix_before;
  bool prev_underscore = false;
  bool seen_point = false;
  int ndigits = 0;
  for (char c : s) {
    if (c == '_') {
      if (!prev_digit || prev_underscore) return false;
      prev_underscore = true;
      prev_digit = false;
      continue;
    }
    if (c == '.') {
      // A point also clears prev_digit, so 1_.5 and 1._5 both fail, while 1_000.5 becomes 1000.5.
      if (seen_point || prev_underscore) return false;
      seen_point = true;
      prev_digit = false;
      out.push_back('.');
      continue;
    }
    if (DigitValue(c) >= base) return false;
    out.push_back(c);
    ndigits++;
    prev_digit = true;
    prev_underscore = false;
  }
  return ndigits > 0 && !prev_underscore;
}

bool CollectExponent(std::string_view s, std::string& out) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.push_back(s[0]);
    s.remove_prefix(1);
  }
  // The digits get a string of their own because CollectDigits tests it for emptiness: with out,
  // which already holds the mantissa, 1e+ would pass.
  std::string digits;
  if (!CollectDigits(s, 10, false, digits)) return false;
  out += digits;
  return true;
}

std::optional<double> ReadFloat(std::string_view s) {
  std::string clean;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    clean.push_back(body[0]);
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return clean == "-" ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
  }
  if (EqualFold(body, "nan")) {
    if (!clean.empty()) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    size_t p = body.find_first_of("pP");
    if (p == std::string_view::npos) return std::nullopt;
    clean += "0x";
    if (!CollectMantissa(body.substr(0, p), 16, true, clean)) return std::nullopt;
    clean.push_back('p');
    if (!CollectExponent(body.substr(p + 1), clean)) return std::nullopt;
  } else {
    size_t e = body.find_first_of("eE");
    // Without an exponent e is npos, and substr then takes the whole body.
    if (!CollectMantissa(body.substr(0, e), 10, false, clean)) return std::nullopt;
    if (e != std::string_view::npos) {
      clean.push_back('e');
      if (!CollectExponent(body.substr(e + 1), clean)) return std::nullopt;
    }
  }
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  if (std::isinf(d)) return std::nullopt;  // overflow; the words were handled above
  return d;
}

}  // namespace

std::optional<double> ParseNumber(std::string_view text) {
  while (!text.empty() && IsWs(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWs(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // Fast path: plain decimal digits that fit an integer exactly.
  if (text.size() <= 15) {
    bool all = true;
    int64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') {
        all = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    // Fifteen digits stay below 2^53, so the double is exact. A longer text with a leading zero
    // must go on to ReadInteger, which takes 010 as octal.
    if (all && (text.size() == 1 || text[0] != '0')) return static_cast<double>(v);
  }
  if (auto i = ReadInteger(text)) return i;
  return ReadFloat(text);
}

std::optional<double> ParseIntegerText(std::string_view text) { return ReadInteger(text); }
std::optional<double> ParseFloatText(std::string_view text) { return ReadFloat(text); }

// input_ is a view, so the input must outlive the scanner.
FlagScanner::FlagScanner(char escape, std::string open_text, std::string close_text,
                         std::string_view input)
    : escape_(escape), open_text_(std::move(open_text)), close_text_(std::move(close_text)),
      input_(input) {
  out_.reserve(input.size());
}

// Returns the next character for the caller to deal with, or an item with end set. With % as the
// escape, %% puts one % straight into the output and is not returned. A % before another character
// writes the opening text, preceded by the closing text if an escape is still open, and is
// returned with escape_opened() true. A lone % at the end comes back as an ordinary character.
FlagScanner::Item FlagScanner::Next() {
  for (;;) {
    escape_opened_ = false;
    if (pos_ == input_.size()) {
      // Closes the last open escape. in_escape_ stays set, so a further call after the end would
      // add the closing text again.
      if (in_escape_) out_ += close_text_;
      return {0, true};
    }
    char c = input_[pos_];
    if (c == escape_) {
      if (pos_ + 1 < input_.size() && input_[pos_ + 1] == escape_) {
        in_escape_ = false;
        out_.push_back(escape_);
        pos_ += 2;
        continue;
      }
      if (pos_ + 1 < input_.size()) {
        if (in_escape_) out_ += close_text_;
        out_ += open_text_;
        escape_opened_ = true;
        in_escape_ = true;
      }
    }
    pos_++;
    return {c, false};
  }
}

}  // namespace kivo::luavm

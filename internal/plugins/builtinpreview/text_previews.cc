/*
 * Recognises three kinds of short text: a one-time code beside its keyword, a colour value, and a
 * JSON object or array. Each public function first checks a byte limit, then returns false for
 * whatever does not fit its form exactly. The code finder scans runs of digits, drops those that
 * look like part of a longer token, and asks two anchored patterns for a keyword on either side.
 * The JSON reader drives a SAX handler that counts outer members without building a document.
 * Callers should use the output argument only after a true return.
 */
#include "internal/plugins/builtinpreview/text_previews.h"

#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include "internal/textutil/utf8.h"

namespace kivo::builtinpreview {
namespace {

// The Chinese and Japanese words stay outside the \b group because RE2's \b knows only ASCII word
// characters, so it would find no boundary between two such characters. The English phrases need
// it, or "otp" would match inside a longer word.
constexpr std::string_view kKeywords =
    R"(验证码|認証コード|认证码|校验码|动态码|安全码|\b(?:verification code|security code|passcode|one-time (?:code|password)|otp|2fa code|login code|sign-in code)\b)";

// Matches a keyword that ends right where the digits begin, with at most a linking word, a colon
// and blanks between, as in "Your verification code is ". The $ ties it to the end of the piece,
// and a line break is not among the blanks, so a code on the next line is not taken.
const re2::RE2& Before() {
  static const re2::RE2 re("(?i)(?:" + std::string(kKeywords) + R"()[ \t]*(?:(?:is\b|[为是])[ \t]*)?[:：]?[ \t]*$)");
  return re;
}
// The mirror case, tied by ^ to the byte after the digits, as in " is your verification code". The
// pattern is built once, on first use, and then shared.
const re2::RE2& After() {
  static const re2::RE2 re(R"((?i)^[ \t]*(?:(?:is|as)[ \t]+(?:(?:your|the)[ \t]+)?|为[ \t]*)?(?:)" +
                           std::string(kKeywords) + ")");
  return re;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the code point that ends just before `at` (or starts at `at`) is
// an ASCII letter, an underscore or a decimal digit of any script.
bool Joins(char32_t cp) {
  // Other letters do not join, so digits written straight after a Chinese keyword still count as a
  // run of their own.
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_' ||
         u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the character before `at`.
// This relies on the caller having checked that the text is valid UTF-8.
bool JoinsBefore(std::string_view t, size_t at) {
  if (at == 0) return false;
  size_t i = at - 1;
  while (i > 0 && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) --i;
  char32_t cp = 0;
  return textutil::DecodeCodePoint(t, i, cp) != 0 && Joins(cp);
}

bool JoinsAfter(std::string_view t, size_t at) {
  char32_t cp = 0;
  return at < t.size() && textutil::DecodeCodePoint(t, at, cp) != 0 && Joins(cp);
}

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Counts the top-level members while the parser checks the whole text.
class Shape final : public nlohmann::json_sax<nlohmann::json> {
 public:
  int64_t count = 0;
  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  // JSON text has no binary values; the method is here because the SAX interface demands it.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // Must run before the push, while the stacks still describe the parent: a nested container
    // then counts as one element of the outer array.
    Value();
    keys_.emplace_back();
    kinds_.push_back(true);
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) return false;  // a repeated member name
    // Depth 1 means that the key belongs to the outermost object. {"a":[1,2,{"x":1}],"b":null}
    // counts a and b but not x, giving 2.
    if (kinds_.size() == 1) ++count;
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    kinds_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value();
    // Arrays push an unused set too, so both stacks keep the same depth and keys_.back() in key()
    // is the innermost object's set.
    keys_.emplace_back();
    kinds_.push_back(false);
    return true;
  }
  bool end_array() override {
    keys_.pop_back();
    kinds_.pop_back();
    return true;
  }
  // Returning false makes sax_parse report failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool Value() {
    // Values in the outer object are not counted here, since key() has already counted their
    // names.
    if (kinds_.size() == 1 && !kinds_.back()) ++count;  // an element of the top-level array
    return true;
  }
  std::vector<std::set<std::string>> keys_;
  std::vector<bool> kinds_;  // true: object
};

}  // namespace

// Goes through the digit runs from left to right and keeps the first that passes each test. A
// later run with the same digits changes nothing, so "OTP 123456, again OTP 123456" gives 4 to 10.
// `out` is written only on success.
bool FindVerificationCode(std::string_view text, VerificationCodeRange& out) {
  if (text.size() < 4 || text.size() > 1024 || !textutil::ValidUtf8(text)) return false;
  const std::string_view trimmed = textutil::TrimSpace(text);
  bool chosen = false;
  VerificationCodeRange best;
  for (size_t i = 0; i < text.size();) {
    if (!IsAsciiDigit(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && IsAsciiDigit(text[i])) ++i;
    size_t end = i, len = end - start;
    // The whole run has been consumed by now, so a nine-digit number is refused outright and not
    // read as eight digits and a rest.
    if (len < 4 || len > 8) continue;
    std::string_view run = text.substr(start, len);
    // A text that is nothing but six digits and white space needs no keyword; codes of other
    // lengths do.
    if (len == 6 && trimmed == run) {
      out = {start, end};
      return true;
    }
    if (JoinsBefore(text, start) || JoinsAfter(text, end)) continue;
    // This test and the next refuse parts of dates and decimals: 2024 in "2024-06-01" is followed
    // by "-0", and 2345 in "1.2345" is preceded by "1.". A full stop that ends a sentence has no
    // digit after it, so it does no harm.
    if (start >= 2 && (text[start - 1] == '-' || text[start - 1] == '.') && IsAsciiDigit(text[start - 2])) continue;
    if (end + 2 <= text.size() && (text[end] == '-' || text[end] == '.') && IsAsciiDigit(text[end + 1])) continue;
    bool keyword = re2::RE2::PartialMatch(Piece(text.substr(0, start)), Before()) ||
                   re2::RE2::PartialMatch(Piece(text.substr(end)), After());
    if (!keyword) continue;
    if (!chosen) {
      best = {start, end};
      chosen = true;
    } else if (text.substr(best.start, best.end - best.start) != run) {
      return false;  // two different codes: ambiguous
    }
  }
  if (chosen) out = best;
  return chosen;
}

// The channels are written one by one, so after a false return `out` may hold some new values and
// some old ones.
bool ParseColor(std::string_view text, RGBColor& out) {
  if (text.size() > 128) return false;
  std::string_view t = textutil::TrimSpace(text);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (t.starts_with("#")) {
    std::string h(t.substr(1));
    // Doubles each digit, so "#ABC" becomes AABBCC and its first channel is 10 * 16 + 10 = 170.
    // The list is complete before the assignment, so reading `h` inside it is fine.
    if (h.size() == 3) h = {h[0], h[0], h[1], h[1], h[2], h[2]};
    if (h.size() != 6) return false;
    for (int k = 0; k < 3; ++k) {
      int a = hex(h[2 * k]), b = hex(h[2 * k + 1]);
      if (a < 0 || b < 0) return false;
      out[k] = static_cast<uint8_t>(a * 16 + b);
    }
    return true;
  }
  std::string lower = textutil::ToLower(t);
  if (!lower.starts_with("rgb(") || !lower.ends_with(")") || lower.size() < 5) return false;
  std::string_view inner = std::string_view(lower).substr(4, lower.size() - 5);
  std::vector<std::string_view> pieces;
  // One comma is enough to choose the comma form, so the mixed "rgb(1, 2 3)" yields two pieces and
  // is refused. Empty pieces are kept here and fail below.
  if (inner.find(',') != std::string_view::npos) {
    size_t from = 0;
    for (;;) {
      size_t comma = inner.find(',', from);
      pieces.push_back(inner.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
  } else {
    // Split at runs of white space (empty ends are not pieces).
    size_t i = 0;
    while (i < inner.size()) {
      while (i < inner.size() && (inner[i] == ' ' || inner[i] == '\t' || inner[i] == '\n' || inner[i] == '\r' ||
                                  inner[i] == '\v' || inner[i] == '\f'))
        ++i;
      size_t s = i;
      while (i < inner.size() && !(inner[i] == ' ' || inner[i] == '\t' || inner[i] == '\n' || inner[i] == '\r' ||
                                   inner[i] == '\v' || inner[i] == '\f'))
        ++i;
      if (i > s) pieces.push_back(inner.substr(s, i - s));
    }
  }
  if (pieces.size() != 3) return false;
  for (int k = 0; k < 3; ++k) {
    std::string_view p = textutil::TrimSpace(pieces[k]);
    if (p.empty()) return false;
    int v = 0;
    for (char c : p) {
      if (!IsAsciiDigit(c)) return false;
      v = v * 10 + (c - '0');
      // Checked after each digit, so `v` never passes 2559 and a long run of digits cannot
      // overflow it. Leading zeros are allowed: 007 is 7.
      if (v > 255) return false;
    }
    out[k] = static_cast<uint8_t>(v);
  }
  return true;
}

std::string Hex(const RGBColor& c) { return fmt::format("#{:02X}{:02X}{:02X}", c[0], c[1], c[2]); }

bool ReadJSONPreview(std::string_view text, JSONSummary& out) {
  // The limit applies before trimming, so surrounding white space counts towards it.
  if (text.size() > 32768) return false;
  size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
  if (b == std::string_view::npos) return false;
  std::string_view t = text.substr(b, e - b + 1);
  if (t.front() != '{' && t.front() != '[') return false;
  Shape shape;
  // The last argument makes the parser demand the end of input after the value, which is why
  // "[][]" fails.
  if (!nlohmann::json::sax_parse(t.begin(), t.end(), &shape, nlohmann::json::input_format_t::json, true)) return false;
  out.kind = t.front() == '{' ? "object" : "array";
  out.count = shape.count;
  return true;
}

}  // namespace kivo::builtinpreview

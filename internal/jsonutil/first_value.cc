#include "internal/jsonutil/first_value.h"

#include <cstdint>

namespace kivo::jsonutil {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool EndsScalar(char c) { return IsSpace(c) || std::string_view("{}[],:\"").find(c) != std::string_view::npos; }

// Where the first value of `t` ends, or npos when the text ends first. Only
// strings and bracket depth are followed: for a well-formed value this is
// its true end, and for any other text ParseStrict finds the fault in the
// bytes up to here (a stray closing bracket ends the scan as well).
size_t FirstValueEnd(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && IsSpace(t[i])) ++i;
  if (i == t.size()) return std::string_view::npos;
  int64_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] == '\\') ++i;
      }
      if (i >= t.size()) return std::string_view::npos;
      ++i;
      if (depth == 0) return i;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      ++i;
      if (--depth <= 0) return i;
    } else if (depth == 0) {
      while (i < t.size() && !EndsScalar(t[i])) ++i;
      return i;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<FirstValue> ParseFirstValue(std::string_view text, const ParseLimits& limits) {
  const size_t end = FirstValueEnd(text);
  if (end == std::string_view::npos) {
    // The text ends inside its first value (or holds none): the whole of it
    // gives the error its offset. It cannot be accepted, being unfinished.
    auto whole = ParseStrict(text, limits);
    if (!whole) return Fail(whole.error());
    return Fail(Error::New("json: syntax error"));
  }
  auto value = ParseStrict(text.substr(0, end), limits);
  if (!value) return Fail(value.error());
  return FirstValue{std::move(*value), end};
}

}  // namespace kivo::jsonutil

#include "internal/jsonutil/first_value.h"

#include <cstdint>

#include "internal/jsonutil/nesting.h"

namespace kivo::jsonutil {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool EndsScalar(char c) { return IsSpace(c) || std::string_view("{}[],:\"").find(c) != std::string_view::npos; }

// Where the first value of `t` ends, or npos when the text ends first. A
// value at the top that opens with no quote or bracket runs to the next
// byte that ends a scalar.
size_t FirstValueEnd(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && IsSpace(t[i])) ++i;
  if (i == t.size()) return std::string_view::npos;
  const char first = t[i];
  if (first != '"' && first != '{' && first != '[' && first != '}' && first != ']') {
    while (i < t.size() && !EndsScalar(t[i])) ++i;
    return i;
  }
  Nesting n;
  for (; i < t.size(); ++i) {
    if (n.Feed(t[i])) return i + 1;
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

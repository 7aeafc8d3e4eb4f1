/*
 * Walks UTF-8 text with ICU's macros, which set the code point negative on ill-formed input; each
 * function reacts to that in its own way. ICU indexes with int32_t, so sizes are checked before
 * the cast.
 */
#include "engine/unicode_text.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kivo::engine {

std::string_view TrimSpace(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) return s;  // beyond ICU's index range
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < n) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    // start moves only once the character is known to be blank, so the one that ends the loop
    // stays in the text.
    start = i;
  }
  int32_t end = n;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    // Steps back no further than start; for all-blank text start is already n and this loop never
    // runs.
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  if (s.size() > static_cast<size_t>(INT32_MAX)) return false;  // beyond ICU's index range
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

size_t CountCodePoints(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) return s.size();  // beyond ICU's index range
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  size_t count = 0;
  // U8_NEXT moves i forward even on ill-formed bytes, so the loop ends.
  for (int32_t i = 0; i < n; ++count) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
  }
  return count;
}

std::string ToLower(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) return std::string(s);  // beyond ICU's index range
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the machine's language settings.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kivo::engine

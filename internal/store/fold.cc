#include "internal/store/fold.h"

#include <unicode/uchar.h>

#include "internal/textutil/utf8.h"

namespace kivo::store {

std::string FoldText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // A run of ASCII is copied whole and lowered in place: most texts are
    // mostly ASCII, and decoding them a character at a time was most of the
    // cost of folding a large text.
    if (const size_t end = textutil::AsciiRunEnd(s, i); end > i) {
      const size_t at = out.size();
      out.append(s.substr(i, end - i));
      for (size_t k = at; k < out.size(); ++k) {
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] - 'A' + 'a');
      }
      i = end;
      continue;
    }
    char32_t cp = 0;
    size_t n = textutil::DecodeCodePoint(s, i, cp);
    if (n == 0) {
      cp = textutil::kReplacementChar;
      n = 1;
    }
    // ASCII never gets here: every code point is at least U+0080.
    textutil::AppendCodePoint(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    i += n;
  }
  return out;
}

size_t FoldedSize(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (const size_t end = textutil::AsciiRunEnd(s, i); end > i) {
      n += end - i;
      i = end;
      continue;
    }
    char32_t cp = 0;
    size_t len = textutil::DecodeCodePoint(s, i, cp);
    if (len == 0) {
      cp = textutil::kReplacementChar;
      len = 1;
    }
    const auto low = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    // As AppendCodePoint writes it (a value it cannot write becomes U+FFFD).
    const bool bad = low > 0x10ffff || (low >= 0xd800 && low <= 0xdfff);
    n += bad ? 3 : low < 0x80 ? 1 : low < 0x800 ? 2 : low < 0x10000 ? 3 : 4;
    i += len;
  }
  return n;
}

}  // namespace kivo::store

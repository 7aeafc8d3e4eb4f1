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

}  // namespace kivo::store

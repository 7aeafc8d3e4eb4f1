#include "internal/store/fold.h"

#include <unicode/uchar.h>

#include "internal/textutil/utf8.h"

namespace kivo::store {

std::string FoldText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = textutil::DecodeCodePoint(s, i, cp);
    if (n == 0) {
      cp = textutil::kReplacementChar;
      n = 1;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    } else {
      textutil::AppendCodePoint(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    }
    i += n;
  }
  return out;
}

}  // namespace kivo::store

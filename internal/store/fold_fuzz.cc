// The folding of search text on arbitrary bytes: the result is valid UTF-8,
// folding again changes nothing, and a well-formed text keeps its number of
// code points (each ill-formed byte becomes one U+FFFD), so positions in
// the folded text are positions in the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

#include "internal/store/fold.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fold_fuzz: %s\n", what);
  std::abort();
}

// The number of code points, counting each ill-formed byte as one; false
// in `valid` when there was one.
size_t CodePoints(std::string_view s, bool& valid) {
  valid = true;
  size_t n = 0;
  for (int32_t i = 0, len = static_cast<int32_t>(s.size()); i < len; ++n) {
    UChar32 c;
    const int32_t at = i;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
    if (c < 0) {
      valid = false;
      i = at + 1;
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string folded = kivo::store::FoldText(text);
  bool text_valid = false, folded_valid = false;
  const size_t in = CodePoints(text, text_valid);
  const size_t out = CodePoints(folded, folded_valid);
  if (!folded_valid) Die("the folded text is not valid UTF-8");
  if (text_valid && in != out) Die("folding changed the number of code points");
  if (kivo::store::FoldText(folded) != folded) Die("folding twice differs from folding once");
  return 0;
}

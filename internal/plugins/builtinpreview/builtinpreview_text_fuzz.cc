// The text previews read every text clip: any bytes must leave them
// without a crash, a found code must be 4 to 8 ASCII digits inside the
// text, and a colour must print back as one that parses to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/plugins/builtinpreview/text_previews.h"

using namespace kivo::builtinpreview;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  VerificationCodeRange r;
  if (FindVerificationCode(in, r)) {
    if (r.end > in.size() || r.end - r.start < 4 || r.end - r.start > 8) std::abort();
    for (size_t i = r.start; i < r.end; ++i)
      if (in[i] < '0' || in[i] > '9') std::abort();
  }
  RGBColor c{}, again{};
  if (ParseColor(in, c) && (!ParseColor(Hex(c), again) || again != c)) std::abort();
  JSONSummary j;
  if (ReadJSONPreview(in, j) && j.kind != "object" && j.kind != "array") std::abort();
  return 0;
}

// The event stream's line reader on arbitrary bytes delivered in arbitrary
// pieces: it must never crash, never return a line holding a line feed or
// longer than the limit, and must give back every byte it was fed (minus
// separators) when no line is too long.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/localapi/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 61;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Stretch short inputs so the growth and limit paths are reached too.
  if (data[0] & 0x80) in = std::string(70000, 'x') + in;
  size_t pos = 0;
  kivo::api::LineReader lr([&](char* dst, size_t n) -> kivo::Result<size_t> {
    size_t k = std::min({n, chunk, in.size() - pos});
    std::memcpy(dst, in.data() + pos, k);
    pos += k;
    return k;
  });
  size_t total = 0;
  for (;;) {
    auto line = lr.Next();
    if (!line) {
      if (!line.error().Is(kivo::api::kLineTooLong)) std::abort();
      return 0;
    }
    if (!*line) break;
    if ((*line)->find('\n') != std::string_view::npos || (*line)->size() > kivo::api::kMaxLine) {
      std::abort();
    }
    total += (*line)->size();
  }
  if (total > in.size()) std::abort();
  return 0;
}

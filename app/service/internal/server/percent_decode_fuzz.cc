// Percent-decoding of path segments and query components, and the query
// readers built on it, on arbitrary text: a decoding is never longer than
// its text, text without escapes (and, in queries, without "+") decodes to
// itself, and any bytes escaped in full decode back to themselves.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/service/internal/server/http.h"

using namespace kivo::server;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "percent_decode_fuzz: %s\n", what);
  std::abort();
}

std::string EscapeAll(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool plus : {false, true}) {
    auto d = PercentDecode(text, plus);
    const bool plain = text.find('%') == std::string_view::npos && (!plus || text.find('+') == std::string_view::npos);
    if (plain && (!d || *d != text)) Die("text without escapes changed");
    if (d && d->size() > text.size()) Die("a decoding longer than its text");
    auto back = PercentDecode(EscapeAll(text), plus);
    if (!back || *back != text) Die("escaped bytes do not decode back");
  }
  // The query readers on the same text as a query, under the name of its
  // first component: no value they give is longer than the query.
  Request req;
  req.query = std::string(text);
  std::string_view first = text.substr(0, text.find('&'));
  if (auto name = PercentDecode(first.substr(0, first.find('=')), true)) {
    for (const auto& v : req.QueryValues(*name))
      if (v.size() > text.size()) Die("a query value longer than the query");
    (void)req.QueryValue(*name);
  }
  return 0;
}

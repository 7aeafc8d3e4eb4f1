// The decoders on arbitrary text: never crash, and accept only canonical
// text, i.e. whatever decodes must encode back to exactly the same text
// (hex excepted for case, which it may fold).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/encoding/encoding.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "encoding_decode_fuzz: %s decoded non-canonical text\n", what);
  std::abort();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::encoding;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = Base64UrlDecode(text); b && Base64UrlEncode(*b) != text) Die("base64url");
  if (auto b = Base64StdDecode(text); b && Base64StdEncode(*b) != text) Die("base64");
  if (auto b = Base32LowerDecode(text); b && Base32LowerEncode(*b) != text) Die("base32");
  if (auto b = HexDecode(text); b && HexEncode(*b) != Lower(text)) Die("hex");
  return 0;
}

// A page's head comes from any web server: the head tokenizer, the
// character references and the address resolution must take any bytes,
// give only http(s) addresses, and the cleaned texts must be UTF-8 within
// their limits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/plugins/builtinpreview/link_preview.h"
#include "internal/textutil/utf8.h"

using namespace kivo;
using namespace kivo::builtinpreview;

namespace {

void CheckURL(const std::string& u) {
  if (!u.empty() && !u.starts_with("http://") && !u.starts_with("https://")) std::abort();
}

void CheckText(const std::string& raw, size_t limit) {
  std::string t = CleanText(raw, limit);
  if (!textutil::ValidUtf8(t) || textutil::CountCodePoints(t) > limit) std::abort();
  if (!t.empty() && (t.front() == ' ' || t.back() == ' ' || t.find("  ") != std::string::npos)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  HeadInfo h = ParseHTMLMeta(html, "https://example.com/dir/page?q=1");
  CheckURL(h.canonical);
  CheckURL(h.icon);
  CheckURL(h.image);
  CheckURL(SanitizeURL(h.canonical));
  CheckText(h.title, 256);
  CheckText(h.description, 512);
  CheckText(h.site_name, 128);
  CheckText(std::string(html.substr(0, 4096)), 64);
  if (size < 2100) {
    if (auto u = ExtractStandaloneURL(html)) CheckURL(*u);
  }
  return 0;
}

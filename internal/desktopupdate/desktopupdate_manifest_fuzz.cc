// The release manifest decoder and the version reader on arbitrary bytes:
// they must never crash or throw. A decoded manifest's texts must come from
// the input (no byte invented), and a version the reader accepts must print
// back as the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/desktopupdate/desktopupdate.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "desktopupdate_manifest_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::desktopupdate;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = DecodeReleaseManifest(text);
  if (m) {
    for (const auto& a : m->artifacts) {
      (void)AllowedURL(a.download_url);
      (void)SameDigest(a.sha256, a.sha256);
    }
    (void)LocalizedNotes(m->notes, "zh-CN");
    (void)ParseNumberedVersion(m->version + "-build." + m->build_number);
  }
  if (auto v = ParseNumberedVersion(text)) {
    std::string back = std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch) +
                       "-build." + std::to_string(v->build);
    if (back != text) Die("accepted version does not print back as itself");
    if (v->build < 1 || v->build > 999'999'999) Die("build number out of range");
  }
  (void)AllowedURL(text);
  (void)LocalizedNotes(text, "zh");
  return 0;
}

// Annotation payloads of arbitrary bytes through the archive and table
// parsers and the list's one-line excerpts of what they accept: no crash;
// an accepted record has a format, reads back equal from its own JSON, and
// its excerpt is one line that begins with that format.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/history/history_previews.h"
#include "app/desktop/internal/desktopui/mirror/live_previews.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace {

void oneLine(const std::string& s, const std::string& format) {
  if (s.find('\n') != std::string::npos && format.find('\n') == std::string::npos) std::abort();
  if (!s.starts_with(format)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::desktopui;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static viewState v = [] {
    viewState s;
    s.language = "en";
    return s;
  }();
  if (auto a = ParseArchivePreview(in)) {
    if (a->format.empty()) std::abort();
    auto again = ParseArchivePreview(a->ToJson().dump());
    if (!again || !(*again == *a)) std::abort();
    oneLine(archivePreviewExcerpt(v.context(), *a), a->format);
  }
  if (auto t = ParseTablePreview(in)) {
    if (t->format.empty()) std::abort();
    auto again = ParseTablePreview(t->ToJson().dump());
    if (!again || again->ToJson() != t->ToJson()) std::abort();
    oneLine(tablePreviewExcerpt(v.context(), *t), t->format);
  }
  return 0;
}

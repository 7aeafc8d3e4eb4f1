#include "app/desktop/internal/desktopui/image.h"

#include <algorithm>
#include <array>

#include "app/desktop/internal/desktopui/view_state.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {

bool isImageFilename(std::string_view name) {
  name = textutil::TrimSpace(name);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
  const std::string ext = textutil::ToLower(name.substr(dot));
  static constexpr std::array<std::string_view, 10> kImageExtensions = {
      ".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".tif", ".tiff", ".heic", ".heif"};
  return std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) != kImageExtensions.end();
}

bool expectImagePreview(const viewState& v, const entry& e) {
  if (e.kind == "image" || e.image) return true;
  if (e.kind != "files") return false;
  if (v.live) {
    if (auto it = v.live->items.find(e.id); it != v.live->items.end()) {
      int files = 0;
      int64_t size = 0;
      for (const auto& p : it->second.parts) {
        if (p.kind != "file") continue;
        ++files;
        size = p.size;
      }
      if (files != 1 || size > kImageFileLimit) return false;
    }
  }
  std::string_view name = textutil::TrimSpace(e.text.empty() ? e.preview : e.text);
  if (name.empty()) name = textutil::TrimSpace(e.title);
  if (name.empty() || name.find('\n') != std::string_view::npos) return false;
  return isImageFilename(name);
}

std::string historySourceName(const viewState& v, const entry& e) {
  if (!e.sourceBackendID.empty() && v.history.syncPluginName) {
    if (std::string name = v.history.syncPluginName(v, e.sourceBackendID); !name.empty()) return name;
  }
  return v.sourceName(e.source);
}

std::string historySourceLabel(const viewState& v, const entry& e) {
  return v.tr(e.source == "external" ? "同步渠道" : "来源设备");
}

}  // namespace kivo::desktopui

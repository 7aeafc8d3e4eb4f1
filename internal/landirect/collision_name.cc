#include "internal/landirect/collision_name.h"

#include "internal/textutil/utf8.h"

namespace kivo::landirect {

std::string CollisionName(std::string_view name, int n) {
  size_t dot = name.rfind('.');
  std::string_view base = name, ext;
  if (dot != std::string_view::npos && dot > 0) {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string suffix = " (" + std::to_string(n) + ")";
  if (suffix.size() + ext.size() >= kMaxNameBytes) {
    base = name;
    ext = {};
  }
  while (!base.empty() && base.size() + suffix.size() + ext.size() > kMaxNameBytes) {
    // Drop the last character: the start of the final UTF-8 sequence when
    // the tail decodes as one, else one byte.
    size_t cut = base.size() - 1;
    for (size_t back = 1; back <= 4 && back <= base.size(); back++) {
      size_t start = base.size() - back;
      char32_t cp;
      if (textutil::DecodeCodePoint(base, start, cp) == back) {
        cut = start;
        break;
      }
    }
    base = base.substr(0, cut);
  }
  return std::string(base) + suffix + std::string(ext);
}

}  // namespace kivo::landirect

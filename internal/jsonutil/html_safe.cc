#include "internal/jsonutil/html_safe.h"

namespace kivo::jsonutil {

std::string HtmlSafe(std::string dumped) {
  // Most texts hold none of the bytes escaped below: give them back as they are.
  // One pass over the bytes (find_first_of with a set would search the set
  // once for every byte).
  bool any = false;
  for (const char c : dumped) {
    if (c == '<' || c == '>' || c == '&' || c == '\xE2') {
      any = true;
      break;
    }
  }
  if (!any) return dumped;
  std::string out;
  out.reserve(dumped.size() + 16);
  for (size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kivo::jsonutil

#include "internal/landirect/http.h"

namespace kivo::landirect {

std::vector<std::string> HeaderValues(const HeaderList& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::string HeaderValue(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace kivo::landirect

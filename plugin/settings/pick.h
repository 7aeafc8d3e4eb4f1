// The text of a language out of a plug-in's translations: the full tag
// first, then its base language, keys compared without regard to ASCII
// case ("ZH-cn" serves "zh-CN").
//
// Thread-safety: a pure function.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "plugin/settings/schema.h"

namespace kivo::settings {

inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The record of the best matching tag and true; the empty record and false
// when no tag of the language's chain matches (an empty tag never does).
template <class T>
std::pair<T, bool> Pick(const std::map<std::string, T>& texts, std::string_view tag) {
  for (const std::string& t : LanguageChain(tag))
    for (const auto& [key, text] : texts)
      if (EqualFoldASCII(key, t)) return {text, true};
  return {T{}, false};
}

}  // namespace kivo::settings

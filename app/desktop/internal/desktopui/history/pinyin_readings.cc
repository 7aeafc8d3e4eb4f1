/*
 * Finds the character by binary search in the ascending kChars, then follows kFirst and kReadings
 * to its syllables; kFirst's extra last entry keeps kFirst[i + 1] valid for the last character
 * too.
 */
#include "app/desktop/internal/desktopui/history/pinyin_readings.h"

#include <algorithm>

#include "app/desktop/internal/desktopui/history/pinyin_table.h"

namespace kivo::desktopui {

void appendPinyinReadings(char32_t cp, std::vector<std::string_view>& out) {
  using namespace pinyin_table;
  const uint32_t* end = kChars + kCharCount;
  const uint32_t* it = std::lower_bound(kChars, end, static_cast<uint32_t>(cp));
  if (it == end || *it != cp) return;
  const size_t i = static_cast<size_t>(it - kChars);
  for (uint32_t r = kFirst[i]; r < kFirst[i + 1]; ++r) {
    out.emplace_back(kSyllableText + kSyllableStart[kReadings[r]]);
  }
}

}  // namespace kivo::desktopui

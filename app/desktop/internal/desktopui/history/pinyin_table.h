// The reading table behind pinyinReadings (pinyin_readings.h), generated
// at build time by pinyin_table_main.cc from the Unihan readings that
// Debian's unicode-data package installs. Only pinyin_readings.cc reads it.
//
// Layout: the distinct toneless syllables once, as NUL-terminated texts in
// kSyllableText starting at kSyllableStart[s]; the characters in ascending
// code point order in kChars; character i has the syllables
// kReadings[kFirst[i]] .. kReadings[kFirst[i + 1] - 1], the most common
// reading first (kFirst has kCharCount + 1 entries).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::desktopui::pinyin_table {

extern const char kSyllableText[];
extern const uint32_t kSyllableStart[];
extern const size_t kSyllableCount;
extern const uint32_t kChars[];
extern const uint32_t kFirst[];
extern const size_t kCharCount;
extern const uint16_t kReadings[];

}  // namespace kivo::desktopui::pinyin_table

// Hanyu Pinyin readings of single Han characters, from a table generated
// at build time out of the Unihan readings (pinyin_table_main.cc).
//
// Thread-safety: a pure function over constant data.
#pragma once

#include <string_view>
#include <vector>

namespace kivo::desktopui {

// Appends every reading of `cp` (heteronyms included, the most common
// first), each in lower-case ASCII without tone marks, "ü" written "v" and
// the syllabic ń, ň, ǹ, ḿ as n and m. Nothing for a character outside the
// table. The views point into the table and stay valid for ever.
void appendPinyinReadings(char32_t cp, std::vector<std::string_view>& out);

}  // namespace kivo::desktopui

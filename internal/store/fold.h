// The folding of search text: lower case by Unicode simple case mapping
// (root locale), one code point to one, so a position in a folded text is
// the same position in the text. Search documents, terms and candidate
// prefixes are all folded this way, so they compare alike.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace kivo::store {

// Ill-formed UTF-8 bytes become U+FFFD, one per byte.
std::string FoldText(std::string_view s);

// FoldText(s).size(), without making the folded text.
size_t FoldedSize(std::string_view s);

}  // namespace kivo::store

// First: the first plausible e-mail address in a text.
//
// Candidates are the leftmost runs matching [A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+
// (scanned directly, with the same leftmost-first, greedy result as that
// pattern, in linear time on texts of any length); a candidate touching
// another "@" is skipped, one trailing "." is dropped, and it must then be
// at most 254 bytes with a local part of at most 64 and match
//   ^[A-Za-z0-9_%+-]+(\.[A-Za-z0-9_%+-]+)*@([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z]{2,63}$
// When the text is not complete (the caller cut it), its trailing run of
// address characters is ignored, so half an address is never reported.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace kivo::emailaddr {

std::string First(std::string_view text, bool complete);

// Letters, digits and . _ % + - @.
bool IsCandidateChar(char c);

}  // namespace kivo::emailaddr

// UTF-8 text helpers shared by every package that checks or shapes text.
//
// Well-formed UTF-8 is RFC 3629: shortest-form sequences only, no encoded
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF. White space is
// Unicode's White_Space property (ASCII blanks, NEL, NBSP, the Z* spaces,
// ...), so a name typed with an ideographic space around it trims like one
// typed with ASCII blanks.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::textutil {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point that starts at s[i] into `out` and returns its
// length in bytes; 0 when the sequence is ill-formed or i is at the end
// (`out` is then unspecified).
size_t DecodeCodePoint(std::string_view s, size_t i, char32_t& out);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF
// appends U+FFFD instead, so the result is always well-formed.
void AppendCodePoint(std::string& out, char32_t cp);

// True when `s` is well-formed UTF-8.
bool ValidUtf8(std::string_view s);

// The end of the run of ASCII bytes (below 0x80) that starts at s[i]: the
// index of the first byte at or after i that is not ASCII, or s.size().
// Reads eight bytes at a time, for the long ASCII texts whose byte-by-byte
// checks cost more than the work done with them.
size_t AsciiRunEnd(std::string_view s, size_t i);

// Code points in `s`; each byte of an ill-formed sequence counts as one.
size_t CountCodePoints(std::string_view s);

// True for the code points of Unicode's White_Space property.
bool IsWhiteSpace(char32_t cp);
// The same for a byte below 0x80: tab to carriage return, and space.
inline bool IsAsciiWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `s` without leading and trailing white space. Trimming stops at the first
// ill-formed sequence from either end.
std::string_view TrimSpace(std::string_view s);

// Unicode lower-casing in the root locale (not Turkish-dotless-i aware).
// Ill-formed sequences become U+FFFD.
std::string ToLower(std::string_view s);

// Equal but for the case of ASCII letters (header names, JSON member names
// of formats that match them that way).
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace kivo::textutil

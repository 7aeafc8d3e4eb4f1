// Small UTF-8 text helpers shared by the engine's validators.
//
// White space is Unicode's White_Space property (the set a person would call
// blank: ASCII blanks, NEL, NBSP, the Z* spaces, ...), so a device name typed
// with an ideographic space around it trims like one typed with ASCII blanks.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::engine {

// `s` without leading and trailing white space. Trimming stops at the first
// byte that does not start a valid UTF-8 white-space character.
std::string_view TrimSpace(std::string_view s);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool ValidUtf8(std::string_view s);

// Code points in `s`; each ill-formed byte counts as one.
size_t CountCodePoints(std::string_view s);

// Unicode lower-casing (root locale, not Turkish-dotless-i aware). Ill-formed
// bytes become U+FFFD.
std::string ToLower(std::string_view s);

}  // namespace kivo::engine

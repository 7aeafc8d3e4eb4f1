// The check of what a user typed as the source of a temporary transfer: a
// six-digit code (spaces, "-" and the Unicode hyphens U+2010 to U+2015 may
// separate the digits) or a transfer link whose fragment (or the text
// itself) is a query string carrying a valid ticket in "c" and "k". Typed
// mistakes are told apart so the user learns what to type instead; no
// request is made.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kivo::cli {

struct SourceCheck {
  std::string reason;   // "", "pairing_code" or "invalid"
  std::string message;  // "" when the source is usable
};
SourceCheck SourceProblem(std::string_view text);

}  // namespace kivo::cli

// The small texts of the command line that follow the conventions of the
// tools our users script against: quoted values (%q style), compact
// durations ("2m0s", "1h2m3s"), duration syntax ("90s", "1h30m") and the
// messages of the flag parser. Every such text in kivo comes from here, so
// the forms stay identical across commands.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::cli {

// `s` in double quotes; quotes and backslashes escaped, \a \b \f \n \r \t \v
// for those controls, \xNN for other control bytes and for bytes that are not
// valid UTF-8, \uNNNN for non-printing code points (C1 controls, line and
// paragraph separators, BOM). Printable text stays as it is.
std::string Quote(std::string_view s);

// A duration in nanoseconds in the compact form: "0s", "1.5s", "2m0s",
// "1h2m3s", "250ms", "1.5µs", "-3s".
std::string FormatDuration(int64_t ns);

// Parses "300ms", "-1.5h", "2h45m": a sequence of decimal numbers, each with
// an optional fraction and a unit (ns, us, µs, ms, s, m, h); a bare "0" is
// accepted. Nothing on any error.
std::optional<int64_t> ParseDuration(std::string_view s);

// Messages of the flag parser, worded as scripts expect them.
std::string FlagUndefinedText(std::string_view name);        // flag provided but not defined: -x
std::string FlagNeedsArgumentText(std::string_view name);    // flag needs an argument: -x
std::string FlagInvalidBoolText(std::string_view value, std::string_view name);
std::string FlagInvalidValueText(std::string_view value, std::string_view name,
                                 std::string_view why);
std::string FlagBadSyntaxText(std::string_view arg);
// The usage summary written after a flag error: the header line, then one
// entry per flag. An entry is "  -name type" (no type for switches) and the
// help text on the next line after four spaces and a tab, or on the same line
// after a tab for a one-letter switch; a non-empty `def_text` (already quoted
// for strings) follows as " (default X)".
std::string FlagUsageHeader(std::string_view set_name);  // Usage of NAME:\n
std::string FlagDefaultsEntry(std::string_view name, std::string_view type, std::string_view usage,
                              std::string_view def_text);

inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

}  // namespace kivo::cli

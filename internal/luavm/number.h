// Reading numbers written as text, and the escape-aware scanner that
// gsub uses for replacement strings.
//
// Thread-safety: ParseNumber keeps no state; a FlagScanner belongs to the
// one call that made it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::luavm {

// The one reader of numbers as text (literals, coercion, tonumber): spaces,
// tabs and line feeds around the text are ignored; a signed 64-bit integer
// with an optional base prefix (0x, 0b, 0o, or a leading 0 for octal) is
// tried first, then a decimal or hexadecimal (p exponent required) float, or
// inf/infinity/nan. Single underscores may separate digits. Empty when the
// text is not a number or overflows.
std::optional<double> ParseNumber(std::string_view text);
// The two readings of ParseNumber on their own (no trimming): a signed
// 64-bit integer with base prefixes, and the floating-point forms.
std::optional<double> ParseIntegerText(std::string_view text);
std::optional<double> ParseFloatText(std::string_view text);

class FlagScanner {
 public:
  FlagScanner(char escape, std::string open_text, std::string close_text, std::string_view input);

  struct Item {
    char c;
    bool end;
  };
  Item Next();

  void AppendString(std::string_view s) { out_.append(s); }
  void AppendChar(char c) { out_.push_back(c); }
  const std::string& String() const { return out_; }
  bool in_escape() const { return in_escape_; }
  void set_in_escape(bool v) { in_escape_ = v; }
  bool escape_opened() const { return escape_opened_; }

 private:
  char escape_;
  std::string open_text_;
  std::string close_text_;
  std::string out_;
  std::string_view input_;
  size_t pos_ = 0;
  bool in_escape_ = false;
  bool escape_opened_ = false;
};

}  // namespace kivo::luavm
